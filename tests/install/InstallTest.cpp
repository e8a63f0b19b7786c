// What a user gets: the manual page as roff that renders cleanly, and the Debian
// package with the program, the manual and the examples in their usual places.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "driver/Driver.h"
#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const std::string Manual = std::string(VARNOKT_SOURCE_DIR) + "/man/varnokt.1";

TEST(ManualTest, PassesTheRoffLinters) {
    VARNOKT_REQUIRE_TOOL("mandoc", "mandoc");
    const CommandRun mandoc = RunCommand("mandoc -T lint " + Quote(Manual));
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

std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int k = 0; k < times; ++k) all += text;
    return all;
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
    // Two empty files of one extent, the second hidden from the ISO 9660 tree.
    const std::string shared = dir.File("shared.iso");
    TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("d\\first empty file", "",
              {.IsoName = TextBytes("FIRST_EM.TXT;1"),
               .JolietName = JolietBytes("first empty file.txt")})
        .File("d\\second empty file", "",
              {.JolietName = JolietBytes("second empty file.txt"),
               .JolietOnly = true,
               .SameDataAs = "d\\first empty file"})
        .WriteTo(shared);
    const std::string noCatalog = dir.File("nocatalog.iso");
    const TestImage noCatalogImage = TestImage()
                                         .Primary()
                                         .BootRecord()
                                         .Terminator()
                                         .File("BOOT.CAT", std::string(2048, '\0'))
                                         .File("BOOT.IMG", "boot");
    noCatalogImage.WriteTo(noCatalog);
    const std::string noCatalogSector = std::to_string(noCatalogImage.ExtentOf("BOOT.CAT"));
    WriteFileText(dir.File("plain.iso"), std::string(40000, 'x'));
    // Nothing but zeros, past the geometry scan's bound.
    WriteFileText(dir.File("sparse.iso"), "");
    std::filesystem::resize_file(dir.File("sparse.iso"), 20u << 20);
    const std::string manual = PlainManual();
    // The sample with an implanted MD5 that does not match it, and with a field that is
    // no such sum.
    const Bytes sampleBytes =
        ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso");
    const auto withField = [&](const std::string& name, const std::string& field) {
        Bytes bytes = sampleBytes;
        std::copy(field.begin(), field.end(), bytes.begin() + 16 * 2048 + 883);
        WriteFileBytes(dir.File(name), bytes);
        return dir.File(name);
    };
    const std::string falseSum =
        withField("falsesum.iso", "ISO MD5SUM = " + std::string(32, '0') +
                                      ";SKIPSECTORS = 15;RHLISOSTATUS=0;FRAGMENT SUMS = " +
                                      std::string(60, '0') + ";FRAGMENT COUNT = 20;");
    const std::string malformedSum = withField("malformed.iso", "ISO MD5SUM = 0;");

    // A complete journal of another image, left by a run that stopped after its three
    // writes to it.
    const std::string other = dir.File("other.iso");
    TestImage().Primary().Joliet().Terminator().WriteTo(other);
    WriteFileText(def, "[Identification]\nVolumeLabel = OTHER\n");
    StopAfterWrites(3);
    static_cast<void>(RunInProcess({other, def}));
    StopAfterWrites(NoStop);
    const Bytes foreignJournal = ReadFileBytes(other + ".varnokt-journal");
    const std::string journal = sample + ".varnokt-journal";
    // The sample's own journal, sealed, then damaged in its first record.
    const std::string copy = dir.File("copy.iso");
    WriteFileBytes(copy, ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
    StopAfterWrites(3);
    static_cast<void>(RunInProcess({copy, def}));
    StopAfterWrites(NoStop);
    Bytes damagedJournal = ReadFileBytes(copy + ".varnokt-journal");
    damagedJournal.at(4096 + 20480 + 100) ^= 1;  // the first record's bytes
    enum Beside : std::uint8_t {
        Nothing,
        Lock,
        ForeignJournal,
        IncompleteJournal,
        DamagedJournal,
        Folder,
        Link,
        FifoHost  // a FIFO named NOWHERE.TXT beside the DEF file
    };

    const struct {
        std::string Image;
        std::string Def;  // the text of edit.def
        bool Log;
        int Status;
        std::string Varying = "";  // a number in the messages, taken out as the paths are
        Beside With = Nothing;     // what the run finds beside the image
    } runs[] = {
        {sample, "[Identifcation]\n[Identification]\nVolumLabel = X\n", false, 0},
        {sample, "\xEF\xBB\xBF[Identification]\nVolumeLabel = caf\xC3\xA9\n", false, 0},
        // The line numbers of the manual's examples.
        {sample,
         "[Identification]\nVolumeLabel = caf\xC3\xA9\nModificationDate = 2031\n\n\n\n"
         "VolumeLabel = X\n[Links]\n\n\n\n[Links]\n",
         false, 0},
        {"", "", false, 1},
        {dir.File("missing.iso"), "", true, 2},
        {sample, "", false, 3},
        {dir.File("plain.iso"), "[Other]\n", false, 4},
        {noRoom, "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n", false,
         5},
        {sample, "[Bootable]\n", false, 6},
        {sample, "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n", false, 6},
        {sample, "[Bootable]\nBootCatalogFileName = NOWHERE.TXT\nDefaultBootEntry = X\n", false, 6},
        {sample,
         "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = "
         "\\BOOT\\BOOT.IMG\nBootEntry = X, \\BOOT\\BOOT.IMG\n",
         false, 6},
        {sample,
         "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = "
         "\\BOOT\\BOOT.IMG\nDefaultLoadSize = 0\n",
         false, 6},
        // A boot record that names a sector with no catalog in it.
        {noCatalog, "[Bootable]\nDefaultBootEntry = BOOT.IMG\n", false, 6, noCatalogSector},
        {sample, "[Links]\nREADME.TXT = NOWHERE.TXT\n", false, 7},
        {sample, "[Remove]\nNOWHERE.TXT\n", false, 8},
        {shared, "[Remove]\nd/second empty file.txt\n", false, 8},
        {sample, "[Other]\n", true, 9},
        {sample, "HdrDump", true, 10},
        {sample, "VolumeLabel = X\n", false, 11},
        {sample, "[Options]\nClearRemoved = Maybe\n", false, 11, "Maybe"},
        {sample, std::string("\xFF\xFE[\0A\0]\0\n\0", 10), false, 11},
        // One unknown key past the 100 that are shown.
        {sample, "[Identification]\n" + Repeated("VolumLabel = X\n", 101), false, 0, "1"},
        // The log on a full disk.
        {sample, "HdrDump", true, 12},
        {sample, "[Identification]\nVolumeLabel = X\n", true, 13},
        {sample, "[Remove]\n", false, 14, "", Lock},
        {sample, "[Remove]\n", false, 15, "", ForeignJournal},
        // What stands where the journal would be and is not the run's to use: left alone,
        // also by a header dump, which cannot replay it.
        {sample, "[Remove]\n", false, 19, "a folder", Folder},
        {sample, "[Remove]\n", false, 19, "a symbolic link", Link},
        {sample, "HdrDump", true, 20, "the journal is not this user's own journal: a symbolic link",
         Link},
        {sample, "[Remove]\n", false, 0, "", IncompleteJournal},
        {sample, "[Replace]\nDOCS = NOWHERE.TXT\n", false, 17},
        {sample, "[Replace]\nREADME.TXT = NOWHERE.TXT\n", false, 17},
        {sample, "[Replace]\nREADME.TXT = sample.iso\n", false, 17},
        {sample, "[Replace]\nREADME.TXT = NOWHERE.TXT\n", false, 17, "a FIFO", FifoHost},
        {sample, "[Add]\nREADME.TXT = NOWHERE.TXT\n", false, 21},
        {sample, "[Add]\nDOCS\\NEW\\A.TXT = NOWHERE.TXT\n", false, 21},
        {sample, "[Add]\nDOCS\\ = NOWHERE.TXT\n", false, 21},
        {sample, "[Add]\nA:B.TXT = NOWHERE.TXT\n", false, 21},
        {sample, "[Add]\nNEW.TXT = NOWHERE.TXT\n", false, 21},
        {sample, "[Rename]\nREADME.TXT = docs\n", false, 22},
        {sample, "[Rename]\nREADME.TXT = A:B.TXT\n", false, 22},
        {sample, "[Rename]\nREADME.TXT = DOCS\\A.TXT\n", false, 22},
        {sample, "[Rename]\nNOWHERE.TXT = A.TXT\n", false, 22},
        {sample, "[Rename]\nREADME.TXT = A.TXT\nDOCS = Manuals\n", false, 0},
        {"/dev/zero", "HdrDump", true, 4, "a device"},
        {dir.File("sparse.iso"), "HdrDump", true, 4},
        {sample, "[Remove]\n", false, 18, "by number: 0", DamagedJournal},
        {falseSum, "[Identification]\nVolumeLabel = X\n", false, 0},
        {malformedSum, "[Identification]\nVolumeLabel = X\n", false, 0},
        {sample, "[Options]\nChecksums = Maybe\n", false, 11, "Maybe"},
    };
    for (const auto& run : runs) {
        WriteFileBytes(sample,
                       ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
        std::vector<std::string> args;
        if (!run.Image.empty()) {
            const bool dump = run.Def == "HdrDump";
            if (!dump && !run.Def.empty()) WriteFileText(def, run.Def);
            args = {run.Image, dump ? run.Def : run.Def.empty() ? dir.File("none.def") : def};
            // Status 9: the log path names the image.
            if (run.Log) {
                args.push_back(run.Status == 9    ? run.Image
                               : run.Status >= 12 ? std::string("/dev/full")
                                                  : log);
            }
        }
        std::filesystem::remove_all(journal);
        if (run.With == ForeignJournal) WriteFileBytes(journal, foreignJournal);
        if (run.With == IncompleteJournal) WriteFileBytes(journal, Bytes(100, 0));
        if (run.With == DamagedJournal) WriteFileBytes(journal, damagedJournal);
        if (run.With == Folder) std::filesystem::create_directory(journal);
        if (run.With == Link) std::filesystem::create_symlink(sample, journal);
        if (run.With == FifoHost) {
            ASSERT_EQ(mkfifo(dir.File("NOWHERE.TXT").c_str(), 0600), 0);
        }
        const int locked = run.With == Lock ? open(sample.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (locked >= 0) flock(locked, LOCK_EX);
        const ProgramRun result = RunProgram(args);
        if (locked >= 0) close(locked);
        std::filesystem::remove_all(journal);
        std::filesystem::remove(dir.File("NOWHERE.TXT"));
        ASSERT_EQ(result.Status, run.Status) << result.Console;
        std::string console = WithoutAuthorship(result.Console);
        console.erase(0, console.find('\n') + 1);  // the banner
        std::vector<std::string> paths = {"NOWHERE.TXT", UpperCased(journal)};
        if (!run.Varying.empty()) paths.push_back(run.Varying);
        for (const std::string& arg : args) paths.push_back(UpperCased(arg));
        // The entries' paths, and the host files as opened: beside the DEF file.
        if (run.Status == 17 || run.Status == 21) {
            for (const std::string& path :
                 {std::string("DOCS\\NEW\\A.TXT"), std::string("DOCS\\NEW"), std::string("DOCS\\"),
                  std::string("A:B.TXT"), std::string("NEW.TXT"), std::string("README.TXT"),
                  std::string("DOCS"), dir.File("sample.iso"), dir.Path() + "/"})
                paths.push_back(path);
        }
        if (run.Status == 22) {
            for (const char* path : {"DOCS\\A.TXT", "README.TXT", "A:B.TXT", "A.TXT", "docs"})
                paths.emplace_back(path);
        }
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
                << "status " << run.Status << ": '" << piece << "'\n"
                << result.Console;
        }
    }
}

// The one log line about the codes of raw sectors stands in the manual, its counts as
// n and m.
TEST(ManualTest, QuotesTheLogLineOfRawSectorCodes) {
    TempDir dir;
    TestImage().Primary().Terminator().Raw(2352, 16).Sealed().WriteTo(dir.File("image.bin"));
    WriteFileText(dir.File("edit.def"), "[Identification]\nVolumeLabel = X\n");
    const ProgramRun run =
        RunProgram({dir.File("image.bin"), dir.File("edit.def"), dir.File("edit.log")}, "y");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string log = ReadProgramText(dir.File("edit.log"));
    const auto at = log.find("*** EDC/ECC");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = std::regex_replace(log.substr(at, log.find('\n', at) - at),
                                                std::regex("for [0-9]+ raw sectors, [0-9]+ left"),
                                                "for n raw sectors, m left");
    EXPECT_NE(PlainManual().find(line + "\n"), std::string::npos) << line;
}

// The Debian package, made once for all the tests below by cpack in a scratch directory
// of its own, so that the build tree gains no package. Empty when it cannot be made.
const std::string& Package() {
    static TempDir dir;
    static const std::string deb = [] {
        // cpack first brings the build tree up to date: one test process at a time.
        const std::string lockPath = std::string(VARNOKT_BUILD_DIR) + "/package-test.lock";
        const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(lock, 0) << lockPath;
        if (lock >= 0) flock(lock, LOCK_EX);
        const CommandRun cpack =
            RunCommand("cpack -G DEB --config " +
                       Quote(std::string(VARNOKT_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                       Quote(dir.Path()));
        if (lock >= 0) close(lock);
        EXPECT_EQ(cpack.Status, 0) << cpack.Output;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.path().extension() == ".deb") return entry.path().string();
        }
        ADD_FAILURE() << "no package: " << cpack.Output;
        return std::string();
    }();
    return deb;
}

#define VARNOKT_REQUIRE_PACKAGE()                 \
    do {                                          \
        VARNOKT_REQUIRE_TOOL("cpack", "cmake");   \
        VARNOKT_REQUIRE_TOOL("dpkg-deb", "dpkg"); \
        ASSERT_FALSE(Package().empty());          \
    } while (false)

// One field of the package's control file ("" when it has none).
std::string ControlField(const std::string& field) {
    std::string value = RunCommand("dpkg-deb --field " + Quote(Package()) + " " + field).Output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

// The lines of a text with `prefix` at their start, prefix taken off.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        auto end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (text.compare(from, prefix.size(), prefix) == 0) {
            lines.push_back(text.substr(from + prefix.size(), end - from - prefix.size()));
        }
        from = end + 1;
    }
    return lines;
}

