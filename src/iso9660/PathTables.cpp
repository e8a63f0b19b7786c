// The path tables of the primary and the Joliet descriptor: read whole and checked, edited
// in memory in ISO 9660's order, written back in both byte orders.
//
// The table in memory is one list of entries in the table's order and a pool of their
// names. Every edit that moves entries builds the order again from the tree the parent
// numbers make, breadth first: the root, then each directory's children in the order of
// their parents, siblings in the order they had. That is the table's own order for any
// table sorted by level and parent number (which the read insists on), so an edit moves
// only what it must: the one entry it places by its name, and the entries below it.

#include "PathTables.h"

#include <algorithm>
#include <cstring>

#include "Iso9660.h"
#include "State.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

static_assert(MaxPathTableEntries <= 0xFFFF, "parent numbers are 16 bits wide");

struct Entry {
    std::uint32_t Extent = 0;
    std::uint32_t NameAt = 0;  // in the pool
    std::uint16_t Parent = 0;  // number, from 1
    std::uint16_t Level = 0;
    std::uint8_t NameLength = 0;
    std::uint8_t AttrLength = 0;
};

// A name's longest: its length is one byte.
inline constexpr std::size_t MaxNameBytes = 255;
// One entry more than a table holds: an insertion is appended before the order is built.
inline constexpr std::size_t EntryRoom = MaxPathTableEntries + 1;
// Live names never take more than the table; room for one more behind them.
inline constexpr std::size_t PoolBytes = MaxPathTableBytes + MaxNameBytes;
// The four tables of a descriptor, in the order of their fields.
inline constexpr std::size_t TableFields[] = {Pt::TypeL, Pt::OptionalTypeL, Pt::TypeM,
                                              Pt::OptionalTypeM};
inline constexpr std::size_t TableCount = std::size(TableFields);
[[nodiscard]] constexpr bool IsTypeM(std::size_t table) noexcept {
    return table >= 2;
}
inline constexpr std::size_t NoEntry = EntryRoom;

struct PathTableState {
    bool Loaded = false;
    PathTableOf Which = PathTableOf::Primary;
    std::uint32_t Size = 0;  // as the descriptor names it: the tables' own sectors
    std::uint32_t Locations[TableCount] = {};
    std::size_t Count = 0;
    std::size_t NamesUsed = 0;
    Entry Entries[EntryRoom]{};
    std::uint8_t Names[PoolBytes]{};
    // The order built again, and what it needs.
    Entry Rebuilt[EntryRoom]{};
    std::uint32_t Order[EntryRoom]{};
    std::uint32_t NewNumber[EntryRoom]{};
    std::uint32_t ChildStart[EntryRoom + 1]{};
    std::uint32_t Children[EntryRoom]{};
    bool Removed[EntryRoom]{};
};

// As zeros in the program file: its megabytes are touched only by a run that edits a table.
constinit PathTableState tables;

