#include "DefCheck.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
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

// The warnings of one kind (one message text): the first MostShownWarnings lines of
// each are printed, the rest only counted, so that a file of a million repeated keys
// gives a log that can be read. One line at the end gives the number of the rest.
inline constexpr std::uint64_t MostShownWarnings = 100;
enum WarningKind : std::uint8_t {
    UnknownSection,
    UnknownKey,
    RepeatedSection,
    RepeatedKey,
    WarningKinds
};
inline constexpr const char* WarningKindNames[WarningKinds] = {
    "Unknown sections", "Unknown keys", "Repeated sections", "Repeated keys"};

struct WarningCounts {
    std::uint64_t Seen[WarningKinds] = {};
    // Counts one warning of the kind: true while it is still to be printed. A count
    // never reaches its end: each is one line of a file.
    bool Show(WarningKind kind) { return ++Seen[kind] <= MostShownWarnings; }
};

void WarnAboutSection(File* log, WarningCounts& counts, const char* header) {
    if (!counts.Show(UnknownSection)) return;
    Warn(log, "*** Warning: Unknown section %s in DEF file, passed over\n\n", header);
}

void WarnAboutKey(File* log, WarningCounts& counts, const char* key, const char* header) {
    if (!counts.Show(UnknownKey)) return;
    Warn(log, "*** Warning: Unknown key %s in %s section of DEF file, passed over\n\n", key,
         header);
}

void WarnAboutRepeatedSection(File* log, WarningCounts& counts, const char* header, unsigned line) {
    if (!counts.Show(RepeatedSection)) return;
    Warn(log, "*** Warning: Section %s repeated in line %u of DEF file, passed over\n\n", header,
         line);
}

void WarnAboutRepeatedKey(File* log, WarningCounts& counts, const char* key, unsigned line,
                          const char* header) {
    if (!counts.Show(RepeatedKey)) return;
    Warn(log, "*** Warning: Key %s repeated in line %u of %s section of DEF file, passed over\n\n",
         key, line, header);
}

void WarnAboutWarningsNotShown(File* log, const WarningCounts& counts) {
    for (std::size_t kind = 0; kind < WarningKinds; ++kind) {
        if (counts.Seen[kind] <= MostShownWarnings) continue;
        Warn(log, "*** Warning: %s in DEF file: %" PRIu64 " more not shown\n\n",
             WarningKindNames[kind], counts.Seen[kind] - MostShownWarnings);
    }
}

// The sections whose entries name host files behind their '=': those keep every
// character (ReadDefLine's host line), so only a character lost before it is lost.
bool NamesHostFiles(const SectionKeys* section) {
    return section != nullptr && CompareNoCase(section->Header, Section::Replace) == 0;
}

bool LostBeforeSeparator(const char* line) {
    for (const char* c = line; *c != '\0' && *c != '='; ++c) {
        if (static_cast<std::uint8_t>(*c) == ReplacementByte) return true;
    }
    return false;
}

}  // namespace

ResultCode CheckDefEncoding(File& def, File* log) {
    const DefEncoding encoding = FindDefEncoding(def);
    if (encoding != DefEncoding::Utf16Le && encoding != DefEncoding::Utf16Be) return ResultCode::Ok;
    Warn(log,
         "*** Warning: DEF file is UTF-16 %s text, which is not read: save it as UTF-8 or as "
         "code page 866\n\n",
         encoding == DefEncoding::Utf16Le ? "LE" : "BE");
    return ResultCode::BrokenDef;
}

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
    WarningCounts counts;
    const std::span<const SectionKeys> known = KnownSections();
    for (Flag lineLost = Flag::No; ReadDefLine(def, line, &lineLost) != nullptr;
         lineLost = Flag::No) {
        if (IsSet(lineLost) &&
            (line[0] == '[' || !NamesHostFiles(section) || LostBeforeSeparator(line)))
            lost = Flag::Yes;
        if (line[0] == '[') {
            section = FindSectionKeys(line);
            keyed = section != nullptr && !section->Keys.empty();
            if (section == nullptr) {
                WarnAboutSection(log, counts, line);
                continue;
            }
            // Only the first of a section's headers counts: a later body is never read.
            const auto index = static_cast<std::size_t>(section - known.data());
            if (index < MostSections && sectionSeen[index]) {
                WarnAboutRepeatedSection(log, counts, section->Header, DefLineNumber());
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
            WarnAboutKey(log, counts, entry.First, section->Header);
            continue;
        }
        const auto at = static_cast<std::size_t>(key);
        if (at >= MostKeys) continue;
        // The first of a key's lines counts.
        if (keySeen[at] && !MayRepeat(entry.First)) {
            WarnAboutRepeatedKey(log, counts, entry.First, DefLineNumber(), section->Header);
        }
        keySeen[at] = true;
    }
    WarnAboutWarningsNotShown(log, counts);
    if (FindDefEncoding(def) == DefEncoding::Utf8WithoutMark) {
        Warn(log,
             "*** Warning: DEF file looks like UTF-8, but is read as code page 866 (its host "
             "paths as UTF-8): a UTF-8 byte-order mark at its start makes it read as "
             "UTF-8\n\n");
    }
    if (IsSet(lost)) {
        Print(
            "*** Warning: DEF file holds characters that code page 866 lacks: read as byte "
            "254\n\n");
    }
}

}  // namespace varnokt
