#include <gtest/gtest.h>

#include "iso9660/Iso9660.h"
#include "iso9660/State.h"
#include "report/Report.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

class DescriptorsTest : public ImageFixture {
protected:
    ResultCode Read(const TestImage& image, File* log = nullptr) {
        File& file = Open(image);
        Geometry = {image.Offset(), image.BytesPerSector()};
        return ReadVolumes(file, log, RunMode::HeaderDump);
    }
    // Logical sector n of the image file as it stands now.
    SectorBuffer SectorNow(const TestImage& layout, std::uint32_t n) {
        return TestImage::SectorIn(ImageBytes(), layout.Offset(), layout.BytesPerSector(), n);
    }
};

TEST_F(DescriptorsTest, ReadsTheSet) {
    const TestImage image =
        TestImage().Primary().Joliet().BootRecord().Terminator().File("BOOT.CAT", "x");
    ASSERT_EQ(Read(image), ResultCode::Ok);
    const auto sectors = image.Sectors();
    EXPECT_EQ(Descriptors().DescriptorCount, 4);
    EXPECT_EQ(Descriptors().Primary, sectors[16]);
    EXPECT_EQ(Descriptors().Joliet, sectors[17]);
    EXPECT_EQ(Descriptors().BootRecord, sectors[18]);
    EXPECT_EQ(Descriptors().Terminator, sectors[19]);
    EXPECT_TRUE(IsSet(Descriptors().HasPrimary) && IsSet(Descriptors().HasJoliet) &&
                IsSet(Descriptors().HasBootRecord) && IsSet(Descriptors().HasTerminator));
    EXPECT_FALSE(IsSet(Descriptors().CreatedTerminator));
    EXPECT_FALSE(IsSet(Descriptors().UdfPresent));
}

// The boot record in sector 17 holds its catalog's sector number at byte 71 (47h), little-endian.
// The bytes 0, 0, 0, 1 give 01000000h, or sector 16777216, far behind the end of this small image.
// The read must still succeed and report the boot record, leaving out just the catalog.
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
    for (int i = 0; i < 254; ++i) many.Terminator();
    TestImage tooMany = many;
    tooMany.Terminator();
    TestImage keptFull = TestImage().Primary().Joliet();
    for (std::size_t i = 0; i < MaxKeptDescriptors; ++i) keptFull.Descriptor(2);
    TestImage keptOver = keptFull;
    keptOver.Descriptor(2, 2).Terminator();
    keptFull.Terminator();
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
        {"as many other supplementary descriptors as are kept", keptFull, ResultCode::Ok},
        {"one more than are kept", keptOver, ResultCode::UnsupportedImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Read(c.Image), c.Code);
    }
    EXPECT_EQ(Read(TestImage().Primary().Joliet().Descriptor(255, 2).Terminator()), ResultCode::Ok);
    EXPECT_EQ(Descriptors().DescriptorCount, 2) << "a version 2 sector of type 255 ends the set";
    EXPECT_TRUE(IsSet(Descriptors().CreatedTerminator));
}

// After a terminator only further terminators belong to the set: a grown image keeps its
// earlier session's descriptors behind them.
TEST_F(DescriptorsTest, TheSetEndsAtItsTerminators) {
    struct Case {
        const char* Name;
        TestImage Image;
        int Count;
        bool Joliet;
        bool Udf;
        std::size_t Reported;  // descriptors in the log
    };
    const Case cases[] = {
        {"a stale Joliet descriptor behind the terminator",
         TestImage().Primary().Terminator().Joliet().Terminator(), 2, false, false, 2},
        {"a run of terminators", TestImage().Primary().Joliet().Terminator().Terminator(), 4, true,
         false, 4},
        {"a stale primary behind the terminator",
         TestImage().Primary().Terminator().Primary().Terminator(), 2, false, false, 2},
        {"UDF behind a run of terminators", TestImage().Primary().Terminator().Terminator().Udf(),
         3, false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image, &OpenLog()), ResultCode::Ok);
        EXPECT_EQ(Descriptors().DescriptorCount, c.Count);
        EXPECT_EQ(IsSet(Descriptors().HasJoliet), c.Joliet);
        EXPECT_EQ(IsSet(Descriptors().UdfPresent), c.Udf);
        EXPECT_EQ(Descriptors().Primary, c.Image.Sectors()[16]);
        EXPECT_FALSE(IsSet(Descriptors().CreatedTerminator));
        const std::string log = LogText();
        std::size_t reported = 0;
        for (const char* heading :
             {"- Volume Descriptor for", "- Volume Descriptors Terminator -"}) {
            for (auto at = log.find(heading); at != std::string::npos;
                 at = log.find(heading, at + 1))
                ++reported;
        }
        EXPECT_EQ(reported, c.Reported);
    }
}

