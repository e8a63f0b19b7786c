// New records in an existing directory: what its records say of names and Rock Ridge
// entries, the sorted place of a new record and the room for it, and a directory moved
// to larger sectors with everything that names it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Iso9660.h"
#include "Lookup.h"
#include "State.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// System Use entries as the survey reads them: two signature bytes, the length, the
// version, then the fields.
namespace Su {
inline constexpr std::size_t Length = 2;
inline constexpr std::size_t HeaderSize = 4;
// PX: mode, links, uid, gid, each both-endian 32; RRIP 1.12 adds the serial number.
inline constexpr std::size_t PxMode = 4;
inline constexpr std::size_t PxSerial = 36;
inline constexpr std::size_t PxWithSerial = 44;
}  // namespace Su
static_assert(Su::PxSerial + 8 == Su::PxWithSerial);

// A table longer than this is not walked: no image has one (4096 sectors hold 200,000
// directories of names of 32 bytes).
inline constexpr std::uint32_t MaxPathTableSize = 4096 * SectorSize;

// Records carried from one sector to the next while a new one is inserted: the room of
// more than the one sector's worth that a chain of full sectors can push on.
inline constexpr std::size_t CarryRoom = 3 * SectorSize;

bool IsDotRecord(SectorView sector, std::size_t at) {
    return sector[at + Dr::NameLength] == 1 && sector[at + Dr::FixedSize] <= 1;
}

std::uint32_t ReadUnit(const std::uint8_t* name, std::size_t k, DirectoryTree tree) {
    if (tree == DirectoryTree::Joliet) return std::uint32_t{name[2 * k]} << 8 | name[2 * k + 1];
    return name[k];
}

// An identifier taken apart, in units (bytes, or UCS-2 characters for Joliet).
struct Identifier {
    const std::uint8_t* Name = nullptr;
    std::size_t NameUnits = 0;  // up to the first '.' or ';'
    std::size_t ExtStart = 0;
    std::size_t ExtUnits = 0;  // behind the '.' up to the ';'
    std::uint64_t Version = 0;
};

Identifier SplitIdentifier(const std::uint8_t* name, std::size_t length, DirectoryTree tree) {
    const std::size_t units = tree == DirectoryTree::Joliet ? length / 2 : length;
    Identifier id;
    id.Name = name;
    std::size_t k = 0;
    while (k < units && ReadUnit(name, k, tree) != '.' && ReadUnit(name, k, tree) != ';') ++k;
    id.NameUnits = k;
    if (k < units && ReadUnit(name, k, tree) == '.') {
        id.ExtStart = ++k;
        while (k < units && ReadUnit(name, k, tree) != ';') ++k;
        id.ExtUnits = k - id.ExtStart;
    } else {
        id.ExtStart = k;
    }
    // A version of more digits than any reader keeps counts as its first nine.
    for (std::size_t digits = 0; ++k < units && digits < 9; ++digits) {
        const std::uint32_t c = ReadUnit(name, k, tree);
        if (c < '0' || c > '9') break;
        id.Version = id.Version * 10 + (c - '0');
    }
    return id;
}

