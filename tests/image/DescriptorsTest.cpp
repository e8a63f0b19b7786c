/*
 * Reads hand-built images whose descriptors start at sector 16, then checks the shared Descriptors
 * state, the log, the console and the image after writing back. Read sets Geometry, fills
 * Descriptors and looks for UDF behind the set. The writing tests edit Descriptors between Read
 * and WriteDescriptorSet, so the order is read, edit, write. Expected sectors come from the
 * builder's layout or from a copy of Descriptors taken before the write, because writing can
 * change that state.
 */
#include <gtest/gtest.h>

#include "image/Descriptors.h"
#include "image/Geometry.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

class DescriptorsTest : public ImageFixture {
protected:
    ResultCode Read(const TestImage& image, File* log = nullptr) {
        File& file = Open(image);
        // Offset and sector size come from the builder, not from detection, and must be set before
        // the first descriptor is read.
        Geometry = {image.Offset(), image.BytesPerSector()};
        const ResultCode code = ReadDescriptorSet(file, log);
        // UDF is looked for behind the set, so this needs the descriptor count of a successful
        // read.
        if (code == ResultCode::Ok) Descriptors.UdfPresent = DetectUdf(file, log);
        return code;
    }
    // Logical sector n of the image file as it stands now.
    SectorBuffer SectorNow(const TestImage& layout, std::uint32_t n) {
        // The layout supplies just the offset and sector size. The bytes come from the file, so
        // this shows writes that the layout's own Sectors() does not.
        return TestImage::SectorIn(ImageBytes(), layout.Offset(), layout.BytesPerSector(), n);
    }
};

TEST_F(DescriptorsTest, ReadsTheSet) {
    const TestImage image =
        TestImage().Primary().Joliet().BootRecord().Terminator().File("BOOT.CAT", "x");
    ASSERT_EQ(Read(image), ResultCode::Ok);
    const auto sectors = image.Sectors();
    EXPECT_EQ(Descriptors.DescriptorCount, 4);
    EXPECT_EQ(Descriptors.Primary, sectors[16]);
    EXPECT_EQ(Descriptors.Joliet, sectors[17]);
    EXPECT_EQ(Descriptors.BootRecord, sectors[18]);
    EXPECT_EQ(Descriptors.Terminator, sectors[19]);
    EXPECT_TRUE(IsSet(Descriptors.HasPrimary) && IsSet(Descriptors.HasJoliet) &&
                IsSet(Descriptors.HasBootRecord) && IsSet(Descriptors.HasTerminator));
    EXPECT_FALSE(IsSet(Descriptors.CreatedTerminator));
    EXPECT_FALSE(IsSet(Descriptors.UdfPresent));
}

TEST_F(DescriptorsTest, ACatalogBeyondTheFileIsNotReported) {
    const TestImage image =
        TestImage().Primary().BootRecord().Terminator().Poke(17, 71, {0, 0, 0, 1});
    ASSERT_EQ(Read(image, &OpenLog()), ResultCode::Ok);
    const std::string log = LogText();
    EXPECT_NE(log.find("- Boot Volume Descriptor -"), std::string::npos);
    EXPECT_NE(log.find("Boot Catalog Start Sector [+0047h]: 01000000h"), std::string::npos);
    EXPECT_EQ(log.find("- Boot Catalog -"), std::string::npos);
    EXPECT_NE(log.find("- Volume Descriptors Terminator -"), std::string::npos)
        << "the read goes on";
}

TEST_F(DescriptorsTest, RejectsUnusableSets) {
    struct Case {
        const char* Name;
        TestImage Image;
        ResultCode Code;
    };
    TestImage many = TestImage().Primary();
    // One primary and 254 Joliet descriptors make 255, the largest set accepted; one more makes
    // 256 and is refused. Neither image has a terminator.
    for (int i = 0; i < 254; ++i) many.Joliet();
    TestImage tooMany = many;
    tooMany.Joliet();
    const Case cases[] = {
        {"volume partition descriptor", TestImage().Primary().Descriptor(3).Terminator(),
         ResultCode::UnsupportedImage},
        {"one descriptor only", TestImage().Primary().Descriptor(1, 2),
         ResultCode::UnsupportedImage},
        {"no primary", TestImage().Joliet().Terminator(), ResultCode::UnsupportedImage},
        {"image ends behind the set", TestImage().Primary().Terminator().TruncateAfter(18),
         ResultCode::UnsupportedImage},
        {"255 descriptor sectors", many, ResultCode::Ok},
        {"256 descriptor sectors", tooMany, ResultCode::UnsupportedImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Read(c.Image), c.Code);
    }
    // Sectors 16 and 17 hold the primary and the terminator. Sector 18 has version 2 and stops the
    // read, so the Joliet descriptor in sector 19 is not taken.
    EXPECT_EQ(Read(TestImage().Primary().Terminator().Descriptor(2, 2).Joliet()), ResultCode::Ok);
    EXPECT_EQ(Descriptors.DescriptorCount, 2) << "a version 2 sector ends the set";
    EXPECT_FALSE(IsSet(Descriptors.HasJoliet));
}

