// The sector cache must never change what a run does: a run with the cache leaves the
// same image, log, console and code as one without it.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sectors/Sectors.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

// Random images and definition files, each run twice on copies of one image: with the
// cache and without it. Paths repeat, are removed and then linked or removed again, and
// some are missing, so that later lookups depend on what earlier entries wrote.
RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def, bool cache) {
    UseSectorCache(cache);
    const RunResult result = ::varnokt::test::RunOnCopy(dir, name, image, def);
    UseSectorCache(true);
    return result;
}

struct GeneratedCase {
    TestImage Image;
    std::vector<std::string> Paths;
};

// Files in a few directories; with spread set, directories of 256 sectors each, so that
// sectors of different directories compete for the same place in the cache.
GeneratedCase Generate(std::mt19937& random, bool spread) {
    GeneratedCase c{TestImage().Primary().Joliet().Terminator(), {}};
    const int dirs = 1 + static_cast<int>(random() % 5);
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = "D" + std::to_string(d);
        c.Image.Dir(dir, spread ? 256 : 1 + random() % 3);
        const int files = 1 + static_cast<int>(random() % 120);
        for (int f = 0; f < files; ++f) {
            const std::string path = dir + "\\F" + std::to_string(f) + ".TXT";
            c.Image.File(path, "data of " + path);
            c.Paths.push_back(path);
        }
    }
    c.Image.File("ROOT.TXT", "in the root");
    c.Paths.push_back("ROOT.TXT");
    return c;
}

std::string GenerateDef(std::mt19937& random, const std::vector<std::string>& paths) {
    const auto pick = [&]() -> std::string {
        const unsigned roll = random() % 100;
        if (roll < 3) return "D0\\MISSING.TXT";
        std::string path = paths[random() % paths.size()];
        if (roll < 20) {
            for (char& ch : path) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        }
        return path;
    };
    std::string def;
    if (random() % 3 == 0) def += "[Identification]\nVolumeLabel = GENERATED\n";
    def += "[Links]\n";
    for (unsigned i = random() % 8; i > 0; --i) def += pick() + " = " + pick() + "\n";
    def += "[Remove]\n";
    for (unsigned i = random() % 60; i > 0; --i) def += pick() + "\n";
    return def;
}

TEST(SectorCacheComparisonTest, GeneratedRunsMatchTheUncachedProgram) {
    TempDir dir;
    std::mt19937 random(20250611);
    int failedRuns = 0;
    for (int n = 0; n < 40; ++n) {
        const GeneratedCase c = Generate(random, n % 10 == 9);
        const std::string def = GenerateDef(random, c.Paths);
        SCOPED_TRACE("case " + std::to_string(n) + ":\n" + def);
        const Bytes image = c.Image.FileBytes();
        const RunResult uncached = RunOnCopy(dir, "uncached", image, def, false);
        ExpectSameRun(RunOnCopy(dir, "cached", image, def, true), uncached);
        if (uncached.Code != ResultCode::Ok) ++failedRuns;
    }
    // Both outcomes are among the cases: some runs end at a path that is gone.
    EXPECT_GT(failedRuns, 0);
    EXPECT_LT(failedRuns, 40);
}

}  // namespace
}  // namespace varnokt::test