int ComparePadded(const Identifier& a, std::size_t aFrom, std::size_t aUnits, const Identifier& b,
                  std::size_t bFrom, std::size_t bUnits, DirectoryTree tree) {
    for (std::size_t k = 0; k < std::max(aUnits, bUnits); ++k) {
        const std::uint32_t ca = k < aUnits ? ReadUnit(a.Name, aFrom + k, tree) : ' ';
        const std::uint32_t cb = k < bUnits ? ReadUnit(b.Name, bFrom + k, tree) : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

// The fields of a System Use entry of the record at `at`: visit(entry, length) for each
// entry of its own area that lies whole inside the record.
template <typename Visit>
void ForEachSuEntry(SectorView sector, std::size_t at, std::uint8_t skip, Visit&& visit) {
    const std::size_t length = sector[at + Dr::RecordLength];
    const std::size_t nameLength = sector[at + Dr::NameLength];
    std::size_t i = Dr::FixedSize + nameLength + (nameLength % 2 == 0 ? 1 : 0) + skip;
    while (i + Su::HeaderSize <= length) {
        const std::uint8_t* entry = sector.data() + at + i;
        const std::size_t entryLength = entry[Su::Length];
        if (entryLength < Su::HeaderSize || i + entryLength > length) return;
        visit(entry, entryLength);
        i += entryLength;
    }
}

// One record's part in the survey.
void SurveyRecord(SectorView sector, std::size_t at, DirectoryTree tree, DirectorySurvey& survey,
                  bool& pxSeen, bool& fileSeen) {
    const std::uint8_t* name = sector.data() + at + Dr::FixedSize;
    const std::size_t nameLength = sector[at + Dr::NameLength];
    const bool directory = (sector[at + Dr::FileFlags] & Dr::DirectoryFlag) != 0;
    const Identifier id = SplitIdentifier(name, nameLength, tree);
    const std::size_t units = tree == DirectoryTree::Joliet ? nameLength / 2 : nameLength;
    if (!directory) {
        fileSeen = true;
        const bool versioned = id.ExtStart + id.ExtUnits < units;
        // One file without a version is enough to leave it off: mastering tools write
        // all or none.
        if (!versioned) survey.Versions = false;
    }
    if (tree == DirectoryTree::Iso) {
        bool fits =
            directory ? id.NameUnits == units && units <= 8 : id.NameUnits <= 8 && id.ExtUnits <= 3;
        for (std::size_t k = 0; k < id.ExtStart + id.ExtUnits && fits; ++k) {
            const std::uint8_t c = name[k];
            if (k == id.NameUnits) continue;  // the '.'
            // '~' too: the suffix that makes a derived 8.3 name unique.
            fits = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '~';
        }
        if (!fits) survey.ShortNames = false;
    }
    if (!survey.RockRidge) return;
    ForEachSuEntry(sector, at, survey.Skip, [&](const std::uint8_t* entry, std::size_t length) {
        if (entry[0] == 'R' && entry[1] == 'R') survey.RrEntries = true;
        if (entry[0] != 'P' || entry[1] != 'X' || length < Su::PxMode + 4) return;
        const std::uint32_t mode =
            ReadLe32(std::span<const std::uint8_t, 4>{entry + Su::PxMode, 4});
        if (!directory && !survey.HasMode && (mode & 0170000) == 0100000) {
            survey.HasMode = true;
            survey.Mode = mode;
        }
        if (length >= Su::PxWithSerial) {
            survey.MaxSerial =
                std::max(survey.MaxSerial,
                         ReadLe32(std::span<const std::uint8_t, 4>{entry + Su::PxSerial, 4}));
            if (!pxSeen) survey.Serials = true;
        } else {
            survey.Serials = false;
        }
        pxSeen = true;
    });
}

// Where a new record goes: in front of the first record (not "." or "..") that sorts
// behind it, else behind the last record.
bool FindInsertPlace(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                     const std::uint8_t* record, Place& place) {
    const std::uint8_t* name = record + Dr::FixedSize;
    const std::size_t nameLength = record[Dr::NameLength];
    Place end{directory.ExtentLocation(), 0};
    bool found = false;
    const ScanEnd scan = ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            end = Place{sector, i + view[i + Dr::RecordLength]};
            if (IsDotRecord(view, i)) return false;
            if (CompareIdentifiers(view.data() + i + Dr::FixedSize, view[i + Dr::NameLength], name,
                                   nameLength, tree) <= 0)
                return false;
            place = Place{sector, i};
            return found = true;
        });
    if (scan == ScanEnd::Broken) return false;
    if (!found) place = end;
    return true;
}

// The records of a directory sector from `from` on, packed one behind the other, into
// out; returns their bytes. The zero fill between them is passed over, as every walk
// passes it.
std::size_t RecordsFrom(SectorView sector, std::size_t from, std::size_t room, std::uint8_t* out,
                        bool& broken) {
    std::size_t size = 0;
    for (std::size_t i = from; i < room;) {
        if (sector[i] == 0) {
            ++i;
            continue;
        }
        const std::size_t length = RecordLengthAt(sector, i);
        if (length == 0 || i + length > room) {
            broken = true;
            return size;
        }
        std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(i), length, out + size);
        size += length;
        i += length;
    }
    return size;
}