TEST_F(DescriptorsTest, CreatesAMissingTerminator) {
    ASSERT_EQ(Read(TestImage().Primary().Joliet(), &OpenLog()), ResultCode::Ok);
    // The made-up terminator has no sector in the image, so it is not counted. The count stays the
    // number of sectors that a write may use.
    EXPECT_EQ(Descriptors.DescriptorCount, 2);
    EXPECT_TRUE(IsSet(Descriptors.HasTerminator));
    EXPECT_TRUE(IsSet(Descriptors.CreatedTerminator));
    SectorBuffer expected{};
    expected[0] = 255;
    std::copy_n("CD001", 5, expected.begin() + 1);
    expected[6] = 1;
    EXPECT_EQ(Descriptors.Terminator, expected);
    EXPECT_NE(
        LogText().find("*** Created missing Volume Descriptors Terminator:\n\n- Volume Descriptors "
                       "Terminator -\n"),
        std::string::npos);
}

TEST_F(DescriptorsTest, DetectsTheUdfBridge) {
    // Puts the bytes, padded with zeros, into sector 18, right behind the terminator. The cases
    // change one field each: byte 0 is free, bytes 1 to 5 must be BEA01, byte 6 must be 1 and byte
    // 7 must be 0.
    const auto behindSet = [](Bytes bytes) {
        Bytes sector(2048, 0);
        std::copy(bytes.begin(), bytes.end(), sector.begin());
        return TestImage().Primary().Terminator().DescriptorSector(sector);
    };
    struct Case {
        const char* Name;
        TestImage Image;
        bool Udf;
    };
    const Case cases[] = {
        {"BEA01", TestImage().Primary().Terminator().Udf(), true},
        {"any first byte", behindSet({0x77, 'B', 'E', 'A', '0', '1', 1, 0}), true},
        {"structure version 2", behindSet({0, 'B', 'E', 'A', '0', '1', 2, 0}), false},
        {"non-zero byte 7", behindSet({0, 'B', 'E', 'A', '0', '1', 1, 1}), false},
        {"nothing behind the set", TestImage().Primary().Terminator(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image, &OpenLog()), ResultCode::Ok);
        EXPECT_EQ(IsSet(Descriptors.UdfPresent), c.Udf);
        EXPECT_EQ(LogText().find("*** UDF detected\n\n") != std::string::npos, c.Udf);
    }
}

