// The checksum step without the tools that make and check the sums (those are in
// interop/ChecksumPeersTest.cpp): an image without checksums is edited to the byte as
// before, whatever the key says, and an implanted MD5 whose field is malformed or whose
// sum does not match is named and left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/CompareRuns.h"
#include "support/TempFiles.h"

namespace varnokt::test {
namespace {

Bytes Sample() {
    return ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso");
}

constexpr std::size_t FieldAt = 16 * 2048 + 883;

Bytes WithField(const std::string& field) {
    Bytes image = Sample();
    std::copy(field.begin(), field.end(), image.begin() + FieldAt);
    return image;
}

std::string FieldOf(const Bytes& image) {
    return std::string(image.begin() + FieldAt, image.begin() + FieldAt + 512);
}

const char* const Edits[] = {
    "[Identification]\nVolumeLabel = EDITED\n",
    "[Replace]\nREADME.TXT = replace-readme.txt\n",
    "[Remove]\nDOCS\\GUIDE.TXT\n",
    "[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n",
};

// The step only looks at sector 16 of an image without checksums: code, console, log and
// bytes are those of the run that leaves checksums alone, journaled or not.
TEST(ChecksumStep, ImageWithoutChecksumsIsEditedAsBefore) {
    TempDir dir;
    WriteFileText(dir.File("replace-readme.txt"), "new readme\n");
    for (const char* edit : Edits) {
        for (const char* journal : {"", "Journal = No\n"}) {
            SCOPED_TRACE(std::string(edit) + journal);
            const std::string options = std::string("[Options]\n") + journal;
            const RunResult updated = RunOnCopy(dir, "qany", Sample(), edit + options);
            const RunResult left =
                RunOnCopy(dir, "qany", Sample(), edit + options + "Checksums = No\n");
            ASSERT_EQ(updated.Code, ResultCode::Ok) << updated.Console;
            ExpectSameRun(updated, left);
        }
    }
}

// Each field that begins as a sum but is none: one warning, the edit made, the field as it
// was. A field that does not begin so is no sum at all, and gets no word.
TEST(ChecksumStep, MalformedImplantedMd5IsNamedAndLeftAlone) {
    const std::string hex32(32, 'a');
    const std::string hex60(60, 'b');
    const std::string tail = ";RHLISOSTATUS=0;FRAGMENT SUMS = " + hex60 + ";FRAGMENT COUNT = 20;";
    struct Case {
        const char* Name;
        std::string Field;
    } const cases[] = {
        {"sum too short", "ISO MD5SUM = " + hex32.substr(1) + ";SKIPSECTORS = 15" + tail},
        {"sum in capitals", "ISO MD5SUM = " + std::string(32, 'A') + ";SKIPSECTORS = 15" + tail},
        {"no SKIPSECTORS", "ISO MD5SUM = " + hex32 + ";" + tail},
        {"SKIPSECTORS of ten digits", "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 1234567890" + tail},
        {"skip past the field's sector", "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 24" + tail},
        {"fragments without a count",
         "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 15;FRAGMENT SUMS = " + hex60 + ";"},
        {"count without fragments",
         "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 15;FRAGMENT COUNT = 20;"},
        {"a count of 0",
         "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 15;FRAGMENT SUMS = ;FRAGMENT COUNT = 0;"},
        {"fewer digits than the count takes",
         "ISO MD5SUM = " + hex32 + ";SKIPSECTORS = 15;FRAGMENT SUMS = " + hex60.substr(3) +
             ";FRAGMENT COUNT = 20;"},
    };
    TempDir dir;
    const std::string def = "[Identification]\nVolumeLabel = EDITED\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes image = WithField(c.Field);
        const RunResult run = RunOnCopy(dir, "qmal", image, def);
        ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
        const std::string warning =
            "*** Warning: Implanted MD5 field of the primary descriptor is malformed: left alone\n";
        EXPECT_NE(run.Console.find(warning), std::string::npos) << run.Console;
        EXPECT_NE(run.Log.find(warning), std::string::npos);
        EXPECT_EQ(FieldOf(run.Image), FieldOf(image));
        EXPECT_NE(
            std::string(run.Image.begin() + 16 * 2048 + 40, run.Image.begin() + 16 * 2048 + 46),
            std::string(image.begin() + 16 * 2048 + 40, image.begin() + 16 * 2048 + 46))
            << "the label is edited";
    }
    const RunResult other = RunOnCopy(dir, "qoth", WithField("ISO MD5 SUM = " + hex32 + ";"), def);
    EXPECT_EQ(other.Console.find("Implanted MD5"), std::string::npos) << other.Console;
}

// A well-formed sum that does not match the image before the run: the warning, in both
// ways of writing, and the field as it was.
TEST(ChecksumStep, SumThatDidNotHoldIsLeftAsItWas) {
    const std::string field =
        "ISO MD5SUM = " + std::string(32, '0') +
        ";SKIPSECTORS = 15;RHLISOSTATUS=0;FRAGMENT SUMS = " + std::string(60, '0') +
        ";FRAGMENT COUNT = 20;";
    TempDir dir;
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        const Bytes image = WithField(field);
        const RunResult run = RunOnCopy(
            dir, "qdam", image, std::string("[Identification]\nVolumeLabel = X\n") + options);
        ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
        EXPECT_NE(run.Console.find("*** Warning: Implanted MD5 left as it was: it did not match "
                                   "the image, which was damaged before the edit\n"),
                  std::string::npos)
            << run.Console;
        EXPECT_EQ(FieldOf(run.Image), FieldOf(image));
    }
}

}  // namespace
}  // namespace varnokt::test