TEST(PackageTest, HoldsTheProgramTheManualTheExamplesAndTheLicense) {
    VARNOKT_REQUIRE_PACKAGE();
    const std::string info = RunCommand("dpkg-deb --info " + Quote(Package())).Output;
    for (const char* field :
         {"Package: varnokt\n", "Section: utils\n",
          "Description: in-place ISO 9660 CD-ROM image editor\n", "Depends: ", "libc6"}) {
        EXPECT_NE(info.find(field), std::string::npos) << field << "\n" << info;
    }
    // A maintainer that can be written to.
    EXPECT_THAT(ControlField("Maintainer"), ::testing::MatchesRegex(".+ <[^ @]+@[^ @]+\\.[a-z]+>"));

    const std::string contents = RunCommand("dpkg-deb --contents " + Quote(Package())).Output;
    for (const char* path :
         {" ./usr/bin/varnokt\n", " ./usr/share/man/man1/varnokt.1.gz\n",
          " ./usr/share/doc/varnokt/README.md\n", " ./usr/share/doc/varnokt/copyright\n",
          " ./usr/share/doc/varnokt/changelog.gz\n",
          " ./usr/share/doc/varnokt/examples/sample.iso\n",
          " ./usr/share/doc/varnokt/examples/identification.def\n",
          " ./usr/share/doc/varnokt/examples/bootable.def\n",
          " ./usr/share/doc/varnokt/examples/links.def\n",
          " ./usr/share/doc/varnokt/examples/remove.def\n",
          " ./usr/share/doc/varnokt/examples/replace.def\n",
          " ./usr/share/doc/varnokt/examples/replace-readme.txt\n",
          " ./usr/share/doc/varnokt/examples/combined.def\n"}) {
        EXPECT_NE(contents.find(path), std::string::npos) << path << "\n" << contents;
    }
    EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos) << contents;

    // Unpacked, the program runs, and its manual is the one in the tree.
    TempDir dir;
    const std::string root = dir.File("root");
    ASSERT_EQ(RunCommand("dpkg-deb -x " + Quote(Package()) + " " + Quote(root)).Status, 0);
    const CommandRun usage = RunCommand(Quote(root + "/usr/bin/varnokt"));
    EXPECT_EQ(usage.Status, 1);
    EXPECT_NE(usage.Output.find("Usage: Varnokt.Exe"), std::string::npos) << usage.Output;
    EXPECT_EQ(RunCommand("gzip -dc " + Quote(root + "/usr/share/man/man1/varnokt.1.gz")).Output,
              ReadFileText(Manual));

    // The copyright file is Debian's machine-readable form of LICENSE: its license
    // paragraph, unindented and with " ." lines empty again, is LICENSE's text.
    const std::string copyright = ReadFileText(root + "/usr/share/doc/varnokt/copyright");
    const std::string license = ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/LICENSE");
    EXPECT_EQ(
        copyright.rfind(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
        0u)
        << copyright;
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: 2026 Varnokt developers\nLicense: Expat\n"),
              std::string::npos)
        << copyright;
    std::string text;
    for (const std::string& line : LinesStartingWith(copyright, " ")) {
        text += (line == "." ? "" : line) + "\n";
    }
    ASSERT_NE(license.find("\n\nPermission is hereby granted"), std::string::npos);
    EXPECT_EQ(text, license.substr(license.find("Permission is hereby granted")));
}

