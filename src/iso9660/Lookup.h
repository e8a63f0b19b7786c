#pragma once

// Inside the ISO 9660 layer: the walk of a directory's records (DirectoryWalk.cpp), the
// names a path component is compared with (Names.cpp), the lookups of paths and of the
// records of the same data (Lookup.cpp), and what ResolvePath builds on them
// (Resolve.cpp).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "Iso9660.h"
#include "RockRidge.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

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

// How a tree's names are compared with a component (see text/Text.h): the Joliet tree's
// as UCS-2 pairs.
[[nodiscard]] constexpr NameForm FormOf(DirectoryTree tree) {
    return tree == DirectoryTree::Joliet ? NameForm::Ucs2 : NameForm::Bytes;
}

// A record's name in the form a path component is compared with: the bytes before its
// version suffix (CompareLength), one trailing '.' dropped, the 26 Latin letters in
// upper case. In the Joliet tree the Joliet name narrowed to code page 866; in the ISO
// 9660 tree the ISO 9660 name and, on a Rock Ridge volume, the Rock Ridge name (UTF-8
// narrowed). A component, its Latin letters folded, matches a record that has it among
// these.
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

// The comparison form of a name, in place (see ComparisonName); returns its length.
std::size_t Canonical(std::uint8_t* bytes, std::size_t length);

// The Rock Ridge test of the primary tree's root, made once for each root.
[[nodiscard]] RockRidgeVolume IsoRockRidge(File& image);

enum class ScanEnd : std::uint8_t { Stopped, Ended, Broken };
// What a visit of a record asks of the scan: the next record, the end, or the same
// record again from a copy of its sector that no read of another sector can change.
enum class ScanStep : std::uint8_t { Next, Stop, Copy };

// Every record of the directory, in the order of its extent: visit(sector, buffer,
// index, stable) returns true (or ScanStep::Stop) to stop. `stable` tells that buffer
// is the scan's own: with `copy` every sector is read into it, so that visit may read
// other sectors meanwhile; without, a cached sector is viewed where it stands, and a
// visit that must read another sector asks for ScanStep::Copy first.
//
// ScanDirectoryFrom begins at the record at byte `start` of `sector`, one of the
// directory's that a scan from its first sector reaches: the data left there is the
// data length less the bytes before it, as every sector is walked to its last byte.
template <typename Visit>
ScanEnd ScanDirectoryFrom(File& image, const DirectoryRecord& directory, std::int64_t sector,
                          std::size_t start, bool copy, Visit&& visit) {
    std::int64_t remaining =
        std::int64_t{directory.DataLength()} -
        (sector - std::int64_t{directory.ExtentLocation()}) * std::int64_t{SectorSize} -
        static_cast<std::int64_t>(start);
    SectorBuffer spare{};  // for a sector that is not cached, or a copy
    while (remaining > 0) {
        const SectorBuffer* view =
            copy ? (IsSet(ReadSector(image, spare, sector)) ? &spare : nullptr)
                 : ViewSector(image, spare, sector);
        if (view == nullptr) return ScanEnd::Broken;
        std::size_t i = start;
        start = 0;
        for (;;) {
            const SectorBuffer& buffer = *view;
            bool broken = false;
            const std::size_t length = NextRecordAt(SectorView{buffer}, i, remaining, broken);
            if (broken) return ScanEnd::Broken;
            if (length == 0) break;
            const auto step = visit(sector, buffer, i, view == &spare);
            if constexpr (std::is_same_v<decltype(step), const ScanStep>) {
                if (step == ScanStep::Copy) {
                    if (view != &spare) {
                        spare = *view;
                        view = &spare;
                    }
                    continue;  // the same record, from the copy
                }
                if (step == ScanStep::Stop) return ScanEnd::Stopped;
            } else {
                if (step) return ScanEnd::Stopped;
            }
            i += length;
            remaining -= static_cast<std::int64_t>(length);
        }
        ++sector;
    }
    return ScanEnd::Ended;
}

template <typename Visit>
ScanEnd ScanDirectory(File& image, const DirectoryRecord& directory, bool copy, Visit&& visit) {
    return ScanDirectoryFrom(image, directory, directory.ExtentLocation(), 0, copy,
                             std::forward<Visit>(visit));
}

// Takes the records of one file as a scan of its directory meets them: the first, then,
// for a file of several extents, the records behind it with the same name up to the one
// without the multi-extent flag.
class FileCollector {
public:
    explicit FileCollector(FileRecords& out) : out_(out) { out_.Count = 0; }
    // Returns whether records are still to come.
    bool Take(std::int64_t sector, const SectorBuffer& buffer, std::size_t i) {
        std::int64_t position = 0;
        if (!SectorPosition(sector, static_cast<std::uint32_t>(i), position)) return Fail();
        const std::uint8_t* name = buffer.data() + i + Dr::FixedSize;
        const std::size_t nameLength = buffer[i + Dr::NameLength];
        if (out_.Count == 0) {
            out_.First = DirectoryRecord::At(SectorView{buffer}, i);
            std::copy_n(name, nameLength, name_);
            nameLength_ = nameLength;
        } else if (nameLength != nameLength_ || !std::equal(name, name + nameLength, name_)) {
            return Fail();  // the extents of a file stand together
        }
        if (out_.Count == MaxFileRecords) return Fail();
        out_.Positions[out_.Count++] = position;
        open_ = (buffer[i + Dr::FileFlags] & MultiExtentFlag) != 0;
        return open_;
    }
    // Whether the file was taken whole; the records are dropped when not.
    bool Finish() {
        if (open_ || broken_) out_.Count = 0;
        return out_.Count != 0;
    }

private:
    bool Fail() {
        broken_ = true;
        return false;
    }
    FileRecords& out_;
    std::uint8_t name_[255] = {};
    std::size_t nameLength_ = 0;
    bool open_ = false;
    bool broken_ = false;
};

// A record's place in its directory, in the order of a scan.
struct Place {
    std::int64_t Sector = -1;
    std::size_t Index = 0;
    [[nodiscard]] bool After(const Place& other) const {
        return Sector != other.Sector ? Sector > other.Sector : Index > other.Index;
    }
};

// The file's records from the one at `from` on, as the scan takes them once it has found
// the first; `last` becomes the last record passed to the collector, which the scan
// then looks at no further.
void CollectFrom(File& image, const DirectoryRecord& directory, Place from,
                 FileCollector& collector, Place& last);

// Lookup of the path's components in one tree. With `toParent` it ends at the directory
// that holds the last component (the root for a path of one component), and the
// directory's record is the result: 1 then stands for found.
[[nodiscard]] std::int64_t WalkPath(File& image, const char* path, DirectoryTree tree,
                                    bool toParent, DirectoryRecord& record, FileRecords* all,
                                    bool& broken);
// The file's records in one tree, by its names there; false when a directory on the way
// could not be read whole, so that the file's absence is not known.
[[nodiscard]] bool LookupFile(File& image, const char* path, DirectoryTree tree,
                              FileRecords& records);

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
