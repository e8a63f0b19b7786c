// The UDF side of a bridge image: tags, dstrings, reading the volume, finding files and
// the three edits, on bridges built in memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "udf/Udf.h"
#include "udf/UdfInternal.h"
#include "udf/UdfLayout.h"

namespace varnokt::test {
namespace {

// 0x31C3 is the published check value of the CRC with polynomial 0x1021 and a start value of 0
// over the nine digits. A start value of 0xFFFF would give another result, and it would also make
// the empty input come out as something else than 0, which the second check pins together with a
// null pointer of length 0.
TEST(UdfCrc, IsCrcItuT) {
    const char* text = "123456789";
    EXPECT_EQ(UdfCrc(reinterpret_cast<const std::uint8_t*>(text), 9), 0x31C3);
    EXPECT_EQ(UdfCrc(nullptr, 0), 0);
}

// A terminating descriptor at sector 37 with a CRC over 496 bytes.
SectorBuffer SealedTerminator() {
    // The tag's fields are little-endian: identifier 8 in bytes 0 and 1, descriptor version 2 in
    // byte 2, CRC length 0x01F0 in bytes 10 and 11, location 37 in byte 12. They have to stand
    // before RefreshUdfTag runs, as the CRC length says what the CRC covers and the checksum sums
    // up the tag's bytes.
    SectorBuffer s{};
    s[0] = 8;
    s[2] = 2;
    s[10] = 0xF0, s[11] = 0x01;  // 496
    s[12] = 37;
    RefreshUdfTag(s.data());
    return s;
}

TEST(UdfTagIsValid, ChecksEveryPartOfTheTag) {
    const SectorBuffer good = SealedTerminator();
    EXPECT_TRUE(UdfTagIsValid(good.data(), good.size(), 8, 37));
    struct Case {
        const char* Name;
        std::size_t At;
        std::uint8_t Xor;
        std::size_t Size;
        std::uint16_t Identifier;
        std::uint32_t Location;
    };
    const Case cases[] = {
        {"another identifier", 0, 0, 2048, 7, 37},
        {"another location", 0, 0, 2048, 8, 38},
        {"a checksum off by one", 4, 1, 2048, 8, 37},
        {"a byte under the CRC", 100, 0x40, 2048, 8, 37},
        {"a CRC length past the bytes", 0, 0, 16 + 495, 8, 37},
        {"fewer bytes than a tag", 0, 0, 15, 8, 37},
        {"a reserved tag byte (in the checksum)", 5, 1, 2048, 8, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SectorBuffer s = good;
        s[c.At] ^= c.Xor;
        EXPECT_FALSE(UdfTagIsValid(s.data(), c.Size, c.Identifier, c.Location));
    }
    // A tag alone, its CRC over no bytes: all of a descriptor of 16 bytes.
    SectorBuffer bare{};
    bare[0] = 8;
    bare[12] = 37;
    RefreshUdfTag(bare.data());
    EXPECT_TRUE(UdfTagIsValid(bare.data(), 16, 8, 37));
    // A byte behind the recorded CRC length is not covered.
    SectorBuffer s = good;
    s[16 + 496] = 0x77;
    EXPECT_TRUE(UdfTagIsValid(s.data(), s.size(), 8, 37));
}

TEST(WriteUdfDstring, ChoosesTheCompressionAndCuts) {
    struct Case {
        const char* Name;
        std::string Text;
        std::size_t Width;
        std::vector<std::uint8_t> Expected;  // the field's first bytes
        std::uint8_t Last;
        std::size_t Written;
        std::size_t Length = std::string::npos;  // of the text taken; npos: all of it
    };
    const Case cases[] = {
        {"ASCII", "AB", 32, {8, 'A', 'B', 0}, 3, 2},
        // Cyrillic A and B in code page 866: U+0410, U+0411.
        {"Cyrillic", "\x80\x81", 32, {16, 0x04, 0x10, 0x04, 0x11, 0}, 5, 2},
        {"mixed", "A\x80", 32, {16, 0x00, 'A', 0x04, 0x10, 0}, 5, 2},
        {"Cyrillic first",
         "\x80"
         "A",
         32,
         {16, 0x04, 0x10, 0x00, 'A', 0},
         5,
         2},
        // Only the text's length counts, not what stands behind it.
        {"a wide character behind the text", "A\x80", 32, {8, 'A', 0}, 2, 1, 1},
        // Room for the compression ID and the length alone.
        {"a field of two bytes", "AB", 2, {8}, 1, 0},
        // Latin-1 letters fit one byte: the table maps 0xFF to U+00A0.
        {"no-break space", "\xFF", 32, {8, 0xA0, 0}, 2, 1},
        {"cut at 30", std::string(32, 'X'), 32, {8, 'X'}, 31, 30},
        {"cut at 15 wide", std::string(20, '\x80'), 32, {16, 0x04, 0x10}, 31, 15},
        {"empty", "", 32, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::uint8_t field[128];
        std::memset(field, 0xEE, sizeof field);
        const std::size_t length = std::min(c.Length, c.Text.size());
        EXPECT_EQ(WriteUdfDstring(field, c.Width, c.Text.data(), length), c.Written);
        EXPECT_EQ(std::vector<std::uint8_t>(field, field + c.Expected.size()), c.Expected);
        EXPECT_EQ(field[c.Width - 1], c.Last);
        EXPECT_EQ(field[c.Width], 0xEE) << "written past the field";
        // Decoded again, the characters are the ones written.
        std::uint8_t ucs2[64];
        EXPECT_EQ(DecodeCs0(field, field[c.Width - 1], ucs2, 32), c.Written);
    }
}

TEST(DecodeCs0, RefusesWhatIsNoCs0) {
    std::uint8_t out[8];
    // 254 is neither 8 nor 16, the two compression IDs that are decoded here, so no character
    // comes out.
    const std::uint8_t unknown[] = {254, 'A', 'B'};
    const std::uint8_t oddWide[] = {16, 0x00, 'A', 0x00};
    EXPECT_EQ(DecodeCs0(unknown, 3, out, 4), 0u);
    EXPECT_EQ(DecodeCs0(oddWide, 4, out, 4), 1u);  // the odd last byte is no character
    // A length of 1 is the compression ID alone.
    EXPECT_EQ(DecodeCs0(oddWide, 1, out, 4), 0u);
    const std::uint8_t long8[] = {8, 'A', 'B', 'C', 'D', 'E'};
    EXPECT_EQ(DecodeCs0(long8, 6, out, 4), 4u);  // never past the capacity
    const std::uint8_t long16[] = {16, 0x00, 'A', 0x04, 0x10, 0x00, 'C', 0x00, 'D'};
    // Cleared beforehand so that the last four bytes show whether anything was written behind the
    // two characters asked for. The input holds four.
    std::uint8_t wide[8] = {};
    EXPECT_EQ(DecodeCs0(long16, 9, wide, 2), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(wide, wide + 8),
              (std::vector<std::uint8_t>{0x00, 'A', 0x04, 0x10, 0, 0, 0, 0}));
}

// Two dstring fields hold the same text when their characters are the same, whatever the
// width and the compression; a field whose length byte says nothing or more than the
// field holds has no text (the same as an empty one).
TEST(SameDstringText, ComparesTheCharacters) {
    const auto field = [](std::size_t width, std::vector<std::uint8_t> bytes, std::uint8_t used) {
        // Room behind the field, so that a length read past it stays in the buffer.
        std::vector<std::uint8_t> f(256, 'Z');
        std::fill_n(f.begin(), width, std::uint8_t{0});
        std::copy(bytes.begin(), bytes.end(), f.begin());
        f[width - 1] = used;
        return f;
    };
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> A;
        std::size_t AWidth;
        std::vector<std::uint8_t> B;
        std::size_t BWidth;
        bool Same;
    };
    const std::vector<std::uint8_t> thirty = [] {
        std::vector<std::uint8_t> v = {8};
        v.insert(v.end(), 30, 'X');
        return v;
    }();
    const Case cases[] = {
        {"the same text in fields of two widths", field(32, {8, 'A', 'B'}, 3), 32,
         field(128, {16, 0, 'A', 0, 'B'}, 5), 128, true},
        {"another text", field(32, {8, 'A', 'B'}, 3), 32, field(32, {8, 'A', 'C'}, 3), 32, false},
        // The whole field used, its last byte the length.
        {"a full field", field(32, thirty, 31), 32, field(128, thirty, 31), 128, true},
        {"a length past the field", field(32, thirty, 40), 32, field(32, {}, 0), 32, true},
        {"no length and a compression ID alone", field(32, {}, 0), 32, field(32, {8}, 1), 32, true},
        {"no length and a text", field(32, {}, 0), 32, field(32, {8, 'A'}, 2), 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(SameDstringText(c.A.data(), c.AWidth, c.B.data(), c.BWidth), c.Same);
        EXPECT_EQ(SameDstringText(c.B.data(), c.BWidth, c.A.data(), c.AWidth), c.Same);
    }
}
// Faults of the mutation check that no input tells apart here: a character above U+00FF
// counted from U+00FF or U+0100 on (no character of code page 866 is either); a field
// whose length byte is 1 taken as having none (a compression ID alone decodes to no
// characters); a capacity of 129 characters for the comparison (no dstring field is wider
// than 128 bytes) and buffers of 257 bytes for it.

// A bridge: A, B, C and DOCS\D in both ISO trees and in the UDF tree.
TestImage Bridge(UdfOptions options = {}) {
    // The order of the calls fixes the layout that other tests name by number. The set takes
    // sectors 16 to 18, the three recognition descriptors 19 to 21, and the partition starts at
    // 22. The root, DOCS and the five files have their File Entries in 271 to 277, and the root's
    // FIDs follow in 278. A file or descriptor added here moves those numbers.
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("B.TXT", "bb")
        .File("C.TXT", "ccc")
        .File("DOCS\\D.TXT", "dddd")
        .File("DOCS\\\x80\x81.TXT", "cyrillic")
        .UdfTree(std::move(options));
}

class UdfFixture : public ImageFixture {
protected:
    File& LoadBridge(const TestImage& image) {
        File& file = Load(image);
        EXPECT_TRUE(IsSet(Descriptors().UdfPresent));
        return file;
    }
    // The sector of C.TXT's File Entry in the bridge, as the lookup finds it; 0 when it
    // does not.
    std::uint32_t EntrySectorOfC(const TestImage& bridge) {
        File& image = LoadBridge(bridge);
        const UdfFile c = LookupUdfFile(image, nullptr, "C.TXT", bridge.ExtentOf("C.TXT"), 3);
        if (c.Result != UdfFind::Found) return 0;
        return UdfState.Bridge.PartitionStart +
               ReadLe32(std::span<const std::uint8_t, 4>{c.Icb.data() + Ad::Location, 4});
    }
    std::uint32_t IsoExtent(const TestImage& image, const std::string& path) {
        return image.ExtentOf(path);
    }
    SectorBuffer SectorAt(std::int64_t n) {
        return TestImage::SectorIn(ImageBytes(), Geometry.Offset, Geometry.BytesPerSector,
                                   static_cast<std::uint32_t>(n));
    }
    // The FID's bytes as they now stand in the image.
    std::vector<std::uint8_t> FidBytes(const UdfFile& f) {
        std::vector<std::uint8_t> out;
        for (std::uint8_t p = 0; p < f.Pieces; ++p) {
            const SectorBuffer s = SectorAt(f.Sector[p]);
            out.insert(out.end(), s.begin() + f.Index[p], s.begin() + f.Index[p] + f.Count[p]);
        }
        return out;
    }
};

// The bridge with bytes of one descriptor changed and its tag made right again: the
// bounds behind a tag that checks.
TestImage Resealed(std::uint32_t sector, std::size_t at, const Bytes& bytes,
                   std::size_t tagAt = 0) {
    TestImage image = Bridge();
    // Works on a copy of the sector and puts it back whole. The bytes must be in place before the
    // tag is refreshed, or the CRC would be that of the old contents.
    SectorBuffer s = image.Sectors()[sector];
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    // The tag is not at the start of the sector when the descriptor is a FID: B's begins at byte
    // 84, so its callers pass 84 here while the place of the changed bytes still counts from the
    // sector's start.
    RefreshUdfTag(s.data() + tagAt);
    return image.Poke(sector, 0, Bytes(s.begin(), s.end()));
}

// Where the bridge's partition begins (its descriptor in 259, the start at 188).
std::uint32_t PartitionStartOf(const TestImage& bridge) {
    const SectorBuffer pd = bridge.Sectors()[259];
    return ReadLe32(std::span<const std::uint8_t, 4>{pd.data() + 188, 4});
}

// The bridge with a partition that ends at `end` (its length at 192).
TestImage PartitionUpTo(std::uint64_t end) {
    const auto length = static_cast<std::uint32_t>(end - PartitionStartOf(Bridge()));
    return Resealed(
        259, 192,
        {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
         static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)});
}

using UdfVolumeTest = UdfFixture;
using UdfEditTest = UdfFixture;

TEST_F(UdfVolumeTest, ReadsTheDescriptorsOfBothSequences) {
    LoadBridge(Bridge());
    File& log = OpenLog();
    ASSERT_TRUE(IsSet(PrepareUdfVolume(&log)));
    const UdfVolume& v = UdfState.Bridge;
    EXPECT_EQ(v.PrimarySector[0], 257u);
    EXPECT_EQ(v.InfoSector[0], 258u);
    EXPECT_EQ(v.LogicalSector[0], 260u);
    EXPECT_EQ(v.PrimarySector[1], 263u);
    EXPECT_EQ(v.LogicalSector[1], 266u);
    // The partition begins behind the set and BEA01, NSR02, TEA01, with the file set.
    EXPECT_EQ(v.PartitionStart, 22u);
    EXPECT_EQ(v.FileSetBlock, 0u);
    EXPECT_EQ(LogText(), "");  // reading says nothing
    // The sectors no ISO 9660 edit may write: the anchor, both sequences as the anchor
    // gives them (6 sectors each), the file set descriptor; nothing beside them.
    const UdfSectors ranges[] = {{256, 1}, {257, 6}, {263, 6}, {22, 1}};
    for (std::size_t k = 0; k < std::size(ranges); ++k) {
        EXPECT_EQ(v.DescriptorSectors[k].First, ranges[k].First) << k;
        EXPECT_EQ(v.DescriptorSectors[k].Count, ranges[k].Count) << k;
    }
    // A main sequence of 100 sectors is read, and kept from edits, 64 sectors far.
    ResetRunState();
    LoadBridge(Resealed(256, Avdp::MainSequence + Ad::Length, {0x00, 0x20, 0x03, 0x00}));
    ASSERT_TRUE(IsSet(PrepareUdfVolume(nullptr)));
    EXPECT_EQ(UdfState.Bridge.DescriptorSectors[1].First, 257u);
    EXPECT_EQ(UdfState.Bridge.DescriptorSectors[1].Count, 64u);
}

// The volume's descriptors are never read from the ISO 9660 set (here its bounds moved
// over the file set descriptor, sector 22).
TEST_F(UdfVolumeTest, TheFileSetIsNeverInTheIsoSet) {
    File& image = LoadBridge(Bridge());
    const struct {
        UdfSectors Set;
        bool Usable;
    } cases[] = {{{22, 1}, false}, {{20, 3}, false}, {{21, 1}, true}, {{23, 4}, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Set.First);
        ResetUdf();
        ReadUdfVolume(image, c.Set);
        File& log = OpenLog();
        EXPECT_EQ(IsSet(PrepareUdfVolume(&log)), c.Usable);
        EXPECT_EQ(
            LogText(),
            c.Usable ? "" : "*** Warning: UDF tree left as it is: no file set descriptor\n\n");
    }
}

// The anchors' places by the image's length: sector 256, the last sector and the one 256
// before it, where there are such sectors (0: none).
TEST_F(UdfVolumeTest, TheAnchorsArePlacedByTheImagesLength) {
    const struct {
        const char* Name;
        std::size_t Bytes;
        std::uint32_t BytesPerSector;
        std::uint32_t Last, Before;
    } cases[] = {
        {"no whole sector", 2047, 2048, 0, 0},
        {"one sector and a part", 2048 + 2047, 2048, 0, 0},
        {"two sectors", 2 * 2048, 2048, 1, 0},
        {"257 sectors", 257 * 2048, 2048, 256, 0},
        {"258 sectors", 258 * 2048 + 100, 2048, 257, 1},
        {"no sector size yet", 2 * 2048, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir_.File("length.iso");
        WriteFileBytes(path, Bytes(c.Bytes, 0));
        File file = OpenOrFail(path, OpenMode::ReadBinary);
        Geometry = {0, c.BytesPerSector};
        std::uint32_t places[3] = {7, 7, 7};
        AnchorPlaces(file, places);
        CloseFile(file);
        EXPECT_EQ(places[0], AnchorSector);
        EXPECT_EQ(places[1], c.Last);
        EXPECT_EQ(places[2], c.Before);
    }
}

TEST_F(UdfVolumeTest, WarnsOnceAndWritesNothingOnWhatItCannotEdit) {
    struct Case {
        const char* Name;
        TestImage Image;
        const char* Reason;
    };
    UdfOptions revision;
    revision.Revision = 0x0250;
    UdfOptions virtualMap;
    virtualMap.MapType = 2;
    const Case cases[] = {
        {"both anchors damaged",
         Bridge()
             .Poke(256, 30, {0x55})
             .Poke(static_cast<std::uint32_t>(Bridge().Sectors().size() - 1), 30, {0x55}),
         "a bad descriptor tag in sector 256"},
        {"logical volume tag damaged", Bridge().Poke(260, 300, {0x55}),
         "a bad descriptor tag in sector 260"},
        {"reserve damaged", Bridge().Poke(266, 300, {0x55}), "a bad descriptor tag in sector 266"},
        {"revision 2.50", Bridge(revision), "UDF revision 2.50"},
        {"virtual partition", Bridge(virtualMap), "a partition map of type 2"},
        {"file set damaged", Bridge().Poke(22, 200, {1}), "no file set descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        File& image = LoadBridge(c.Image);
        const Bytes before = ImageBytes();
        File& log = OpenLog();
        File& def =
            OpenDef("[Identification]\nVolumeLabel = NEW\n[Remove]\nA.TXT\n", "[Identification]");
        ASSERT_EQ(ApplyIdentification(def, &log), ResultCode::Ok);
        ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
        EXPECT_TRUE(IsSet(FindDefSection(def, "[Remove]")));
        ASSERT_EQ(ApplyRemovals(image, def, &log), ResultCode::Ok);
        const std::string warning =
            std::string("*** Warning: UDF tree left as it is: ") + c.Reason + "\n\n";
        const std::string text = LogText();
        EXPECT_NE(text.find(warning), std::string::npos) << text;
        EXPECT_EQ(text.find(warning), text.rfind(warning)) << "warned twice";
        EXPECT_EQ(text.find("UDF File Identifier"), std::string::npos) << text;
        // Only the ISO 9660 directory sectors changed (sectors below 256).
        const Bytes after = ImageBytes();
        ASSERT_EQ(after.size(), before.size());
        const auto from =
            static_cast<std::ptrdiff_t>(std::min<std::size_t>(after.size(), 256 * 2048));
        EXPECT_TRUE(std::equal(after.begin() + from, after.end(), before.begin() + from));
        // Nor the file set descriptor at the partition's start, sector 22.
        EXPECT_TRUE(std::equal(after.begin() + 22 * 2048, after.begin() + 24 * 2048,
                               before.begin() + 22 * 2048));
    }
}

// ReadEntry's bound `adLength > SectorSize` cannot be told from `>=`: descriptors of
// exactly 2048 bytes with the entry's fixed fields run past the sector, and the sum that
// follows refuses them just the same.
TEST_F(UdfVolumeTest, BoundsWhatATagThatChecksHolds) {
    // Bridge(): logical volume descriptor 260, partition descriptor 259; File Entries of
    // the root 271, of A 272; the root's FIDs in 278 (B's from byte 84).
    struct Case {
        const char* Name;
        TestImage Image;
        const char* Reason;  // for the volume, or nullptr
        UdfFind A = UdfFind::Found, C = UdfFind::Found;
    };
    const Case cases[] = {
        {"two partition maps", Resealed(260, 268, {2, 0, 0, 0}), "2 partition maps"},
        {"blocks of 512 bytes", Resealed(260, 212, {0, 2, 0, 0}), "logical blocks of 512 bytes"},
        {"a partition of no blocks", Resealed(259, 192, {0, 0, 0, 0}), "a partition at sector 22"},
        // The partition's number (at 22 of its descriptor) as the map names it (at 4 of the
        // map, the maps at 440), whatever stands beside the field; no reserve sequence to
        // fall back on.
        {"a partition numbered 1",
         [] {
             TestImage i = Bridge({.Reserve = false});
             for (const auto& [sector, at] :
                  {std::pair<std::uint32_t, std::size_t>{259, 22}, {260, 440 + 4}}) {
                 SectorBuffer s = i.Sectors()[sector];
                 EXPECT_EQ(s[0], sector == 259 ? 5 : 6);  // the partition, the logical volume
                 s[at] = 1;
                 RefreshUdfTag(s.data());
                 i.Poke(sector, 0, Bytes(s.begin(), s.end()));
             }
             return i;
         }(),
         nullptr},
        {"flags in the partition's contents", Resealed(259, Pd::PartitionContents, {2}), nullptr},
        // The contents' identifier from 25: "+NSR02" and nothing behind it.
        {"contents +NSR021", Resealed(259, 25 + 6, {'1'}), "no partition for the partition map"},
        {"contents +XSR02", Resealed(259, 26, {'X'}), "no partition for the partition map"},
        {"a partition of another number", Resealed(259, 22, {1}),
         "no partition for the partition map"},
        {"no partition map", Resealed(260, 268, {0, 0, 0, 0}), "no partition map"},
        // A map table (its length at 264) too short for the one map it holds.
        {"a map table of 2 bytes", Resealed(260, 264, {2, 0, 0, 0}), "1 partition maps"},
        // The file set descriptor's block (at 248 + 4) at the partition's length, where a
        // copy of it stands, tagged for that block, in the last sector.
        {"a file set at the partition's length",
         [] {
             const auto last = static_cast<std::uint32_t>(Bridge().Sectors().size() - 1);
             const std::uint32_t length = last - PartitionStartOf(Bridge());
             TestImage i = PartitionUpTo(last);
             SectorBuffer lvd = i.Sectors()[260];
             SectorBuffer fsd = i.Sectors()[22];
             WriteLe32(std::span<std::uint8_t, 4>{lvd.data() + 248 + 4, 4}, length);
             WriteLe32(std::span<std::uint8_t, 4>{fsd.data() + Tag::Location, 4}, length);
             RefreshUdfTag(lvd.data());
             RefreshUdfTag(fsd.data());
             return i.Poke(260, 0, Bytes(lvd.begin(), lvd.end()))
                 .Poke(last, 0, Bytes(fsd.begin(), fsd.end()));
         }(),
         "no file set descriptor"},
        // The main sequence: 257 to 262, its terminator in 262, the reserve's from 263. An
        // unrecorded sector ends it too; one that is no terminator leaves it at its six
        // sectors; none at all is no sequence (the anchor's length at 16).
        {"an unrecorded sector for the terminator", Bridge().Poke(262, 0, Bytes(2048, 0)), nullptr},
        {"a sequence that fills its extent", Resealed(262, 0, {7}), nullptr},
        {"a sequence of no sectors", Resealed(256, 16, {0, 0, 0, 0}),
         "a volume descriptor sequence at sector 257"},
        {"revision 2.02", Bridge({.Revision = 0x0202}), "UDF revision 2.02"},
        // A map of type 2 with the length of a type 1 map (the maps at 440).
        {"a map of type 2", Resealed(260, 440, {2}), "a partition map of type 2"},
        // Sector 257 holds the primary volume descriptor: another kind of descriptor
        // (7, unallocated space) there, and in 259 for the partition descriptor.
        {"no primary volume descriptor", Resealed(257, 0, {7}),
         "no primary, logical volume or partition descriptor"},
        {"no partition descriptor", Resealed(259, 0, {7}),
         "no primary, logical volume or partition descriptor"},
        // A start and a length that add up to the largest 32-bit number; one block more
        // would end past the sectors 32 bits number.
        {"a partition up to 2^32 - 1", PartitionUpTo(0xFFFFFFFFu), nullptr},
        {"a partition up to 2^32", PartitionUpTo(0x100000000u), "a partition at sector 22"},
        // The file set descriptor's long_ad (at 248) in partition 1.
        {"a file set in another partition", Resealed(260, 248 + 8, {1}), "no file set descriptor"},
        {"allocation descriptors past the entry", Resealed(271, 172, {0xA0, 0x0F, 0, 0}), nullptr,
         UdfFind::Damaged, UdfFind::Damaged},
        // The root's information length (at 56, 64 bits) past what its extent holds.
        {"a root of more than 4 GiB", Resealed(271, 56 + 7, {0x80}), nullptr, UdfFind::Damaged,
         UdfFind::Damaged},
        {"an extent past the partition", Resealed(272, 176 + 4, {0, 0xFF, 0xFF, 0xFF}), nullptr,
         UdfFind::Damaged, UdfFind::Found},
        {"a FID longer than a sector", Resealed(278, 84 + 36, {0xB8, 0x0B}, 84), nullptr,
         UdfFind::Found, UdfFind::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        const TestImage& bridge = c.Image;
        File& image = LoadBridge(bridge);
        File& log = OpenLog();
        EXPECT_EQ(IsSet(PrepareUdfVolume(&log)), c.Reason == nullptr);
        if (c.Reason != nullptr) {
            EXPECT_EQ(LogText(),
                      std::string("*** Warning: UDF tree left as it is: ") + c.Reason + "\n\n");
            continue;
        }
        EXPECT_EQ(LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 0).Result, c.A);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", bridge.ExtentOf("C.TXT"), 0).Result, c.C);
    }
}

// A FID must end inside its directory's information length, also where the extent goes
// on behind it: the root's (entry in 271, FIDs in 278, 216 bytes) with an extent of a
// whole sector, and DOCS's FID (the last, from byte 172) given 4 bytes of implementation
// use (at 36), which take it past the end.
TEST_F(UdfVolumeTest, AFidThatRunsPastItsDirectorysEndEndsTheWalk) {
    TestImage longer = Resealed(271, 176, {0x00, 0x08, 0, 0});
    for (const bool past : {false, true}) {
        SCOPED_TRACE(past ? "past the end" : "to the end");
        ResetRunState();
        TestImage image = longer;
        if (past) {
            SectorBuffer fids = longer.Sectors()[278];
            fids[172 + 36] = 4;
            RefreshUdfTag(fids.data() + 172);
            image.Poke(278, 0, Bytes(fids.begin(), fids.end()));
        }
        File& file = LoadBridge(image);
        EXPECT_EQ(LookupUdfFile(file, nullptr, "C.TXT", image.ExtentOf("C.TXT"), 0).Result,
                  UdfFind::Found);
        EXPECT_EQ(LookupUdfFile(file, nullptr, "Q.TXT", image.ExtentOf("C.TXT"), 0).Result,
                  past ? UdfFind::Damaged : UdfFind::NotFound);
    }
}

// A FID of a whole sector's 2048 bytes is one FID: DOCS's (the root's last, from byte 172
// of 278, 44 bytes) given 2004 bytes of implementation use, so that it runs on to byte 171
// of 279, and the root's length and extent (at 56 and 176 of 271) the 2220 bytes.
TEST_F(UdfVolumeTest, AFidOfASectorsLengthIsRead) {
    TestImage image = Resealed(271, 56, {0xAC, 0x08, 0, 0, 0, 0, 0, 0});
    SectorBuffer root = image.Sectors()[271];
    root[176] = 0xAC, root[177] = 0x08;
    RefreshUdfTag(root.data());
    image.Poke(271, 0, Bytes(root.begin(), root.end()));
    const SectorBuffer first = image.Sectors()[278];
    Bytes fid(first.begin() + 172, first.begin() + 172 + 38);
    fid.insert(fid.end(), 2004, 0);
    fid.insert(fid.end(), first.begin() + 172 + 38, first.begin() + 172 + 44);
    ASSERT_EQ(fid.size(), 2048u);
    fid[36] = 0xD4, fid[37] = 0x07;                                                  // 2004
    fid[Tag::DescriptorCrcLength] = 0xF0, fid[Tag::DescriptorCrcLength + 1] = 0x07;  // 2032
    RefreshUdfTag(fid.data());
    image.Poke(278, 172, Bytes(fid.begin(), fid.begin() + 2048 - 172))
        .Poke(279, 0, Bytes(fid.begin() + 2048 - 172, fid.end()));
    File& file = LoadBridge(image);
    // The walk reads it whole and ends behind it.
    EXPECT_EQ(LookupUdfFile(file, nullptr, "Q.TXT", image.ExtentOf("C.TXT"), 0).Result,
              UdfFind::NotFound);
}

TEST_F(UdfVolumeTest, FindsTheAnchorAtTheEndWhenSector256HasNone) {
    // The anchor moved to the last sector (with its own location).
    TestImage base = Bridge();
    const auto sectors = base.Sectors();
    const auto last = static_cast<std::uint32_t>(sectors.size() - 1);
    SectorBuffer anchor = sectors[256];
    anchor[12] = static_cast<std::uint8_t>(last), anchor[13] = static_cast<std::uint8_t>(last >> 8);
    RefreshUdfTag(anchor.data());
    TestImage moved =
        Bridge().Poke(256, 0, Bytes(16, 0)).Poke(last, 0, Bytes(anchor.begin(), anchor.end()));
    LoadBridge(moved);
    EXPECT_TRUE(IsSet(PrepareUdfVolume(nullptr)));
    // Neither at 256 nor at the end: 256 sectors before the end.
    const std::uint32_t before = last - 256;
    SectorBuffer third = sectors[256];
    third[12] = static_cast<std::uint8_t>(before),
    third[13] = static_cast<std::uint8_t>(before >> 8);
    RefreshUdfTag(third.data());
    ResetRunState();
    TestImage early = Bridge()
                          .Poke(256, 0, Bytes(16, 0))
                          .Poke(last, 0, Bytes(16, 0))
                          .Poke(before, 0, Bytes(third.begin(), third.end()));
    LoadBridge(early);
    EXPECT_TRUE(IsSet(PrepareUdfVolume(nullptr))) << before;
    // A bridge smaller than 256 sectors has its anchor in the last one only.
    ResetRunState();
    UdfOptions small;
    small.AnchorAt256 = false;
    LoadBridge(Bridge(small));
    EXPECT_TRUE(IsSet(PrepareUdfVolume(nullptr)));
}

// The warning about a volume that cannot be used waits for the first edit that asks for
// it; a run that asks for none leaves nothing for the next.
TEST_F(UdfVolumeTest, AWarningNotGivenIsForgottenWithTheRun) {
    LoadBridge(Resealed(260, 268, {2, 0, 0, 0}));
    ResetRunState();
    LoadBridge(Bridge());
    File& log = OpenLog();
    EXPECT_TRUE(IsSet(PrepareUdfVolume(&log)));
    EXPECT_EQ(LogText(), "");
}

// A hidden file (characteristics bit 0, byte 18 of its FID) is found as any other: B's FID
// in the root's sector 278, from byte 84.
TEST_F(UdfEditTest, AHiddenFileIsFound) {
    const TestImage bridge = Resealed(278, 84 + 18, {0x01}, 84);
    File& image = LoadBridge(bridge);
    const UdfFile b = LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 0);
    ASSERT_EQ(b.Result, UdfFind::Found);
    EXPECT_EQ(b.Characteristics, 0x01);
}

// A descriptor that changed between the reading of the volume and the label's write: the
// label goes into none of them.
TEST_F(UdfEditTest, TheLabelGoesNowhereWhenADescriptorChanged) {
    const TestImage bridge = Bridge();
    File& image = LoadBridge(bridge);
    File& log = OpenLog();
    File& def = OpenDef("[Identification]\nVolumeLabel = NEW\n", "[Identification]");
    ASSERT_EQ(ApplyIdentification(def, &log), ResultCode::Ok);
    ASSERT_EQ(WriteDescriptorSet(image, &log, nullptr), ResultCode::Ok);
    SectorBuffer lvd = SectorAt(260);
    lvd[100] ^= 1;  // under its CRC
    {
        const OwnRuleWrites behindTheGuard;  // the sector is a protected UDF descriptor
        ASSERT_TRUE(IsSet(WriteSector(image, lvd, 260)));
    }
    const Bytes before = ImageBytes();
    ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
    EXPECT_NE(LogText().find("*** Warning: UDF tree left as it is: a descriptor changed before it "
                             "was written\n"),
              std::string::npos)
        << LogText();
    EXPECT_TRUE(ImageBytes() == before);
}

// A volume without a reserve sequence takes the label in the descriptors of its main one.
TEST_F(UdfEditTest, TheLabelWithoutAReserveSequence) {
    File& image = LoadBridge(Bridge({.Reserve = false}));
    File& log = OpenLog();
    File& def = OpenDef("[Identification]\nVolumeLabel = NEW\n", "[Identification]");
    ASSERT_EQ(ApplyIdentification(def, &log), ResultCode::Ok);
    ASSERT_EQ(WriteDescriptorSet(image, &log, nullptr), ResultCode::Ok);
    ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
    const std::string text = LogText();
    EXPECT_NE(text.find("Primary Volume Descriptor in sector 257: Volume Identifier 'NEW'"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("changed before it was written"), std::string::npos) << text;
    EXPECT_EQ(text.find(" in sector 0:"), std::string::npos) << text;  // no reserve's
    const SectorBuffer pvd = SectorAt(257);
    EXPECT_EQ(std::vector<std::uint8_t>(pvd.begin() + 24, pvd.begin() + 28),
              (std::vector<std::uint8_t>{8, 'N', 'E', 'W'}));
}

TEST_F(UdfVolumeTest, AnImageWithoutAVolumeBehindBea01SaysNothing) {
    // Udf() gives the image what DetectUdf looks for, so the load succeeds, but there is no volume
    // behind it. That is no reason for a warning, in contrast to an anchor that is there and fails
    // its check: the log holds the lines of the ISO removal and nothing more.
    File& image = LoadBridge(TestImage().Primary().Terminator().File("A.TXT", "a").Udf());
    File& log = OpenLog();
    File& def = OpenDef("[Remove]\nA.TXT\n", "[Remove]");
    ASSERT_EQ(ApplyRemovals(image, def, &log), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Remove files:\n\nRemove file 'A.TXT'\n\n");
}

TEST_F(UdfEditTest, RawSectorsAreWrittenInTheirUserData) {
    // Each sector is 2352 bytes long with its user data from byte 16 on, so a write that took the
    // sector for 2048 bytes would land in the wrong place.
    const TestImage bridge = Bridge().Raw(2352, 16);
    File& image = LoadBridge(bridge);
    const UdfFile f = LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 0);
    ASSERT_EQ(f.Result, UdfFind::Found);
    const Bytes before = ImageBytes();
    ASSERT_EQ(RemoveUdfFile(image, nullptr, "B.TXT", f), ResultCode::Ok);
    const std::vector<std::uint8_t> fid = FidBytes(f);
    EXPECT_EQ(fid[Fid::Characteristics], Fid::Deleted);
    EXPECT_TRUE(UdfTagIsValid(fid.data(), fid.size(), Tag::FileIdentifier, f.Block));
    // Only bytes of that FID changed: the characteristics, the checksum and the CRC.
    const Bytes after = ImageBytes();
    // Counted over the whole raw image, headers and the bytes behind the user data included. At
    // most four bytes may differ: one of characteristics, one of checksum and two of CRC. At least
    // two do, because a change in one covered byte always changes the CRC, while one of its two
    // bytes or the checksum may happen to come out the same.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_GE(changed, 2u);
    EXPECT_LE(changed, 4u);
}

// One way of laying out the UDF tree. The tests for finding, removing and linking run over the
// whole list, so a new layout added to it is covered by all three.
struct TreeCase {
    const char* Name;
    UdfOptions Options;
};

std::vector<TreeCase> TreeCases() {
    // The entries start out with the default options, and each case sets just what sets it apart.
    // The count has to grow along with the cases, as they are filled in by index.
    std::vector<TreeCase> cases(6);
    cases[0].Name = "File Entries, short_ad";
    cases[1].Name = "long_ad";
    cases[1].Options.DirectoryAds = UdfAds::Long;
    cases[2].Name = "Extended File Entries, revision 2.01";
    cases[2].Options.Extended = true;
    cases[2].Options.Revision = 0x0201;
    cases[3].Name = "FIDs embedded in the File Entry";
    // The FIDs then lie inside the directory's own File Entry, under that entry's CRC. An edit has
    // to make two tags right again, the FID's and the entry's.
    cases[3].Options.DirectoryAds = UdfAds::Embedded;
    // 52 bytes an extent: FIDs of 44 and 48 bytes cross from one extent into the next.
    cases[4].Name = "directories of several extents";
    cases[4].Options.ExtentBytes = 52;
    cases[5].Name = "16-bit names, no reserve sequence";
    cases[5].Options.Wide = true;
    cases[5].Options.Reserve = false;
    return cases;
}

// The paths differ from the recorded names in case, in a leading separator and in slash or
// backslash, and must still lead to the same files. The extent passed along tells the lookup which
// file the ISO side means.
TEST_F(UdfEditTest, FindsFilesByTheJolietRules) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        const TestImage bridge = Bridge(c.Options);
        File& image = LoadBridge(bridge);
        for (const char* path :
             {"A.TXT", "\\c.txt", "docs\\D.TXT", "/docs/D.TXT", "DOCS\\\x80\x81.txt"}) {
            SCOPED_TRACE(path);
            // ExtentOf is asked with the spelling the image was built with, so each search path is
            // translated back to it. A path added to the list above needs its own branch here,
            // since whatever is not recognised ends up as A.TXT.
            const std::string iso = std::string(path) == "\\c.txt"            ? "C.TXT"
                                    : std::string(path) == "docs\\D.TXT"      ? "DOCS\\D.TXT"
                                    : std::string(path) == "/docs/D.TXT"      ? "DOCS\\D.TXT"
                                    : std::string(path).rfind("DOCS", 0) == 0 ? "DOCS\\\x80\x81.TXT"
                                                                              : "A.TXT";
            const UdfFile f = LookupUdfFile(image, nullptr, path, bridge.ExtentOf(iso), 0);
            EXPECT_EQ(f.Result, UdfFind::Found);
            const std::vector<std::uint8_t> fid = FidBytes(f);
            // The pieces must add up to the whole FID before its tag can be checked.
            ASSERT_EQ(fid.size(), f.Length);
            EXPECT_TRUE(UdfTagIsValid(fid.data(), fid.size(), Tag::FileIdentifier, f.Block));
        }
        // Cyrillic letters do not fold.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "DOCS\\\xA0\xA1.TXT",
                                bridge.ExtentOf("DOCS\\\x80\x81.TXT"), 0)
                      .Result,
                  UdfFind::NotFound);
        // DOCS exists but is a directory, so the name is met and the file is not the one meant. In
        // the next check A.TXT is a file and cannot be entered, so nothing of that name exists
        // below it.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "DOCS", 0, 0).Result, UdfFind::OtherFile);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "A.TXT\\X", 0, 0).Result, UdfFind::NotFound);
    }
}

TEST_F(UdfEditTest, RemovalSetsTheDeletedBitInEveryKindOfTree) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        const TestImage bridge = Bridge(c.Options);
        File& image = LoadBridge(bridge);
        File& log = OpenLog();
        // Looked up before the edit, because a deleted FID is no longer found by its name. The
        // recorded positions are then used to read the same bytes again.
        std::vector<UdfFile> before;
        for (const char* path : {"B.TXT", "DOCS\\D.TXT"}) {
            before.push_back(LookupUdfFile(image, nullptr, path, bridge.ExtentOf(path), 0));
            ASSERT_EQ(before.back().Result, UdfFind::Found);
        }
        File& def = OpenDef("[Remove]\nB.TXT\nDOCS\\D.TXT\n", "[Remove]");
        ASSERT_EQ(ApplyRemovals(image, def, &log), ResultCode::Ok);
        for (const UdfFile& f : before) {
            const std::vector<std::uint8_t> fid = FidBytes(f);
            EXPECT_EQ(fid[Fid::Characteristics], Fid::Deleted);
            EXPECT_TRUE(UdfTagIsValid(fid.data(), fid.size(), Tag::FileIdentifier, f.Block));
            // Holds a sector number of the image when the FID is embedded and is negative
            // otherwise. The entry's tag records a block of the partition instead, so the
            // partition's start is taken off: sector 271 with a partition from 22 on is block 249.
            if (f.EmbeddedIn >= 0) {
                const SectorBuffer fe = SectorAt(f.EmbeddedIn);
                EXPECT_TRUE(UdfTagIsValid(
                    fe.data(), fe.size(), Tag::FileEntry,
                    static_cast<std::uint32_t>(f.EmbeddedIn - UdfState.Bridge.PartitionStart)));
            }
        }
        // The deleted FID stays in the directory and is passed over. C.TXT lies behind it and must
        // still be reached, so the walk may not stop there.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 0).Result,
                  UdfFind::NotFound);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", bridge.ExtentOf("C.TXT"), 0).Result,
                  UdfFind::Found);
        const std::string text = LogText();
        EXPECT_NE(text.find("Remove file 'B.TXT'\nUDF File Identifier in sector "),
                  std::string::npos)
            << text;
        // The directory's extents: a FID in two pieces writes two pieces.
        if (c.Options.ExtentBytes != 0) {
            // B's FID covers bytes 84 to 127 of the root directory, behind 40 bytes for the parent
            // and 44 for A. With extents of 52 bytes the second one ends at byte 104, so 20 bytes
            // lie in it and 24 in the third.
            EXPECT_EQ(before[0].Pieces, 2);
        }
    }
}

