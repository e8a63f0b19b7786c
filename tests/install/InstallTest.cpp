// What a user gets: the manual page as roff that renders cleanly, and the Debian
// package with the program, the manual and the examples in their usual places.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <utility>
#include <vector>
#include <string>

#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const std::string Manual = std::string(VARNOKT_SOURCE_DIR) + "/man/varnokt.1";

TEST(ManualTest, PassesTheRoffLinters) {
    VARNOKT_REQUIRE_TOOL("mandoc", "mandoc");
    const CommandRun mandoc = RunCommand("mandoc -T lint -W warning " + Quote(Manual));
    EXPECT_EQ(mandoc.Status, 0) << mandoc.Output;
    EXPECT_EQ(mandoc.Output, "");
    VARNOKT_REQUIRE_TOOL("groff", "groff-base");
    const CommandRun groff = RunCommand("groff -ww -z -t -man " + Quote(Manual));
    EXPECT_EQ(groff.Status, 0) << groff.Output;
    EXPECT_EQ(groff.Output, "");
}

// The manual text as it reads: escapes for unbreakable and padding blanks, fonts and
// backslashes undone.
std::string PlainManual() {
    std::string text = ReadFileText(Manual);
    const std::pair<std::string, std::string> escapes[] = {
        {"\\~", " "}, {"\\ ", " "}, {"\\fI", ""}, {"\\fP", ""}, {"\\e", "\\"}, {"\\-", "-"}};
    for (const auto& [escape, replacement] : escapes) {
        for (auto at = text.find(escape); at != std::string::npos;
             at = text.find(escape, at + replacement.size())) {
            text.replace(at, escape.size(), replacement);
        }
    }
    return text;
}

