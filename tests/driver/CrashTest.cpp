// Crashes at every point of a run, of every kind of edit: after each write (whole, or torn
// at a 512-byte boundary of the file, the rest of the write left old, zeros or junk), and
// with the writes between two syncs kept in any combination, as a power loss can keep
// them (every subset of a stretch of up to eight writes, a seeded sample of longer ones).
// The image and the journal are torn alike. Whatever the crash left, the next run (a
// header dump) leaves either the original image or the finished one, byte for byte, and
// no journal: no crash ever leaves a journal that is refused or taken for damaged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

// What the platform layer reported: a block written, a sync, a deletion.
struct Event {
    std::string Path;
    std::int64_t At = -1;
    Bytes Data;
    enum : std::uint8_t { Write, Sync, Delete } Kind = Write;
};
std::vector<Event>* recording = nullptr;

void Record(const char* path, std::int64_t at, const void* bytes, std::size_t count) {
    if (recording == nullptr) return;
    Event e{path, at, {}, Event::Write};
    if (bytes != nullptr) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        e.Data.assign(b, b + count);
    } else {
        e.Kind = count == 0 ? Event::Delete : Event::Sync;
    }
    recording->push_back(std::move(e));
}

// What the rest of a torn write holds: the bytes that were there, zeros (an extent not yet
// written), or junk.
enum class Rest : std::uint8_t { Old, Zeros, Junk };
const char* RestName(Rest rest) {
    return rest == Rest::Old ? "old" : rest == Rest::Zeros ? "zeros" : "junk";
}

// The bytes of a write of count bytes at `at` that a tear at its nth 512-byte boundary of
// the file keeps (from 1 on); count when it has no such boundary inside it.
std::size_t TornAt(std::int64_t at, std::size_t count, std::size_t nth) {
    const auto first = static_cast<std::size_t>(512 - at % 512);
    const std::size_t cut = first + 512 * (nth - 1);
    return cut < count ? cut : count;
}

// The rest of a torn write, from..to of a file, as the tear left it.
void FillRest(Bytes& file, std::size_t from, std::size_t to, Rest rest) {
    if (rest == Rest::Old) return;
    if (file.size() < to) file.resize(to);
    std::uint64_t x = from * 0x9E3779B97F4A7C15ULL + 1;
    for (std::size_t i = from; i < to; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        file[i] = rest == Rest::Zeros ? 0 : static_cast<std::uint8_t>(x);
    }
}

struct Kind {
    const char* Name;
    TestImage (*Image)();
    const char* Def;
};

TestImage Files() {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (const char* dir : {"A", "B", "C"}) {
        for (int i = 0; i < 40; ++i)
            image.File(std::string(dir) + "\\FILE" + std::to_string(i) + ".DAT", "x");
    }
    return image.File("ONE.TXT", "1").File("TWO.TXT", "2");
}
TestImage Boot() {
    return TestImage()
        .Primary()
        .BootRecord()
        .Joliet()
        .Terminator()
        .File("BOOT.CAT", Bytes(2048, 0xCC))
        .File("BOOT.IMG", Bytes(8192, 0x90))
        .File("EFI.IMG", Bytes(4096, 0xEF));
}
TestImage Bridge() {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("D\\B.TXT", "b")
        .File("D\\C.TXT", "c")
        .File("E.TXT", "e")
        .File("F.TXT", "f")
        .File("G.TXT", "g")
        .UdfTree();
}
// A file of 20 sectors behind another, whose new content of 15 sectors and a bit is
// planned sector after sector: past the first few, the journal finds them by a range.
TestImage Content() {
    Bytes old(20 * 2048);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i % 251);
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("BIG.DAT", old)
        .File("Z.TXT", "z");
}
Bytes NewContent() {
    Bytes content(15 * 2048 + 100);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i % 241 + 7);
    return content;
}
TestImage RawMode1() {
    return TestImage().Primary().Joliet().Terminator().File("A.TXT", "a").Raw(2352, 16);
}

std::string Removals() {
    std::string def = "[Remove]\n";
    for (int i = 0; i < 20; ++i) {
        def += std::string(i % 3 == 0   ? "A"
                           : i % 3 == 1 ? "B"
                                        : "C") +
               "\\FILE" + std::to_string(i * 2) + ".DAT\n";
    }
    return def;
}
const std::string RemovalDef = Removals();