TEST_F(UdfEditTest, LinkTakesTheTargetsIcb) {
    for (const TreeCase& c : TreeCases()) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        const TestImage bridge = Bridge(c.Options);
        File& image = LoadBridge(bridge);
        File& log = OpenLog();
        // Both lookups come before the link is made: the name's gives the place to read again, the
        // target's the ICB as it was.
        const UdfFile name = LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 0);
        const UdfFile target =
            LookupUdfFile(image, nullptr, "DOCS\\D.TXT", bridge.ExtentOf("DOCS\\D.TXT"), 0);
        File& def = OpenDef("[Links]\nA.TXT = DOCS\\D.TXT\n", "[Links]");
        ASSERT_EQ(ApplyLinks(image, def, &log), ResultCode::Ok);
        const std::vector<std::uint8_t> fid = FidBytes(name);
        // The ICB is taken over whole, so the name leads to the target's File Entry itself. No
        // data is copied and the target's own FID has no part in the change.
        EXPECT_TRUE(std::equal(target.Icb.begin(), target.Icb.end(), fid.begin() + Fid::Icb));
        EXPECT_TRUE(UdfTagIsValid(fid.data(), fid.size(), Tag::FileIdentifier, name.Block));
        // A now has D's data in the UDF tree as in the ISO trees.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("DOCS\\D.TXT"), 0).Result,
                  UdfFind::Found);
        EXPECT_NE(LogText().find("takes the ICB of 'DOCS\\D.TXT'"), std::string::npos);
    }
}