[[nodiscard]] std::uint32_t ReadBe32(const std::uint8_t* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
void WriteBe32(std::uint8_t* b, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

[[nodiscard]] std::uint32_t LocationIn(const SectorBuffer& descriptor, std::size_t table) {
    const std::uint8_t* field = descriptor.data() + TableFields[table];
    if (IsTypeM(table)) return ReadBe32(field);
    return ReadLe32(std::span<const std::uint8_t, 4>{field, 4});
}
void SetLocationIn(SectorBuffer& descriptor, std::size_t table, std::uint32_t location) {
    std::uint8_t* field = descriptor.data() + TableFields[table];
    if (IsTypeM(table)) {
        WriteBe32(field, location);
    } else {
        WriteLe32(std::span<std::uint8_t, 4>{field, 4}, location);
    }
}
// Only the little-endian half of the size is read: it is what readers take.
[[nodiscard]] std::uint32_t SizeIn(const SectorBuffer& descriptor) {
    return Le32At<Pt::Size>(descriptor);
}
[[nodiscard]] bool SameTables(const SectorBuffer& a, const SectorBuffer& b) {
    if (SizeIn(a) != SizeIn(b)) return false;
    for (std::size_t t = 0; t < TableCount; ++t) {
        if (LocationIn(a, t) != LocationIn(b, t)) return false;
    }
    return true;
}

[[nodiscard]] const SectorBuffer& DescriptorOf(PathTableOf which) {
    const DescriptorSet& set = Iso9660Layer.Descriptors;
    return which == PathTableOf::Joliet ? set.Joliet : set.Primary;
}

[[nodiscard]] bool Overlap(std::int64_t a, std::int64_t aCount, std::int64_t b,
                           std::int64_t bCount) {
    return a < b + bCount && b < a + aCount;
}

// The sectors of the other descriptor's tables, which no table of this one may share.
[[nodiscard]] bool OverlapsOtherDescriptor(PathTableOf which, std::int64_t first,
                                           std::int64_t count) {
    const DescriptorSet& set = Iso9660Layer.Descriptors;
    const PathTableOf other =
        which == PathTableOf::Joliet ? PathTableOf::Primary : PathTableOf::Joliet;
    if (other == PathTableOf::Joliet && !IsSet(set.HasJoliet)) return false;
    const SectorBuffer& d = DescriptorOf(other);
    const std::int64_t sectors = SectorsOf(SizeIn(d));
    for (std::size_t t = 0; t < TableCount; ++t) {
        const std::uint32_t location = LocationIn(d, t);
        if (location != 0 && Overlap(first, count, location, sectors)) return true;
    }
    return false;
}

[[nodiscard]] std::size_t PaddedName(std::size_t nameLength) {
    return nameLength + (nameLength & 1);
}

[[nodiscard]] std::uint64_t TableBytes() {
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < tables.Count; ++k) {
        bytes += Pt::FixedSize + PaddedName(tables.Entries[k].NameLength);
    }
    return bytes;
}

// Names as ISO 9660 orders them: the shorter one padded with spaces. In the Joliet table
// a space is the 16-bit unit 0x0020, big-endian like the names, so its bytes are 00 20 and
// a comparison of bytes is one of units.
[[nodiscard]] int CompareNames(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                               std::size_t bLength, bool joliet) {
    const std::size_t length = std::max(aLength, bLength);
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t pad = joliet && i % 2 == 0 ? 0x00 : 0x20;
        const std::uint8_t x = i < aLength ? a[i] : pad;
        const std::uint8_t y = i < bLength ? b[i] : pad;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}
[[nodiscard]] int CompareEntries(const Entry& a, const Entry& b) {
    return CompareNames(tables.Names + a.NameAt, a.NameLength, tables.Names + b.NameAt,
                        b.NameLength, tables.Which == PathTableOf::Joliet);
}

// The bytes of one table, sector by sector, never past its size.
class TableReader {
public:
    TableReader(File& image, std::uint32_t location, std::uint32_t size)
        : image_(image), next_(location), left_(size) {}

    [[nodiscard]] std::uint32_t Left() const { return left_; }
    // count bytes, no more than Left(); false when a sector cannot be read.
    [[nodiscard]] bool Take(std::uint8_t* out, std::size_t count) {
        while (count > 0) {
            if (at_ == SectorSize) {
                if (!IsSet(ReadSector(image_, buffer_, next_))) return false;
                ++next_;
                at_ = 0;
            }
            const std::size_t n = std::min(count, SectorSize - at_);
            std::memcpy(out, buffer_.data() + at_, n);
            out += n;
            at_ += n;
            count -= n;
            left_ -= static_cast<std::uint32_t>(n);
        }
        return true;
    }

private:
    File& image_;
    std::int64_t next_;
    std::uint32_t left_;
    SectorBuffer buffer_{};
    std::size_t at_ = SectorSize;
};

struct RawEntry {
    std::uint8_t Fixed[Pt::FixedSize];
    std::uint8_t Name[MaxNameBytes + 1];  // the pad byte too
    std::uint8_t NameLength;
    std::uint8_t AttrLength;
    std::uint32_t Extent;
    std::uint16_t Parent;
};

// The next entry of a table, its length bounded by what is left of the size first.
// The root's name is one 0 byte in either table; Joliet names are whole 16-bit units.
[[nodiscard]] PathTableRead TakeEntry(TableReader& reader, bool typeM, bool root, RawEntry& e) {
    if (reader.Left() < Pt::FixedSize) return PathTableRead::BadEntry;
    if (!reader.Take(e.Fixed, Pt::FixedSize)) return PathTableRead::Unreadable;
    e.NameLength = e.Fixed[Pt::NameLength];
    e.AttrLength = e.Fixed[Pt::AttrLength];
    const std::uint8_t* extent = e.Fixed + Pt::Extent;
    const std::uint8_t* parent = e.Fixed + Pt::Parent;
    e.Extent = typeM ? ReadBe32(extent) : ReadLe32(std::span<const std::uint8_t, 4>{extent, 4});
    e.Parent = typeM ? static_cast<std::uint16_t>(parent[0] << 8 | parent[1])
                     : ReadLe16(std::span<const std::uint8_t, 2>{parent, 2});
    const std::size_t padded = PaddedName(e.NameLength);
    if (e.NameLength == 0 || reader.Left() < padded) return PathTableRead::BadEntry;
    if (!root && tables.Which == PathTableOf::Joliet && e.NameLength % 2 != 0) {
        return PathTableRead::BadEntry;
    }
    if (!reader.Take(e.Name, padded)) return PathTableRead::Unreadable;
    return PathTableRead::Read;
}

// The type L table into memory, every entry checked.
[[nodiscard]] PathTableRead TakeTable(File& image, std::uint32_t location) {
    TableReader reader(image, location, tables.Size);
    RawEntry e{};
    while (reader.Left() > 0) {
        const PathTableRead taken = TakeEntry(reader, false, tables.Count == 0, e);
        if (taken != PathTableRead::Read) return taken;
        if (tables.Count == MaxPathTableEntries) return PathTableRead::TooBig;
        const std::size_t number = tables.Count + 1;
        Entry& entry = tables.Entries[tables.Count];
        entry = Entry{e.Extent,     static_cast<std::uint32_t>(tables.NamesUsed),
                      e.Parent,     1,
                      e.NameLength, e.AttrLength};
        if (number == 1) {
            if (e.NameLength != 1 || e.Name[0] != 0 || e.Parent != 1) return PathTableRead::BadRoot;
        } else {
            // Every parent comes before its children: the tree has no loop.
            if (e.Parent == 0 || e.Parent >= number) return PathTableRead::BadParent;
            entry.Level = static_cast<std::uint16_t>(tables.Entries[e.Parent - 1].Level + 1);
            const Entry& previous = tables.Entries[tables.Count - 1];
            if (entry.Level < previous.Level ||
                (entry.Level == previous.Level && entry.Parent < previous.Parent)) {
                return PathTableRead::Unsorted;
            }
        }
        // The names never take more than the table, which is bounded.
        std::memcpy(tables.Names + tables.NamesUsed, e.Name, e.NameLength);
        tables.NamesUsed += e.NameLength;
        ++tables.Count;
    }
    return PathTableRead::Read;
}

// Another table of the descriptor, entry for entry against the one in memory.
[[nodiscard]] PathTableRead CompareTable(File& image, std::uint32_t location, bool typeM) {
    TableReader reader(image, location, tables.Size);
    RawEntry e{};
    for (std::size_t k = 0; k < tables.Count; ++k) {
        const PathTableRead taken = TakeEntry(reader, typeM, k == 0, e);
        if (taken == PathTableRead::Unreadable) return taken;
        const Entry& entry = tables.Entries[k];
        if (taken != PathTableRead::Read || e.NameLength != entry.NameLength ||
            e.AttrLength != entry.AttrLength || e.Extent != entry.Extent ||
            e.Parent != entry.Parent ||
            std::memcmp(e.Name, tables.Names + entry.NameAt, e.NameLength) != 0) {
            return PathTableRead::TablesDiffer;
        }
    }
    return PathTableRead::Read;
}

[[nodiscard]] PathTableRead CheckAndRead(File& image, PathTableOf which) {
    const DescriptorSet& set = Iso9660Layer.Descriptors;
    if (which == PathTableOf::Joliet && !IsSet(set.HasJoliet)) return PathTableRead::NoDescriptor;
    const SectorBuffer& d = DescriptorOf(which);
    tables.Which = which;
    tables.Size = SizeIn(d);
    for (std::size_t t = 0; t < TableCount; ++t) tables.Locations[t] = LocationIn(d, t);
    if (tables.Size == 0 || tables.Locations[0] == 0) return PathTableRead::NoTable;
    if (tables.Size > MaxPathTableBytes) return PathTableRead::TooBig;
    const std::int64_t sectors = SectorsOf(tables.Size);
    for (std::size_t t = 0; t < TableCount; ++t) {
        const std::int64_t first = tables.Locations[t];
        if (first == 0) continue;
        if (first <= FirstDescriptorSector || first + sectors > std::int64_t{1} << 32) {
            return PathTableRead::BadLocation;
        }
        for (std::size_t u = 0; u < t; ++u) {
            if (tables.Locations[u] != 0 && Overlap(first, sectors, tables.Locations[u], sectors)) {
                return PathTableRead::BadLocation;
            }
        }
        if (OverlapsOtherDescriptor(which, first, sectors)) return PathTableRead::BadLocation;
    }
    const PathTableRead read = TakeTable(image, tables.Locations[0]);
    if (read != PathTableRead::Read) return read;
    for (std::size_t t = 1; t < TableCount; ++t) {
        if (tables.Locations[t] == 0) continue;
        const PathTableRead same = CompareTable(image, tables.Locations[t], IsTypeM(t));
        if (same != PathTableRead::Read) return same;
    }
    return PathTableRead::Read;
}

// The entry with the extent: its index.
[[nodiscard]] PathTableChange FindExtent(std::uint32_t extent, std::size_t& index) {
    std::size_t found = 0;
    for (std::size_t k = 0; k < tables.Count; ++k) {
        if (tables.Entries[k].Extent != extent) continue;
        if (found++ == 0) index = k;
    }
    if (found == 0) return PathTableChange::NotFound;
    return found == 1 ? PathTableChange::Done : PathTableChange::Ambiguous;
}

[[nodiscard]] bool ValidName(const std::uint8_t* name, std::size_t nameLength) {
    if (nameLength == 0 || nameLength > MaxNameBytes) return false;
    if (tables.Which == PathTableOf::Joliet && nameLength % 2 != 0) return false;
    return nameLength != 1 || name[0] > 1;
}

// Another child of the parent (number) has a name that orders as this one.
[[nodiscard]] bool SiblingNamed(std::uint16_t parent, std::size_t self, const std::uint8_t* name,
                                std::size_t nameLength) {
    for (std::size_t k = 1; k < tables.Count; ++k) {
        const Entry& e = tables.Entries[k];
        if (k == self || e.Parent != parent) continue;
        if (CompareNames(tables.Names + e.NameAt, e.NameLength, name, nameLength,
                         tables.Which == PathTableOf::Joliet) == 0) {
            return true;
        }
    }
    return false;
}

// The name into the pool, where its entry will take it from: the names no entry uses any
// longer are dropped first when there is no room behind the others.
[[nodiscard]] std::uint32_t StoreName(const std::uint8_t* name, std::size_t nameLength) {
    std::uint8_t copy[MaxNameBytes];
    std::memcpy(copy, name, nameLength);  // the name may be one of the pool's own
    if (tables.NamesUsed + nameLength > PoolBytes) {
        std::uint32_t* byPlace = tables.Order;
        for (std::size_t k = 0; k < tables.Count; ++k) byPlace[k] = static_cast<std::uint32_t>(k);
        std::sort(byPlace, byPlace + tables.Count, [](std::uint32_t a, std::uint32_t b) {
            return tables.Entries[a].NameAt < tables.Entries[b].NameAt;
        });
        std::size_t used = 0;
        for (std::size_t k = 0; k < tables.Count; ++k) {
            Entry& e = tables.Entries[byPlace[k]];
            std::memmove(tables.Names + used, tables.Names + e.NameAt, e.NameLength);
            e.NameAt = static_cast<std::uint32_t>(used);
            used += e.NameLength;
        }
        tables.NamesUsed = used;
    }
    const auto at = static_cast<std::uint32_t>(tables.NamesUsed);
    std::memcpy(tables.Names + at, copy, nameLength);
    tables.NamesUsed += nameLength;
    return at;
}

// The order built again, breadth first from the root: each directory's children as they
// stood, the entry `placed` (when there is one) among its siblings by its name, and the
// entries of `removed` (when there is one) and below it left out. Parent numbers and
// levels follow the new places.
void RebuildOrder(std::size_t placed, std::size_t removed) {
    const std::size_t n = tables.Count;
    const auto parentOf = [](std::size_t k) { return std::size_t{tables.Entries[k].Parent} - 1; };
    for (std::size_t k = 0; k < n; ++k) {
        tables.Removed[k] = k == removed || (k > 0 && tables.Removed[parentOf(k)]);
    }
    std::fill_n(tables.ChildStart, n + 1, 0);
    for (std::size_t k = 1; k < n; ++k) {
        if (!tables.Removed[k] && k != placed) ++tables.ChildStart[parentOf(k) + 1];
    }
    for (std::size_t k = 0; k < n; ++k) tables.ChildStart[k + 1] += tables.ChildStart[k];
    // Filled from each start on: NewNumber serves as the fill mark until the walk.
    for (std::size_t k = 0; k < n; ++k) tables.NewNumber[k] = tables.ChildStart[k];
    for (std::size_t k = 1; k < n; ++k) {
        if (!tables.Removed[k] && k != placed) {
            tables.Children[tables.NewNumber[parentOf(k)]++] = static_cast<std::uint32_t>(k);
        }
    }
    std::size_t count = 0;
    const auto take = [&count](std::size_t k) {
        tables.Order[count] = static_cast<std::uint32_t>(k);
        tables.NewNumber[k] = static_cast<std::uint32_t>(++count);
    };
    take(0);
    for (std::size_t head = 0; head < count; ++head) {
        const std::size_t parent = tables.Order[head];
        bool placedDue = placed != NoEntry && parentOf(placed) == parent;
        for (std::uint32_t c = tables.ChildStart[parent]; c < tables.ChildStart[parent + 1]; ++c) {
            const std::size_t child = tables.Children[c];
            if (placedDue && CompareEntries(tables.Entries[placed], tables.Entries[child]) < 0) {
                take(placed);
                placedDue = false;
            }
            take(child);
        }
        if (placedDue) take(placed);
    }
    for (std::size_t k = 0; k < count; ++k) {
        Entry e = tables.Entries[tables.Order[k]];
        if (k == 0) {
            e.Parent = 1;
            e.Level = 1;
        } else {
            e.Parent = static_cast<std::uint16_t>(tables.NewNumber[e.Parent - 1]);
            e.Level = static_cast<std::uint16_t>(tables.Rebuilt[e.Parent - 1].Level + 1);
        }
        tables.Rebuilt[k] = e;
    }
    std::copy_n(tables.Rebuilt, count, tables.Entries);
    tables.Count = count;
}

// One table's bytes into count sectors from first on: the entries in its byte order,
// then zeros.
[[nodiscard]] bool WriteTable(File& image, std::int64_t first, std::int64_t count, bool typeM) {
    SectorBuffer buffer{};
    std::size_t at = 0;
    std::int64_t sector = first;
    const auto put = [&](const std::uint8_t* bytes, std::size_t length) {
        while (length > 0) {
            const std::size_t n = std::min(length, SectorSize - at);
            std::memcpy(buffer.data() + at, bytes, n);
            at += n;
            bytes += n;
            length -= n;
            if (at == SectorSize) {
                if (!IsSet(WriteSector(image, buffer, sector++))) return false;
                buffer.fill(0);
                at = 0;
            }
        }
        return true;
    };
    static constexpr std::uint8_t Pad[1] = {0};
    for (std::size_t k = 0; k < tables.Count; ++k) {
        const Entry& e = tables.Entries[k];
        std::uint8_t fixed[Pt::FixedSize] = {e.NameLength, e.AttrLength};
        if (typeM) {
            WriteBe32(fixed + Pt::Extent, e.Extent);
            fixed[Pt::Parent] = static_cast<std::uint8_t>(e.Parent >> 8);
            fixed[Pt::Parent + 1] = static_cast<std::uint8_t>(e.Parent);
        } else {
            WriteLe32(std::span<std::uint8_t, 4>{fixed + Pt::Extent, 4}, e.Extent);
            WriteLe16(std::span<std::uint8_t, 2>{fixed + Pt::Parent, 2}, e.Parent);
        }
        if (!put(fixed, sizeof fixed) || !put(tables.Names + e.NameAt, e.NameLength)) return false;
        if (e.NameLength % 2 != 0 && !put(Pad, 1)) return false;
    }
    if (at > 0 && !IsSet(WriteSector(image, buffer, sector++))) return false;
    static constexpr SectorBuffer Zeros{};
    while (sector < first + count) {
        if (!IsSet(WriteSector(image, Zeros, sector++))) return false;
    }
    return true;
}

}  // namespace