// Where each descriptor lands on writing back, and when the set does not fit.
TEST_F(DescriptorsTest, FitsTheSetIntoItsOwnSectors) {
    // An unscoped enum of characters lets the switch below compare its names with the letters of
    // Placement. '0' has no case and falls to the default, which expects zeros; '=' marks refused
    // sets, whose image is compared as a whole.
    enum Slot : char { P = 'P', J = 'J', B = 'B', T = 'T', Z = '0', Kept = '=' };
    struct Case {
        const char* Name;
        TestImage Image;
        bool AddBootRecord;
        DescriptorFit Fit;
        std::string Placement;  // sectors 16 on after the write; '=' is unchanged
    };
    const auto pjt = [] { return TestImage().Primary().Joliet().Terminator(); };
    // The write order is primary, boot record, Joliet, terminator, within the sectors the set was
    // read from. P, J, J, T has four sectors for three descriptors, so the last is zeroed: PJT0.
    // P, J, T plus a boot record needs four but has three: a plain image is refused, while a UDF
    // bridge gives up Joliet and becomes PBT. A terminator that was made up while reading may be
    // left out; one from the image may not.
    const Case cases[] = {
        {"primary, Joliet, terminator", pjt(), false, DescriptorFit::Fits, "PJT"},
        {"boot record moves behind the primary",
         TestImage().Primary().Joliet().BootRecord().Terminator().File("BOOT.CAT", "c"), false,
         DescriptorFit::Fits, "PBJT"},
        {"two Joliet descriptors: the second is kept",
         TestImage().Primary().Joliet().Joliet().Terminator(), false, DescriptorFit::Fits, "PJT0"},
        {"a new boot record would push out the image's terminator", pjt(), true,
         DescriptorFit::NoRoomForTerminator, "==="},
        {"primary and terminator gain a boot record", TestImage().Primary().Terminator(), true,
         DescriptorFit::NoRoomForTerminator, "=="},
        {"made-up terminator finds no room", TestImage().Primary().Joliet(), false,
         DescriptorFit::FitsWithoutCreatedTerminator, "PJ"},
        {"spare sector takes the boot record", TestImage().Primary().Joliet().Joliet().Terminator(),
         true, DescriptorFit::Fits, "PBJT"},
        {"UDF bridge drops Joliet for a boot record", pjt().Udf(), true,
         DescriptorFit::FitsWithoutJoliet, "PBT"},
        {"UDF bridge, nothing to drop", TestImage().Primary().Terminator().Udf(), true,
         DescriptorFit::TooBig, "=="},
        {"UDF bridge keeps the terminator", pjt().Udf(), false, DescriptorFit::Fits, "PJT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image), ResultCode::Ok);
        const Bytes before = ImageBytes();
        if (c.AddBootRecord) {
            // The filler need not be a valid boot record. It has to be recognised again in sector
            // 17, where the rows with a B expect it.
            Descriptors.BootRecord.fill(0xB0);
            Descriptors.HasBootRecord = Flag::Yes;
        }
        // The write clears HasJoliet when it drops that descriptor, so the expected state and
        // sectors must come from a copy taken before it.
        const DescriptorSet kept = Descriptors;
        // Asked separately first, so that the write's message and result can be checked against
        // the same verdict.
        ASSERT_EQ(FitDescriptorSet(Descriptors.HasBootRecord), c.Fit);
        EXPECT_EQ(Descriptors.HasJoliet, kept.HasJoliet) << "the fitting test changes nothing";

        testing::internal::CaptureStdout();
        const ResultCode code = WriteDescriptorSet(image_, nullptr);
        const std::string console = testing::internal::GetCapturedStdout();
        switch (c.Fit) {
            case DescriptorFit::NoRoomForTerminator:
                EXPECT_EQ(console, "Error: No room for Volume Descriptors Terminator\n");
                break;
            case DescriptorFit::FitsWithoutCreatedTerminator:
                EXPECT_EQ(console, "*** Warning: No room for Volume Descriptors Terminator\n\n");
                break;
            case DescriptorFit::FitsWithoutJoliet:
                EXPECT_EQ(console, "*** Warning: No room for Joliet Volume Descriptor\n\n");
                break;
            // Fits and TooBig both leave the console empty; a set that is too big shows in the
            // result code alone.
            default:
                EXPECT_EQ(console, "");
                break;
        }
        EXPECT_EQ(code, FitSucceeds(c.Fit) ? ResultCode::Ok : ResultCode::UpdateFailed);
        if (!FitSucceeds(c.Fit)) {
            // The fit is decided before the first sector is written, so a refused set leaves no
            // half-written image.
            EXPECT_EQ(ImageBytes(), before) << "nothing is written";
            continue;
        }
        SectorBuffer zeros{};
        for (std::size_t i = 0; i < c.Placement.size(); ++i) {
            const SectorBuffer* expected = &zeros;
            switch (c.Placement[i]) {
                case P:
                    expected = &kept.Primary;
                    break;
                case J:
                    expected = &kept.Joliet;
                    break;
                case B:
                    expected = &kept.BootRecord;
                    break;
                case T:
                    expected = &kept.Terminator;
                    break;
                default:
                    break;
            }
            EXPECT_EQ(SectorNow(c.Image, static_cast<std::uint32_t>(16 + i)), *expected)
                << "sector " << 16 + i;
        }
        // The sector behind the set is never touched.
        const auto n = static_cast<std::uint32_t>(16 + kept.DescriptorCount);
        // For three descriptors this is sector 19. In the UDF bridge cases the sector behind the
        // set is the one that marks the image as UDF, so an overlong write would destroy it.
        EXPECT_EQ(SectorNow(c.Image, n), c.Image.Sectors()[n]);
        EXPECT_EQ(IsSet(Descriptors.HasJoliet),
                  c.Fit != DescriptorFit::FitsWithoutJoliet && IsSet(kept.HasJoliet));
    }
}

TEST_F(DescriptorsTest, ReportsWhatItWritesBack) {
    ASSERT_EQ(Read(TestImage().Primary().Joliet().Terminator().Udf(), &OpenLog()), ResultCode::Ok);
    const std::string read = LogText();
    Descriptors.HasBootRecord = Flag::Yes;
    // Borrows a real boot record from another layout, where it is the second descriptor and so in
    // sector 17. Its section must be printable in the log, unlike the plain filler used above.
    Descriptors.BootRecord = TestImage().Primary().BootRecord().Terminator().Sectors()[17];
    ASSERT_EQ(WriteDescriptorSet(image_, &log_), ResultCode::Ok);
    // The read has already reported the Joliet descriptor to the same log. Cutting that part off
    // leaves the write's report, or the search for "(Joliet)" below would look at both.
    const std::string written = LogText().substr(read.size());
    // rfind with position 0 matches at the very start or not at all, so the warning must come
    // before the list of written descriptors.
    EXPECT_EQ(written.rfind("*** Warning: No room for Joliet Volume Descriptor\n\n*** Writing "
                            "Volume Descriptors:\n\n"
                            "- Volume Descriptor for Short File Names (Generic ISO9660) -\n",
                            0),
              0u);
    EXPECT_NE(written.find("- Boot Volume Descriptor -"), std::string::npos);
    EXPECT_EQ(written.find("(Joliet)"), std::string::npos);
    EXPECT_NE(written.find("- Volume Descriptors Terminator -"), std::string::npos);
}

}  // namespace
}  // namespace varnokt::test