TEST_F(UdfEditTest, LeavesAnEntryAloneWithAWarning) {
    UdfOptions options;
    // B.TXT is left out of the UDF tree and C.TXT is recorded there at another place than in the
    // ISO trees. These are two different answers of the lookup with a warning each, and the
    // removal as a whole still returns Ok.
    options.Missing = {"B.TXT"};
    options.Elsewhere = {"C.TXT"};
    const TestImage bridge = Bridge(options);
    File& image = LoadBridge(bridge);
    const Bytes before = ImageBytes();
    File& log = OpenLog();
    File& def = OpenDef("[Remove]\nB.TXT\nC.TXT\n", "[Remove]");
    ASSERT_EQ(ApplyRemovals(image, def, &log), ResultCode::Ok);
    const std::string text = LogText();
    EXPECT_NE(text.find("*** Warning: UDF tree left as it is for B.TXT: not found there\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("*** Warning: UDF tree left as it is for C.TXT: another file there\n\n"),
              std::string::npos)
        << text;
    const Bytes after = ImageBytes();
    // Compared from sector 256 on, because the ISO directories below it do change: there the two
    // files are removed.
    EXPECT_TRUE(std::equal(after.begin() + 256 * 2048, after.end(), before.begin() + 256 * 2048));
}

// The top two bits of an allocation descriptor's length are its type: only an extent
// allocated and recorded (type 0) holds the file's data. Allocated but not recorded (1),
// neither (2) and the descriptors' continuation (3) make the entry one to leave alone.
TEST_F(UdfEditTest, OnlyARecordedExtentIsAFilesData) {
    const TestImage bridge = Bridge();
    const std::uint32_t entrySector = EntrySectorOfC(bridge);
    ASSERT_NE(entrySector, 0u);
    const SectorBuffer entry = bridge.Sectors()[entrySector];
    ASSERT_EQ(ReadLe16(std::span<const std::uint8_t, 2>{entry.data() + Tag::Identifier, 2}),
              Tag::FileEntry);
    ASSERT_EQ(entry[Fe::IcbFlags] & 7, Fe::ShortAds);
    const std::size_t ads = Fe::Size + ReadLe32(std::span<const std::uint8_t, 4>{
                                           entry.data() + Fe::ExtendedAttributesLength, 4});
    // The most significant byte of the first short_ad's length.
    const std::size_t typeByte = ads + Ad::Length + 3;
    ASSERT_EQ(entry[typeByte] & 0xC0, 0);
    for (const std::uint8_t type : {1, 2, 3}) {
        SCOPED_TRACE(type);
        ResetRunState();
        const TestImage changed = Resealed(
            entrySector, typeByte, {static_cast<std::uint8_t>(entry[typeByte] | type << 6)});
        File& image = LoadBridge(changed);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", changed.ExtentOf("C.TXT"), 3).Result,
                  UdfFind::Damaged);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "B.TXT", changed.ExtentOf("B.TXT"), 2).Result,
                  UdfFind::Found);
    }
}

