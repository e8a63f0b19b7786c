#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Edits.h"
#include "SectionKeys.h"
#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

enum class FieldKind : std::uint8_t { Identifier, Date };

struct IdentificationField {
    const char* Key;
    std::size_t Offset;         // in the primary and the supplementary descriptor alike
    std::uint16_t Width;        // bytes of the field
    std::uint16_t Limit;        // characters used without Joliet
    std::uint16_t JolietLimit;  // characters used with Joliet: the field in UCS-2 characters
    FieldKind Kind;
};

// The order in which the keys are fetched and the fields written. The Joliet limit binds
// the primary descriptor too, so both descriptors carry the same text.
inline constexpr std::array<IdentificationField, 13> Fields = {{
    {"SystemID", 8, 32, 32, 16, FieldKind::Identifier},
    {"VolumeLabel", 40, 32, 32, 16, FieldKind::Identifier},
    {"VolumeSetName", 190, 128, 128, 64, FieldKind::Identifier},
    {"PublisherName", 318, 128, 128, 64, FieldKind::Identifier},
    {"PreparerName", 446, 128, 128, 64, FieldKind::Identifier},
    {"ApplicationName", 574, 128, 128, 64, FieldKind::Identifier},
    {"CopyrightFile", 702, 37, 37, 18, FieldKind::Identifier},
    {"AbstractFile", 739, 37, 37, 18, FieldKind::Identifier},
    {"BibliographicFile", 776, 37, 37, 18, FieldKind::Identifier},
    {"CreationDate", 813, 17, 16, 16, FieldKind::Date},
    {"ModificationDate", 830, 17, 16, 16, FieldKind::Date},
    // The effective date stands behind the expiration date in the descriptor.
    {"EffectiveDate", 864, 17, 16, 16, FieldKind::Date},
    {"ExpirationDate", 847, 17, 16, 16, FieldKind::Date},
}};

// The fields tile bytes 8 to 71 and 190 to 880 of the descriptor without a gap.
static_assert(Fields[0].Offset + Fields[0].Width == Fields[1].Offset);
static_assert(Fields[2].Offset + Fields[2].Width == Fields[3].Offset);
static_assert(Fields[5].Offset + Fields[5].Width == Fields[6].Offset);
static_assert(Fields[8].Offset + Fields[8].Width == Fields[9].Offset);
static_assert(Fields[10].Offset + Fields[10].Width == Fields[12].Offset);
static_assert(Fields[12].Offset + Fields[12].Width == Fields[11].Offset);
static_assert(Fields[11].Offset + Fields[11].Width == 881);  // the file structure version

constexpr auto KeyNames = [] {
    std::array<const char*, Fields.size()> keys{};
    for (std::size_t k = 0; k < Fields.size(); ++k) keys[k] = Fields[k].Key;
    return keys;
}();

// A date is 16 ASCII digits and a one-byte offset from Greenwich in 15-minute steps.
inline constexpr std::uint16_t DateDigits = 16;
// The 37th byte of a file identifier: 18 UCS-2 characters fill only 36 of its bytes.
inline constexpr std::uint16_t FileIdWidth = 37;
inline constexpr std::uint16_t UcsSpace = 0x2000;  // stored 00 20

void WriteIdentifier(std::uint8_t* field, const IdentificationField& f, const char* value,
                     std::uint16_t length) {
    FillBytes(field, f.Width, ' ');
    std::memcpy(field, value, length);
}

void WriteJolietIdentifier(std::uint8_t* field, const IdentificationField& f, const char* value,
                           std::uint16_t length) {
    FillWords(field, f.JolietLimit, UcsSpace);
    if (f.Width == FileIdWidth) field[FileIdWidth - 1] = 0x00;
    Cp866ToJoliet(field, reinterpret_cast<const std::uint8_t*>(value), length);
}

// The same ASCII bytes in either descriptor: dates are not UCS-2 in the Joliet one.
void WriteDate(std::uint8_t* field, const char* value, std::uint16_t length) {
    FillBytes(field, DateDigits, '0');
    field[DateDigits] = 0x00;
    std::memcpy(field, value, length);
}

int Digits(const std::uint8_t* at, int count) {
    int value = 0;
    for (int k = 0; k < count; ++k) value = value * 10 + (at[k] - '0');
    return value;
}

// The 16 digits as a date field holds them: all zeros ("not specified"), or a year from
// 1 to 9999, a day of its month, an hour, minute and second of a day, hundredths.
bool IsValidDate(const std::uint8_t* date) {
    bool zeros = true;
    for (std::uint16_t k = 0; k < DateDigits; ++k) {
        if (date[k] < '0' || date[k] > '9') return false;
        zeros = zeros && date[k] == '0';
    }
    if (zeros) return true;
    const int year = Digits(date, 4);
    const int month = Digits(date + 4, 2);
    const int day = Digits(date + 6, 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int MonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    if (day > MonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return Digits(date + 8, 2) < 24 && Digits(date + 10, 2) < 60 && Digits(date + 12, 2) < 60;
}

}  // namespace

const std::span<const char* const> IdentificationKeys{KeyNames};

ResultCode ApplyIdentification(File& def, File* log) {
    Log(log, "*** Changing identification strings\n");

    // Every value is read before any field changes.
    DefLine lines[Fields.size()] = {};
    const char* values[Fields.size()] = {};
    for (std::size_t k = 0; k < Fields.size(); ++k) {
        values[k] = GetDefValue(def, Section::Identification, Fields[k].Key, lines[k]);
    }

    const bool joliet = IsSet(Descriptors().HasJoliet);
    for (std::size_t k = 0; k < Fields.size(); ++k) {
        if (values[k] == nullptr) continue;  // a missing key leaves both fields alone
        const IdentificationField& f = Fields[k];
        const std::uint16_t limit = joliet ? f.JolietLimit : f.Limit;
        const std::size_t fullLength = std::strlen(values[k]);
        const auto length = static_cast<std::uint16_t>(fullLength < limit ? fullLength : limit);
        std::uint8_t* primary = PrimaryToEdit().data() + f.Offset;
        std::uint8_t* supplementary = JolietToEdit().data() + f.Offset;
        if (f.Kind == FieldKind::Identifier) {
            WriteIdentifier(primary, f, values[k], length);
            if (joliet) WriteJolietIdentifier(supplementary, f, values[k], length);
            // A UDF bridge gets the same label, written after the set.
            if (f.Offset == Fields[1].Offset) NoteUdfVolumeLabel(log, values[k], length);
        } else {
            WriteDate(primary, values[k], length);
            if (joliet) WriteDate(supplementary, values[k], length);
            // Written all the same, as the value asks: the warning tells what came of it.
            if (!IsValidDate(primary)) {
                Warn(log,
                     "*** Warning: Keyword '%s' holds no valid date: '%s', written as %.16s\n\n",
                     f.Key, values[k], reinterpret_cast<const char*>(primary));
            }
        }
    }

    Log(log, "\n");
    return ResultCode::Ok;
}

}  // namespace varnokt
