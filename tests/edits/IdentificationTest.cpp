#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "support/Fixture.h"
#include "text/Text.h"

namespace varnokt::test {
namespace {

// Bytes 8 to 71 and 190 to 880 of a descriptor hold the identification fields; the root
// record lies between them.
const Bytes Scribble(72 - 8, 0xEE);
// 881 is one past the last field: the effective date starts at 864 and takes 17 bytes, up to 880.
const Bytes ScribbleHigh(881 - 190, 0xEE);

// Every field byte is 0xEE before the edit, so a byte the handler fails to fill shows,
// and so does one it writes outside its field.
TestImage ScribbledImage(bool joliet) {
    TestImage image = TestImage().Primary();
    if (joliet) image.Joliet();
    image.Terminator();
    // Sector 16 holds the primary descriptor and 17 the Joliet one, if present. The bound stops
    // short of the terminator, which is left as built.
    for (std::uint32_t sector = 16; sector < (joliet ? 18u : 17u); ++sector) {
        image.Poke(sector, 8, Scribble).Poke(sector, 190, ScribbleHigh);
    }
    return image;
}

class IdentificationTest : public ImageFixture {
protected:
    // Reads the set of the image, then runs the section as the driver does.
    ResultCode Apply(const TestImage& image, const std::string& body, File* log = nullptr) {
        Load(image);
        // Without Joliet the copy is never read; anything written to it would show.
        if (!IsSet(Descriptors().HasJoliet)) JolietToEdit().fill(0xEE);
        primaryBefore_ = Descriptors().Primary;
        jolietBefore_ = Descriptors().Joliet;
        OpenDef("[Identification]\n" + body, "[Identification]");
        return ApplyIdentification(def_, log);
    }