// [Replace]'s side in the UDF tree: the File Entry takes the new length when its data is
// one recorded extent of the file's length at the file's ISO 9660 extent; else it is left
// as it is, with the reason. C.TXT's File Entry (no extended attributes: its one short_ad
// at 176) changed and resealed.
// The bound `adLength > SectorSize` of CheckEntry cannot be told from `>=`: descriptors of
// exactly 2048 bytes with the entry's fixed fields run past the sector, and the sum that
// follows refuses them just the same.
TEST_F(UdfEditTest, TheNewLengthGoesOnlyIntoAnEntryOfTheFilesOneExtent) {
    const TestImage bridge = Bridge();
    const std::uint32_t entrySector = EntrySectorOfC(bridge);
    ASSERT_NE(entrySector, 0u);
    const SectorBuffer entry = bridge.Sectors()[entrySector];
    ASSERT_EQ(entry[Fe::AllocationLength], Ad::ShortSize);
    ASSERT_EQ(entry[Fe::ExtendedAttributesLength], 0);
    // From the descriptors' length on: 16 bytes, the short_ad, the same short_ad again.
    Bytes twice(entry.begin() + Fe::AllocationLength, entry.begin() + Fe::Size + Ad::ShortSize);
    twice[0] = 2 * Ad::ShortSize;
    twice.insert(twice.end(), entry.begin() + Fe::Size, entry.begin() + Fe::Size + Ad::ShortSize);
    Bytes otherType = twice;  // the second of another type: the descriptors' continuation
    otherType.back() |= 0xC0;
    // The short_ad as a long_ad in partition 0 (a long_ad holds 16 bytes).
    // Its implementation use (from byte 10 on) begins with flags, here one set.
    const std::vector<std::pair<std::size_t, Bytes>> longAd = {
        {Fe::IcbFlags, {Fe::LongAds}},
        {Fe::AllocationLength, {Ad::LongSize}},
        {Fe::Size + Ad::ShortSize, {0, 0, 2, 0, 0, 0, 0, 0}}};
    std::vector<std::pair<std::size_t, Bytes>> longAdElsewhere = longAd;
    longAdElsewhere.push_back({Fe::Size + Ad::Partition, {1}});
    // The entry changed before the lookup; or after it (behind what the lookup checked),
    // resealed or not.
    enum class When : std::uint8_t { Before, After, AfterUnsealed, BeforeWriteUnsealed };
    struct Case {
        const char* Name;
        std::vector<std::pair<std::size_t, Bytes>> Changes;
        const char* Reason;  // nullptr: the new length is written
        When Changed = When::Before;
    };
    const Case cases[] = {
        {"as built", {}, nullptr},
        // The kind is bits 0 to 2 of the ICB flags; sorted, non-relocatable and archive
        // above them say nothing about the descriptors.
        {"more ICB flags", {{Fe::IcbFlags, {0x38}}}, nullptr},
        {"descriptors to the sector's end", {{Fe::AllocationLength, {0x50, 0x07}}}, nullptr},
        {"a long_ad", longAd, nullptr},
        {"another information length",
         {{Fe::InformationLength, {4}}},
         "its File Entry has another length"},
        {"an information length past 4 GiB",
         {{Fe::InformationLength + 7, {0x80}}},
         "its File Entry has another length"},
        {"an extent of a whole block",
         {{Fe::Size + Ad::Length, {0x00, 0x08}}},
         "its data is in another extent"},
        {"a second extent", {{Fe::AllocationLength, twice}}, "its data is in several extents"},
        {"a second descriptor of another type",
         {{Fe::AllocationLength, otherType}},
         "its data is in several extents"},
        {"descriptors of no kind", {{Fe::IcbFlags, {4}}}, "a damaged File Entry", When::After},
        {"an extent not recorded",
         {{Fe::Size + Ad::Length + 3, {0x40}}},
         "its data is in another extent",
         When::After},
        {"a long_ad in another partition", longAdElsewhere, "its data is in another extent",
         When::After},
        {"a tag that no longer checks",
         {{Fe::Size - 4, {0x55}}},
         "a damaged File Entry",
         When::AfterUnsealed},
        {"a tag that no longer checks when the length is written",
         {{Fe::Size - 4, {0x55}}},
         "its File Entry changed before it was written",
         When::BeforeWriteUnsealed},
    };
    const auto change = [](SectorBuffer& s, const Case& c) {
        for (const auto& [at, bytes] : c.Changes)
            std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
        if (c.Changed == When::Before || c.Changed == When::After) RefreshUdfTag(s.data());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        TestImage changed = Bridge();
        if (c.Changed == When::Before) {
            SectorBuffer s = entry;
            change(s, c);
            changed.Poke(entrySector, 0, Bytes(s.begin(), s.end()));
        }
        File& image = LoadBridge(changed);
        File& log = OpenLog();
        const std::uint32_t extent = changed.ExtentOf("C.TXT");
        const UdfFile file = LookupUdfFile(image, &log, "C.TXT", extent, 3);
        ASSERT_EQ(file.Result, UdfFind::Found);
        const auto changeNow = [&] {
            SectorBuffer s{};
            ASSERT_TRUE(IsSet(ReadSector(image, s, entrySector)));
            change(s, c);
            ASSERT_TRUE(IsSet(WriteSector(image, s, entrySector)));
        };
        if (c.Changed == When::After || c.Changed == When::AfterUnsealed) changeNow();
        const UdfLengthEdit edit = PlanUdfLength(image, &log, "C.TXT", file, extent, 3);
        if (c.Changed == When::BeforeWriteUnsealed) changeNow();
        const Bytes before = ImageBytes();
        // One byte: a block recorded, which rounding down would make none.
        ASSERT_EQ(WriteUdfLength(image, &log, "C.TXT", edit, 1), ResultCode::Ok);
        if (c.Reason != nullptr) {
            EXPECT_EQ(LogText(), std::string("*** Warning: UDF tree left as it is for C.TXT: ") +
                                     c.Reason + "\n\n");
            EXPECT_TRUE(ImageBytes() == before);
            continue;
        }
        EXPECT_EQ(LogText(), "UDF File Entry in sector " + std::to_string(entrySector) +
                                 " takes the length 1\n");
        const SectorBuffer after = SectorAt(entrySector);
        EXPECT_EQ(after[Fe::InformationLength], 1);
        EXPECT_EQ(after[Fe::Size + Ad::Length], 1);
        EXPECT_EQ(after[Fe::InformationLength + 8], 1) << "blocks recorded";
        EXPECT_TRUE(UdfTagIsValid(after.data(), after.size(), Tag::FileEntry,
                                  entrySector - UdfState.Bridge.PartitionStart));
    }
}

