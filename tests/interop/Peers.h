#pragma once

// Real mastering tools make the input images; real readers show what the program left in
// them. A reader's view of a directory tree is compared with its view before the edit,
// so that each reader's own way with names (versions, case, Joliet or Rock Ridge) cancels.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {

// Mastered in a time zone east of Greenwich, so that a date written with a wrong
// offset byte shows.
inline constexpr const char* MasteringZone = "TZ=Europe/Moscow";

struct Mastering {
    const char* Name;  // the test's parameter name
    const char* Tool;  // "genisoimage" or "xorriso"
    const char* Options;
    bool Joliet;
    bool Boot;  // an El Torito boot record, so a descriptor sector to spare for a new one
    bool Udf;
};
inline void PrintTo(const Mastering& mastering, std::ostream* out) {
    *out << mastering.Name;
}

// A tree with plain files, a subdirectory, boot images, a directory whose extent spans
// several sectors (MANY) and a file with a Cyrillic name; every file holds bytes of its own.
void MakeTree(const std::string& dir);
// Every file of the tree made by MakeTree: path (with '/') to bytes.
std::map<std::string, std::string> TreeFiles(const std::string& dir);
// The mastering tool's exit status and messages.
CommandRun Master(const Mastering& mastering, const std::string& tree, const std::string& image);

// A reader's view of one directory tree: normalised path ("DOCS/GUIDE.TXT": no version,
// no trailing dot, Latin letters in upper case) to the bytes the reader extracted.
// A reader that fails leaves the key "!failed" with its messages.
using TreeView = std::map<std::string, std::string>;

struct TreeReader {
    const char* Name;
    const char* Tool;
    const char* Package;
    bool JolietOnly;  // reads only the Joliet tree: not asked about an image without one
    TreeView (*Read)(const std::string& image, const std::string& work);
};
const std::vector<TreeReader>& TreeReaders();
// The ISO 9660 tree once more, by its Rock Ridge names where it has them.
const std::vector<TreeReader>& RockRidgeReaders();
// Text of exactly size bytes: the word and a count, line after line.
std::string TextPattern(const std::string& word, std::size_t size);
// The readers of an image of this mastering: the Joliet ones only where it has Joliet,
// and the Rock Ridge ones where its options ask for Rock Ridge.
std::vector<TreeReader> ReadersFor(const Mastering& mastering);

bool HavePycdlib();

// pycdlib through Debian's python3; mode "pvd", "joliet", "boot", "iso" or "jolietfiles".
CommandRun Pycdlib(const std::string& mode, const std::string& image, const std::string& work);

// An image path written in a definition file ("DOCS\GUIDE.TXT") as a view key.
std::string ViewKey(const std::string& definitionPath);
// What differs between two views, for a failure message; "" when they are equal.
std::string ViewDifference(const TreeView& actual, const TreeView& expected);

// UTF-8 text with Cyrillic letters as code page 866 bytes, as a definition file holds them.
std::string Cp866(const std::string& utf8);

// The boot catalog sector that the image's boot record names, read by hand; empty when
// the set has no boot record.
Bytes BootCatalogSector(const Bytes& image);
// The first logical sector of a file of the image, as isoinfo lists it.
std::uint32_t FileSector(const std::string& image, const std::string& path);
// The lines of a report that begin with `label`, without it, their blanks folded to one
// space: "1 BIOS y none 0x0000 0x00 12 37" of xorriso's -report_el_torito.
std::vector<std::string> XorrisoLines(const std::string& report, const std::string& label);
// The line of a report that begins with `label`, without the label; "<no label>" if none.
std::string LineAfter(const std::string& report, const std::string& label);

}  // namespace varnokt::test

// Every reader's tool, required before any of them runs.
#define VARNOKT_REQUIRE_READERS()                                                  \
    do {                                                                           \
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");                                \
        VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");                                  \
        VARNOKT_REQUIRE_TOOL("bsdtar", "libarchive-tools");                        \
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");                            \
        VARNOKT_REQUIRE_TOOL("iso-info", "libcdio-utils");                         \
        VARNOKT_REQUIRE_TOOL("iso-read", "libcdio-utils");                         \
        VARNOKT_REQUIRE_TOOL("dumpet", "dumpet");                                  \
        if (!::varnokt::test::HavePycdlib()) {                                     \
            if (::varnokt::test::ToolsRequired()) FAIL() << "pycdlib is missing";  \
            GTEST_SKIP() << "pycdlib is missing: apt-get install python3-pycdlib"; \
        }                                                                          \
    } while (false)