// lintian has nothing to say: no error, no warning. On failure its tags are the message.
// The program throws nothing and keeps no static that needs a guard: it needs nothing of
// the C++ runtime library, which is then not loaded, and a run stays within a few MiB.
TEST(ProgramTest, NeedsNoCxxRuntimeLibrary) {
    if (VARNOKT_SANITIZED) GTEST_SKIP() << "the sanitizers' runtime needs the C++ library";
    VARNOKT_REQUIRE_TOOL("readelf", "binutils");
    const CommandRun dynamic = RunCommand("readelf -d " + Quote(VARNOKT_BINARY));
    ASSERT_EQ(dynamic.Status, 0) << dynamic.Output;
    EXPECT_NE(dynamic.Output.find("libc.so"), std::string::npos) << dynamic.Output;
    EXPECT_EQ(dynamic.Output.find("libstdc++"), std::string::npos) << dynamic.Output;
    EXPECT_EQ(dynamic.Output.find("libgcc_s"), std::string::npos) << dynamic.Output;
}

TEST(PackageTest, PassesLintian) {
    VARNOKT_REQUIRE_PACKAGE();
    VARNOKT_REQUIRE_TOOL("lintian", "lintian");
    TempDir home;
    const CommandRun lintian = RunCommand("env HOME=" + Quote(home.Path()) +
                                          " LC_ALL=C.UTF-8 lintian --no-cfg --fail-on "
                                          "error,warning " +
                                          Quote(Package()));
    std::vector<std::string> tags = LinesStartingWith(lintian.Output, "E: ");
    for (const std::string& warning : LinesStartingWith(lintian.Output, "W: ")) {
        tags.push_back(warning);
    }
    EXPECT_EQ(lintian.Status, 0) << lintian.Output;
    EXPECT_THAT(tags, ::testing::IsEmpty()) << lintian.Output;
}

