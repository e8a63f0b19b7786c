// Raw images whose sectors carry valid EDC and parity, edited end to end: every sector
// must be valid afterwards by the test's own check, the user data must be the edit of
// the plain image, and nothing but user data and codes may change. Sectors whose EDC was
// not valid keep every byte outside their user data.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "support/SectorCheck.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

const RawFormat Formats[] = {{2352, 16}, {2352, 24}, {2336, 8}, {2448, 16}, {2448, 24}};

std::string NameOf(RawFormat format) {
    return std::to_string(format.BytesPerSector) + " bytes, data at " +
           std::to_string(format.DataAt);
}

// A UDF bridge with Joliet, a boot record and a boot image long enough for GRUB's value.
TestImage Disc() {
    Bytes core(9003);
    for (std::size_t i = 0; i < core.size(); ++i)
        core[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return TestImage()
        .Primary()
        .BootRecord()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("B.TXT", "bb")
        .File("C.TXT", "ccc")
        .File("DOCS\\D.TXT", "dddd")
        .File("BOOT.CAT", Bytes(2048, 0))
        .File("BOOT\\CORE.IMG", core)
        .UdfTree();
}

const std::string Identification = "[Identification]\nVolumeLabel = SEALED\nPublisherName = P\n";
const std::string Catalog =
    "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT\\CORE.IMG\n"
    "BootInfoTable = Yes\nGrub2BootInfo = Yes\n";
const std::string Links = "[Links]\nA.TXT = B.TXT\n";
const std::string Removals = "[Remove]\nC.TXT\nDOCS\\D.TXT\n";

struct Counts {
    long long Written = -1;
    long long Left = -1;
};

Counts CountsIn(const std::string& log) {
    const std::string heading = "*** EDC/ECC written for ";
    const auto at = log.find(heading);
    Counts counts;
    if (at == std::string::npos || log.find(heading, at + 1) != std::string::npos) return counts;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (std::sscanf(line.c_str(), "*** EDC/ECC written for %lld raw sectors, %lld left",
                    &counts.Written, &counts.Left) != 2 ||
        line.find(" left as they were (EDC not valid before)") == std::string::npos) {
        return Counts{};
    }
    return counts;
}

class RawCodesTest : public ::testing::Test {
protected:
    // The edit of the plain image, as its logical sectors.
    Bytes EditPlain(const TestImage& image, const std::string& def) {
        image.WriteTo(dir_.File("plain.iso"));
        WriteFileText(dir_.File("edit.def"), def);
        const ProgramRun run =
            RunProgram({dir_.File("plain.iso"), dir_.File("edit.def"), dir_.File("plain.log")});
        EXPECT_EQ(run.Status, 0) << run.Console;
        EXPECT_EQ(ReadProgramText(dir_.File("plain.log")).find("EDC/ECC"), std::string::npos);
        return ReadFileBytes(dir_.File("plain.iso"));
    }
    // The same edit of raw bytes; the log is kept in log_.
    Bytes EditRaw(const Bytes& raw, const std::string& def) {
        WriteFileBytes(dir_.File("image.bin"), raw);
        WriteFileText(dir_.File("edit.def"), def);
        const ProgramRun run =
            RunProgram({dir_.File("image.bin"), dir_.File("edit.def"), dir_.File("raw.log")}, "y");
        EXPECT_EQ(run.Status, 0) << run.Console;
        log_ = ReadProgramText(dir_.File("raw.log"));
        return ReadFileBytes(dir_.File("image.bin"));
    }

    TempDir dir_;
    std::string log_;
};

// Where each raw sector's user data and codes end: sync, header, subheader and the
// subchannel bytes of 2448-byte sectors lie outside.
std::uint32_t CodesEnd(RawFormat format) {
    return format.BytesPerSector == 2336 ? 2336 : 2352;
}

TEST_F(RawCodesTest, EverySectorIsValidAfterEveryKindOfEdit) {
    struct Edit {
        const char* Name;
        std::string Def;
    };
    const Edit edits[] = {
        {"identification, UDF label too", Identification},
        {"catalog with boot info table", Catalog},
        {"links, UDF too", Links},
        {"removals, UDF too", Removals},
        {"all of them", Identification + Catalog + Links + Removals},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.Name);
        const Bytes plain = EditPlain(Disc(), edit.Def);
        for (const RawFormat format : Formats) {
            SCOPED_TRACE(NameOf(format));
            const TestImage layout = Disc().Raw(format.BytesPerSector, format.DataAt).Sealed();
            const Bytes before = layout.FileBytes();
            ASSERT_EQ(FirstInvalidRawSector(before, 0, format), "");
            const Bytes after = EditRaw(before, edit.Def);
            EXPECT_EQ(FirstInvalidRawSector(after, 0, format), "");
            EXPECT_EQ(FirstChangeOutsideDataAndCodes(after, before, format), "");
            long long changed = 0;
            const std::uint32_t sectors = static_cast<std::uint32_t>(plain.size() / 2048);
            for (std::uint32_t n = 0; n < sectors; ++n) {
                const SectorBuffer now =
                    TestImage::SectorIn(after, layout.Offset(), format.BytesPerSector, n);
                EXPECT_EQ(now, TestImage::SectorIn(plain, 0, 2048, n)) << "sector " << n;
                if (now != TestImage::SectorIn(before, layout.Offset(), format.BytesPerSector, n))
                    ++changed;
            }
            ASSERT_GT(changed, 0);
            const Counts counts = CountsIn(log_);
            EXPECT_GE(counts.Written, changed) << log_;
            EXPECT_LE(counts.Written, sectors);
            EXPECT_EQ(counts.Left, 0) << log_;
        }
    }
}