const Kind Kinds[] = {
    {"label", Files, "[Identification]\nVolumeLabel = CRASHED\n"},
    {"removals", Files, RemovalDef.c_str()},
    {"links", Files,
     "[Links]\nA\\FILE1.DAT = ONE.TXT\nB\\FILE3.DAT = TWO.TXT\nC\\FILE5.DAT = ONE.TXT\n"},
    {"bios", Boot, "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"},
    {"uefi", Boot,
     "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
     "EfiBootEntry = EFI.IMG\nBootInfoTable = Yes\n"},
    {"udf", Bridge,
     "[Identification]\nVolumeLabel = BRIDGE\n[Remove]\nA.TXT\nD\\B.TXT\nD\\C.TXT\nE.TXT\nF.TXT\n"},
    {"raw", RawMode1, "[Identification]\nVolumeLabel = RAWCRASH\n"},
    {"replace", Content, "[Replace]\nBIG.DAT = new.bin\n"},
    // A file of one sector takes sixteen: it moves into the zero sectors before the UDF
    // anchor at 256, its records and its File Entry follow, its old sector is cleared.
    {"move", Bridge, "[Replace]\nD\\B.TXT = new.bin\n"},
    // A new file of sixteen sectors in the same zeros, its records in both trees.
    {"add", Bridge, "[Add]\nD\\new file.bin = new.bin\nroot.bin = new.bin\n"},
    // Records that change their places in both trees, a directory's path table entries,
    // the UDF identifiers.
    {"rename", Bridge, "[Rename]\nD = Q\nA.TXT = Z.TXT\nE.TXT = Ech.t\n"},
    // A whole directory out of both trees, the path tables and the UDF tree, its sectors
    // cleared.
    {"rmdir", Bridge, "[Options]\nClearRemoved = Yes\n[Remove]\nD\\\n"},
    // Two new levels with a file of sixteen sectors in the deeper, and an empty directory:
    // their sectors in the same zeros, their records in both trees.
    {"mkdir", Bridge, "[Add]\nD\\new dir\\deeper\\new file.bin = new.bin\nempty dir\\ =\n"},
};

class CrashTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // The states are built from the writes; none of them needs the disk's syncs.
        SkipSyncs(true);
        // Every run of a state stamps the same time into new records as the first.
        FixClock(1799066096);
        WriteFileText(def_, GetParam().Def);
        WriteFileBytes(dir_.File("new.bin"), NewContent());  // beside the DEF file
        WriteFileText(answer_, "y");
        savedInput_ = dup(STDIN_FILENO);
        original_ = GetParam().Image().FileBytes();
        std::vector<Event> events;
        recording = &events;
        ObserveWrites(Record);
        const ResultCode code = Run({image_, def_}, original_, std::nullopt);
        ObserveWrites(nullptr);
        recording = nullptr;
        ASSERT_EQ(code, ResultCode::Ok) << console_;
        complete_ = ReadFileBytes(image_);
        ASSERT_NE(complete_, original_);
        ASSERT_FALSE(FileExists(journal_));
        events_ = std::move(events);
    }
    void TearDown() override {
        SkipSyncs(false);
        FixClock(-1);
        StopAfterWrites(NoStop);
        dup2(savedInput_, STDIN_FILENO);
        close(savedInput_);
    }

    // One run in this process on these files (no journal when it has no value); the Mode
    // 1 question is answered with Y.
    ResultCode Run(std::vector<std::string> args, const Bytes& image,
                   const std::optional<Bytes>& journal) {
        WriteFileBytes(image_, image);
        if (journal) {
            WriteFileBytes(journal_, *journal);
        } else {
            std::remove(journal_.c_str());
        }
        const int in = open(answer_.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        close(in);
        const InProcessRun run = RunInProcess(std::move(args));
        console_ = run.Console;
        StopAfterWrites(NoStop);
        return run.Code;
    }

    // The next run after a crash: a header dump, which deals with the journal. Returns
    // whether the image is then the finished one.
    bool Recovered(const std::string& state) {
        SCOPED_TRACE(state);
        const Bytes image = ReadFileBytes(image_);
        const std::optional<Bytes> journal =
            FileExists(journal_) ? std::optional<Bytes>(ReadFileBytes(journal_)) : std::nullopt;
        EXPECT_EQ(Run({image_, "HdrDump", dump_}, image, journal), ResultCode::HeaderDumped)
            << console_;
        EXPECT_FALSE(FileExists(journal_));
        const Bytes after = ReadFileBytes(image_);
        EXPECT_TRUE(after == original_ || after == complete_) << FirstDifference(after, complete_);
        return after == complete_;
    }

    // The place of the sync that puts the journal on the disk for good (its folder's, the
    // last before the first write to the image), and the writes and deletions before it:
    // a crash after those leaves a finished edit.
    [[nodiscard]] std::size_t SealEvent() const {
        std::size_t seal = 0;
        for (std::size_t k = 0; k < events_.size(); ++k) {
            if (events_[k].Kind == Event::Write && events_[k].Path == image_) break;
            if (events_[k].Kind == Event::Sync) seal = k;
        }
        return seal;
    }
    [[nodiscard]] std::size_t WritesBeforeSeal() const {
        std::size_t writes = 0;
        for (std::size_t k = 0; k < SealEvent(); ++k)
            writes += events_[k].Kind == Event::Sync ? 0 : 1;
        return writes;
    }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    const std::string def_ = dir_.File("edit.def");
    const std::string dump_ = dir_.File("dump.log");
    const std::string answer_ = dir_.File("answer.txt");
    int savedInput_ = -1;
    Bytes original_;
    Bytes complete_;
    std::vector<Event> events_;
    std::string console_;
};

