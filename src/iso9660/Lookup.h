#pragma once

// Inside the ISO 9660 layer: the walk of a directory sector's records, the names a path
// component is compared with, and the lookups behind ResolvePath.

#include <cstddef>
#include <cstdint>

#include "Iso9660.h"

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

// The next record of a directory sector from byte i on, as every walk of a directory
// takes it: the zero fill behind a sector's last record is passed over (i and remaining,
// the directory's data left, move past it). Returns the record's length; 0 when the
// sector or the directory's data ends first, and 0 with `broken` set for a record that
// runs past its sector or past the directory's data: the rest of the directory cannot
// be trusted.
[[nodiscard]] std::size_t NextRecordAt(SectorView sector, std::size_t& i, std::int64_t& remaining,
                                       bool& broken);

enum class DirectoryTree : std::uint8_t { Iso, Joliet };

// A record's name in the form a path component is compared with: the bytes up to the
// first ';', one trailing '.' dropped, the 26 Latin letters in upper case. In the
// Joliet tree the Joliet name narrowed to code page 866; in the ISO 9660 tree the ISO
// 9660 name and, on a Rock Ridge volume, the Rock Ridge name (UTF-8 narrowed). A
// component, its Latin letters folded, matches a record that has it among these.
struct ComparisonName {
    std::uint8_t Bytes[255] = {};
    std::size_t Length = 0;
};
inline constexpr std::size_t MaxComparisonNames = 2;

// The comparison names of the record that begins at byte `at` of a directory sector
// (a whole record, as RecordLengthAt found it); returns how many. The Rock Ridge name
// may need a continuation area from the image (read with ReadSector): a caller that
// views a cached sector must hold a copy of it.
std::size_t ComparisonNames(File& image, SectorView sector, std::size_t at, DirectoryTree tree,
                            ComparisonName (&names)[MaxComparisonNames]);
template <typename Callback>
void ForEachComparisonName(File& image, SectorView sector, std::size_t at, DirectoryTree tree,
                           Callback&& callback) {
    ComparisonName names[MaxComparisonNames];
    const std::size_t count = ComparisonNames(image, sector, at, tree, names);
    for (std::size_t i = 0; i < count; ++i) callback(names[i].Bytes, names[i].Length);
}

// The record position (file position of the record's first byte) of the file that the
// path names in one tree, 0 when there is none; record then holds the record's fixed
// part.
[[nodiscard]] std::int64_t LookupIsoPath(File& image, const char* path, DirectoryRecord& record);
[[nodiscard]] std::int64_t LookupJolietPath(File& image, const char* path, DirectoryRecord& record);

// The records in a directory with this extent location and data length (directories
// not counted), up to `limit` of them; `first` takes the first one's records (all of
// them for a file of several extents; none when they do not stand together). Returns
// how many were found, or -1 when the directory could not be read whole.
[[nodiscard]] int FindSameDataRecords(File& image, const DirectoryRecord& directory,
                                      DirectoryTree tree, std::uint32_t extent,
                                      std::uint32_t length, int limit, FileRecords& first);

// Drops what the lookups remember of an image (the Rock Ridge test of its root, the
// directories found to correspond): another image is opened.
void ForgetLookupState();

}  // namespace varnokt
