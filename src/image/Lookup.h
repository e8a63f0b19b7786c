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

// Whether a name of UCS-2 big-endian characters (nameLength bytes) is the component, by
// the Joliet tree's rules: narrowed to code page 866, Latin letters folded, without the
// version suffix and the one trailing dot. The UDF tree's names are compared so as well.
[[nodiscard]] bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength,
                                const char* component);

}  // namespace varnokt