TEST_P(CrashTest, ACrashAfterAnyWriteLeavesTheOriginalOrTheFinishedImage) {
    // The writes and deletions in turn, as the crash seam counts them.
    std::vector<const Event*> writes;
    for (const Event& e : events_) {
        if (e.Kind != Event::Sync) writes.push_back(&e);
    }
    const std::size_t sealed = WritesBeforeSeal();
    ASSERT_LT(sealed, writes.size());
    for (std::size_t k = 0; k <= writes.size(); ++k) {
        const std::string state = "crash after " + std::to_string(k) + " writes";
        StopAfterWrites(static_cast<unsigned>(k));
        static_cast<void>(Run({image_, def_}, original_, std::nullopt));
        EXPECT_EQ(Recovered(state), k >= sealed) << state;
        if (k == writes.size() || writes[k]->Kind != Event::Write) continue;
        // The next write torn at its first and its last 512-byte boundary inside it.
        const Event& e = *writes[k];
        const std::size_t size = e.Data.size();
        const std::size_t last = (static_cast<std::size_t>(e.At) + size - 1) / 512 -
                                 static_cast<std::size_t>(e.At) / 512;
        for (const std::size_t nth : {std::size_t{1}, last}) {
            const std::size_t keeps = nth == 0 ? size : TornAt(e.At, size, nth);
            if (keeps >= size) continue;
            for (const Rest rest : {Rest::Old, Rest::Zeros, Rest::Junk}) {
                const std::string torn = state + ", the next torn after " + std::to_string(keeps) +
                                         " bytes, the rest " + RestName(rest);
                StopAfterWrites(static_cast<unsigned>(k), keeps);
                static_cast<void>(Run({image_, def_}, original_, std::nullopt));
                if (FileExists(e.Path)) {
                    Bytes file = ReadFileBytes(e.Path);
                    FillRest(file, static_cast<std::size_t>(e.At) + keeps,
                             static_cast<std::size_t>(e.At) + size, rest);
                    WriteFileBytes(e.Path, file);
                }
                EXPECT_EQ(Recovered(torn), k >= sealed) << torn;
            }
        }
    }
}

// The files after the events before `from` and the chosen ones of [from, to); the one at
// `torn` (if any) torn at its first 512-byte boundary of the file, its rest as `rest`.
void Apply(const std::vector<Event>& events, std::size_t from, std::size_t to, std::uint64_t chosen,
           std::size_t torn, Rest rest, std::map<std::string, std::optional<Bytes>>& files) {
    for (std::size_t k = 0; k < to; ++k) {
        const Event& e = events[k];
        if (k >= from && (chosen & (std::uint64_t{1} << (k - from))) == 0) continue;
        if (e.Kind == Event::Delete) {
            files[e.Path] = std::nullopt;
        } else if (e.Kind == Event::Write) {
            std::optional<Bytes>& file = files[e.Path];
            if (!file) file = Bytes{};
            const std::size_t size = k == torn ? TornAt(e.At, e.Data.size(), 1) : e.Data.size();
            const auto at = static_cast<std::size_t>(e.At);
            if (file->size() < at + size) file->resize(at + size);
            std::copy_n(e.Data.begin(), size, file->begin() + e.At);
            if (k == torn) FillRest(*file, at + size, at + e.Data.size(), rest);
        }
    }
}

