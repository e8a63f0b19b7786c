// The file that a path names in every tree: its records by its names, and in the other
// tree by its data.

#include "Iso9660.h"
#include "Lookup.h"
#include "State.h"
#include "sectors/Sectors.h"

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

// The file was found in `from` only: its record in the other tree, if it has one.
PathResolution FindCounterpart(File& image, const char* path, Tree from, ResolvedPath& resolved) {
    const Tree to = from == Tree::Iso ? Tree::Joliet : Tree::Iso;
    const FileRecords& found = from == Tree::Iso ? resolved.Iso : resolved.Joliet;
    FileRecords& other = to == Tree::Iso ? resolved.Iso : resolved.Joliet;
    const std::uint32_t extent = found.First.ExtentLocation();
    const std::uint32_t length = found.First.DataLength();
    const std::uint32_t fromDirectory = found.Directory.ExtentLocation();
    // One record there: the file, when its extents stand together.
    const auto taken = [&] { return other.Count != 0 ? PathResolution::Found : Several(to); };

    // The directory of the same path, by the other tree's names.
    DirectoryRecord directory;
    bool broken = false;
    const std::int64_t parent = WalkPath(image, path, to, true, directory, nullptr, broken);
    if (broken) return PathResolution::NotFound;
    if (parent != 0 && directory.IsDirectory()) {
        const int count = FindSameDataRecords(image, directory, to, extent, length, 2, other);
        if (count == 1) return taken();
        if (count >= 2) return Several(to);
    } else if (const Counterpart* known = RememberedCounterpart(from, fromDirectory)) {
        const DirectoryRecord remembered = known->To;
        if (FindSameDataRecords(image, remembered, to, extent, length, 2, other) == 1)
            return taken();
    }

    // Anywhere in the other tree: only one record may be it.
    TreeWalk walk;
    walk.Extent = extent;
    walk.Length = length;
    DirectoryRecord root;
    const SectorBuffer& descriptor = to == Tree::Iso ? Descriptors.Primary : Descriptors.Joliet;
    root = DirectoryRecord::RootOf(descriptor);
    WalkTree(image, root, 0, walk);
    // Where a directory cannot be read, the file's absence is not known.
    if (walk.Broken && walk.Found < 2) return PathResolution::NotFound;
    if (!walk.Complete || walk.Found >= 2) return Several(to);
    if (walk.Found == 0) return PathResolution::Found;  // hidden from that tree
    Remember(from, fromDirectory, walk.Directory);
    return TakeFile(image, walk.Directory, walk.Position, other) ? PathResolution::Found
                                                                 : Several(to);
}

}  // namespace

PathResolution ResolvePath(File& image, const char* path, ResolvedPath& resolved) {
    resolved.Iso.Count = 0;
    resolved.Joliet.Count = 0;
    const bool joliet = IsSet(Descriptors.HasJoliet);
    const bool iso = IsSet(Descriptors.HasPrimary);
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
        case PathResolution::SeveralInIso:
        case PathResolution::SeveralInJoliet:
            Print(
                "Error: Path %s is ambiguous: more than one record of the %s tree may be its "
                "file\n",
                path, resolution == PathResolution::SeveralInIso ? "ISO 9660" : "Joliet");
            return;
    }
}

}  // namespace varnokt
