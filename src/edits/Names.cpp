#include "Names.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

bool IsDCharacter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::size_t DeriveIsoName(const char* name, bool shortNames, bool versioned, unsigned suffix,
                          std::uint8_t (&out)[40]) {
    const std::size_t length = std::strlen(name);
    const char* dot = std::strrchr(name, '.');
    const std::size_t baseLength = dot != nullptr ? static_cast<std::size_t>(dot - name) : length;
    const std::size_t extLength = dot != nullptr ? length - baseLength - 1 : 0;
    const std::size_t maxExt = shortNames ? 3 : MaxLongName - 2;
    const std::size_t ext = std::min(extLength, maxExt);
    const std::size_t maxBase = shortNames ? 8 : MaxLongName - 1 - ext;
    char tail[12] = {};
    const int tailLength = suffix == 0 ? 0 : std::snprintf(tail, sizeof tail, "~%u", suffix);
    // A long extension leaves the name part less room than the suffix takes: the suffix
    // alone stands for it then.
    const auto tailUnits = static_cast<std::size_t>(tailLength);
    const std::size_t room = maxBase > tailUnits ? maxBase - tailUnits : 0;
    std::size_t base = std::min(baseLength, room);
    std::size_t n = 0;
    const auto put = [&](char c) {
        const std::uint8_t upper = Fold(static_cast<std::uint8_t>(c));
        out[n++] = IsDCharacter(upper) ? upper : static_cast<std::uint8_t>('_');
    };
    for (std::size_t k = 0; k < base; ++k) put(name[k]);
    for (int k = 0; k < tailLength; ++k) out[n++] = static_cast<std::uint8_t>(tail[k]);
    // A name of nothing but its extension still has a name part.
    if (n == 0 && ext == 0) out[n++] = '_';
    out[n++] = '.';
    for (std::size_t k = 0; k < ext; ++k) put(dot[1 + k]);
    base = n;
    if (versioned) {
        out[n++] = ';';
        out[n++] = '1';
    }
    return n;
}

std::size_t DeriveIsoDirectoryName(const char* name, std::size_t length, bool shortNames,
                                   unsigned suffix, std::uint8_t (&out)[40]) {
    const std::size_t most = shortNames ? 8 : MaxLongDirectoryName;
    char tail[12] = {};
    const int tailLength = suffix == 0 ? 0 : std::snprintf(tail, sizeof tail, "~%u", suffix);
    const std::size_t base = std::min(length, most - static_cast<std::size_t>(tailLength));
    std::size_t n = 0;
    for (std::size_t k = 0; k < base; ++k) {
        const std::uint8_t upper = Fold(static_cast<std::uint8_t>(name[k]));
        out[n++] = IsDCharacter(upper) ? upper : static_cast<std::uint8_t>('_');
    }
    for (int k = 0; k < tailLength; ++k) out[n++] = static_cast<std::uint8_t>(tail[k]);
    if (n == 0) out[n++] = '_';
    return n;
}

std::size_t ToJoliet(const char* name, std::uint8_t (&out)[2 * (MaxJolietUnits + 2)],
                     bool& invalid) {
    std::size_t units = 0;
    const auto put = [&](std::uint32_t unit) {
        if (units < MaxJolietUnits) {
            out[2 * units] = static_cast<std::uint8_t>(unit >> 8);
            out[2 * units + 1] = static_cast<std::uint8_t>(unit);
        }
        ++units;
    };
    const auto* text = reinterpret_cast<const std::uint8_t*>(name);
    const std::size_t length = std::strlen(name);
    for (std::size_t at = 0; at < length;) {
        std::int32_t c = 0;
        at += DecodeUtf8(text + at, length - at, c);
        if (c < 0) c = 0xFFFD;
        if (c == '*' || c == '/' || c == ':' || c == '?' || c == '\\' || c == ';') invalid = true;
        if (c > 0xFFFF) {
            const auto v = static_cast<std::uint32_t>(c - 0x10000);
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(static_cast<std::uint32_t>(c));
        }
    }
    return units;
}

bool FindDirectoryRun(File& image, const TreeDirectory& directory, DirectoryTree tree,
                      std::int64_t count, FreeRun& run, bool& ordered) {
    std::int64_t after = 0;
    std::uint32_t index = 0;
    if (directory.Position != 0 && SplitPosition(directory.Position, after, index)) ++after;
    const std::int64_t before = FirstNamedBehind(image, directory.Record, tree);
    ordered = before > after &&
              FindFreeRunIn(after, std::min(before, MaxMappedSectors) - after, count, run) &&
              run.Count >= count;
    return ordered || FindFreeRun(count, run);
}

ResultCode EndTreeSection(File& image, File* log, bool descriptors, ResultCode code) {
    if (descriptors && code != ResultCode::UpdateFailed) {
        if (const ResultCode written = WriteDescriptorSet(image, nullptr, nullptr);
            written != ResultCode::Ok)
            return written;
    }
    if (code != ResultCode::Ok) return code;
    Log(log, "\n");
    return ResultCode::Ok;
}

void LogDirectoryMoved(File* log, const char* name, std::uint32_t from, const FreeRun& run,
                       bool ordered) {
    Log(log, "Directory %s moved from sector %" PRIu32 " to sector %lld (%lld sectors)\n", name,
        from, static_cast<long long>(run.First), static_cast<long long>(run.Count));
    if (!ordered) {
        Warn(log,
             "*** Warning: Directory %s moved behind what it names: readers that read the "
             "image in one pass, front to back, do not find what lies below it\n\n",
             name);
    }
}

}  // namespace varnokt