// The insertion, planned (write false) or done: the records from the place on move behind
// the new one, those that no longer fit into their sector to the front of the next.
RecordRoom ShiftRecords(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                        const std::uint8_t* record, std::size_t length, bool write,
                        ResultCode& code) {
    code = ResultCode::Ok;
    if (length < Dr::FixedSize || length > 255 || length % 2 != 0) return RecordRoom::Broken;
    Place place;
    if (!FindInsertPlace(image, directory, tree, record, place)) return RecordRoom::Broken;
    const std::int64_t first = directory.ExtentLocation();
    const std::int64_t dataLength = directory.DataLength();
    std::uint8_t carry[CarryRoom];
    std::size_t carried = length;
    std::copy_n(record, length, carry);
    std::uint8_t tail[SectorSize];
    std::uint8_t moving[CarryRoom + SectorSize];
    for (std::int64_t sector = place.Sector; carried != 0; ++sector) {
        const std::int64_t offset = (sector - first) * std::int64_t{SectorSize};
        if (offset >= dataLength) return RecordRoom::NoRoom;
        const auto room =
            static_cast<std::size_t>(std::min<std::int64_t>(SectorSize, dataLength - offset));
        SectorBuffer buffer{};
        if (!IsSet(ReadSector(image, buffer, sector))) return RecordRoom::Broken;
        const std::size_t from = sector == place.Sector ? place.Index : 0;
        bool broken = false;
        const std::size_t tailSize = RecordsFrom(SectorView{buffer}, from, room, tail, broken);
        if (broken) return RecordRoom::Broken;
        // What stands from `from` on: the records carried in, then the sector's own.
        std::copy_n(carry, carried, moving);
        std::copy_n(tail, tailSize, moving + carried);
        const std::size_t total = carried + tailSize;
        std::size_t kept = 0;
        std::size_t at = from;
        while (kept < total && at + moving[kept] <= room) {
            at += moving[kept];
            kept += moving[kept];
        }
        carried = total - kept;
        if (carried > CarryRoom) return RecordRoom::NoRoom;
        if (write) {
            std::copy_n(moving, kept, buffer.begin() + static_cast<std::ptrdiff_t>(from));
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at), buffer.end(),
                      std::uint8_t{0});
            if (!IsSet(WriteSector(image, buffer, sector))) {
                code = ResultCode::UpdateFailed;
                return RecordRoom::Broken;
            }
        }
        std::copy_n(moving + kept, carried, carry);
    }
    return RecordRoom::Fits;
}

// A path table read and written through the sector layer, a byte range at a time.
class PathTable {
public:
    PathTable(File& image, std::uint32_t location) : image_(image), location_(location) {}

    bool Read(std::uint32_t at, std::uint8_t* out, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!Load(at + k)) return false;
            out[k] = sector_[(at + k) % SectorSize];
        }
        return true;
    }
    bool Write(std::uint32_t at, const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k) {
            if (!Load(at + k)) return false;
            sector_[(at + k) % SectorSize] = bytes[k];
            dirty_ = true;
        }
        return Flush();
    }

private:
    bool Load(std::size_t at) {
        const std::int64_t sector =
            std::int64_t{location_} + static_cast<std::int64_t>(at / SectorSize);
        if (sector == loaded_) return true;
        if (!Flush()) return false;
        if (!IsSet(ReadSector(image_, sector_, sector))) return false;
        loaded_ = sector;
        return true;
    }
    bool Flush() {
        if (!dirty_) return true;
        dirty_ = false;
        return IsSet(WriteSector(image_, sector_, loaded_));
    }
    File& image_;
    std::uint32_t location_;
    SectorBuffer sector_{};
    std::int64_t loaded_ = -1;
    bool dirty_ = false;
};

// Every entry of the table that names `from` names `to`.
bool MovePathTableEntry(File& image, std::uint32_t location, std::uint32_t size, bool bigEndian,
                        std::uint32_t from, std::uint32_t to) {
    PathTable table(image, location);
    for (std::uint32_t at = 0; at + Pt::FixedSize <= size;) {
        std::uint8_t fixed[Pt::FixedSize];
        if (!table.Read(at, fixed, Pt::FixedSize)) return false;
        const std::uint8_t nameLength = fixed[Pt::NameLength];
        if (nameLength == 0) return true;  // the rest cannot be walked
        const std::uint8_t* e = fixed + Pt::Extent;
        const std::uint32_t extent =
            bigEndian ? std::uint32_t{e[0]} << 24 | std::uint32_t{e[1]} << 16 | e[2] << 8 | e[3]
                      : ReadLe32(std::span<const std::uint8_t, 4>{e, 4});
        if (extent == from) {
            std::uint8_t bytes[4];
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t shift = bigEndian ? 8 * (3 - k) : 8 * k;
                bytes[k] = static_cast<std::uint8_t>(to >> shift);
            }
            if (!table.Write(at + Pt::Extent, bytes, 4)) return false;
        }
        at += Pt::FixedSize + nameLength + (nameLength % 2);
    }
    return true;
}