// The length edit takes the File Entry that the file's ICB names only in the partition:
// an ICB of another partition, or of the block at the partition's length, names none,
// whatever sits there (here a copy of the file's own entry, tagged for that block).
TEST_F(UdfEditTest, TheLengthEditTakesAnEntryOfThePartitionOnly) {
    const TestImage bridge = Bridge();
    const std::uint32_t entrySector = EntrySectorOfC(bridge);
    ASSERT_NE(entrySector, 0u);
    const std::uint32_t start = UdfState.Bridge.PartitionStart;
    const std::uint32_t length = UdfState.Bridge.PartitionLength;
    SectorBuffer copy = bridge.Sectors()[entrySector];
    WriteLe32(std::span<std::uint8_t, 4>{copy.data() + Tag::Location, 4}, length);
    RefreshUdfTag(copy.data());
    TestImage changed = bridge;
    changed.Poke(start + length, 0, Bytes(copy.begin(), copy.end()));
    ResetRunState();
    File& image = LoadBridge(changed);
    const std::uint32_t extent = changed.ExtentOf("C.TXT");
    const UdfFile c = LookupUdfFile(image, nullptr, "C.TXT", extent, 3);
    ASSERT_EQ(c.Result, UdfFind::Found);
    // The long_ad: the block at 4, the partition at 8.
    UdfFile otherPartition = c;
    otherPartition.Icb[8] = 1;
    UdfFile pastTheEnd = c;
    WriteLe32(std::span<std::uint8_t, 4>{pastTheEnd.Icb.data() + 4, 4}, length);
    for (const UdfFile& f : {otherPartition, pastTheEnd}) {
        File& log = OpenLog();
        const UdfLengthEdit edit = PlanUdfLength(image, &log, "C.TXT", f, extent, 3);
        EXPECT_FALSE(IsSet(edit.Planned));
        EXPECT_EQ(LogText(),
                  "*** Warning: UDF tree left as it is for C.TXT: a damaged File Entry\n\n");
    }
}