void ForgetPathTable() {
    tables.Loaded = false;
    tables.Count = 0;
    tables.NamesUsed = 0;
}

PathTableRead ReadPathTable(File& image, PathTableOf which) {
    ForgetPathTable();
    const PathTableRead read = CheckAndRead(image, which);
    if (read != PathTableRead::Read) {
        ForgetPathTable();
        return read;
    }
    tables.Loaded = true;
    return read;
}

bool HasPathTable() {
    return tables.Loaded;
}

std::size_t PathTableEntryCount() {
    return tables.Loaded ? tables.Count : 0;
}

PathTableEntry PathTableEntryAt(std::size_t number) {
    if (!tables.Loaded || number == 0 || number > tables.Count) return {};
    const Entry& e = tables.Entries[number - 1];
    return {e.Extent, e.Parent, e.Level, e.AttrLength, tables.Names + e.NameAt, e.NameLength};
}

std::uint32_t PathTableSize() {
    return tables.Loaded ? static_cast<std::uint32_t>(TableBytes()) : 0;
}

PathTableChange SetPathTableExtent(std::uint32_t extent, std::uint32_t newExtent) {
    if (!tables.Loaded) return PathTableChange::NoTable;
    std::size_t index = 0;
    const PathTableChange found = FindExtent(extent, index);
    if (found != PathTableChange::Done) return found;
    std::size_t other = 0;
    if (newExtent != extent && FindExtent(newExtent, other) != PathTableChange::NotFound) {
        return PathTableChange::Exists;
    }
    // The extent is no part of the order: nothing moves.
    tables.Entries[index].Extent = newExtent;
    return PathTableChange::Done;
}