// Only a version 1 supplementary descriptor with a Joliet escape sequence is the Joliet
// descriptor; every other supplementary or enhanced descriptor is kept as read.
TEST_F(DescriptorsTest, KeepsOtherSupplementaryDescriptors) {
    const auto escape = [](const char* sequence) { return Bytes(sequence, sequence + 3); };
    struct Case {
        const char* Name;
        TestImage Image;
        int JolietAt;             // 0: none
        std::vector<int> KeptAt;  // in order
    };
    const Case cases[] = {
        {"another one behind Joliet",
         TestImage().Primary().Joliet().Descriptor(2).Terminator(),
         17,
         {18}},
        {"another one before Joliet",
         TestImage().Primary().Descriptor(2).Joliet().Terminator(),
         18,
         {17}},
        {"the enhanced descriptor",
         TestImage().Primary().Descriptor(2, 2).Joliet().Terminator(),
         18,
         {17}},
        {"a second Joliet descriptor",
         TestImage().Primary().Joliet().Joliet().Terminator(),
         17,
         {18}},
        {"level 1 escape",
         TestImage().Primary().Joliet().Poke(17, 88, escape("%/@")).Terminator(),
         17,
         {}},
        {"level 2 escape",
         TestImage().Primary().Joliet().Poke(17, 88, escape("%/C")).Terminator(),
         17,
         {}},
        {"no Joliet escape",
         TestImage().Primary().Joliet().Poke(17, 88, escape("%/F")).Terminator(),
         0,
         {17}},
        {"version 2 with a Joliet escape",
         TestImage().Primary().Descriptor(2, 2).Poke(17, 88, escape("%/E")).Terminator(),
         0,
         {17}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image, &OpenLog()), ResultCode::Ok);
        const auto sectors = c.Image.Sectors();
        EXPECT_EQ(IsSet(Descriptors().HasJoliet), c.JolietAt != 0);
        if (c.JolietAt != 0) {
            EXPECT_EQ(Descriptors().Joliet, sectors[c.JolietAt]);
        }
        ASSERT_EQ(Descriptors().KeptCount, c.KeptAt.size());
        for (std::size_t k = 0; k < c.KeptAt.size(); ++k) {
            EXPECT_EQ(Descriptors().Kept[k], sectors[c.KeptAt[k]]);
        }
        EXPECT_EQ(Descriptors().DescriptorCount, 2 + (c.JolietAt != 0) + c.KeptAt.size());
        // Each one has the volume descriptor report.
        const std::string log = LogText();
        std::size_t reports = 0;
        for (auto at = log.find("Type [+0000h]: 02h"); at != std::string::npos;
             at = log.find("Type [+0000h]: 02h", at + 1))
            ++reports;
        EXPECT_EQ(reports, (c.JolietAt != 0) + c.KeptAt.size());
    }
}

TEST_F(DescriptorsTest, CreatesAMissingTerminator) {
    ASSERT_EQ(Read(TestImage().Primary().Joliet(), &OpenLog()), ResultCode::Ok);
    EXPECT_EQ(Descriptors().DescriptorCount, 2);
    EXPECT_TRUE(IsSet(Descriptors().HasTerminator));
    EXPECT_TRUE(IsSet(Descriptors().CreatedTerminator));
    SectorBuffer expected{};
    expected[0] = 255;
    std::copy_n("CD001", 5, expected.begin() + 1);
    expected[6] = 1;
    EXPECT_EQ(Descriptors().Terminator, expected);
    EXPECT_NE(
        LogText().find("*** Created missing Volume Descriptors Terminator:\n\n- Volume Descriptors "
                       "Terminator -\n"),
        std::string::npos);
}