bool MovePathTableEntries(File& image, const SectorBuffer& descriptor, std::uint32_t from,
                          std::uint32_t to) {
    const std::uint32_t size = Le32At<Pt::Size>(descriptor);
    if (size == 0 || size > MaxPathTableSize) return true;
    const SectorView d{descriptor};
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | d[at + 2] << 8 |
               d[at + 3];
    };
    const std::uint32_t little[] = {Le32At<Pt::TypeL>(descriptor),
                                    Le32At<Pt::OptionalTypeL>(descriptor)};
    const std::uint32_t big[] = {be32(Pt::TypeM), be32(Pt::OptionalTypeM)};
    for (const std::uint32_t location : little) {
        if (location != 0 && !MovePathTableEntry(image, location, size, false, from, to))
            return false;
    }
    for (const std::uint32_t location : big) {
        if (location != 0 && !MovePathTableEntry(image, location, size, true, from, to))
            return false;
    }
    return true;
}

// The record at byte `at` of the sector takes the extent and length.
void PointRecordAt(SectorBuffer& sector, std::size_t at, std::uint32_t extent,
                   std::uint32_t length) {
    WriteBoth32(std::span<std::uint8_t, 8>{sector.data() + at + Dr::ExtentLocation, 8}, extent);
    WriteBoth32(std::span<std::uint8_t, 8>{sector.data() + at + Dr::DataLength, 8}, length);
}

// The ".." record of each child directory names the moved directory.
ResultCode MoveChildLinks(File& image, const DirectoryRecord& moved, std::uint32_t from) {
    ResultCode code = ResultCode::Ok;
    const ScanEnd end = ScanDirectory(
        image, moved, true, [&](std::int64_t, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            if (IsDotRecord(view, i) || (view[i + Dr::FileFlags] & Dr::DirectoryFlag) == 0)
                return false;
            const DirectoryRecord child = DirectoryRecord::At(view, i);
            const std::int64_t first =
                std::int64_t{child.ExtentLocation()} + view[i + Dr::ExtAttrLength];
            if (child.ExtentLocation() == from || child.ExtentLocation() == moved.ExtentLocation())
                return false;
            SectorBuffer sector{};
            if (!IsSet(ReadSector(image, sector, first))) return false;
            const std::size_t dot = RecordLengthAt(SectorView{sector}, 0);
            if (dot == 0 || RecordLengthAt(SectorView{sector}, dot) == 0) return false;
            const DirectoryRecord parent = DirectoryRecord::At(SectorView{sector}, dot);
            if (parent.ExtentLocation() != from) return false;
            PointRecordAt(sector, dot, moved.ExtentLocation(), moved.DataLength());
            if (!IsSet(WriteSector(image, sector, first))) {
                code = ResultCode::UpdateFailed;
                return true;
            }
            return false;
        });
    if (end == ScanEnd::Broken && code == ResultCode::Ok) return ResultCode::UpdateFailed;
    return code;
}

}  // namespace

int CompareIdentifiers(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                       std::size_t bLength, DirectoryTree tree) {
    const Identifier x = SplitIdentifier(a, aLength, tree);
    const Identifier y = SplitIdentifier(b, bLength, tree);
    if (const int names = ComparePadded(x, 0, x.NameUnits, y, 0, y.NameUnits, tree); names != 0)
        return names;
    if (const int exts = ComparePadded(x, x.ExtStart, x.ExtUnits, y, y.ExtStart, y.ExtUnits, tree);
        exts != 0)
        return exts;
    if (x.Version != y.Version) return x.Version > y.Version ? -1 : 1;
    return 0;
}

