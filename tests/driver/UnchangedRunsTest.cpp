// Definition files that use no section added since: their runs must give the console, the
// log and the image they gave before, byte for byte. The digests were taken from runs of
// the program as it was then, on copies of the shipped sample with the shipped examples.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

std::string Digest(const std::string& path) {
    const CommandRun run = RunCommand("sha256sum < " + Quote(path));
    return run.Output.substr(0, 64);
}

TEST(UnchangedRunsTest, ExamplesWithoutReplaceGiveTheirFormerBytesLogAndConsole) {
    const std::string source = VARNOKT_SOURCE_DIR;
    std::ifstream digests(source + "/tests/data/runs-without-replace.txt");
    std::string line;
    int runs = 0;
    while (std::getline(digests, line)) {
        std::istringstream fields(line);
        std::string name, console, log, image;
        fields >> name >> console >> log >> image;
        SCOPED_TRACE(name);
        TempDir dir;
        WriteFileBytes(dir.File("run.iso"), ReadFileBytes(source + "/examples/sample.iso"));
        const ProgramRun run = RunProgram(
            {dir.File("run.iso"), source + "/examples/" + name + ".def", dir.File("run.log")});
        EXPECT_EQ(run.Status, 0);
        WriteFileText(dir.File("console.txt"), run.Console);
        EXPECT_EQ(Digest(dir.File("console.txt")), console) << run.Console;
        EXPECT_EQ(Digest(dir.File("run.log")), log);
        EXPECT_EQ(Digest(dir.File("run.iso")), image);
        ++runs;
    }
    EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace varnokt::test