PathTableChange InsertPathTableEntry(std::uint32_t parentExtent, const std::uint8_t* name,
                                     std::size_t nameLength, std::uint32_t extent) {
    if (!tables.Loaded) return PathTableChange::NoTable;
    if (!ValidName(name, nameLength)) return PathTableChange::BadName;
    std::size_t parent = 0;
    const PathTableChange found = FindExtent(parentExtent, parent);
    if (found != PathTableChange::Done) return found;
    std::size_t other = 0;
    if (FindExtent(extent, other) != PathTableChange::NotFound) return PathTableChange::Exists;
    const auto parentNumber = static_cast<std::uint16_t>(parent + 1);
    if (SiblingNamed(parentNumber, NoEntry, name, nameLength)) return PathTableChange::Exists;
    if (tables.Count == MaxPathTableEntries ||
        TableBytes() + Pt::FixedSize + PaddedName(nameLength) > MaxPathTableBytes) {
        return PathTableChange::Full;
    }
    const std::uint32_t at = StoreName(name, nameLength);
    tables.Entries[tables.Count] =
        Entry{extent, at, parentNumber, 0, static_cast<std::uint8_t>(nameLength), 0};
    ++tables.Count;
    RebuildOrder(tables.Count - 1, NoEntry);
    return PathTableChange::Done;
}

