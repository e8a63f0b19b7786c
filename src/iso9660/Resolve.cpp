// The file that a path names in every tree: its records by its names, and in the other
// tree by its data.

#include <algorithm>
#include <utility>

#include "Iso9660.h"
#include "Lookup.h"
#include "State.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

using Tree = DirectoryTree;

LookupMemory& memory = Iso9660Layer.Lookups;

// Directories found to correspond (see Counterpart).
Counterpart (&counterparts)[RememberedCounterparts] = memory.Counterparts;
std::size_t& nextCounterpart = memory.NextCounterpart;

const Counterpart* RememberedCounterpart(Tree from, std::uint32_t extent) {
    for (const Counterpart& c : counterparts) {
        if (c.Used && c.From == from && c.FromExtent == extent) return &c;
    }
    return nullptr;
}

void Remember(Tree from, std::uint32_t extent, const DirectoryRecord& to) {
    counterparts[nextCounterpart] = {true, from, extent, to};
    nextCounterpart = (nextCounterpart + 1) % RememberedCounterparts;
}

// A search of a whole tree for the records with one extent location and data length;
// it gives up past these bounds, and a search that gave up settles nothing.
inline constexpr std::size_t MaxWalkDepth = 64;
inline constexpr std::size_t MaxWalkSectors = std::size_t{1} << 18;

struct TreeWalk {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    int Found = 0;  // counted up to 2
    std::int64_t Position = 0;
    DirectoryRecord Directory;  // the directory of the first one found
    bool Complete = true;       // false past the bounds
    bool Broken = false;        // a directory could not be read whole
    std::size_t Sectors = 0;
};

bool IsDotOrDotDot(const SectorBuffer& buffer, std::size_t i) {
    return buffer[i + Dr::NameLength] == 1 && buffer[i + Dr::FixedSize] <= 1;
}

void WalkTree(File& image, const DirectoryRecord& directory, std::size_t depth, TreeWalk& walk) {
    walk.Sectors += (std::size_t{directory.DataLength()} + SectorSize - 1) / SectorSize;
    if (depth > MaxWalkDepth || walk.Sectors > MaxWalkSectors) {
        walk.Complete = false;
        return;
    }
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            DirectoryRecord record;
            record = DirectoryRecord::At(SectorView{buffer}, i);
            if (record.IsDirectory()) {
                if (!IsDotOrDotDot(buffer, i)) WalkTree(image, record, depth + 1, walk);
            } else if (record.ExtentLocation() == walk.Extent &&
                       record.DataLength() == walk.Length && walk.Found++ == 0) {
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), walk.Position))
                    walk.Complete = false;
                walk.Directory = directory;
            }
            return !walk.Complete || walk.Broken || walk.Found >= 2;
        });
    if (end == ScanEnd::Broken) walk.Broken = true;
}

// The file's records in `tree` from the one at `position` of `directory` on.
bool TakeFile(File& image, const DirectoryRecord& directory, std::int64_t position,
              FileRecords& records) {
    FileCollector collector(records);
    bool started = false;
    ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            std::int64_t at = 0;
            if (!started) {
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), at) || at != position) {
                    return false;
                }
                started = true;
            }
            return !collector.Take(sector, buffer, i);
        });
    records.Directory = directory;
    return started && collector.Finish();
}

PathResolution Several(Tree tree) {
    return tree == Tree::Iso ? PathResolution::SeveralInIso : PathResolution::SeveralInJoliet;
}

// The file records of one directory that hold the data a path's file has (its extent
// location and data length), with their names: mastering tools give hard links and all
// empty files one extent, so several files may hold the same data.
struct SharedRecord {
    std::int64_t Position = 0;
    ComparisonName Names[MaxComparisonNames];
    std::size_t NameCount = 0;
    char Shown[256] = {};  // the name as a message shows it, code page 866
};
inline constexpr std::size_t MostSameData = 16;
struct SameDataList {
    Tree In = Tree::Iso;
    SharedRecord Items[MostSameData];
    std::size_t Count = 0;
    bool More = false;  // there were more than MostSameData
};

// The lists behind the last ambiguity of that kind, for its message.
SameDataList claimed;    // the other tree's records that may be the file's
SameDataList claimants;  // the records of the file's own tree that hold its data
SameDataList looked;     // the records of the other tree being looked at