    // Overwritten by each Apply, so they describe the latest run only.
    SectorBuffer primaryBefore_{};
    SectorBuffer jolietBefore_{};
};

// "ABCDEFGHIJ..." so that a cut in the wrong place shows.
std::string Letters(std::size_t count) {
    std::string text;
    // Wraps after Z: Letters(32) ends in F and Letters(33) in G, so a cut one character too late
    // shows.
    for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('A' + i % 26);
    return text;
}

// A single-byte identifier: the text, then spaces to the width.
Bytes Spaced(const std::string& text, std::size_t width) {
    Bytes field(width, ' ');
    // Nothing checks the width here: the text must already be cut to the field, or the copy runs
    // past its end.
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// A Joliet identifier: the text in UCS-2, UCS-2 spaces to `chars`, zeros to the width.
Bytes Wide(const std::string& text, std::size_t chars, std::size_t width) {
    Bytes field(width, 0x00);
    // UCS-2 is big-endian here, so only the low byte of each pair is set. With 18 characters in 37
    // bytes the last one written is byte 35, and byte 36 stays zero.
    for (std::size_t i = 0; i < chars; ++i) field[2 * i + 1] = ' ';
    const Bytes wide = JolietBytes(text);
    // Overwrites the spaces from the front, two bytes a character, so the text may have at most
    // `chars` characters.
    std::copy(wide.begin(), wide.end(), field.begin());
    return field;
}

// A 17-byte date: the digits, "0" up to 16, then a zero offset from Greenwich.
Bytes Date(const std::string& digits) {
    Bytes field(17, '0');
    // The offset is a binary zero, not the digit "0". "2031" thus gives 2031, twelve "0" digits
    // and one zero byte.
    field[16] = 0x00;
    std::copy(digits.begin(), digits.end(), field.begin());
    return field;
}

// At counts from the start of the descriptor sector; Data is the whole field with its padding.
struct Change {
    std::size_t At;
    Bytes Data;
};

// Takes the sector by value, so the snapshot itself stays as it was. An empty list returns it
// unchanged, which demands that the handler wrote nothing.
SectorBuffer Changed(SectorBuffer sector, const std::vector<Change>& changes) {
    for (const auto& c : changes) std::copy(c.Data.begin(), c.Data.end(), sector.begin() + c.At);
    return sector;
}

TEST_F(IdentificationTest, WritesTheFieldsOfBothDescriptors) {
    struct Case {
        const char* Name;
        bool Joliet;
        std::string Body;
        std::vector<Change> Primary;
        std::vector<Change> Supplementary;  // with Joliet only
    };
    const std::string twenty = Letters(20);
    const std::string eighteen = Letters(18);
    const Case cases[] = {
        {"label, space fill", false, "VolumeLabel = MY_DISC\n", {{40, Spaced("MY_DISC", 32)}}, {}},
        {"limits without Joliet",
         false,
         "SystemID = " + Letters(33) + "\nVolumeSetName = " + Letters(130) +
             "\nCopyrightFile = " + Letters(40) + "\nCreationDate = 20260102030405060708\n",
         {{8, Spaced(Letters(32), 32)},
          {190, Spaced(Letters(128), 128)},
          {702, Spaced(Letters(37), 37)},
          {813, Date("2026010203040506")}},
         {}},
        {"empty values blank the fields",
         false,
         "SystemID =\nModificationDate\n",
         {{8, Spaced("", 32)}, {830, Date("")}},
         {}},
        {"dates: eight digits, and the two that stand out of order",
         false,
         "CreationDate = 20260102\nEffectiveDate = 2030010100000000\nExpirationDate = 2031\n",
         {{813, Date("20260102")}, {864, Date("2030010100000000")}, {847, Date("2031")}},
         {}},
        {"code page 866 kept as it is, case and all",
         false,
         "volumelabel = \x80\xa0 b\n",
         {{40, Spaced("\x80\xa0 b", 32)}},
         {}},
        {"no key of the section", false, "Label = X\n[Other]\nVolumeLabel = Y\n", {}, {}},
        {"label of 20 with Joliet",
         true,
         "VolumeLabel = " + twenty + "\n",
         {{40, Spaced(twenty.substr(0, 16), 32)}},
         {{40, Wide(twenty.substr(0, 16), 16, 32)}}},
        {"file identifiers: 18 characters and a 37th byte of zero",
         true,
         "CopyrightFile = " + eighteen +
             "\nAbstractFile = ABS.TXT\nBibliographicFile = " + Letters(25) + "\n",
         {{702, Spaced(eighteen, 37)},
          {739, Spaced("ABS.TXT", 37)},
          {776, Spaced(Letters(18), 37)}},
         {{702, Wide(eighteen, 18, 37)},
          {739, Wide("ABS.TXT", 18, 37)},
          {776, Wide(Letters(18), 18, 37)}}},
        {"every identifier at its place with Joliet",
         true,
         "SystemID = SYS\nVolumeLabel = VOL\nVolumeSetName = SET\nPublisherName = PUB\n"
         "PreparerName = PREP\nApplicationName = APP\nCopyrightFile = C.TXT\n"
         "AbstractFile = A.TXT\nBibliographicFile = B.TXT\n",
         {{8, Spaced("SYS", 32)},
          {40, Spaced("VOL", 32)},
          {190, Spaced("SET", 128)},
          {318, Spaced("PUB", 128)},
          {446, Spaced("PREP", 128)},
          {574, Spaced("APP", 128)},
          {702, Spaced("C.TXT", 37)},
          {739, Spaced("A.TXT", 37)},
          {776, Spaced("B.TXT", 37)}},
         {{8, Wide("SYS", 16, 32)},
          {40, Wide("VOL", 16, 32)},
          {190, Wide("SET", 64, 128)},
          {318, Wide("PUB", 64, 128)},
          {446, Wide("PREP", 64, 128)},
          {574, Wide("APP", 64, 128)},
          {702, Wide("C.TXT", 18, 37)},
          {739, Wide("A.TXT", 18, 37)},
          {776, Wide("B.TXT", 18, 37)}}},
        {"limits with Joliet bind the primary too",
         true,
         "PublisherName = " + Letters(70) + "\nSystemID = " + Letters(17) +
             "\nCreationDate = 20260102030405060708\nVolumeSetName = " + Letters(65) +
             "\nPreparerName = " + Letters(65) + "\nApplicationName = " + Letters(65) +
             "\nVolumeLabel = " + Letters(17) + "\n",
         {{318, Spaced(Letters(64), 128)},
          {8, Spaced(Letters(16), 32)},
          {813, Date("2026010203040506")},
          {190, Spaced(Letters(64), 128)},
          {446, Spaced(Letters(64), 128)},
          {574, Spaced(Letters(64), 128)},
          {40, Spaced(Letters(16), 32)}},
         {{318, Wide(Letters(64), 64, 128)},
          {8, Wide(Letters(16), 16, 32)},
          {813, Date("2026010203040506")},
          {190, Wide(Letters(64), 64, 128)},
          {446, Wide(Letters(64), 64, 128)},
          {574, Wide(Letters(64), 64, 128)},
          {40, Wide(Letters(16), 16, 32)}}},
        {"empty values with Joliet",
         true,
         "SystemID =\nExpirationDate =\n",
         {{8, Spaced("", 32)}, {847, Date("")}},
         {{8, Wide("", 16, 32)}, {847, Date("")}}},
        {"Cyrillic capital a widened to 04 10",
         true,
         "VolumeLabel = \x80"
         "b\n",
         {{40, Spaced("\x80"
                      "b",
                      32)}},
         {{40, {0x04, 0x10, 0x00, 'b',  0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00,
                ' ',  0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' ',
                0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' ',  0x00, ' '}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Apply(ScribbledImage(c.Joliet), c.Body), ResultCode::Ok);
        EXPECT_EQ(Descriptors().Primary, Changed(primaryBefore_, c.Primary));
        EXPECT_EQ(Descriptors().Joliet, Changed(jolietBefore_, c.Supplementary));
    }
}

// The table above passes no log, so this is the run that covers the log text: a heading and an
// empty line, with no line for the changed label.
TEST_F(IdentificationTest, WritesTheTwoLogLines) {
    File& log = OpenLog();
    ASSERT_EQ(Apply(ScribbledImage(true), "VolumeLabel = X\n", &log), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Changing identification strings\n\n");
    // Only the copies in memory change; the write-back is the driver's next step.
    EXPECT_EQ(ImageBytes(), ScribbledImage(true).FileBytes());
}

}  // namespace
}  // namespace varnokt::test