PathTableChange RemovePathTableSubtree(std::uint32_t extent) {
    if (!tables.Loaded) return PathTableChange::NoTable;
    std::size_t index = 0;
    const PathTableChange found = FindExtent(extent, index);
    if (found != PathTableChange::Done) return found;
    if (index == 0) return PathTableChange::IsRoot;
    RebuildOrder(NoEntry, index);
    return PathTableChange::Done;
}

PathTableChange RenamePathTableEntry(std::uint32_t extent, const std::uint8_t* name,
                                     std::size_t nameLength) {
    if (!tables.Loaded) return PathTableChange::NoTable;
    if (!ValidName(name, nameLength)) return PathTableChange::BadName;
    std::size_t index = 0;
    const PathTableChange found = FindExtent(extent, index);
    if (found != PathTableChange::Done) return found;
    if (index == 0) return PathTableChange::IsRoot;
    if (SiblingNamed(tables.Entries[index].Parent, index, name, nameLength)) {
        return PathTableChange::Exists;
    }
    const std::uint64_t bytes =
        TableBytes() - PaddedName(tables.Entries[index].NameLength) + PaddedName(nameLength);
    if (bytes > MaxPathTableBytes) return PathTableChange::Full;
    const std::uint32_t at = StoreName(name, nameLength);
    tables.Entries[index].NameAt = at;
    tables.Entries[index].NameLength = static_cast<std::uint8_t>(nameLength);
    RebuildOrder(index, NoEntry);
    return PathTableChange::Done;
}