// Returns false when the directory could not be read whole. The record at `keep` is
// listed whatever number of records comes before it.
bool ListSameData(File& image, const DirectoryRecord& directory, Tree tree, std::uint32_t extent,
                  std::uint32_t length, SameDataList& list, std::int64_t keep = -1) {
    list.In = tree;
    list.Count = 0;
    list.More = false;
    // A copy of each sector: a Rock Ridge name may read its continuation area.
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            const auto fixed = view.subspan(i).first<Dr::FixedSize>();
            if ((fixed[Dr::FileFlags] & Dr::DirectoryFlag) != 0) return false;
            if (Le32At<Dr::ExtentLocation>(fixed) != extent ||
                Le32At<Dr::DataLength>(fixed) != length) {
                return false;
            }
            std::int64_t position = 0;
            static_cast<void>(SectorPosition(sector, static_cast<std::uint32_t>(i), position));
            if (list.Count == MostSameData) {
                list.More = true;
                if (position != keep) return keep < 0;
                --list.Count;
            }
            SharedRecord& item = list.Items[list.Count++];
            item.Position = position;
            item.NameCount = ComparisonNames(image, view, i, tree, item.Names);
            const std::uint8_t* name = buffer.data() + i + Dr::FixedSize;
            const std::size_t nameLength = buffer[i + Dr::NameLength];
            auto* shown = reinterpret_cast<std::uint8_t*>(item.Shown);
            if (tree == Tree::Joliet) {
                const auto characters = static_cast<std::uint16_t>(nameLength / 2);
                JolietToCp866(shown, name, characters);
                item.Shown[characters] = '\0';
            } else {
                std::copy_n(name, nameLength, shown);
                item.Shown[nameLength] = '\0';
            }
            return false;
        });
    return end != ScanEnd::Broken;
}

// Two records of the two trees name one file: a name of one is a name of the other (the
// Joliet name is the ISO 9660 or the Rock Ridge name, letter case aside).
bool NamesCorrespond(const SharedRecord& a, const SharedRecord& b) {
    for (std::size_t x = 0; x < a.NameCount; ++x) {
        for (std::size_t y = 0; y < b.NameCount; ++y) {
            if (a.Names[x].Length == b.Names[y].Length &&
                std::equal(a.Names[x].Bytes, a.Names[x].Bytes + a.Names[x].Length,
                           b.Names[y].Bytes)) {
                return true;
            }
        }
    }
    return false;
}

enum class Claim : std::uint8_t { Take, Hidden, Ambiguous, Unknown };

// Which of the other tree's records `candidates` (of one directory) is the file's, when
// other files of the file's own directory hold the same data: the one whose name
// corresponds to the file's. With none, a record whose name is that of another of these
// files is that file's, and the file is hidden from the other tree when all of them are
// so; anything else is ambiguous. `taken` is then the index of the record to take.
Claim DecideClaim(File& image, const FileRecords& found, Tree from, SameDataList& candidates,
                  std::size_t& taken) {
    const std::uint32_t extent = found.First.ExtentLocation();
    const std::uint32_t length = found.First.DataLength();
    if (!ListSameData(image, found.Directory, from, extent, length, claimants,
                      found.Positions[0])) {
        return Claim::Unknown;
    }
    const SharedRecord* self = nullptr;
    for (std::size_t k = 0; k < claimants.Count; ++k) {
        if (claimants.Items[k].Position == found.Positions[0]) self = &claimants.Items[k];
    }
    if (self == nullptr) return Claim::Unknown;
    // Nothing else of the file's directory holds the data: the only candidate is it.
    if (claimants.Count == 1 && !claimants.More && candidates.Count == 1 && !candidates.More) {
        taken = 0;
        return Claim::Take;
    }
    std::size_t matching = 0;
    bool allOthers = !candidates.More;
    for (std::size_t k = 0; k < candidates.Count; ++k) {
        if (NamesCorrespond(candidates.Items[k], *self)) {
            taken = k;
            ++matching;
            continue;
        }
        bool other = false;
        for (std::size_t c = 0; c < claimants.Count; ++c) {
            if (&claimants.Items[c] != self &&
                NamesCorrespond(candidates.Items[k], claimants.Items[c]))
                other = true;
        }
        allOthers = allOthers && other;
    }
    if (matching == 1) return Claim::Take;
    if (matching == 0 && allOthers) return Claim::Hidden;
    claimed = candidates;
    return Claim::Ambiguous;
}