// The banner, the manual, the changelog and the package name one version, and the
// changelog is signed by the package's maintainer.
TEST(PackageTest, NamesOneVersionEverywhere) {
    VARNOKT_REQUIRE_PACKAGE();
    const std::string version = ControlField("Version");
    ASSERT_FALSE(version.empty());
    const CommandRun run = RunCommand(Quote(VARNOKT_BINARY));
    EXPECT_EQ(run.Output.rfind("Varnokt v" + version + " (Win32)\n", 0), 0u) << run.Output;
    EXPECT_NE(ReadFileText(Manual).find("\n.TH VARNOKT 1 "), std::string::npos);
    EXPECT_NE(ReadFileText(Manual).find(" \"Varnokt " + version + "\" "), std::string::npos);
    const std::string changelog =
        ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/packaging/changelog");
    EXPECT_EQ(changelog.rfind("varnokt (" + version + ") ", 0), 0u) << changelog;
    EXPECT_NE(changelog.find("\n -- " + ControlField("Maintainer") + "  "), std::string::npos)
        << changelog;
}

// On a machine of its own, as root (CI): the package installs with dpkg, its program runs
// the shipped example from where it was installed, and dpkg removes every file again.
TEST(PackageTest, InstallsRunsTheExampleAndRemovesCleanly) {
    if (geteuid() != 0) {
        if (ToolsRequired()) FAIL() << "installing the package needs root";
        GTEST_SKIP() << "installing the package needs root";
    }
    VARNOKT_REQUIRE_PACKAGE();
    // dpkg wants the system's directories on its PATH, whatever the caller's.
    const std::string env =
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C; export PATH "
        "LC_ALL; ";
    const std::string status = "dpkg-query --show --showformat='${db:Status-Status}' varnokt";
    const CommandRun before = RunCommand(env + status);
    if (before.Output == "installed") {
        if (ToolsRequired()) FAIL() << "varnokt is installed on this machine already";
        GTEST_SKIP() << "varnokt is installed on this machine already";
    }

    const CommandRun install = RunCommand(env + "dpkg --install " + Quote(Package()));
    ASSERT_EQ(install.Status, 0) << install.Output;
    // Removed whatever happens below.
    struct Removal {
        std::string Command;
        bool Done = false;
        ~Removal() {
            if (!Done) RunCommand(Command);
        }
    } removal{env + "dpkg --remove varnokt"};
    EXPECT_EQ(RunCommand(env + status).Output, "installed");
    EXPECT_EQ(RunCommand(env + "command -v varnokt").Output, "/usr/bin/varnokt\n");

    TempDir dir;
    const std::string doc = "/usr/share/doc/varnokt/examples/";
    const std::string image = dir.File("sample.iso");
    std::filesystem::copy_file(doc + "sample.iso", image);
    const CommandRun edit =
        RunCommand(env + "varnokt " + Quote(image) + " " + Quote(doc + "identification.def") + " " +
                   Quote(dir.File("edit.log")));
    EXPECT_EQ(edit.Status, 0) << edit.Output;
    EXPECT_NE(edit.Output.find("\nAll OK.\n"), std::string::npos) << edit.Output;
    const CommandRun dump =
        RunCommand(env + "varnokt " + Quote(image) + " HdrDump " + Quote(dir.File("dump.log")));
    EXPECT_EQ(dump.Status, 10) << dump.Output;
    EXPECT_NE(ReadFileText(dir.File("dump.log")).find("EDITED_SAMPLE"), std::string::npos);

    const std::string files = RunCommand(env + "dpkg-query --listfiles varnokt").Output;
    const CommandRun remove = RunCommand(removal.Command);
    removal.Done = true;
    ASSERT_EQ(remove.Status, 0) << remove.Output;
    // Without conffiles nothing of it is kept: dpkg forgets the package.
    const CommandRun after = RunCommand(env + status);
    EXPECT_TRUE(after.Output == "not-installed" ||
                (after.Status != 0 && after.Output.find("no packages found") != std::string::npos))
        << after.Output;
    // Every file and every directory of its own is gone; the system's directories stay.
    std::size_t checked = 0;
    for (const std::string& path : LinesStartingWith(files, "/")) {
        const std::string full = "/" + path;
        if (full.find("varnokt") == std::string::npos) continue;
        ++checked;
        EXPECT_FALSE(std::filesystem::exists(full)) << full << " is left";
    }
    EXPECT_GE(checked, 10u) << files;
}

}  // namespace
}  // namespace varnokt::test
