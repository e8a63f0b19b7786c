#include "text/DefFile.h"

#include <cstring>

#include "text/Text.h"

namespace varnokt {

namespace {

// At most 254 characters per read: a longer line comes back in pieces, each handled as
// a line of its own.
constexpr int DefReadSize = 255;
static_assert(DefReadSize < static_cast<int>(DefLineSize));

// The first separator before the NUL, or nullptr; a NUL separator finds nothing.
char* FindSeparator(char* text, char separator) {
    if (separator == '\0') return nullptr;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == separator) return c;
    }
    return nullptr;
}

}  // namespace

char* ReadDefLine(File& def, DefLine& line) {
    if (!IsOpen(def)) return nullptr;
    for (;;) {
        // A read error ends the file as its end does.
        if (!ReadTextLine(def, line, DefReadSize)) return nullptr;
        line[DefLineSize - 1] = '\0';
        // A NUL byte read from the file ends the line there; what follows it up to the
        // line feed is never seen.
        if (char* comment = FindSeparator(line, ';')) *comment = '\0';
        TrimBlanks(line);
        if (line[0] != '\0') return line;
    }
}

Flag FindDefSection(File& def, const char* header) {
    if (!IsOpen(def) || !SeekFile(def, 0)) return Flag::No;
    DefLine line{};
    // Every line is compared, not only those that look like headers, so the first line
    // equal to the name wins wherever it stands.
    while (ReadDefLine(def, line) != nullptr) {
        if (CompareNoCase(header, line) == 0) return Flag::Yes;
    }
    return Flag::No;
}

char* NextDefEntry(File& def, DefLine& line) {
    char* entry = ReadDefLine(def, line);
    // Any '[' ends the body, a mistyped or unknown header as well; it is consumed.
    if (entry == nullptr || entry[0] == '[') return nullptr;
    return entry;
}

char* GetDefValue(File& def, const char* header, const char* key, DefLine& line) {
    if (!IsSet(FindDefSection(def, header))) return nullptr;
    while (NextDefEntry(def, line) != nullptr) {
        const DefEntry entry = SplitDefEntry(line, '=');
        if (CompareNoCase(entry.First, key) != 0) continue;
        std::memmove(line, entry.Second, std::strlen(entry.Second) + 1);
        return line;
    }
    return nullptr;
}

DefEntry SplitDefEntry(char* line, char separator) {
    char* separatorAt = FindSeparator(line, separator);
    if (separatorAt == nullptr) {
        TrimBlanks(line);
        return {line, line + std::strlen(line)};
    }
    *separatorAt = '\0';
    char* second = separatorAt + 1;
    // The two parts are separate strings now; trimming one cannot move the other.
    TrimBlanks(line);
    TrimBlanks(second);
    return {line, second};
}

}  // namespace varnokt
