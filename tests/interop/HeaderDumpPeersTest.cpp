// The header dump of images that real mastering tools made, checked against what
// isoinfo reads from the same image.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// The value after "]: " on the first report line that holds the label.
std::string Field(const std::string& log, const std::string& label) {
    // The search takes the first line with the label. A missing label comes back as a "<no ...>"
    // text, so a comparison of strings fails with the label's name in the message.
    const auto at = log.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    // A label may bring its own bracketed offset or stop before it: "Volume Label [+0028h]" and
    // "Sectors (Intel)" both lead to the next "]: ", and the value runs from there to the end of
    // the line.
    const auto value = log.find("]: ", at) + 3;
    return log.substr(value, log.find('\n', value) - value);
}

// The key has to include its separator, as in "Volume id: ", because the value is taken from
// directly behind it.
std::string IsoinfoLine(const std::string& report, const std::string& key) {
    const auto at = report.find(key);
    if (at == std::string::npos) return "<no " + key + ">";
    const auto value = at + key.size();
    return report.substr(value, report.find('\n', value) - value);
}

// Parsing stops at the first character that is no hex digit, so the report's trailing h needs no
// stripping: "0800h" gives 2048. Text that does not start with a number gives 0.
unsigned long Hex(const std::string& field) {
    return std::strtoul(field.c_str(), nullptr, 16);
}

std::string Quoted(const std::string& field) {
    // The search for the closing quote runs from the end, so an apostrophe inside the value
    // survives. The loop then drops the padding of the fixed-width field: 'DISC   ' becomes DISC.
    // The field must not be empty, since substr(1) would throw.
    std::string text = field.substr(1, field.rfind('\'') - 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

TEST(HeaderDumpPeersTest, AgreesWithIsoinfoOnGenisoimageImages) {
    TempDir dir_;
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    const std::string tree = dir_.File("tree");
    ASSERT_EQ(RunCommand("mkdir -p " + tree + "/BOOT " + tree + "/DOCS && echo hello > " + tree +
                         "/README.TXT && echo guide > " + tree +
                         "/DOCS/GUIDE.TXT && head -c 2048 /dev/zero > " + tree + "/BOOT/BOOT.IMG")
                  .Status,
              0);
    struct Case {
        const char* Name;
        std::string Options;
        bool Boot;
        bool Udf = false;
    };
    // Every case asks for Joliet, which is why its descriptor is expected unconditionally below.
    // The boot image is 2048 bytes, which is the load size of 4 sectors of 512 bytes.
    const Case cases[] = {
        {"Joliet", "-J -V JOLIET_DISC -publisher PUBLISHER", false},
        {"Joliet and El Torito",
         "-J -V BOOT_DISC -b BOOT/BOOT.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT", true},
        {"UDF bridge", "-J -udf -V UDF_DISC", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string image = dir_.File("image.iso");
        const std::string log = dir_.File("dump.log");
        ASSERT_EQ(RunCommand("TZ=Europe/Moscow genisoimage -quiet " + c.Options + " -o " + image +
                             " " + tree)
                      .Status,
                  0);
        // Taken before the run, to show afterwards that a dump leaves the image untouched byte for
        // byte.
        const Bytes before = ReadFileBytes(image);
        const ProgramRun run = RunProgram({image, "HdrDump", log});
        ASSERT_EQ(run.Status, 10) << run.Console;
        EXPECT_EQ(WithoutAuthorship(run.Console), "Varnokt v0.14 (Win32)\n\nAll OK.\n");
        EXPECT_EQ(ReadFileBytes(image), before);

        const std::string report = ReadFileText(log);
        const std::string peer = RunCommand("isoinfo -d -i " + image).Output;
        EXPECT_EQ(Quoted(Field(report, "Volume Label [+0028h]")), IsoinfoLine(peer, "Volume id: "));
        EXPECT_EQ(Quoted(Field(report, "System ID [+0008h]")), IsoinfoLine(peer, "System id: "));
        EXPECT_EQ(Quoted(Field(report, "Publisher Name [+013eh]")),
                  IsoinfoLine(peer, "Publisher id: "));
        // The report prints hex and isoinfo decimal, so the number is converted before the two
        // texts are compared.
        EXPECT_EQ(std::to_string(Hex(Field(report, "Sectors (Intel)"))),
                  IsoinfoLine(peer, "Volume size is: "));
        EXPECT_EQ(std::to_string(Hex(Field(report, "Logical Block Size (Intel)"))),
                  IsoinfoLine(peer, "Logical block size is: "));
        EXPECT_EQ(std::to_string(Hex(Field(report, "Volume Set Size (Intel)"))),
                  IsoinfoLine(peer, "Volume set size is: "));
        EXPECT_NE(report.find("- Volume Descriptor for Long File Names (Joliet) -"),
                  std::string::npos);
        // Comparing two booleans checks both directions: the UDF line must be there for the bridge
        // image and absent from the others.
        EXPECT_EQ(report.find("*** UDF detected\n\n") != std::string::npos, c.Udf);
        // The fields read below belong to the boot descriptor and its catalog, so the cases
        // without El Torito end here.
        if (!c.Boot) {
            EXPECT_EQ(report.find("- Boot Volume Descriptor -"), std::string::npos);
            continue;
        }
        EXPECT_EQ("El Torito VD version 1 found, boot catalog is in sector " +
                      std::to_string(Hex(Field(report, "Boot Catalog Start Sector"))),
                  "El Torito VD version 1 found, boot catalog is in sector " +
                      IsoinfoLine(peer, "boot catalog is in sector "));
        EXPECT_EQ(Field(report, "Key [+001eh]"), "aa55h");
        EXPECT_EQ(std::to_string(Hex(Field(report, "Loader Size"))), IsoinfoLine(peer, "Nsect "));
        const unsigned long start = Hex(Field(report, "Boot Image Start Sector"));
        char hex[16];
        // Upper case without padding, to match isoinfo's form of the number. Only as many
        // characters as the number has are compared, so what follows it on the line is ignored:
        // for sector 27 the text is "1B", and "1B 27" agrees.
        std::snprintf(hex, sizeof hex, "%lX", start);
        EXPECT_EQ(IsoinfoLine(peer, "Bootoff ").substr(0, std::string(hex).size()), hex);
        EXPECT_EQ(Field(report, "Media Type"), "00h");
    }
}

}  // namespace
}  // namespace varnokt::test