// Between two syncs the disk may keep any of the writes: every subset of each such
// stretch of up to eight writes, a seeded sample of the subsets of a longer one, each
// also with one of its kept writes torn (its rest old, zeros or junk).
TEST_P(CrashTest, WritesBetweenSyncsKeptInAnyCombinationLeaveOneOfTheTwoImages) {
    const unsigned seed = std::random_device{}();
    std::printf("crash combinations sampled with seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    std::size_t stretches = 0;
    const std::size_t seal = SealEvent();
    for (std::size_t from = 0; from < events_.size();) {
        std::size_t to = from;
        while (to < events_.size() && events_[to].Kind != Event::Sync) ++to;
        const std::size_t count = to - from;
        std::vector<std::uint64_t> subsets;
        if (count > 0 && count <= 8) {
            for (std::uint64_t chosen = 0; chosen < (std::uint64_t{1} << count); ++chosen)
                subsets.push_back(chosen);
        } else if (count > 8) {
            const std::uint64_t all =
                count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
            subsets = {0, all};
            for (int n = 0; n < 40; ++n) subsets.push_back(random() & all);
        }
        if (!subsets.empty()) ++stretches;
        for (const std::uint64_t chosen : subsets) {
            for (std::size_t torn = from; torn <= to; ++torn) {
                if (torn < to && ((chosen >> (torn - from)) & 1) == 0) continue;
                if (torn < to && events_[torn].Kind != Event::Write) continue;
                // A torn write's rest is old, zeros or junk in turn, from one subset to the
                // next, so that each kind meets every write.
                const Rest rest =
                    torn == to ? Rest::Old : static_cast<Rest>((chosen + torn - from) % 3);
                {
                    std::map<std::string, std::optional<Bytes>> files{{image_, original_},
                                                                      {journal_, std::nullopt}};
                    Apply(events_, from, to, chosen, torn, rest, files);
                    WriteFileBytes(image_, *files[image_]);
                    if (files[journal_]) {
                        WriteFileBytes(journal_, *files[journal_]);
                    } else {
                        std::remove(journal_.c_str());
                    }
                    const bool finished =
                        Recovered("events " + std::to_string(from) + " to " + std::to_string(to) +
                                  ", kept " + std::to_string(chosen) + ", torn " +
                                  std::to_string(torn) + ", the rest " + RestName(rest));
                    if (from > seal) {
                        EXPECT_TRUE(finished);
                    }
                }
            }
        }
        from = to + 1;
    }
    EXPECT_GT(stretches, 0u);
}

// The next run itself crashes while it replays: the run after it still finishes the edit.
TEST_P(CrashTest, ACrashDuringTheReplayIsReplayedAgain) {
    const std::size_t sealed = WritesBeforeSeal();
    StopAfterWrites(static_cast<unsigned>(sealed));
    static_cast<void>(Run({image_, def_}, original_, std::nullopt));
    ASSERT_TRUE(FileExists(journal_));
    const Bytes journal = ReadFileBytes(journal_);
    const Bytes image = ReadFileBytes(image_);
    ASSERT_EQ(image, original_);
    for (unsigned k = 0;; ++k) {
        StopAfterWrites(k, 512);
        static_cast<void>(Run({image_, "HdrDump", dump_}, image, journal));
        if (!FileExists(journal_)) {
            EXPECT_EQ(ReadFileBytes(image_), complete_);
            break;
        }
        EXPECT_TRUE(Recovered("replay crashed after " + std::to_string(k)));
        EXPECT_EQ(ReadFileBytes(image_), complete_);
    }
}

std::string KindName(const ::testing::TestParamInfo<Kind>& kind) {
    return kind.param.Name;
}
INSTANTIATE_TEST_SUITE_P(EveryKind, CrashTest, ::testing::ValuesIn(Kinds), KindName);

}  // namespace
}  // namespace varnokt::test