std::string UpperCased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every line the program prints after its banner, for one run of each closing message,
// must stand in the manual as it is printed; the paths in it are left out.
TEST(ManualTest, QuotesEveryMessageThatTheProgramPrints) {
    TempDir dir;
    const std::string sample = dir.File("sample.iso");
    const std::string noRoom = dir.File("noroom.iso");
    const std::string def = dir.File("edit.def");
    const std::string log = dir.File("edit.log");
    TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("BOOT.CAT", std::string(2048, '\0'))
        .File("BOOT.IMG", "boot")
        .WriteTo(noRoom);
    WriteFileText(dir.File("plain.iso"), std::string(40000, 'x'));
    const std::string manual = PlainManual();

    const struct {
        std::string Image;
        std::string Def;  // the text of edit.def
        bool Log;
        int Status;
    } runs[] = {
        {sample, "[Identifcation]\n[Identification]\nVolumLabel = X\n", false, 0},
        {sample, "\xEF\xBB\xBF[Identification]\nVolumeLabel = caf\xC3\xA9\n", false, 0},
        {"", "", false, 1},
        {dir.File("missing.iso"), "", true, 2},
        {sample, "", false, 3},
        {dir.File("plain.iso"), "[Other]\n", false, 4},
        {noRoom, "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n", false, 5},
        {sample, "[Bootable]\n", false, 6},
        {sample, "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n", false, 6},
        {sample, "[Bootable]\nBootCatalogFileName = NOWHERE.TXT\nDefaultBootEntry = X\n", false, 6},
        {sample, "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = "
                 "\\BOOT\\BOOT.IMG\nBootEntry = X, \\BOOT\\BOOT.IMG\n", false, 6},
        {sample, "[Links]\nREADME.TXT = NOWHERE.TXT\n", false, 7},
        {sample, "[Remove]\nNOWHERE.TXT\n", false, 8},
        {sample, "[Other]\n", true, 9},
        {sample, "HdrDump", true, 10},
        {sample, "VolumeLabel = X\n", false, 11},
    };
    for (const auto& run : runs) {
        WriteFileBytes(sample, ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
        std::vector<std::string> args;
        if (!run.Image.empty()) {
            const bool dump = run.Def == "HdrDump";
            if (!dump && !run.Def.empty()) WriteFileText(def, run.Def);
            args = {run.Image, dump ? run.Def : run.Def.empty() ? dir.File("none.def") : def};
            // Status 9: the log path names the image.
            if (run.Log) args.push_back(run.Status == 9 ? run.Image : log);
        }
        const ProgramRun result = RunProgram(args);
        ASSERT_EQ(result.Status, run.Status) << result.Console;
        std::string console = WithoutAuthorship(result.Console);
        console.erase(0, console.find('\n') + 1);  // the banner
        std::vector<std::string> paths = {"NOWHERE.TXT"};
        for (const std::string& arg : args) paths.push_back(UpperCased(arg));
        for (std::string& path : paths) {
            for (auto at = console.find(path); at != std::string::npos; at = console.find(path)) {
                console.replace(at, path.size(), "\n");  // the pieces around it must be there
            }
        }
        std::size_t from = 0;
        for (auto end = console.find('\n'); end != std::string::npos;
             from = end + 1, end = console.find('\n', from)) {
            const std::string piece = console.substr(from, end - from);
            if (piece.find_first_not_of(' ') == std::string::npos) continue;
            EXPECT_NE(manual.find(piece), std::string::npos)
                << "status " << run.Status << ": '" << piece << "'\n" << result.Console;
        }
    }
}

TEST(PackageTest, HoldsTheProgramTheManualAndTheExamples) {
    VARNOKT_REQUIRE_TOOL("cpack", "cmake");
    VARNOKT_REQUIRE_TOOL("dpkg-deb", "dpkg");
    TempDir dir;
    // In a scratch directory of its own, so that the build tree gains no package.
    const CommandRun cpack =
        RunCommand("cpack -G DEB --config " + Quote(std::string(VARNOKT_BUILD_DIR) +
                                                     "/CPackConfig.cmake") +
                   " -B " + Quote(dir.Path()));
    ASSERT_EQ(cpack.Status, 0) << cpack.Output;
    std::string deb;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (entry.path().extension() == ".deb") deb = entry.path().string();
    }
    ASSERT_FALSE(deb.empty()) << cpack.Output;

    const std::string info = RunCommand("dpkg-deb --info " + Quote(deb)).Output;
    for (const char* field : {"Package: varnokt\n", "Version: 0.13\n",
                              "Maintainer: Varnokt developers\n", "Section: utils\n",
                              "Description: in-place ISO 9660 CD-ROM image editor\n", "Depends: ",
                              "libc6"}) {
        EXPECT_NE(info.find(field), std::string::npos) << field << "\n" << info;
    }

    const std::string contents = RunCommand("dpkg-deb --contents " + Quote(deb)).Output;
    for (const char* path :
         {" ./usr/bin/varnokt\n", " ./usr/share/man/man1/varnokt.1.gz\n",
          " ./usr/share/doc/varnokt/README.md\n", " ./usr/share/doc/varnokt/examples/sample.iso\n",
          " ./usr/share/doc/varnokt/examples/identification.def\n",
          " ./usr/share/doc/varnokt/examples/bootable.def\n",
          " ./usr/share/doc/varnokt/examples/links.def\n",
          " ./usr/share/doc/varnokt/examples/remove.def\n",
          " ./usr/share/doc/varnokt/examples/combined.def\n"}) {
        EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
    }
    EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos) << contents;

    // Unpacked, the program runs, and its manual is the one in the tree.
    const std::string root = dir.File("root");
    ASSERT_EQ(RunCommand("dpkg-deb -x " + Quote(deb) + " " + Quote(root)).Status, 0);
    const CommandRun usage = RunCommand(Quote(root + "/usr/bin/varnokt"));
    EXPECT_EQ(usage.Status, 1);
    EXPECT_NE(usage.Output.find("Usage: Varnokt.Exe"), std::string::npos) << usage.Output;
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(root + "/usr/share/man/man1/varnokt.1.gz")).Output,
              ReadFileText(Manual));
}

}  // namespace
}  // namespace varnokt::test
