// The definition file reader on any text, compared with a model of the syntax that the
// reader must follow: lines that end with LF, CR LF or a CR alone, of at most 254
// characters (the rest of a longer one is passed over; a NUL ends a line's text), ";"
// starts a comment, blanks trimmed, empty lines skipped; a header is the first line
// equal to it; a body runs to the next line that begins with "["; a key's value is that
// of its first entry. A file that begins with the UTF-8 byte-order mark is read as
// UTF-8, which the model leaves out: for those only the bounds are checked.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/Harness.h"
#include "platform/Platform.h"
#include "text/Text.h"

using namespace varnokt;
using namespace varnokt::fuzz;

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string Trimmed(const std::string& text) {
    std::size_t first = 0, end = text.size();
    while (first < end && IsBlank(text[first])) ++first;
    while (end > first && IsBlank(text[end - 1])) --end;
    return text.substr(first, end - first);
}

// The non-empty lines as the reader must deliver them.
std::vector<std::string> ModelLines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // A line ends with LF, CR LF or a CR alone, each read as one LF.
    const auto lineEnd = [&](std::size_t& i) {
        if (data[i] == '\n') return ++i, true;
        if (data[i] != '\r') return false;
        ++i;
        if (i < size && data[i] == '\n') ++i;
        return true;
    };
    while (at < size) {
        std::string piece;
        while (at < size && piece.size() < 254) {
            if (lineEnd(at)) {
                piece += '\n';
                break;
            }
            piece += static_cast<char>(data[at++]);
        }
        // The rest of a line over 254 characters is passed over, up to its line end.
        if (piece.size() == 254 && piece.back() != '\n') {
            while (at < size && !lineEnd(at)) ++at;
        }
        piece = piece.substr(0, piece.find('\0'));
        piece = Trimmed(piece.substr(0, piece.find(';')));
        if (!piece.empty()) lines.push_back(piece);
    }
    return lines;
}

bool SameNoCase(const std::string& a, const std::string& b) {
    return CompareNoCase(a.c_str(), b.c_str()) == 0;
}

// The body of a section, or false when its header is missing.
bool ModelBody(const std::vector<std::string>& lines, const std::string& header,
               std::vector<std::string>& body) {
    body.clear();
    std::size_t i = 0;
    while (i < lines.size() && !SameNoCase(lines[i], header)) ++i;
    if (i == lines.size()) return false;
    for (++i; i < lines.size() && lines[i][0] != '['; ++i) body.push_back(lines[i]);
    return true;
}

void CheckTrimmed(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n != 0 && (IsBlank(text[0]) || IsBlank(text[n - 1]))) Broken("a part is not trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpProcess();
    // Headers and keys to try: the program's own, and the input's first line as a header.
    const std::vector<std::string> lines = ModelLines(data, size);
    std::vector<std::string> headers = {"[Identification]", "[Bootable]", "[Links]", "[Remove]"};
    if (!lines.empty()) headers.push_back(lines.front());
    static const char* const Keys[] = {"VolumeLabel", "SystemID", "BootCatalogFileName",
                                       "BootEntry", ""};

    // Memory-backed: the reader sees only the stream.
    if (size == 0) return 0;
    File def{fmemopen(const_cast<std::uint8_t*>(data), size, "r")};
    if (def.Stream == nullptr) Broken("fmemopen failed");

    DefLine line{};
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        Flag lost = Flag::No;
        while (const char* got = ReadDefLine(def, line, &lost)) {
            if (std::strlen(got) > 254 || std::strchr(got, ';') != nullptr) {
                Broken("a UTF-8 line breaks the line rules");
            }
            CheckTrimmed(got);
        }
        for (const std::string& header : headers) {
            for (const char* key : Keys)
                static_cast<void>(GetDefValue(def, header.c_str(), key, line));
        }
        CloseFile(def);
        return 0;
    }
    for (std::size_t i = 0;; ++i) {
        const char* got = ReadDefLine(def, line);
        if (got == nullptr) {
            if (i != lines.size()) Broken("ReadDefLine ended early", static_cast<long long>(i));
            break;
        }
        if (i >= lines.size() || lines[i] != got) {
            Broken("ReadDefLine delivered another line", static_cast<long long>(i));
        }
    }
    std::vector<std::string> body;
    for (const std::string& header : headers) {
        const bool present = ModelBody(lines, header, body);
        if (IsSet(FindDefSection(def, header.c_str())) != present)
            Broken("FindDefSection disagrees");
        std::size_t i = 0;
        if (present) {
            for (; NextDefEntry(def, line) != nullptr; ++i) {
                if (i >= body.size() || body[i] != line)
                    Broken("NextDefEntry delivered another entry");
                char copy[DefLineSize];
                std::memcpy(copy, line, DefLineSize);
                const DefEntry byComma = SplitDefEntry(copy, ',');
                CheckTrimmed(byComma.First);
                CheckTrimmed(byComma.Second);
            }
            if (i != body.size()) Broken("NextDefEntry ended early");
        }
        for (const char* key : Keys) {
            // The model's value: after the first "=" of the first entry with the key.
            const std::string* value = nullptr;
            std::string modelValue;
            for (const std::string& entry : body) {
                const std::size_t eq = entry.find('=');
                if (!SameNoCase(Trimmed(entry.substr(0, eq)), key)) continue;
                modelValue = eq == std::string::npos ? "" : Trimmed(entry.substr(eq + 1));
                value = &modelValue;
                break;
            }
            if (!present) value = nullptr;
            const char* got = GetDefValue(def, header.c_str(), key, line);
            if ((got == nullptr) != (value == nullptr) || (got != nullptr && *value != got)) {
                Broken("GetDefValue disagrees");
            }
        }
    }
    CloseFile(def);
    return 0;
}