TEST_F(DescriptorsTest, DetectsTheUdfBridge) {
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
        EXPECT_EQ(IsSet(Descriptors().UdfPresent), c.Udf);
        EXPECT_EQ(LogText().find("*** UDF detected\n\n") != std::string::npos, c.Udf);
    }
}

// No edit may write into the set: the sectors it read, and a bridge's "BEA01" behind
// them, are protected from sector 16 up to the first free one.
TEST_F(DescriptorsTest, ProtectsTheSectorsOfTheSet) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::int64_t FirstFree;
    };
    const Case cases[] = {
        {"primary and terminator", TestImage().Primary().Terminator(), 18},
        {"Joliet and a boot record",
         TestImage().Primary().Joliet().BootRecord().Terminator().File("BOOT.CAT", "x"), 20},
        {"the BEA01 of a bridge", TestImage().Primary().Terminator().Udf(), 19},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image), ResultCode::Ok);
        EXPECT_FALSE(ProtectedSectorIn(0, 16).Barred());
        for (std::int64_t n = 16; n < c.FirstFree; ++n) {
            EXPECT_EQ(ProtectedSectorIn(n, 1).Use, SectorUse::DescriptorSet) << n;
        }
        EXPECT_FALSE(ProtectedSectorIn(c.FirstFree, 100).Barred());
    }
}