// The file was found in `from` only: its record in the other tree, if it has one.
PathResolution FindCounterpart(File& image, const char* path, Tree from, ResolvedPath& resolved) {
    const Tree to = from == Tree::Iso ? Tree::Joliet : Tree::Iso;
    const FileRecords& found = from == Tree::Iso ? resolved.Iso : resolved.Joliet;
    FileRecords& other = to == Tree::Iso ? resolved.Iso : resolved.Joliet;
    const std::uint32_t extent = found.First.ExtentLocation();
    const std::uint32_t length = found.First.DataLength();
    const std::uint32_t fromDirectory = found.Directory.ExtentLocation();

    // The directory of the same path, by the other tree's names.
    DirectoryRecord directory;
    bool broken = false;
    const std::int64_t parent = WalkPath(image, path, to, true, directory, nullptr, broken);
    if (broken) return PathResolution::NotFound;
    // The records there that hold the file's data are its record only when nothing else
    // could claim them, or their names say whose they are.
    // Whether another file of the file's own directory holds the same data: the index
    // answers that at once, and only then are the records of both directories listed
    // with their names.
    const auto shared = [&] {
        FileRecords scratch;
        return FindSameDataRecords(image, found.Directory, from, extent, length, 2, scratch);
    };
    // The records of `in` that hold the file's data are its record only when nothing
    // else could claim them, or their names say whose they are.
    const auto decide = [&](const DirectoryRecord& in, PathResolution several) {
        if (!ListSameData(image, in, to, extent, length, looked)) {
            return PathResolution::NotFound;
        }
        std::size_t k = 0;
        switch (DecideClaim(image, found, from, looked, k)) {
            case Claim::Take:
                return TakeFile(image, in, looked.Items[k].Position, other) ? PathResolution::Found
                                                                            : Several(to);
            case Claim::Hidden:
                other.Count = 0;
                return PathResolution::Found;
            case Claim::Ambiguous:
                // Several records of the other tree, no claim by another file: as before.
                return claimants.Count == 1 && !claimants.More ? several
                                                               : PathResolution::SharedData;
            case Claim::Unknown:
                break;
        }
        return PathResolution::NotFound;
    };
    if (parent != 0 && directory.IsDirectory()) {
        const int count = FindSameDataRecords(image, directory, to, extent, length, 2, other);
        if (count >= 1) {
            const int claims = shared();
            if (claims < 0) return PathResolution::NotFound;
            // One record there and nothing else to claim it: the file, when its extents
            // stand together.
            if (count == 1 && claims == 1) {
                return other.Count != 0 ? PathResolution::Found : Several(to);
            }
            return decide(directory, Several(to));
        }
    } else if (const Counterpart* known = RememberedCounterpart(from, fromDirectory)) {
        const DirectoryRecord remembered = known->To;
        if (FindSameDataRecords(image, remembered, to, extent, length, 2, other) == 1) {
            const int claims = shared();
            if (claims == 1) return other.Count != 0 ? PathResolution::Found : Several(to);
            const PathResolution resolution =
                claims < 0 ? PathResolution::NotFound : decide(remembered, Several(to));
            if (resolution != PathResolution::NotFound) return resolution;
        }
    }

    // Anywhere in the other tree: only one record may be it.
    TreeWalk walk;
    walk.Extent = extent;
    walk.Length = length;
    DirectoryRecord root;
    const SectorBuffer& descriptor = to == Tree::Iso ? Descriptors().Primary : Descriptors().Joliet;
    root = DirectoryRecord::RootOf(descriptor);
    WalkTree(image, root, 0, walk);
    // Where a directory cannot be read, the file's absence is not known.
    if (walk.Broken && walk.Found < 2) return PathResolution::NotFound;
    if (!walk.Complete || walk.Found >= 2) return Several(to);
    if (walk.Found == 0) return PathResolution::Found;  // hidden from that tree
    Remember(from, fromDirectory, walk.Directory);
    const int claims = shared();
    if (claims < 0) return PathResolution::NotFound;
    if (claims == 1) {
        return TakeFile(image, walk.Directory, walk.Position, other) ? PathResolution::Found
                                                                     : Several(to);
    }
    return decide(walk.Directory, Several(to));
}

}  // namespace

PathResolution ResolvePath(File& image, const char* path, ResolvedPath& resolved) {
    resolved.Iso.Count = 0;
    resolved.Joliet.Count = 0;
    const bool joliet = IsSet(Descriptors().HasJoliet);
    const bool iso = IsSet(Descriptors().HasPrimary);
    // A tree whose directories could not be read cannot tell that the file is not there:
    // the path is then not found, as it always was.
    if (joliet && !LookupFile(image, path, Tree::Joliet, resolved.Joliet))
        return PathResolution::NotFound;
    if (iso && !LookupFile(image, path, Tree::Iso, resolved.Iso)) return PathResolution::NotFound;
    if (resolved.Iso.Ambiguous) return PathResolution::SeveralInIso;
    const bool inJoliet = resolved.Joliet.Count != 0;
    const bool inIso = resolved.Iso.Count != 0;
    if (inJoliet && inIso) {
        return resolved.Joliet.First.ExtentLocation() == resolved.Iso.First.ExtentLocation()
                   ? PathResolution::Found
                   : PathResolution::TreesDiffer;
    }
    if (!inJoliet && !inIso) return PathResolution::NotFound;
    if (!joliet || !iso) return PathResolution::Found;
    return FindCounterpart(image, path, inIso ? Tree::Iso : Tree::Joliet, resolved);
}