// An empty file has no extent to take a length: its entry takes the length alone, and
// its tag still checks.
TEST_F(UdfEditTest, AnEmptyFilesEntryTakesTheLengthAlone) {
    const TestImage bridge =
        TestImage().Primary().Joliet().Terminator().File("E.TXT", "").UdfTree();
    File& image = LoadBridge(bridge);
    File& log = OpenLog();
    const std::uint32_t extent = bridge.ExtentOf("E.TXT");
    const UdfFile file = LookupUdfFile(image, &log, "E.TXT", extent, 0);
    ASSERT_EQ(file.Result, UdfFind::Found);
    const std::int64_t sector =
        UdfState.Bridge.PartitionStart +
        std::int64_t{ReadLe32(std::span<const std::uint8_t, 4>{file.Icb.data() + Ad::Location, 4})};
    const SectorBuffer before = SectorAt(sector);
    const UdfLengthEdit edit = PlanUdfLength(image, &log, "E.TXT", file, extent, 0);
    ASSERT_EQ(WriteUdfLength(image, &log, "E.TXT", edit, 0), ResultCode::Ok);
    EXPECT_EQ(LogText(),
              "UDF File Entry in sector " + std::to_string(sector) + " takes the length 0\n");
    const SectorBuffer after = SectorAt(sector);
    EXPECT_TRUE(UdfTagIsValid(after.data(), after.size(), Tag::FileEntry,
                              static_cast<std::uint32_t>(sector - UdfState.Bridge.PartitionStart)));
    // Nothing but the tag's CRC and checksum changed.
    for (std::size_t i = Tag::Size; i < SectorSize; ++i) EXPECT_EQ(after[i], before[i]) << i;
}

// An ICB names a block of the partition: one at the partition's length lies behind it,
// whatever sits there (here a copy of the file's own entry, tagged for that block).
TEST_F(UdfEditTest, AnIcbBehindThePartitionIsNoEntry) {
    const TestImage bridge = Bridge();
    UdfFile c;
    std::uint32_t start = 0, length = 0, entrySector = 0;
    {
        File& image = LoadBridge(bridge);
        c = LookupUdfFile(image, nullptr, "C.TXT", bridge.ExtentOf("C.TXT"), 3);
        ASSERT_EQ(c.Result, UdfFind::Found);
        // The FID is changed below in the buffer of a single sector, which works only while it
        // lies there in one piece.
        ASSERT_EQ(c.Pieces, 1);
        start = UdfState.Bridge.PartitionStart;
        length = UdfState.Bridge.PartitionLength;
        entrySector =
            start + ReadLe32(std::span<const std::uint8_t, 4>{c.Icb.data() + Ad::Location, 4});
    }
    const std::vector<SectorBuffer> sectors = bridge.Sectors();
    // The copy needs a sector to go to behind the partition. If the image ended there, the lookup
    // could fail for want of data, and the test would say nothing about the bound.
    ASSERT_LT(start + length, sectors.size());
    SectorBuffer entry = sectors[entrySector];
    // Blocks count from 0, so a partition of this length ends with block length - 1. The copied
    // entry is tagged for block length, the first one outside, so that its tag agrees with the
    // place it is put.
    WriteLe32(std::span<std::uint8_t, 4>{entry.data() + Tag::Location, 4}, length);
    RefreshUdfTag(entry.data());
    SectorBuffer fids = sectors[static_cast<std::size_t>(c.Sector[0])];
    std::uint8_t* fid = fids.data() + c.Index[0];
    // The FID now names the block behind the partition. Its tag is refreshed after that, or the
    // walk would stop at a bad FID before the ICB is looked at.
    WriteLe32(std::span<std::uint8_t, 4>{fid + Fid::Icb + Ad::Location, 4}, length);
    RefreshUdfTag(fid);
    TestImage changed = bridge;
    changed.Poke(start + length, 0, Bytes(entry.begin(), entry.end()))
        .Poke(static_cast<std::uint32_t>(c.Sector[0]), 0, Bytes(fids.begin(), fids.end()));
    ResetRunState();
    File& image = LoadBridge(changed);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", changed.ExtentOf("C.TXT"), 3).Result,
              UdfFind::Damaged);
}

// The extents of a directory may be shorter than a FID: a FID in two pieces (one that
// begins where an extent begins among them) is found; one that would take three pieces
// is none an edit could write back, and ends the walk.
TEST_F(UdfEditTest, DirectoriesOfExtentsShorterThanAFid) {
    struct Case {
        std::uint32_t ExtentBytes;
        UdfFind Result;
    };
    // 40 bytes: the parent's FID fills the first extent, A.TXT's (44 bytes) begins at the
    // second and ends in the third. 43 bytes: DOCS's FID (from 172 to 216) ends one byte
    // into the sixth. 20 bytes: A.TXT's takes three extents.
    for (const Case& c :
         {Case{40, UdfFind::Found}, Case{43, UdfFind::Found}, Case{20, UdfFind::Damaged}}) {
        SCOPED_TRACE(c.ExtentBytes);
        ResetRunState();
        UdfOptions options;
        options.ExtentBytes = c.ExtentBytes;
        const TestImage bridge = Bridge(options);
        File& image = LoadBridge(bridge);
        // DOCS first: the walk reads the root's FIDs up to DOCS's one after the other.
        for (const char* path : {"DOCS\\D.TXT", "A.TXT", "C.TXT"}) {
            SCOPED_TRACE(path);
            const UdfFile f = LookupUdfFile(image, nullptr, path, bridge.ExtentOf(path), 0);
            EXPECT_EQ(f.Result, c.Result);
            if (f.Result == UdfFind::Found) {
                const std::vector<std::uint8_t> fid = FidBytes(f);
                ASSERT_EQ(fid.size(), f.Length);
                EXPECT_TRUE(UdfTagIsValid(fid.data(), fid.size(), Tag::FileIdentifier, f.Block));
            }
        }
    }
}

// A file found by its data alone, in a directory nested 32 deep below the root: the walk
// of the tree goes down to it. One nested 33 deep is too deep: the walk gives up there and
// finds nothing.
TEST_F(UdfEditTest, TheWalkOfTheTreeGoesDownToTheDepthOf32) {
    for (const int depth : {32, 33}) {
        SCOPED_TRACE(depth);
        ResetRunState();
        std::string path;
        for (int d = 0; d < depth; ++d) path += "D\\";
        path += "F.TXT";
        TestImage bridge = TestImage().Primary().Terminator().File(path, "deep");
        bridge.UdfTree({.AnchorAt256 = false});
        File& image = LoadBridge(bridge);
        // By a path that the UDF tree does not have, so only the walk of the tree finds it.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "NONE\\F.TXT", bridge.ExtentOf(path), 4).Result,
                  depth == 32 ? UdfFind::Found : UdfFind::NotFound);
    }
}

