#pragma once

// Image paths in the ISO 9660 and the Joliet directory trees. A path is backslash-
// separated components from the root, written without the version suffix.

#include <cstddef>
#include <cstdint>

#include "image/Image.h"
#include "platform/Platform.h"

namespace varnokt {

// Records never cross a sector boundary; the bytes after the last are zero.
// A length that cannot hold its own name, or that runs past the sector, ends the walk:
// nothing after it can be trusted. Returns the record's length, or 0.
[[nodiscard]] constexpr std::size_t RecordLengthAt(SectorView s, std::size_t at) {
    if (at + Dr::FixedSize > s.size()) return 0;
    const std::size_t length = s[at + Dr::RecordLength];
    const std::size_t nameLength = s[at + Dr::NameLength];
    if (length < Dr::FixedSize + nameLength || length > s.size() - at) return 0;
    return length;
}

enum class LookupTree : std::uint8_t { Iso, Joliet };

// The canonical comparison names of the record at `at` of a directory sector (a whole
// record, as RecordLengthAt finds it), in a tree: the bytes of its name up to the first
// ';', one trailing '.' dropped, the 26 Latin letters upper-cased; a Joliet name narrowed
// to code page 866 first. A path component (Latin letters upper-cased) names the record
// when it equals one of them. Each is passed to sink; every record has at least one.
using ComparisonNameSink = void (*)(void* context, const std::uint8_t* name, std::size_t length);
void ForEachComparisonName(File& image, const SectorBuffer& sector, std::size_t at,
                           LookupTree tree, ComparisonNameSink sink, void* context);

// The record position (file position of the record's first byte) of the file that the
// path names, 0 when there is none; record then holds the record's fixed part.
[[nodiscard]] std::int64_t LookupIsoPath(File& image, const char* path, DirectoryRecord& record);
[[nodiscard]] std::int64_t LookupJolietPath(File& image, const char* path, DirectoryRecord& record);

// One component in the directory that record describes; record is overwritten with the
// found record's fixed part.
[[nodiscard]] std::int64_t FindIsoComponent(File& image, const char* component,
                                            DirectoryRecord& record);
[[nodiscard]] std::int64_t FindJolietComponent(File& image, const char* component,
                                               DirectoryRecord& record);

}  // namespace varnokt