namespace {

const char* TreeName(Tree tree) {
    return tree == Tree::Iso ? "ISO 9660" : "Joliet";
}

void PrintNames(const SameDataList& list) {
    for (std::size_t k = 0; k < list.Count; ++k) {
        Print("%s%s", k == 0 ? "" : ", ", list.Items[k].Shown);
    }
    if (list.More) Print(", ...");
}

// The candidates of both trees, so that the user can name the file by a name that only
// it carries, or see what the mastering tool shared.
void PrintSharedData(const char* path) {
    Print("Error: Path %s is ambiguous: in the %s tree ", path, TreeName(claimed.In));
    PrintNames(claimed);
    Print(" may be its record; in the %s tree ", TreeName(claimants.In));
    PrintNames(claimants);
    Print(" hold the same data\n");
}

}  // namespace

void PrintUnresolved(const char* path, PathResolution resolution) {
    switch (resolution) {
        case PathResolution::Found:
            return;
        case PathResolution::NotFound:
            Print("Error: Can't find file %s in ISO image\n", path);
            return;
        case PathResolution::TreesDiffer:
            Print(
                "Error: Path %s is ambiguous: it names different files in the ISO 9660 and "
                "the Joliet tree\n",
                path);
            return;
        case PathResolution::SharedData:
            PrintSharedData(path);
            return;
        case PathResolution::SeveralInIso:
        case PathResolution::SeveralInJoliet:
            Print(
                "Error: Path %s is ambiguous: more than one record of the %s tree may be its "
                "file\n",
                path, resolution == PathResolution::SeveralInIso ? "ISO 9660" : "Joliet");
            return;
    }
}

bool PathNamesDirectory(File& image, const char* path) {
    // A walk that ends at a directory gives its record; one that fails on the way gives
    // the last directory it reached, which is the parent or one above it.
    for (const Tree tree : {Tree::Joliet, Tree::Iso}) {
        DirectoryRecord record;
        DirectoryRecord parent;
        bool broken = false;
        if (WalkPath(image, path, tree, false, record, nullptr, broken) != 0 || broken ||
            !record.IsDirectory())
            continue;
        if (WalkPath(image, path, tree, true, parent, nullptr, broken) != 0 && !broken &&
            parent.ExtentLocation() != record.ExtentLocation())
            return true;
    }
    return false;
}

namespace {

// The search of FindDataRecords: every directory of one tree, within the bounds of the
// search for a counterpart.
struct DataWalk {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    DataRecords* Found = nullptr;
    DataRecordSearch Result = DataRecordSearch::Complete;
    std::size_t Sectors = 0;
};

void WalkForData(File& image, const DirectoryRecord& directory, std::size_t depth, DataWalk& walk) {
    walk.Sectors += (std::size_t{directory.DataLength()} + SectorSize - 1) / SectorSize;
    if (depth > MaxWalkDepth || walk.Sectors > MaxWalkSectors) {
        walk.Result = DataRecordSearch::TooMany;
        return;
    }
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            DirectoryRecord record;
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                        record.Bytes.begin());
            if (record.IsDirectory()) {
                if (!IsDotOrDotDot(buffer, i)) WalkForData(image, record, depth + 1, walk);
            } else if (record.ExtentLocation() == walk.Extent &&
                       record.DataLength() == walk.Length) {
                DataRecords& found = *walk.Found;
                std::int64_t position = 0;
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), position)) {
                    walk.Result = DataRecordSearch::Broken;
                } else if (std::find(found.Positions, found.Positions + found.Count, position) ==
                           found.Positions + found.Count) {
                    if (found.Count == MaxDataRecords) {
                        walk.Result = DataRecordSearch::TooMany;
                    } else {
                        found.Positions[found.Count] = position;
                        found.Records[found.Count++] = record;
                    }
                }
            }
            return walk.Result != DataRecordSearch::Complete;
        });
    if (end == ScanEnd::Broken && walk.Result == DataRecordSearch::Complete)
        walk.Result = DataRecordSearch::Broken;
}

}  // namespace

DataRecordSearch FindDataRecords(File& image, std::uint32_t extent, std::uint32_t length,
                                 DataRecords& found) {
    found.Count = 0;
    DataWalk walk;
    walk.Extent = extent;
    walk.Length = length;
    walk.Found = &found;
    for (const auto& [has, descriptor] :
         {std::pair{Descriptors().HasJoliet, &Descriptors().Joliet},
          std::pair{Descriptors().HasPrimary, &Descriptors().Primary}}) {
        if (!IsSet(has)) continue;
        DirectoryRecord root;
        std::copy_n(descriptor->begin() + Vd::RootRecord, Dr::FixedSize, root.Bytes.begin());
        WalkForData(image, root, 0, walk);
        if (walk.Result != DataRecordSearch::Complete) return walk.Result;
    }
    return DataRecordSearch::Complete;
}

}  // namespace varnokt
