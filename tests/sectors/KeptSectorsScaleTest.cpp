// The kept-sector table at the scale of a file's content: a run of sectors planned one
// after the other, longer than the table that finds sectors planned here and there, with
// such sectors before and between, and sectors of both kinds planned again, some still
// kept in the room, some already in the journal. The commit writes every planned sector,
// and the journal as it stood when the image was first written replays to the same image.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "journal/Journal.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/TempFiles.h"

namespace varnokt::test {
namespace {

// The journal copied aside when the first byte reaches the image: complete and synced.
std::string watchedImage;
std::string journalCopy;
bool copied = false;

void CopyJournalAtTheFirstImageWrite(const char* path, std::int64_t, const void* bytes,
                                     std::size_t) {
    if (copied || bytes == nullptr || path != watchedImage) return;
    std::filesystem::copy_file(JournalPath(), journalCopy,
                               std::filesystem::copy_options::overwrite_existing);
    copied = true;
}

// The bytes a sector is given in its nth form.
SectorBuffer Planned(std::int64_t sector, int form) {
    SectorBuffer bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(sector) * 13 +
                                             static_cast<std::size_t>(form) * 101 + 1);
    return bytes;
}

// Each sector of the image that holds anything but zeros, with its bytes' sum.
std::map<std::int64_t, std::uint64_t> Written(const std::string& path) {
    std::map<std::int64_t, std::uint64_t> sums;
    File file;
    EXPECT_TRUE(OpenFile(file, path.c_str(), OpenMode::ReadBinary));
    SectorBuffer sector{};
    for (std::int64_t n = 0; ReadBlock(file, sector.data(), sector.size()) == sector.size(); ++n) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < sector.size(); ++i) sum = sum * 31 + sector[i];
        bool zero = true;
        for (const std::uint8_t b : sector) zero = zero && b == 0;
        if (!zero) sums[n] = sum;
    }
    CloseFile(file);
    return sums;
}

std::uint64_t SumOf(const SectorBuffer& sector) {
    std::uint64_t sum = 0;
    for (const std::uint8_t b : sector) sum = sum * 31 + b;
    return sum;
}

TEST(KeptSectorsScaleTest, ARunPastTheTablesRoomCommitsAndReplays) {
    TempDir dir;
    const std::string path = dir.File("image.bin");
    const std::int64_t first = 64;
    const std::int64_t count = std::int64_t{MaxKeptSectors} + 2000;
    const auto size = static_cast<std::uintmax_t>((first + count + 64) * 2048);
    // Zeros, and no room on the disk, but for the descriptors a replay finds the
    // image's sectors by: a primary in sector 16 and a terminator in 17.
    std::map<std::int64_t, std::uint64_t> descriptors;
    const auto blank = [&] {
        std::filesystem::remove(path);
        WriteFileText(path, "");
        std::filesystem::resize_file(path, size);
        File file;
        ASSERT_TRUE(OpenFile(file, path.c_str(), OpenMode::UpdateBinary));
        for (const std::int64_t sector : {16, 17}) {
            SectorBuffer d{};
            const std::uint8_t head[] = {
                sector == 16 ? std::uint8_t{1} : std::uint8_t{255}, 'C', 'D', '0', '0', '1', 1};
            std::copy(std::begin(head), std::end(head), d.begin());
            ASSERT_TRUE(SeekFile(file, sector * 2048) && WriteBlock(file, d.data(), 2048) == 2048);
            descriptors[sector] = SumOf(d);
        }
        ASSERT_TRUE(CloseFile(file));
    };
    blank();
    ResetSectors();
    Geometry = ImageGeometry{0, 2048};
    File image;
    ASSERT_TRUE(OpenFile(image, path.c_str(), OpenMode::UpdateBinary));
    ASSERT_TRUE(SetJournalPath(path.c_str()));
    ASSERT_TRUE(CreateJournal(SectorSize, JournalGeometry{16 * 2048, 2048}) == Created::Made);
    PlanRunWrites();

    std::map<std::int64_t, std::uint64_t> expected = descriptors;
    const auto plan = [&](std::int64_t sector, int form) {
        const SectorBuffer bytes = Planned(sector, form);
        ASSERT_TRUE(IsSet(WriteSector(image, bytes, sector))) << "sector " << sector;
        expected[sector] = SumOf(bytes);
    };
    for (const std::int64_t sector : {26, 21, 20}) plan(sector, 0);
    for (std::int64_t k = 0; k < count; ++k) plan(first + k, 0);
    plan(30, 0);
    // Again: in the room, in the run long written to the journal, and in the journal's
    // newest records, whole and in part.
    for (const std::int64_t sector : {std::int64_t{21}, first + 5000, first + count - 1, first + 3})
        plan(sector, 1);
    const std::uint8_t part[3] = {0xAB, 0xCD, 0xEF};
    ASSERT_TRUE(IsSet(WriteImageBytes(image, (first + 9) * 2048 + 100, part, sizeof part)));
    SectorBuffer patched = Planned(first + 9, 0);
    std::copy(std::begin(part), std::end(part), patched.begin() + 100);
    expected[first + 9] = SumOf(patched);

    // What the run reads sees the planned bytes; the image itself is untouched.
    SectorBuffer seen{};
    for (const std::int64_t sector : {std::int64_t{21}, first + 5000, first + count - 1, first + 7,
                                      first + 9, first + count / 2}) {
        ASSERT_TRUE(IsSet(ReadSector(image, seen, sector))) << sector;
        EXPECT_EQ(SumOf(seen), expected[sector]) << sector;
    }
    EXPECT_TRUE(Written(path) == descriptors);

    watchedImage = path;
    journalCopy = dir.File("journal.copy");
    copied = false;
    ObserveWrites(CopyJournalAtTheFirstImageWrite);
    const ResultCode code = CommitRunWrites(image, ResultCode::Ok);
    ObserveWrites(nullptr);
    CloseFile(image);
    ASSERT_EQ(code, ResultCode::Ok);
    EXPECT_TRUE(ImageWasWritten());
    ASSERT_TRUE(copied);
    const std::map<std::int64_t, std::uint64_t> committed = Written(path);
    EXPECT_TRUE(committed == expected)
        << committed.size() << " sectors written, " << expected.size() << " planned";

    // The same image before the commit, and the journal the commit left on the disk.
    blank();
    std::filesystem::rename(journalCopy, JournalPath());
    ASSERT_TRUE(OpenFile(image, path.c_str(), OpenMode::UpdateBinary));
    JournalFindings findings;
    EXPECT_EQ(RecoverJournal(image, findings), Recovery::Replayed);
    CloseFile(image);
    EXPECT_EQ(findings.Sectors, expected.size() - descriptors.size());
    EXPECT_TRUE(Written(path) == expected);
    ResetSectors();
}

}  // namespace
}  // namespace varnokt::test