// The walk of the tree stops at a FID of a directory whose File Entry is a file's, and
// finds nothing: here DOCS's entry, its file type changed.
TEST_F(UdfEditTest, TheWalkOfTheTreeStopsAtADirectoryThatIsAFile) {
    const TestImage bridge = Bridge();
    File& image = LoadBridge(bridge);
    const std::int64_t root =
        UdfState.Bridge.PartitionStart + std::int64_t{ReadLe32(std::span<const std::uint8_t, 4>{
                                             UdfState.Bridge.RootIcb.data() + Ad::Location, 4})};
    const std::vector<SectorBuffer> sectors = bridge.Sectors();
    std::int64_t docs = -1;
    for (std::size_t s = 0; s < sectors.size(); ++s) {
        const SectorBuffer& fe = sectors[s];
        if ((fe[0] | fe[1] << 8) == Tag::FileEntry && fe[Fe::FileType] == Fe::DirectoryType &&
            static_cast<std::int64_t>(s) != root)
            docs = static_cast<std::int64_t>(s);
    }
    ASSERT_GT(docs, 0);
    const std::uint32_t d = bridge.ExtentOf("DOCS\\D.TXT");
    EXPECT_EQ(LookupUdfFile(image, nullptr, "NONE\\D.TXT", d, 4).Result, UdfFind::Found);
    SectorBuffer fe = sectors[static_cast<std::size_t>(docs)];
    fe[Fe::FileType] = 5;  // a file
    RefreshUdfTag(fe.data());
    ASSERT_TRUE(IsSet(WriteSector(image, fe, docs)));
    EXPECT_EQ(LookupUdfFile(image, nullptr, "NONE\\D.TXT", d, 4).Result, UdfFind::NotFound);
}

// A file's one extent must lie in the partition, its last block the partition's last at
// most.
TEST_F(UdfEditTest, AFilesExtentEndsInsideThePartition) {
    const TestImage bridge = Bridge();
    const std::uint32_t entrySector = EntrySectorOfC(bridge);
    ASSERT_NE(entrySector, 0u);
    const std::uint32_t start = UdfState.Bridge.PartitionStart;
    const std::uint32_t last = UdfState.Bridge.PartitionLength - 1;  // the partition's last block
    for (const std::uint32_t length : {2048u, 2049u}) {
        SCOPED_TRACE(length);
        ResetRunState();
        SectorBuffer entry = bridge.Sectors()[entrySector];
        WriteLe32(std::span<std::uint8_t, 4>{entry.data() + Fe::Size + Ad::Length, 4}, length);
        WriteLe32(std::span<std::uint8_t, 4>{entry.data() + Fe::Size + Ad::Location, 4}, last);
        RefreshUdfTag(entry.data());
        TestImage changed = bridge;
        changed.Poke(entrySector, 0, Bytes(entry.begin(), entry.end()));
        File& image = LoadBridge(changed);
        EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", start + last, 3).Result,
                  length == 2048 ? UdfFind::Found : UdfFind::Damaged);
    }
}

// A link whose target the UDF tree does not have leaves the name's FID as it is.
TEST_F(UdfEditTest, ALinkToAFileTheUdfTreeLacksLeavesTheName) {
    UdfOptions options;
    options.Missing = {"B.TXT"};
    const TestImage bridge = Bridge(options);
    File& image = LoadBridge(bridge);
    File& log = OpenLog();
    const UdfFile a = LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 1);
    ASSERT_EQ(a.Result, UdfFind::Found);
    const std::vector<std::uint8_t> before = FidBytes(a);
    File& def = OpenDef("[Links]\nA.TXT = B.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image, def, &log), ResultCode::Ok);
    EXPECT_TRUE(FidBytes(a) == before);
    EXPECT_EQ(LogText().find("takes the ICB"), std::string::npos) << LogText();
}

TEST_F(UdfEditTest, AnEmptyFileIsTheSameWhereverItsRecordPoints) {
    const TestImage bridge =
        TestImage().Primary().Terminator().File("A.TXT", "a").File("E.TXT", "").UdfTree();
    File& image = LoadBridge(bridge);
    const UdfFile e = LookupUdfFile(image, nullptr, "E.TXT", 12345, 0);
    EXPECT_EQ(e.Result, UdfFind::Found);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "A.TXT", 12345, 0).Result, UdfFind::OtherFile);
    // Also where its entry says that its data, none, is embedded (ICB flags at 34).
    const auto sector = static_cast<std::uint32_t>(
        UdfState.Bridge.PartitionStart +
        ReadLe32(std::span<const std::uint8_t, 4>{e.Icb.data() + Ad::Location, 4}));
    SectorBuffer fe = bridge.Sectors()[sector];
    fe[Fe::IcbFlags] = static_cast<std::uint8_t>((fe[Fe::IcbFlags] & ~7u) | Fe::EmbeddedData);
    RefreshUdfTag(fe.data());
    TestImage embedded = bridge;
    embedded.Poke(sector, 0, Bytes(fe.begin(), fe.end()));
    ResetRunState();
    File& again = LoadBridge(embedded);
    EXPECT_EQ(LookupUdfFile(again, nullptr, "E.TXT", 12345, 0).Result, UdfFind::Found);
}

TEST_F(UdfEditTest, ADamagedFidEndsTheWalk) {
    // The root directory behind the seven File Entries from 271 on: the parent's FID of
    // 40 bytes, then A, B and C of 44 each.
    const TestImage bridge = Bridge().Poke(278, 40 + 44 + 30, {0x5A});  // in B's FID
    File& image = LoadBridge(bridge);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 0).Result,
              UdfFind::Found);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "C.TXT", bridge.ExtentOf("C.TXT"), 0).Result,
              UdfFind::Damaged);
    // A name of 255 characters is looked for and meets the damage; one of 256 is longer
    // than any name can be, and the path's walk ends before the directory is read.
    // (FindUdfName's own bound at 256 is never reached: its one caller, this walk of the
    // path's text, stops at 256 first, so `>=` and `>` there cannot be told apart.)
    EXPECT_EQ(LookupUdfFile(image, nullptr, std::string(255, 'X').c_str(), 0, 0).Result,
              UdfFind::Damaged);
    EXPECT_EQ(LookupUdfFile(image, nullptr, std::string(256, 'X').c_str(), 0, 0).Result,
              UdfFind::NotFound);
}

TEST_F(UdfEditTest, RefusesALinkBetweenAFileAndADirectory) {
    const TestImage bridge = Bridge();
    File& image = LoadBridge(bridge);
    const Bytes before = ImageBytes();
    File& log = OpenLog();
    const UdfFile file = LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 0);
    // A copy of the file's result with only the characteristics changed, which is enough to tell a
    // directory from a file. The link is refused with a warning and returns Ok, so a run goes on
    // with its next entry.
    UdfFile directory = file;
    directory.Characteristics = Fid::Directory;
    EXPECT_EQ(LinkUdfFile(image, &log, "A.TXT", file, "DOCS", directory), ResultCode::Ok);
    EXPECT_NE(LogText().find("A.TXT: a link between a file and a directory"), std::string::npos);
    EXPECT_EQ(ImageBytes(), before);
}

TEST_F(UdfEditTest, AFailingWriteIsAnUpdateFailure) {
    const TestImage bridge = Bridge();
    File& image = LoadBridge(bridge);
    const UdfFile f = LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 0);
    FailNextCall(PlatformCall::Write);
    EXPECT_EQ(RemoveUdfFile(image, nullptr, "A.TXT", f), ResultCode::UpdateFailed);

    // In the section: the Joliet and the primary record are deleted, the UDF write fails.
    File& def = OpenDef("[Remove]\nB.TXT\n", "[Remove]");
    FailNextCall(PlatformCall::Write, 2);
    EXPECT_EQ(ApplyRemovals(image, def, nullptr), ResultCode::UpdateFailed);
    File& label = OpenDef("[Identification]\nVolumeLabel = NEW\n", "[Identification]");
    ASSERT_EQ(ApplyIdentification(label, nullptr), ResultCode::Ok);
    FailNextCall(PlatformCall::Write, 3);
    EXPECT_EQ(WriteUdfIdentification(image, nullptr), ResultCode::UpdateFailed);
}

TEST_F(UdfEditTest, VolumeLabelGoesIntoEveryDescriptor) {
    struct Case {
        const char* Name;
        std::string Label;
        bool Joliet;
        std::vector<std::uint8_t> Pvd;  // the PVD's Volume Identifier
        std::size_t In32, In128;        // characters in the fields of 32 and of 128 bytes
    };
    const std::string cyrillic(20, '\x80');
    const Case cases[] = {
        // With Joliet the label keeps 16 characters everywhere.
        {"ASCII with Joliet",
         "A_LABEL_OF_TWENTY_CHARS",
         true,
         {8, 'A', '_', 'L', 'A', 'B', 'E', 'L', '_', 'O', 'F', '_', 'T', 'W', 'E', 'N', 'T'},
         16,
         16},
        // 32 bytes hold 15 UCS-2 characters.
        {"Cyrillic without Joliet", cyrillic, false, {16, 0x04, 0x10}, 15, 20},
        // The most a label holds without Joliet: 32 characters, 30 of them in 32 bytes.
        {"32 characters without Joliet", std::string(32, 'L'), false, {8, 'L', 'L'}, 30, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        TestImage bridge =
            c.Joliet ? Bridge() : TestImage().Primary().Terminator().File("A.TXT", "a").UdfTree();
        File& image = LoadBridge(bridge);
        File& log = OpenLog();
        File& def =
            OpenDef("[Identification]\nVolumeLabel = " + c.Label + "\n", "[Identification]");
        ASSERT_EQ(ApplyIdentification(def, &log), ResultCode::Ok);
        ASSERT_EQ(WriteDescriptorSet(image, &log, nullptr), ResultCode::Ok);
        ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
        struct Field {
            std::uint32_t Sector;
            std::size_t Offset, Width;
            std::uint16_t Tag;
            std::uint32_t Location;
        };
        // The file set descriptor is block 0 of the partition.
        const std::uint32_t fsd = UdfState.Bridge.PartitionStart;
        const Field fields[] = {
            {257, 24, 32, 1, 257},   {263, 24, 32, 1, 263},   {260, 84, 128, 6, 260},
            {266, 84, 128, 6, 266},  {258, 116, 128, 4, 258}, {264, 116, 128, 4, 264},
            {fsd, 112, 128, 256, 0}, {fsd, 304, 32, 256, 0},
        };
        for (const Field& f : fields) {
            SCOPED_TRACE(f.Sector);
            const SectorBuffer s = SectorAt(f.Sector);
            EXPECT_TRUE(UdfTagIsValid(s.data(), s.size(), f.Tag, f.Location));
            std::uint8_t ucs2[256];
            EXPECT_EQ(DecodeCs0(s.data() + f.Offset, s[f.Offset + f.Width - 1], ucs2, 128),
                      f.Width == 32 ? c.In32 : c.In128);
            if (f.Sector == 257) {
                EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 24, s.begin() + 24 + c.Pvd.size()),
                          c.Pvd);
            }
        }
        const std::string text = LogText();
        EXPECT_NE(
            text.find("*** Writing UDF Descriptors:\n\nPrimary Volume Descriptor in sector 257: "
                      "Volume Identifier '"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("File Set Descriptor in sector " + std::to_string(fsd) +
                            ": File Set Identifier '"),
                  std::string::npos);
    }
}

