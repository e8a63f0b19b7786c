// Damaged images and definition files, run through the whole program: every run ends
// with one of its own codes (under the sanitizers, any read or write outside a buffer
// ends it otherwise), and a run whose code says nothing was written left the image as
// it was.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

constexpr unsigned Seed = 20261222;

// VARNOKT_DAMAGE_ROUNDS gives a longer run by hand.
int Rounds() {
    const char* rounds = std::getenv("VARNOKT_DAMAGE_ROUNDS");
    return rounds != nullptr ? std::atoi(rounds) : 150;
}

TestImage Base() {
    TestImage image = TestImage().Primary().Joliet().BootRecord().Terminator().Udf();
    image.File("BOOT.CAT", Bytes(2048, 0)).File("BOOT.IMG", Bytes(4096, 0x90));
    for (int i = 0; i < 70; ++i) image.File("DIR\\FILE" + std::to_string(i) + ".TXT", "data");
    return image.File("A.TXT", "a").File("B.TXT", "b");
}

const std::string EditAll =
    "[Identification]\nVolumeLabel = DAMAGED\nCreationDate = 2026\n"
    "[Bootable]\nBootCatalogID = X\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
    "BootGroup = G\nBootEntry = C, DIR\\FILE69.TXT\n"
    "[Links]\nA.TXT = B.TXT\nDIR\\FILE3.TXT = DIR\\FILE60.TXT\n"
    "[Remove]\nDIR\\FILE10.TXT\nB.TXT\n";

// How the rounds ended, so that a run by hand shows what the damage reached.
struct Outcomes {
    int Count[14] = {};
    ~Outcomes() {
        std::printf("exit status:rounds");
        for (int code = 0; code < 14; ++code) {
            if (Count[code] != 0) std::printf(" %d:%d", code, Count[code]);
        }
        std::printf("\n");
    }
};

bool LeavesTheImageAlone(int status) {
    return status == 1 || status == 2 || status == 3 || status == 4 || status == 6 || status == 9 ||
           status == 10 || status == 11 || status == 12;
}

// One run on the image as it stands in its file.
void RunOn(const std::string& image, const std::vector<std::string>& args, Outcomes& outcomes) {
    const Bytes before = ReadFileBytes(image);
    const ProgramRun run = RunProgram(args);
    ASSERT_GE(run.Status, 0);
    ASSERT_LE(run.Status, 11) << run.Console;
    ++outcomes.Count[run.Status];
    if (LeavesTheImageAlone(run.Status)) {
        EXPECT_EQ(ReadFileBytes(image), before) << run.Console;
    }
}

// Every round of a test shares one seeded generator, one tally and one directory.
class DamageTest : public ::testing::Test {
protected:
    void SetUp() override { std::printf("seed %u\n", Seed); }

    std::mt19937 random{Seed};
    Outcomes outcomes;
    TempDir dir;
    const std::string image = dir.File("image.iso");
    const std::string def = dir.File("edit.def");
};

TEST_F(DamageTest, DamagedImagesEndWithTheProgramsOwnCodes) {
    WriteFileText(def, EditAll);
    const TestImage layout = Base();
    const Bytes base = layout.FileBytes();
    // Mostly the sectors the program reads: descriptors and the sector behind them,
    // directories of both trees, the catalog; sometimes anywhere from sector 16 on.
    std::vector<std::uint32_t> read = {16, 17, 18, 19, 20, layout.ExtentOf("BOOT.CAT")};
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        for (const char* path : {"A.TXT", "DIR\\FILE0.TXT", "DIR\\FILE69.TXT"}) {
            read.push_back(layout.RecordOf(tree, path).Sector);
        }
    }
    for (int round = 0; round < Rounds(); ++round) {
        Bytes damaged = base;
        const int hits = 1 + static_cast<int>(random() % 6);
        for (int h = 0; h < hits; ++h) {
            const std::size_t at = random() % 4 != 0
                                       ? read[random() % read.size()] * 2048 + random() % 2048
                                       : 16 * 2048 + random() % (damaged.size() - 16 * 2048);
            damaged[at] = static_cast<std::uint8_t>(random());
        }
        if (round % 10 == 9) damaged.resize(random() % damaged.size());
        WriteFileBytes(image, damaged);
        SCOPED_TRACE("round " + std::to_string(round));
        RunOn(image, {image, round % 7 == 0 ? "HdrDump" : def, dir.File("run.log")}, outcomes);
        if (HasFatalFailure()) return;
    }
}

TEST_F(DamageTest, DamagedDefinitionFilesEndWithTheProgramsOwnCodes) {
    const Bytes base = Base().FileBytes();
    using namespace std::string_literals;
    const std::string alphabet = "[]=;,\\ \t\r\n\0AZaz09."s;
    for (int round = 0; round < Rounds(); ++round) {
        std::string text = EditAll;
        const int hits = 1 + static_cast<int>(random() % 8);
        for (int h = 0; h < hits; ++h) {
            const std::size_t at = random() % text.size();
            const char c =
                random() % 2 ? alphabet[random() % alphabet.size()] : static_cast<char>(random());
            if (random() % 2) {
                text[at] = c;
            } else {
                text.insert(at, random() % 4 == 0 ? std::string(200 + random() % 200, c)
                                                  : std::string(1, c));
            }
        }
        WriteFileBytes(image, base);
        WriteFileText(def, text);
        SCOPED_TRACE("round " + std::to_string(round));
        RunOn(image, {image, def, dir.File("run.log")}, outcomes);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace varnokt::test