bool SurveyDirectory(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                     DirectorySurvey& survey) {
    survey = DirectorySurvey{};
    if (tree == DirectoryTree::Iso) {
        const RockRidgeVolume volume = IsoRockRidge(image);
        survey.RockRidge = volume.Present;
        survey.Skip = volume.Skip;
    }
    bool pxSeen = false;
    bool fileSeen = false;
    const ScanEnd end = ScanDirectory(
        image, directory, false,
        [&](std::int64_t, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            if (!IsDotRecord(view, i)) {
                SurveyRecord(view, i, tree, survey, pxSeen, fileSeen);
                return false;
            }
            // "." and ".." carry PX entries with serial numbers too.
            if (!survey.RockRidge) return false;
            ForEachSuEntry(
                view, i, survey.Skip, [&](const std::uint8_t* entry, std::size_t length) {
                    if (entry[0] != 'P' || entry[1] != 'X') return;
                    if (length >= Su::PxWithSerial) {
                        survey.MaxSerial = std::max(
                            survey.MaxSerial,
                            ReadLe32(std::span<const std::uint8_t, 4>{entry + Su::PxSerial, 4}));
                    }
                });
            return false;
        });
    // A directory without files: ";1" as genisoimage and xorriso give ISO 9660 names, none
    // as both give Joliet ones.
    if (!fileSeen && tree == DirectoryTree::Joliet) survey.Versions = false;
    return end != ScanEnd::Broken;
}

std::int64_t FirstNamedBehind(File& image, const DirectoryRecord& directory, DirectoryTree tree) {
    RockRidgeVolume volume;
    if (tree == DirectoryTree::Iso) volume = IsoRockRidge(image);
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    const ScanEnd end = ScanDirectory(
        image, directory, false,
        [&](std::int64_t, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            const bool dot = IsDotRecord(view, i);
            if (!dot && (view[i + Dr::FileFlags] & Dr::DirectoryFlag) != 0)
                first =
                    std::min<std::int64_t>(first, DirectoryRecord::At(view, i).ExtentLocation());
            if (!volume.Present) return false;
            ForEachSuEntry(
                view, i, volume.Skip, [&](const std::uint8_t* entry, std::size_t length) {
                    // CE: the continuation area's block, both-endian, behind the header.
                    if (entry[0] == 'C' && entry[1] == 'E' && length >= Su::HeaderSize + 8)
                        first = std::min<std::int64_t>(
                            first,
                            ReadLe32(std::span<const std::uint8_t, 4>{entry + Su::HeaderSize, 4}));
                });
            return false;
        });
    return end == ScanEnd::Broken ? -1 : first;
}