// A volume read for another edit, with no VolumeLabel given: its descriptors keep their
// labels, and nothing is written.
TEST_F(UdfEditTest, WithoutALabelTheDescriptorsAreLeftAlone) {
    File& image = LoadBridge(Bridge());
    const Bytes before = ImageBytes();
    File& log = OpenLog();
    ASSERT_TRUE(IsSet(PrepareUdfVolume(&log)));
    ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
    EXPECT_EQ(ImageBytes(), before);
    EXPECT_EQ(LogText(), "");
}

TEST_F(UdfEditTest, AFileSetNamedOtherwiseKeepsItsName) {
    // The file set identifier (sector 22, byte 304) says something else than the label.
    TestImage bridge = Bridge();
    SectorBuffer fsd = bridge.Sectors()[22];
    fsd[305] = 'Z';
    RefreshUdfTag(fsd.data());
    bridge.Poke(22, 0, Bytes(fsd.begin(), fsd.end()));
    File& image = LoadBridge(bridge);
    File& log = OpenLog();
    File& def = OpenDef("[Identification]\nVolumeLabel = NEW\n", "[Identification]");
    ASSERT_EQ(ApplyIdentification(def, &log), ResultCode::Ok);
    ASSERT_EQ(WriteUdfIdentification(image, &log), ResultCode::Ok);
    const SectorBuffer after = SectorAt(22);
    EXPECT_TRUE(std::equal(after.begin() + 304, after.begin() + 336, fsd.begin() + 304));
    EXPECT_EQ(after[112], 8);
    EXPECT_EQ(after[113], 'N');
    EXPECT_EQ(LogText().find("File Set Identifier"), std::string::npos);
}

}  // namespace
}  // namespace varnokt::test

namespace varnokt::test {
namespace {

// A whole run on a bridge: the ISO 9660 and Joliet edits write what they write without
// UDF, and the UDF blocks come in the log where their sections are.
// Faults of the mutation check in the UDF layer (the index's are in UdfIndexTest.cpp, the
// dstrings' above) that no input tells apart from the code as it stands:
// - Starting values set before they are read: the members of a found file, of a length
//   edit, of the volume, of an entry, an extent and the FID iterator (each filled whole,
//   or read only when the step that fills it succeeded); ReadEntry's fixed size and
//   descriptor lengths, the walk's sector, a count or position that every path sets
//   first. Arrays and buffers one larger (the volume's sector pairs and ranges, its label,
//   a reason's text, the places of an anchor, an ICB of 17 bytes, 65 extents, names of
//   256 characters), and spans of fixed extent built with another count.
// - The bounds of the extended attributes and of the descriptors alone (`>` turned to `>=`,
//   or two of the three tests joined by &&), in ReadEntry and in the length edit: their
//   sum with the fixed fields, in 64 bits, refuses every entry that they refuse.
// - An embedded entry counted as two extents: no FID passes the directory's information
//   length, which the one extent holds whole. An extent starting at the partition's length
//   taken on to the next test (`>=` to `>`): its blocks, at least one, do not fit in none.
// - ReadStream going one extent further, or past the last, or cutting a chunk to what is
//   left of its extent when it is as long: a directory's extents cover its information
//   length, and no read passes that.
// - A FID's fixed part refused from 38 bytes left on (`<` to `<=`): a FID is at least 40
//   bytes, so the next test refuses it all the same; its length set to 1 when it does not
//   load (only loaded FIDs are read on). Its pieces checked against the ISO 9660 set from
//   the second on, or one past the last: a stream reaches such a sector only at its first
//   byte, where a descriptor stands, which no FID tag matches, and the unused piece is
//   sector 0, outside the set.
// - The walk of the tree going on past a damaged or incomplete directory, or past a second
//   find: the marks and the count stay set, and the walk's result is taken only when it is
//   complete, whole and found once.
// - LoadFid taking a FID that could not be read whole when its tag checks: what stands in
//   the buffer then is never a whole FID with its CRC.
// - An embedded FID told by a sector from 1 on (no File Entry lies in sector 0), and a FID
//   that is not embedded marked with -2 (every test is `>= 0`).
// - The length edit setting an Extended File Entry's object size also for a File Entry
//   (the field there is the blocks recorded, which the edit sets next), and the high half
//   of a 32-bit length shifted by 33 bits (it is 0 either way).
// - In reading the volume: the anchor's places one more (the last is 0, no place), the
//   file's length starting at 1 (set before it is read), a reason's text of 97 bytes, the
//   label's fields two of three; a regid's identifier of 24 characters taken whole (none
//   of those looked for has 23 or 24).
// - The anchors' places by the length: its first test's `||` made `&&`, or `<=` made `<`
//   (a length at or below the offset gives no whole sector, nor a place, either way); a
//   last sector taken from one sector on (`>=`: that is sector 0, no place as 0 is); the
//   place 256 before it taken at exactly 256 (256 - 256 is 0, no place). The bound of
//   2^32 - 1 sectors met or passed (`<`, `&&` made `||`): only an image of 2^32 sectors
//   or more, 8 TiB, tells; moved to `sectors - 2` or to 2^32 not even that one, as the one
//   sector more it lets in is 2^32, 0 in 32 bits, no place.
// - The tree walk's bound of 65,536 FIDs, moved or met exactly: only a tree of that many
//   files tells, 128 MiB of File Entries in the bridges built here.
// - The CRC table built from entry 1 on (entry 0 is 0 as it starts), and the layout's
//   constants that nothing reads: the tag's version and serial number fields, the volume
//   pointer's and the integrity descriptor's identifiers, the descriptors' continuation
//   type, a FID's hidden bit.

TEST(UdfRunTest, TheIsoEditsStayAsTheyAreWithoutUdf) {
    TempDir dir;
    const TestImage bridge = Bridge();
    const auto last = static_cast<std::uint32_t>(bridge.Sectors().size() - 1);
    // The same image whose anchors are gone: no UDF volume to edit.
    TestImage plain = Bridge();
    // With both anchor tags cleared there is no UDF volume to be found and no warning in the log,
    // so this run shows what the ISO edits do by themselves. The ISO part of the two images is the
    // same.
    plain.Poke(256, 0, Bytes(16, 0)).Poke(last, 0, Bytes(16, 0));
    bridge.WriteTo(dir.File("bridge.iso"));
    plain.WriteTo(dir.File("plain.iso"));
    WriteFileText(dir.File("edit.def"),
                  "[Identification]\nVolumeLabel = NEW_LABEL\n[Links]\nA.TXT = B.TXT\n"
                  "[Remove]\nDOCS\\D.TXT\n");
    const ProgramRun edited =
        RunProgram({dir.File("bridge.iso"), dir.File("edit.def"), dir.File("bridge.log")});
    const ProgramRun unchanged =
        RunProgram({dir.File("plain.iso"), dir.File("edit.def"), dir.File("plain.log")});
    ASSERT_EQ(edited.Status, 0) << edited.Console;
    ASSERT_EQ(unchanged.Status, 0) << unchanged.Console;
    EXPECT_EQ(edited.Console, unchanged.Console);
    const Bytes a = ReadFileBytes(dir.File("bridge.iso"));
    const Bytes b = ReadFileBytes(dir.File("plain.iso"));
    // The edits work in place, so sizes must agree before sectors are compared at equal offsets.
    ASSERT_EQ(a.size(), b.size());
    // Every sector but the UDF ones (the file set at 22 and 23, the volume from 256 on).
    for (std::size_t n = 0; n < 256; ++n) {
        // The file set descriptor at 22 takes the new label in the bridge alone, so these sectors
        // of the partition differ by right.
        if (n == 22 || n == 23) continue;
        EXPECT_TRUE(
            std::equal(a.begin() + n * 2048, a.begin() + (n + 1) * 2048, b.begin() + n * 2048))
            << "sector " << n;
    }
    const std::string log = ReadProgramText(dir.File("bridge.log"));
    const std::string plainLog = ReadProgramText(dir.File("plain.log"));
    const auto udfBlock = log.find("*** Writing UDF Descriptors:\n\n");
    ASSERT_NE(udfBlock, std::string::npos) << log;
    // The UDF descriptors come after the ISO ones and before the links, and the lines for single
    // files follow directly on the ISO line of the same edit.
    EXPECT_LT(log.find("*** Writing Volume Descriptors:"), udfBlock);
    EXPECT_LT(udfBlock, log.find("*** Make Links:"));
    EXPECT_NE(log.find("Link catalog name 'A.TXT' to file 'B.TXT'\nUDF File Identifier in sector "),
              std::string::npos);
    EXPECT_NE(log.find("Remove file 'DOCS\\D.TXT'\nUDF File Identifier in sector "),
              std::string::npos);
    // Without the UDF lines the log is the plain image's.
    std::string stripped;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        // Each line is taken with its newline, so the lines kept join up again exactly as they
        // were.
        const std::string line = log.substr(at, end - at + 1);
        at = end + 1;
        if (line.rfind("UDF File Identifier", 0) == 0) continue;
        stripped += line;
    }
    // The heading with the empty line behind it is 30 characters long. The search starts after
    // them, or it would stop at the heading's own empty line instead of the one that ends the
    // block.
    const auto blockEnd = stripped.find("\n\n", stripped.find("*** Writing UDF Descriptors:") + 30);
    // Two more characters go with the block, its closing empty line, so the text before and after
    // it meets as in the log without UDF.
    stripped.erase(stripped.find("*** Writing UDF Descriptors:"),
                   blockEnd + 2 - stripped.find("*** Writing UDF Descriptors:"));
    EXPECT_EQ(stripped, plainLog);
}

}  // namespace
}  // namespace varnokt::test
