#include "DefCheck.h"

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

bool IsKnownKey(const SectionKeys& section, const char* key) {
    for (const char* known : section.Keys) {
        if (CompareNoCase(known, key) == 0) return true;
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

}  // namespace

void WarnAboutUnknownEntries(File& def, File* log) {
    if (!SeekFile(def, 0)) return;
    DefLine line{};
    Flag lost = Flag::No;
    // No section before the first header: the driver has checked that the file begins
    // with one.
    const SectionKeys* section = nullptr;
    bool keyed = false;
    while (ReadDefLine(def, line, &lost) != nullptr) {
        if (line[0] == '[') {
            section = FindSectionKeys(line);
            keyed = section != nullptr && !section->Keys.empty();
            if (section == nullptr) WarnAboutSection(log, line);
            continue;
        }
        if (!keyed) continue;
        const DefEntry entry = SplitDefEntry(line, '=');
        if (!IsKnownKey(*section, entry.First)) WarnAboutKey(log, entry.First, section->Header);
    }
    if (IsSet(lost)) {
        Print(
            "*** Warning: DEF file holds characters that code page 866 lacks: read as byte "
            "254\n\n");
    }
}

}  // namespace varnokt
