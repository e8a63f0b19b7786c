#include "driver/DefCheck.h"

#include <array>
#include <span>

#include "core/ResultCode.h"
#include "text/DefFile.h"
#include "text/Text.h"

namespace varnokt {

namespace {

struct KnownSection {
    const char* Header;                 // bracketed, as CompareNoCase compares it
    std::span<const char* const> Keys;  // the keys it reads; none for a body of paths
};

// One line per key: a key that a section learns is added here as well.
inline constexpr const char* IdentificationKeys[] = {
    "SystemID",         "VolumeLabel",   "VolumeSetName",  "PublisherName",     "PreparerName",
    "ApplicationName",  "CopyrightFile", "AbstractFile",   "BibliographicFile", "CreationDate",
    "ModificationDate", "EffectiveDate", "ExpirationDate",
};
inline constexpr const char* BootableKeys[] = {
    "BootCatalogID", "BootCatalogFileName", "DefaultBootEntry", "BootGroup",       "BootEntry",
    "EfiBootEntry",  "EfiBootGroup",        "KeepEfiBoot",      "BootInfoTable",   "Grub2BootInfo",
    "DefaultLoadSize", "BootLoadSize",
};
// The keys that may stand any number of times: each line counts.
inline constexpr const char* RepeatedKeys[] = {"BootGroup", "BootEntry", "EfiBootEntry",
                                               "BootLoadSize"};
inline constexpr std::size_t MostKeys = 16;
static_assert(std::size(IdentificationKeys) <= MostKeys && std::size(BootableKeys) <= MostKeys);

// [Links] and [Remove] hold paths, not keys.
inline constexpr std::array<KnownSection, 4> Sections = {{
    {"[Identification]", IdentificationKeys},
    {"[Bootable]", BootableKeys},
    {"[Links]", {}},
    {"[Remove]", {}},
}};

const KnownSection* FindKnownSection(const char* header) {
    for (const KnownSection& section : Sections) {
        if (CompareNoCase(section.Header, header) == 0) return &section;
    }
    return nullptr;
}

// The key's place in the section's list, or -1 when the section does not know it.
int KnownKeyIndex(const KnownSection& section, const char* key) {
    for (std::size_t k = 0; k < section.Keys.size(); ++k) {
        if (CompareNoCase(section.Keys[k], key) == 0) return static_cast<int>(k);
    }
    return -1;
}

bool MayRepeat(const char* key) {
    for (const char* repeated : RepeatedKeys) {
        if (CompareNoCase(repeated, key) == 0) return true;
    }
    return false;
}

void WarnAboutSection(File* log, const char* header) {
    Warn(log, "*** Warning: Unknown section %s in DEF file, passed over\n\n", header);
}

void WarnAboutKey(File* log, const char* key, const char* header) {
    Warn(log, "*** Warning: Unknown key %s in %s section of DEF file, passed over\n\n", key,
         header);
}

void WarnAboutRepeatedSection(File* log, const char* header, unsigned line) {
    Warn(log, "*** Warning: Section %s repeated in line %u of DEF file, passed over\n\n", header,
         line);
}

void WarnAboutRepeatedKey(File* log, const char* key, unsigned line, const char* header) {
    Warn(log,
         "*** Warning: Key %s repeated in line %u of %s section of DEF file, passed over\n\n",
         key, line, header);
}

}  // namespace

void WarnAboutUnknownEntries(File& def, File* log) {
    if (!SeekFile(def, 0)) return;
    DefLine line{};
    Flag lost = Flag::No;
    // No section before the first header: the driver has checked that the file begins
    // with one.
    const KnownSection* section = nullptr;
    bool keyed = false;
    bool sectionSeen[Sections.size()] = {};
    bool keySeen[MostKeys] = {};
    // Only bytes that are all UTF-8, with at least one character beyond ASCII, look
    // like UTF-8: code page 866 text is almost never valid UTF-8.
    bool utf8Looks = false;
    bool otherBytes = false;
    while (ReadDefLine(def, line, &lost) != nullptr) {
        const Utf8Look look = LookAsUtf8(line);
        utf8Looks = utf8Looks || look == Utf8Look::Utf8;
        otherBytes = otherBytes || look == Utf8Look::Other;
        if (line[0] == '[') {
            section = FindKnownSection(line);
            keyed = section != nullptr && !section->Keys.empty();
            if (section == nullptr) {
                WarnAboutSection(log, line);
                continue;
            }
            // Only the first of a section's headers counts: a later body is never read.
            bool& seen = sectionSeen[section - Sections.data()];
            if (seen) {
                WarnAboutRepeatedSection(log, section->Header, DefLineNumber());
                keyed = false;
            }
            seen = true;
            for (bool& key : keySeen) key = false;
            continue;
        }
        if (!keyed) continue;
        const DefEntry entry = SplitDefEntry(line, '=');
        const int known = KnownKeyIndex(*section, entry.First);
        if (known < 0) {
            WarnAboutKey(log, entry.First, section->Header);
        } else if (keySeen[known] && !MayRepeat(entry.First)) {
            // The first of a key's lines counts.
            WarnAboutRepeatedKey(log, entry.First, DefLineNumber(), section->Header);
        }
        if (known >= 0) keySeen[known] = true;
    }
    if (!ReadAsUtf8(def) && utf8Looks && !otherBytes) {
        Warn(log,
             "*** Warning: DEF file looks like UTF-8, but is read as code page 866: a UTF-8 "
             "byte-order mark at its start makes it read as UTF-8\n\n");
    }
    if (IsSet(lost)) {
        Print(
            "*** Warning: DEF file holds characters that code page 866 lacks: read as byte "
            "254\n\n");
    }
}

}  // namespace varnokt
