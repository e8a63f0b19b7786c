// The journal's records at the scale of a file's content: a run of sectors planned one
// after the other, longer than the table that finds sectors planned here and there, with
// such sectors before and between, and sectors of both kinds planned again, some still
// held back in memory, some already in the file. The commit writes every planned sector,
// and the journal as it stood when the image was first written replays to the same image.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "journal/Journal.h"
#include "platform/Platform.h"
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

TEST(JournalRecordsTest, ARunPastTheTablesRoomCommitsAndReplays) {
    TempDir dir;
    const std::string path = dir.File("image.bin");
    const std::int64_t first = 64;
    const std::int64_t count = std::int64_t{MaxJournalSectors} + 2000;
    const auto size = static_cast<std::uintmax_t>((first + count + 64) * 2048);
    const auto blank = [&] {
        std::filesystem::remove(path);
        WriteFileText(path, "");
        std::filesystem::resize_file(path, size);  // zeros, and no room on the disk
    };
    blank();
    File image;
    ASSERT_TRUE(OpenFile(image, path.c_str(), OpenMode::UpdateBinary));
    ASSERT_TRUE(SetJournalPath(path.c_str()));
    ASSERT_TRUE(CreateJournal(SectorSize));

    std::map<std::int64_t, std::uint64_t> expected;
    const auto plan = [&](std::int64_t sector, int form) {
        const SectorBuffer bytes = Planned(sector, form);
        ASSERT_TRUE(IsSet(PutInJournal(image, sector * 2048, bytes.data(), bytes.size())))
            << "sector " << sector;
        expected[sector] = SumOf(bytes);
    };
    for (const std::int64_t sector : {10, 5, 20}) plan(sector, 0);
    for (std::int64_t k = 0; k < count; ++k) plan(first + k, 0);
    plan(30, 0);
    // Again: in the table, in the run long written to the file, and held back.
    for (const std::int64_t sector : {std::int64_t{5}, first + 5000, first + count - 1, first + 3})
        plan(sector, 1);

    // What the run reads sees the planned bytes.
    SectorBuffer seen{};
    for (const std::int64_t sector : {std::int64_t{5}, first + 5000, first + count - 1, first + 7,
                                      first + 9, first + count / 2}) {
        ASSERT_EQ(FindInJournal(sector * 2048, seen), JournalLookup::Found) << sector;
        EXPECT_EQ(SumOf(seen), expected[sector]) << sector;
    }
    EXPECT_EQ(FindInJournal(3 * 2048, seen), JournalLookup::Absent);
    EXPECT_EQ(FindInJournal((first + count) * 2048, seen), JournalLookup::Absent);

    watchedImage = path;
    journalCopy = dir.File("journal.copy");
    copied = false;
    ObserveWrites(CopyJournalAtTheFirstImageWrite);
    bool written = false;
    const ResultCode code = CommitJournal(image, ResultCode::Ok, written);
    ObserveWrites(nullptr);
    CloseFile(image);
    ASSERT_EQ(code, ResultCode::Ok);
    EXPECT_TRUE(written);
    ASSERT_TRUE(copied);
    const std::map<std::int64_t, std::uint64_t> committed = Written(path);
    EXPECT_TRUE(committed == expected)
        << committed.size() << " sectors written, " << expected.size() << " planned";

    // The same image before the commit, and the journal the commit left on the disk.
    blank();
    std::filesystem::rename(journalCopy, JournalPath());
    ASSERT_TRUE(OpenFile(image, path.c_str(), OpenMode::UpdateBinary));
    std::uint32_t replayed = 0;
    EXPECT_EQ(RecoverJournal(image, replayed), Recovery::Replayed);
    CloseFile(image);
    EXPECT_EQ(replayed, expected.size());
    EXPECT_TRUE(Written(path) == expected);
}

}  // namespace
}  // namespace varnokt::test