// Where each descriptor lands on writing back, and when the set does not fit.
TEST_F(DescriptorsTest, FitsTheSetIntoItsOwnSectors) {
    enum Slot : char { P = 'P', J = 'J', B = 'B', T = 'T', K = 'K', L = 'L', Z = '0', Same = '=' };
    static_assert(Same != Z);
    struct Case {
        const char* Name;
        TestImage Image;
        bool AddBootRecord;
        DescriptorFit Fit;
        std::string Placement;  // sectors 16 on after the write; '=' is unchanged
    };
    const auto pjt = [] { return TestImage().Primary().Joliet().Terminator(); };
    const Case cases[] = {
        {"primary, Joliet, terminator", pjt(), false, DescriptorFit::Fits, "PJT"},
        {"boot record moves behind the primary",
         TestImage().Primary().Joliet().BootRecord().Terminator().File("BOOT.CAT", "c"), false,
         DescriptorFit::Fits, "PBJT"},
        {"two Joliet descriptors: the second is kept",
         TestImage().Primary().Joliet().Joliet().Terminator(), false, DescriptorFit::Fits, "PJKT"},
        {"a boot record elsewhere goes into sector 17, the one there behind it",
         TestImage()
             .Primary()
             .Descriptor(2)
             .BootRecord()
             .Joliet()
             .Descriptor(2, 2)
             .Terminator()
             .File("BOOT.CAT", "c"),
         false, DescriptorFit::Fits, "PBKJLT"},
        {"an enhanced descriptor before the Joliet one stays there",
         TestImage().Primary().Descriptor(2, 2).Joliet().Terminator(), false, DescriptorFit::Fits,
         "PKJT"},
        {"a kept descriptor behind the boot record stays there",
         TestImage().Primary().BootRecord().Descriptor(2, 2).Joliet().Terminator().File("BOOT.CAT",
                                                                                        "c"),
         false, DescriptorFit::Fits, "PBKJT"},
        {"kept descriptors keep their order around the Joliet one",
         TestImage().Primary().Descriptor(2).Joliet().Descriptor(2, 2).Terminator(), false,
         DescriptorFit::Fits, "PKJLT"},
        {"a descriptor before the primary one stays in sector 16",
         TestImage().Descriptor(2, 2).Primary().Joliet().Terminator(), false, DescriptorFit::Fits,
         "KPJT"},
        {"a new boot record moves those from sector 17 on by one",
         TestImage().Primary().Descriptor(2, 2).Joliet().Terminator().Terminator(), true,
         DescriptorFit::Fits, "PBKJT"},
        {"a kept descriptor takes the spare sector",
         TestImage().Primary().Joliet().Descriptor(2).Terminator(), true,
         DescriptorFit::NoRoomForTerminator, "===="},
        {"a kept descriptor and a spare terminator",
         TestImage().Primary().Joliet().Descriptor(2).Terminator().Terminator(), true,
         DescriptorFit::Fits, "PBJKT"},
        {"a new boot record would push out the image's terminator", pjt(), true,
         DescriptorFit::NoRoomForTerminator, "==="},
        {"primary and terminator gain a boot record", TestImage().Primary().Terminator(), true,
         DescriptorFit::NoRoomForTerminator, "=="},
        {"made-up terminator finds no room", TestImage().Primary().Joliet(), false,
         DescriptorFit::FitsWithoutCreatedTerminator, "PJ"},
        {"spare sector takes the boot record",
         TestImage().Primary().Joliet().Terminator().Terminator(), true, DescriptorFit::Fits,
         "PBJT"},
        {"a run of terminators stays", TestImage().Primary().Joliet().Terminator().Terminator(),
         false, DescriptorFit::Fits, "PJTT"},
        {"a repeated primary leaves a zero sector",
         TestImage().Primary().Primary().Terminator().Terminator(), false, DescriptorFit::Fits,
         "PTT0"},
        {"a repeated primary stays in the first one's sector, those behind move up",
         TestImage().Primary().Joliet().Primary().Descriptor(2, 2).Terminator(), false,
         DescriptorFit::Fits, "PJKT0"},
        {"UDF bridge drops Joliet for a boot record", pjt().Udf(), true,
         DescriptorFit::FitsWithoutJoliet, "PBT"},
        {"UDF bridge, nothing to drop", TestImage().Primary().Terminator().Udf(), true,
         DescriptorFit::TooBig, "=="},
        {"UDF bridge keeps the terminator", pjt().Udf(), false, DescriptorFit::Fits, "PJT"},
        {"UDF bridge drops Joliet, not a kept descriptor",
         TestImage().Primary().Joliet().Descriptor(2).Terminator().Udf(), true,
         DescriptorFit::FitsWithoutJoliet, "PBKT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Read(c.Image), ResultCode::Ok);
        const Bytes before = ImageBytes();
        if (c.AddBootRecord) {
            Iso9660Layer.Descriptors.BootRecord.fill(0xB0);
            Iso9660Layer.Descriptors.HasBootRecord = Flag::Yes;
        }
        const DescriptorSet kept = Descriptors();
        ASSERT_EQ(FitDescriptorSet(Descriptors().HasBootRecord), c.Fit);
        EXPECT_EQ(Descriptors().HasJoliet, kept.HasJoliet) << "the fitting test changes nothing";

        testing::internal::CaptureStdout();
        const ResultCode code = WriteDescriptorSet(image_, nullptr, nullptr);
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
            default:
                EXPECT_EQ(console, "");
                break;
        }
        EXPECT_EQ(code, FitSucceeds(c.Fit) ? ResultCode::Ok : ResultCode::UpdateFailed);
        if (!FitSucceeds(c.Fit)) {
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
                case K:
                    expected = &kept.Kept[0];
                    break;
                case L:
                    expected = &kept.Kept[1];
                    break;
                default:
                    break;
            }
            EXPECT_EQ(SectorNow(c.Image, static_cast<std::uint32_t>(16 + i)), *expected)
                << "sector " << 16 + i;
        }
        // The sector behind the set is never touched.
        const auto n = static_cast<std::uint32_t>(16 + kept.DescriptorCount);
        EXPECT_EQ(SectorNow(c.Image, n), c.Image.Sectors()[n]);
        EXPECT_EQ(IsSet(Descriptors().HasJoliet),
                  c.Fit != DescriptorFit::FitsWithoutJoliet && IsSet(kept.HasJoliet));
    }
}

TEST_F(DescriptorsTest, ReportsWhatItWritesBack) {
    ASSERT_EQ(Read(TestImage().Primary().Joliet().Terminator().Udf(), &OpenLog()), ResultCode::Ok);
    const std::string read = LogText();
    SetBootRecord(TestImage().Primary().BootRecord().Terminator().Sectors()[17], Flag::Yes);
    ASSERT_EQ(WriteDescriptorSet(image_, &log_, ReportDescriptor), ResultCode::Ok);
    const std::string written = LogText().substr(read.size());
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