TEST_F(RawCodesTest, SectorsWhoseEdcWasNotValidKeepTheirBytes) {
    const std::string def = Identification + Catalog + Links + Removals;
    const Bytes plain = EditPlain(Disc(), def);
    for (const RawFormat format : {RawFormat{2352, 16}, RawFormat{2336, 8}, RawFormat{2448, 24}}) {
        SCOPED_TRACE(NameOf(format));
        const TestImage layout = Disc().Raw(format.BytesPerSector, format.DataAt).Sealed();
        const Bytes sealed = layout.FileBytes();
        const std::size_t count = sealed.size() / format.BytesPerSector;

        // Codes left zero in every sector, as some tools write raw images.
        Bytes zero = sealed;
        for (std::size_t n = 0; n < count; ++n) {
            const auto sector =
                zero.begin() + static_cast<std::ptrdiff_t>(n * format.BytesPerSector);
            std::fill(sector + format.DataAt + 2048, sector + CodesEnd(format), 0);
        }
        Bytes after = EditRaw(zero, def);
        EXPECT_EQ(FirstChangeOutsideDataAndCodes(after, zero, format), "");
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::size_t in = i % format.BytesPerSector;
            if (in >= format.DataAt + 2048 && after[i] != zero[i]) {
                ADD_FAILURE() << "code byte " << in << " of raw sector "
                              << i / format.BytesPerSector;
                break;
            }
        }
        Counts counts = CountsIn(log_);
        EXPECT_EQ(counts.Written, 0) << log_;
        EXPECT_GT(counts.Left, 0) << log_;
        for (std::uint32_t n = 0; n < plain.size() / 2048; ++n) {
            EXPECT_EQ(TestImage::SectorIn(after, layout.Offset(), format.BytesPerSector, n),
                      TestImage::SectorIn(plain, 0, 2048, n))
                << "sector " << n;
        }

        // One sector with an EDC that does not match: the primary descriptor's. It is
        // left as it was outside its user data; the others are sealed as before.
        Bytes spoiled = sealed;
        const std::size_t edcAt = 16 * format.BytesPerSector + format.DataAt + 2048;
        spoiled[edcAt] ^= 0x01;
        after = EditRaw(spoiled, def);
        const auto sectorOf = [&](const Bytes& bytes, std::size_t n) {
            const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(n * format.BytesPerSector);
            return Bytes(at, at + format.BytesPerSector);
        };
        for (std::size_t n = 0; n < count; ++n) {
            const std::string fault = RawSectorFault(after.data() + n * format.BytesPerSector,
                                                     format, static_cast<std::uint32_t>(n));
            EXPECT_EQ(fault.empty(), n != 16) << "raw sector " << n << ": " << fault;
        }
        Bytes kept = sectorOf(after, 16);
        const Bytes was = sectorOf(spoiled, 16);
        EXPECT_NE(kept, was) << "its user data was written";
        std::copy(was.begin() + format.DataAt, was.begin() + format.DataAt + 2048,
                  kept.begin() + format.DataAt);
        EXPECT_EQ(kept, was);
        counts = CountsIn(log_);
        EXPECT_EQ(counts.Left, 1) << log_;
        EXPECT_GT(counts.Written, 1) << log_;
    }
}

}  // namespace
}  // namespace varnokt::test