NameInDirectory FindIdentifier(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                               const std::uint8_t* name, std::size_t length) {
    const Identifier wanted = SplitIdentifier(name, length, tree);
    const auto fold = [](std::uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    const auto same = [&](const Identifier& id, std::size_t units) {
        const std::size_t wantedUnits = wanted.ExtStart + wanted.ExtUnits;
        // A name without an extension compares as one with an empty one ("A." and "A").
        const std::size_t a = id.ExtUnits == 0 ? id.NameUnits : units;
        const std::size_t b = wanted.ExtUnits == 0 ? wanted.NameUnits : wantedUnits;
        if (a != b) return false;
        for (std::size_t k = 0; k < a; ++k) {
            if (fold(ReadUnit(id.Name, k, tree)) != fold(ReadUnit(wanted.Name, k, tree)))
                return false;
        }
        return true;
    };
    bool taken = false;
    const ScanEnd end =
        ScanDirectory(image, directory, false,
                      [&](std::int64_t, const SectorBuffer& buffer, std::size_t i, bool) {
                          const SectorView view{buffer};
                          if (IsDotRecord(view, i)) return false;
                          const std::size_t nameLength = view[i + Dr::NameLength];
                          const Identifier id =
                              SplitIdentifier(view.data() + i + Dr::FixedSize, nameLength, tree);
                          return taken = same(id, id.ExtStart + id.ExtUnits);
                      });
    if (taken) return NameInDirectory::Taken;
    return end == ScanEnd::Broken ? NameInDirectory::Broken : NameInDirectory::Free;
}

RecordRoom FindRecordRoom(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                          const std::uint8_t* record, std::size_t length) {
    ResultCode code = ResultCode::Ok;
    return ShiftRecords(image, directory, tree, record, length, false, code);
}

ResultCode InsertRecord(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                        const std::uint8_t* record, std::size_t length) {
    ResultCode code = ResultCode::Ok;
    const RecordRoom room = ShiftRecords(image, directory, tree, record, length, true, code);
    if (code != ResultCode::Ok) return code;
    return room == RecordRoom::Fits ? ResultCode::Ok : ResultCode::UpdateFailed;
}

bool MovedDirectoryLength(const DirectoryRecord& directory, std::uint32_t& length) {
    const std::uint64_t sectors =
        (std::uint64_t{directory.DataLength()} + SectorSize - 1) / SectorSize;
    const std::uint64_t bytes = (std::max<std::uint64_t>(sectors, 1) + 1) * SectorSize;
    if (bytes > 0xFFFFFFFF) return false;
    length = static_cast<std::uint32_t>(bytes);
    return true;
}

ResultCode MoveDirectory(File& image, TreeDirectory& found, DirectoryTree tree,
                         std::uint32_t newExtent) {
    const std::uint32_t from = found.Record.ExtentLocation();
    std::uint32_t newLength = 0;
    if (!MovedDirectoryLength(found.Record, newLength) ||
        found.Record.Bytes[Dr::ExtAttrLength] != 0)
        return ResultCode::UpdateFailed;
    const std::uint32_t sectors = newLength / SectorSize - 1;
    const bool root = found.Position == 0;
    for (std::uint32_t k = 0; k < sectors; ++k) {
        SectorBuffer sector{};
        if (!IsSet(ReadSector(image, sector, std::int64_t{from} + k)))
            return ResultCode::UpdateFailed;
        if (k == 0) {
            // Its "." record, and the root's "..", which names the root itself.
            const std::size_t dot = RecordLengthAt(SectorView{sector}, 0);
            if (dot == 0) return ResultCode::UpdateFailed;
            PointRecordAt(sector, 0, newExtent, newLength);
            if (root && RecordLengthAt(SectorView{sector}, dot) != 0)
                PointRecordAt(sector, dot, newExtent, newLength);
        }
        if (!IsSet(WriteSector(image, sector, std::int64_t{newExtent} + k)))
            return ResultCode::UpdateFailed;
    }
    static constexpr SectorBuffer Zeros{};
    if (!IsSet(WriteSector(image, Zeros, std::int64_t{newExtent} + sectors)))
        return ResultCode::UpdateFailed;

    DirectoryRecord moved = found.Record;
    SetBoth32At<Dr::ExtentLocation>(moved.Bytes, newExtent);
    SetBoth32At<Dr::DataLength>(moved.Bytes, newLength);
    if (const ResultCode code = MoveChildLinks(image, moved, from); code != ResultCode::Ok)
        return code;
    DescriptorSet& set = Iso9660Layer.Descriptors;
    if (!root) {
        DirectoryRecord record = found.Record;
        if (!IsSet(RelinkRecord(image, found.Position, record, moved)))
            return ResultCode::UpdateFailed;
    } else {
        // Every descriptor whose tree has this root follows it.
        const auto follow = [&](SectorBuffer& descriptor) {
            if (Le32At<Vd::RootRecord + Dr::ExtentLocation>(descriptor) != from) return;
            SetBoth32At<Vd::RootRecord + Dr::ExtentLocation>(descriptor, newExtent);
            SetBoth32At<Vd::RootRecord + Dr::DataLength>(descriptor, newLength);
        };
        if (tree == DirectoryTree::Iso) follow(set.Primary);
        if (tree == DirectoryTree::Joliet) follow(set.Joliet);
        for (std::size_t k = 0; k < set.KeptCount; ++k) follow(set.Kept[k]);
    }
    // The path tables of every descriptor: each names its tree's directories by extent.
    bool tables = MovePathTableEntries(image, set.Primary, from, newExtent);
    if (IsSet(set.HasJoliet))
        tables = tables && MovePathTableEntries(image, set.Joliet, from, newExtent);
    for (std::size_t k = 0; k < set.KeptCount && tables; ++k)
        tables = MovePathTableEntries(image, set.Kept[k], from, newExtent);
    if (!tables) return ResultCode::UpdateFailed;
    // The lookups found directories by their old records: what they remember of them goes.
    ForgetLookupState();
    found.Record = moved;
    return ResultCode::Ok;
}

}  // namespace varnokt
