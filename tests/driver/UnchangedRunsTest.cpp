// DEF files and images that use none of the later additions must give the results they
// gave before: code, console, log and image of each case are compared with those that
// the program of that time wrote (tests/data/unchanged). The one change every run shows
// is the report's expiration and effective dates, which the reports of that time did
// not have: those lines are taken out of the new log before the comparison.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

const std::string DataDir = std::string(VARNOKT_SOURCE_DIR) + "/tests/data/unchanged/";

std::string Fingerprint(const Bytes& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    char text[40];
    std::snprintf(text, sizeof text, "%zu %016" PRIx64 "\n", bytes.size(), hash);
    return text;
}

// The report lines that came later.
std::string WithoutLaterLines(const std::string& log) {
    std::string kept;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        if (line.find("Expiration Date [+034fh]") == std::string::npos &&
            line.find("Effective Date [+0360h]") == std::string::npos) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

Bytes Sample() {
    return ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso");
}

std::string Example(const std::string& name) {
    return ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/examples/" + name);
}

Bytes Pjt() {
    return TestImage()
        .Primary()
        .Joliet()
        .BootRecord("BOOT\\BOOT.CAT")
        .Terminator()
        .File("BOOT\\BOOT.CAT", Bytes(2048, 0))
        .File("BOOT\\LOADER.BIN", Bytes(3000, 0x90))
        .File("BOOT\\EFI.IMG", Bytes(8192, 0xEF))
        .File("README.TXT", "hello")
        .File("DOCS\\GUIDE.TXT", "a guide")
        .File("ISO.TXT", "primary only", {.IsoOnly = true})
        .File("Long Joliet Name.txt", "joliet only", {.JolietOnly = true})
        .FileBytes();
}

Bytes Bridge() {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .UdfTree()
        .File("README.TXT", "hello")
        .File("DOCS\\GUIDE.TXT", "a guide")
        .File("DOCS\\OLD.TXT", "old")
        .FileBytes();
}

// A bridge whose UDF volume the edits leave alone (a revision above those known), with
// files to boot from.
Bytes UnusableBridge() {
    return TestImage()
        .Primary()
        .BootRecord("BOOT\\BOOT.CAT")
        .Joliet()
        .Terminator()
        .UdfTree({.Revision = 0x0250})
        .File("BOOT\\BOOT.CAT", Bytes(2048, 0))
        .File("BOOT\\LOADER.BIN", Bytes(3000, 0x90))
        .File("README.TXT", "hello")
        .FileBytes();
}

Bytes RockRidge() {
    return TestImage()
        .Primary()
        .Terminator()
        .RockRidge()
        .File("README.TXT", "hello", {.SystemUse = RockRidgeName("ReadMe.txt")})
        .File("GUIDE.TXT", "a guide", {.SystemUse = RockRidgeName("Guide.txt")})
        .FileBytes();
}

struct Case {
    const char* Name;
    Bytes Image;
    std::string Def;
};

std::vector<Case> Cases() {
    const std::string bootable =
        "[Bootable]\nBootCatalogID = ID\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n"
        "DefaultBootEntry = \\BOOT\\LOADER.BIN\nBootGroup = G\nBootEntry = SEL, BOOT/LOADER.BIN\n"
        "EfiBootGroup = E\nEfiBootEntry = BOOT\\EFI.IMG\nBootInfoTable = Yes\n";
    return {
        {"sample-identification", Sample(), Example("identification.def")},
        {"sample-bootable", Sample(), Example("bootable.def")},
        {"sample-combined", Sample(), Example("combined.def")},
        {"sample-links", Sample(), Example("links.def")},
        {"sample-remove", Sample(), Example("remove.def")},
        {"boot-every-key", Pjt(), bootable},
        {"boot-keep-nothing", Pjt(),
         "[Bootable]\nBootCatalogFileName = BOOT\\BOOT.CAT\nDefaultBootEntry = BOOT\\LOADER.BIN\n"
         "KeepEfiBoot = yes\nGrub2BootInfo = No\n"},
        {"boot-missing-default", Pjt(), "[Bootable]\nBootCatalogFileName = BOOT\\BOOT.CAT\n"},
        {"boot-missing-file", Pjt(),
         "[Bootable]\nBootCatalogFileName = BOOT\\BOOT.CAT\nDefaultBootEntry = NONE.BIN\n"},
        {"identification-every-key", Pjt(),
         "[Identification]\nSystemID = SYS\nVolumeLabel = LABEL\nVolumeSetName = SET\n"
         "PublisherName = PUB\nPreparerName = PREP\nApplicationName = APP\n"
         "CopyrightFile = C.TXT\nAbstractFile = A.TXT\nBibliographicFile = B.TXT\n"
         "CreationDate = 2026122210000000\nModificationDate = 20261222\n"
         "ExpirationDate =\nEffectiveDate = 1999123123595999\n"},
        {"links-and-remove", Pjt(),
         "[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\nISO.TXT = README.TXT\n"
         "[Remove]\nLong Joliet Name.txt\nDOCS/GUIDE.TXT\n"},
        {"links-missing", Pjt(), "[Links]\nREADME.TXT = NONE.TXT\n"},
        {"remove-missing", Pjt(), "[Remove]\nREADME.TXT\nREADME.TXT\n"},
        {"bridge", Bridge(),
         "[Identification]\nVolumeLabel = BRIDGE\n[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n"
         "[Remove]\nDOCS\\OLD.TXT\n"},
        {"rock-ridge", RockRidge(), "[Links]\nReadMe.txt = Guide.txt\n[Remove]\nGuide.txt\n"},
        {"text-forms", Pjt(),
         "; comment first\r\n\r\n[Identifcation]\r\nVolumeLabel = X\r\n[Identification]\r\n"
         "  VolumLabel = Y ; typo\r\nvolumelabel=\xEF\xE0\xA8\xA2\xA5\xE2 ; cp866\r\n"
         "PublisherName = " +
             std::string(300, 'P') + "\r\n[Links]\r\nREADME.TXT = DOCS\\GUIDE.TXT"},
        {"text-utf8-mark", Pjt(),
         "\xEF\xBB\xBF[Identification]\nVolumeLabel = \xD0\xBF\xD1\x80\xD0\xB8\xE2\x82\xAC\n"},
        {"broken-def", Pjt(), "VolumeLabel = X\n[Identification]\n"},
        {"empty-sections", Bridge(), "[Identification]\n[Bootable]\n[Links]\n[Remove]\n"},
        // Nothing here asks for the UDF volume: no word of it.
        {"bridge-unusable-untouched", UnusableBridge(),
         "[Identification]\nPublisherName = PUB\nCreationDate = 2026122210000000\n"
         "[Bootable]\nBootCatalogFileName = BOOT\\BOOT.CAT\nDefaultBootEntry = BOOT\\LOADER.BIN\n"},
        // The label does: the warning, where the label asks for the volume.
        {"bridge-unusable-label", UnusableBridge(),
         "[Identification]\nVolumeLabel = BRIDGE\n[Remove]\nREADME.TXT\n"},
    };
}

TEST(UnchangedRunsTest, DefFilesAndImagesWithNothingNewRunAsBefore) {
    const std::string actualDir = std::string(VARNOKT_BUILD_DIR) + "/unchanged-actual/";
    std::filesystem::create_directories(actualDir);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        RunResult run = RunOnCopy(dir, "unchanged_run", c.Image, c.Def);
        // The messages quote the temporary directory upper-cased.
        std::string quoted = dir.Path();
        for (char& ch : quoted) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        for (std::size_t at; (at = run.Console.find(quoted)) != std::string::npos;) {
            run.Console.replace(at, quoted.size(), "DIR");
        }
        const std::string name = c.Name;
        const std::string code = std::to_string(static_cast<int>(run.Code)) + "\n";
        // What this build wrote, to be looked at when a case differs.
        WriteFileText(actualDir + name + ".code", code);
        WriteFileText(actualDir + name + ".console", run.Console);
        WriteFileText(actualDir + name + ".log", run.Log);
        WriteFileText(actualDir + name + ".image", Fingerprint(run.Image));
        if (!FileExists(DataDir + name + ".log")) {
            ADD_FAILURE() << "nothing recorded in " << DataDir + name;
            continue;
        }
        EXPECT_EQ(code, ReadFileText(DataDir + name + ".code"));
        EXPECT_EQ(run.Console, ReadFileText(DataDir + name + ".console"));
        EXPECT_EQ(WithoutLaterLines(run.Log), ReadFileText(DataDir + name + ".log"));
        EXPECT_EQ(Fingerprint(run.Image), ReadFileText(DataDir + name + ".image"));
    }
}

}  // namespace
}  // namespace varnokt::test
