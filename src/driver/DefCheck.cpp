#include "DefCheck.h"

#include <cstddef>
#include <span>

#include "core/Core.h"
#include "edits/Edits.h"
#include "text/Text.h"

namespace varnokt {

namespace {

const SectionKeys* FindSectionKeys(const char* header) {
    for (const SectionKeys& section : KnownSections()) {
        if (CompareNoCase(section.Header, header) == 0) return &section;
    }
    return nullptr;
}

// The keys that may stand any number of times: each line counts.
inline constexpr const char* RepeatedKeys[] = {"BootGroup", "BootEntry", "EfiBootEntry",
                                               "BootLoadSize"};
// Room to remember which keys of a section were seen; a key past it is not checked.
inline constexpr std::size_t MostKeys = 32;
inline constexpr std::size_t MostSections = 8;

// The key's place in the section's list, or -1 when the section does not know it.
int KnownKeyIndex(const SectionKeys& section, const char* key) {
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
    Warn(log, "*** Warning: Key %s repeated in line %u of %s section of DEF file, passed over\n\n",
         key, line, header);
}

}  // namespace

void WarnAboutUnknownEntries(File& def, File* log) {
    if (!SeekFile(def, 0)) return;
    DefLine line{};
    Flag lost = Flag::No;
    // No section before the first header: the driver has checked that the file begins
    // with one.
    const SectionKeys* section = nullptr;
    bool keyed = false;
    bool sectionSeen[MostSections] = {};
    bool keySeen[MostKeys] = {};
    // Only bytes that are all UTF-8, with at least one character beyond ASCII, look
    // like UTF-8: code page 866 text is almost never valid UTF-8.
    bool utf8Looks = false;
    bool otherBytes = false;
    const std::span<const SectionKeys> known = KnownSections();
    while (ReadDefLine(def, line, &lost) != nullptr) {
        const Utf8Look look = LookAsUtf8(line);
        utf8Looks = utf8Looks || look == Utf8Look::Utf8;
        otherBytes = otherBytes || look == Utf8Look::Other;
        if (line[0] == '[') {
            section = FindSectionKeys(line);
            keyed = section != nullptr && !section->Keys.empty();
            if (section == nullptr) {
                WarnAboutSection(log, line);
                continue;
            }
            // Only the first of a section's headers counts: a later body is never read.
            const auto index = static_cast<std::size_t>(section - known.data());
            if (index < MostSections && sectionSeen[index]) {
                WarnAboutRepeatedSection(log, section->Header, DefLineNumber());
                keyed = false;
            }
            if (index < MostSections) sectionSeen[index] = true;
            for (bool& key : keySeen) key = false;
            continue;
        }
        if (!keyed) continue;
        const DefEntry entry = SplitDefEntry(line, '=');
        const int key = KnownKeyIndex(*section, entry.First);
        if (key < 0) {
            WarnAboutKey(log, entry.First, section->Header);
            continue;
        }
        const auto at = static_cast<std::size_t>(key);
        if (at >= MostKeys) continue;
        // The first of a key's lines counts.
        if (keySeen[at] && !MayRepeat(entry.First)) {
            WarnAboutRepeatedKey(log, entry.First, DefLineNumber(), section->Header);
        }
        keySeen[at] = true;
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
