#pragma once

// Image paths in the ISO 9660 and the Joliet directory trees. A path is components from
// the root, separated by '\' or '/' (no name of either tree can hold one), written
// without the version suffix.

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

// A file over 4 GiB has a record for each of its extents, one behind the other in its
// directory, all but the last with the multi-extent flag.
inline constexpr std::uint8_t MultiExtentFlag = 0x80;
// The records of one file kept, at most: 64 extents of up to 4 GiB each.
inline constexpr std::size_t MaxFileRecords = 64;

// One file's records in one tree.
struct FileRecords {
    DirectoryRecord First;      // the first record's fixed part
    DirectoryRecord Directory;  // the record of the directory that holds them
    std::int64_t Positions[MaxFileRecords] = {};
    std::size_t Count = 0;  // 0: the file is not in this tree
    // Another file of the directory has the path's last component among its names.
    bool Ambiguous = false;
};

enum class PathResolution : std::uint8_t {
    Found,            // in one tree or in both
    NotFound,         // in neither tree
    TreesDiffer,      // the path names different files in the two trees
    SeveralInIso,     // found in the Joliet tree; more than one ISO 9660 record may be it
    SeveralInJoliet,  // the same the other way round
};

// The file that a path names, in every tree the image has. Looked up by its names in
// each tree; found in one tree only, its record in the other tree is the file record
// with the same extent location and data length there: the one in the directory of the
// same path, else the only one in the tree; none means the file is hidden from that
// tree. Reads the image, writes nothing.
struct ResolvedPath {
    FileRecords Iso;
    FileRecords Joliet;
    // The record whose extent and length stand for the file: the Joliet one when the file
    // has one, as the lookups always took it.
    [[nodiscard]] const FileRecords& Either() const { return Joliet.Count != 0 ? Joliet : Iso; }
    [[nodiscard]] bool MultiExtent() const {
        for (const FileRecords* r : {&Iso, &Joliet}) {
            if (r->Count > 1 ||
                (r->Count == 1 && (r->First.Bytes[Dr::FileFlags] & MultiExtentFlag)))
                return true;
        }
        return false;
    }
};
[[nodiscard]] PathResolution ResolvePath(File& image, const char* path, ResolvedPath& resolved);

// The console line for a path that did not resolve: "Error: Can't find file ..." or the
// reason it is ambiguous.
void PrintUnresolved(const char* path, PathResolution resolution);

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

// Whether a name of UCS-2 big-endian characters (nameLength bytes) is the component, by
// the Joliet tree's rules: narrowed to code page 866, Latin letters folded, without the
// version suffix and the one trailing dot. The UDF tree's names are compared so as well.
[[nodiscard]] bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength,
                                const char* component);

}  // namespace varnokt