PathTableWrite WritePathTable(File& image, PathTableSectors* room) {
    if (!tables.Loaded) return PathTableWrite::NoTable;
    const auto size = static_cast<std::uint32_t>(TableBytes());
    const std::int64_t own = SectorsOf(tables.Size);
    const std::int64_t needed = SectorsOf(size);
    const bool moves = needed > own;
    std::int64_t targets[TableCount] = {};
    const auto giveBack = [&]() {
        for (std::size_t t = 0; t < TableCount && moves; ++t) {
            if (targets[t] > 0)
                room->GiveBackSectors(targets[t], static_cast<std::uint32_t>(needed));
        }
    };
    for (std::size_t t = 0; t < TableCount; ++t) {
        if (tables.Locations[t] == 0) continue;
        if (!moves) {
            targets[t] = tables.Locations[t];
            continue;
        }
        const std::int64_t first =
            room == nullptr ? -1 : room->TakeSectors(static_cast<std::uint32_t>(needed));
        // A location is 32 bits, and sector 0 would say there is no table.
        if (first <= 0 || first + needed > std::int64_t{1} << 32) {
            if (first > 0) room->GiveBackSectors(first, static_cast<std::uint32_t>(needed));
            giveBack();
            return PathTableWrite::NoRoom;
        }
        targets[t] = first;
    }
    // Every table's sectors checked before the first is written.
    const std::int64_t span = moves ? needed : own;
    for (std::size_t t = 0; t < TableCount; ++t) {
        if (targets[t] == 0) continue;
        bool barred = CheckSectorWrite(image, targets[t], span).Barred() ||
                      OverlapsOtherDescriptor(tables.Which, targets[t], span);
        for (std::size_t u = 0; u < TableCount; ++u) {
            if (u < t && targets[u] != 0 && Overlap(targets[t], span, targets[u], span)) {
                barred = true;
            }
            // A table that moves is written nowhere near the tables it leaves.
            if (moves && tables.Locations[u] != 0 &&
                Overlap(targets[t], span, tables.Locations[u], own)) {
                barred = true;
            }
        }
        if (barred) {
            giveBack();
            return PathTableWrite::Barred;
        }
    }
    for (std::size_t t = 0; t < TableCount; ++t) {
        if (targets[t] != 0 && !WriteTable(image, targets[t], span, IsTypeM(t))) {
            return PathTableWrite::WriteFailed;
        }
    }

    // The sectors the tables no longer use: their old ones when they moved, those behind
    // their new end when they shrank.
    if (room != nullptr) {
        for (std::size_t t = 0; t < TableCount; ++t) {
            if (tables.Locations[t] == 0) continue;
            if (moves) {
                room->LeftSectors(tables.Locations[t], static_cast<std::uint32_t>(own));
            } else if (needed < own) {
                room->LeftSectors(tables.Locations[t] + needed,
                                  static_cast<std::uint32_t>(own - needed));
            }
        }
    }
    DescriptorSet& set = Iso9660Layer.Descriptors;
    SectorBuffer& descriptor = tables.Which == PathTableOf::Joliet ? set.Joliet : set.Primary;
    const SectorBuffer before = descriptor;
    const auto follow = [&](SectorBuffer& d) {
        SetBoth32At<Pt::Size>(d, size);
        for (std::size_t t = 0; t < TableCount; ++t) {
            SetLocationIn(d, t, static_cast<std::uint32_t>(targets[t]));
        }
    };
    follow(descriptor);
    for (std::size_t k = 0; k < set.KeptCount; ++k) {
        if (SameTables(set.Kept[k], before)) follow(set.Kept[k]);
    }
    tables.Size = size;
    for (std::size_t t = 0; t < TableCount; ++t) {
        tables.Locations[t] = static_cast<std::uint32_t>(targets[t]);
    }
    return PathTableWrite::Written;
}

std::size_t KeptDescriptorsWithOtherPathTables() {
    const DescriptorSet& set = Iso9660Layer.Descriptors;
    std::size_t other = 0;
    for (std::size_t k = 0; k < set.KeptCount; ++k) {
        const SectorBuffer& d = set.Kept[k];
        if (LocationIn(d, 0) == 0) continue;
        if (SameTables(d, set.Primary)) continue;
        if (IsSet(set.HasJoliet) && SameTables(d, set.Joliet)) continue;
        ++other;
    }
    return other;
}

}  // namespace varnokt
