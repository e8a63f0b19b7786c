// The lookups of a path's components in one tree, through the index or the plain scan,
// and of the records with the same data.

#include "Lookup.h"

#include <algorithm>
#include <cstring>

#include "DirectoryIndex.h"
#include "RockRidge.h"
#include "State.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

using Tree = DirectoryTree;

// What the lookups remember, kept in the layer's state.
LookupMemory& memory = Iso9660Layer.Lookups;
RockRidgeMemo& rockRidgeMemo = memory.RockRidge;

}  // namespace

RockRidgeVolume IsoRockRidge(File& image) {
    if (!IsSet(Descriptors().HasPrimary)) return {};
    const std::uint32_t root = Le32At<Vd::RootRecord + Dr::ExtentLocation>(Descriptors().Primary);
    if (!rockRidgeMemo.Valid || rockRidgeMemo.Root != root) {
        rockRidgeMemo = {true, root, FindRockRidge(image, root)};
    }
    return rockRidgeMemo.Volume;
}

namespace {

// Whether the record at i has the component among its comparison names.
// A Rock Ridge name that lies in a continuation area needs a read of another sector:
// when buffer is no stable copy, `needCopy` is set instead.
bool RecordMatches(File& image, const SectorBuffer& buffer, std::size_t i, const Wanted& match,
                   Tree tree, const RockRidgeVolume& rockRidge, bool stable, bool& needCopy) {
    if (NameMatches(buffer.data() + i + Dr::FixedSize, buffer[i + Dr::NameLength], match,
                    FormOf(tree)))
        return true;
    if (tree != Tree::Iso || !rockRidge.Present) return false;
    const RockRidgeNameInPlace inPlace = FindRockRidgeNameInPlace(rockRidge, SectorView{buffer}, i);
    if (inPlace.Kind == RockRidgeNameInPlace::None) return false;
    if (inPlace.Kind == RockRidgeNameInPlace::Whole) {
        // ASCII narrows to itself: such a name is compared where it stands.
        std::uint8_t high = 0;
        for (std::size_t j = 0; j < inPlace.Length; ++j) high |= inPlace.Bytes[j];
        if (high < 0x80) {
            // The characters first, as for ISO 9660 names: most records differ early.
            if (inPlace.Length < match.Length) return false;
            for (std::size_t j = 0; j < match.Length; ++j) {
                if (Fold(inPlace.Bytes[j]) != match.Folded[j]) return false;
            }
            return CompareLength(inPlace.Bytes, inPlace.Length) == match.Length;
        }
        // Narrowed from where it stands: the record's continuation areas are not needed.
        std::uint8_t narrowed[255];
        const std::size_t k =
            Canonical(narrowed, NarrowRockRidgeName(narrowed, inPlace.Bytes, inPlace.Length));
        return k == match.Length && std::equal(narrowed, narrowed + k, match.Folded);
    }
    if (!stable) {
        needCopy = true;
        return false;
    }
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, SectorView{buffer}, i, entries);
    if (!entries.HasName) return false;
    const std::size_t k = Canonical(entries.Name, entries.NameLength);
    return k == match.Length && std::equal(entries.Name, entries.Name + k, match.Folded);
}

// A relocated directory stands in its parent as a file whose CL entry gives the
// directory's own first sector; its "." record there describes it. record becomes that
// record when there is one.
void FollowChildLink(File& image, const RockRidgeVolume& rockRidge, const SectorBuffer& buffer,
                     std::size_t i, DirectoryRecord& record) {
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, SectorView{buffer}, i, entries);
    if (!entries.HasChildLink) return;
    SectorBuffer target{};
    if (!IsSet(ReadSector(image, target, entries.ChildLink))) return;
    if (RecordLengthAt(SectorView{target}, 0) == 0) return;
    if ((target[Dr::FileFlags] & Dr::DirectoryFlag) == 0) return;
    record = DirectoryRecord::At(SectorView{target}, 0);
}

// The component as the index checks a candidate record against it.
struct NameQuery {
    const Wanted* Component;
    Tree In;
};

bool QueryMatches(const void* context, const SectorBuffer& sector, std::size_t at) {
    const auto& query = *static_cast<const NameQuery*>(context);
    return NameMatches(sector.data() + at + Dr::FixedSize, sector[at + Dr::NameLength],
                       *query.Component, FormOf(query.In));
}

enum class Indexed : std::uint8_t { Answered, Unanswered };

// One component looked for among the records of a directory, offered in the order of
// the directory: every record by the plain scan, the records that may have the name by
// the index. It is the one match of the two searches: the first record that has the
// name among its comparison names; with Rock Ridge, where a record has two names and
// the name of one file may be the other name of another, the check that no later
// record of another file has it; and a relocated directory's child link, read from the
// image. Only the record found is taken into `record`: callers read it after a success
// alone.
class ComponentSearch {
public:
    ComponentSearch(File& image, const Wanted& match, Tree tree, const RockRidgeVolume& rockRidge,
                    FileRecords* all, DirectoryRecord& record)
        : image_(image),
          match_(match),
          tree_(tree),
          rockRidge_(rockRidge),
          all_(all),
          record_(record) {}

    enum class Offer : std::uint8_t {
        Next,     // the next record
        Stop,     // the search has its answer
        Copy,     // the same record again, in a copy of its sector that reads do not change
        Collect,  // found: the file's records from this one on go to the collector
    };
    // `stable`: buffer is a copy that the reads of other sectors leave alone.
    Offer Take(std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool stable) {
        bool needCopy = false;
        const bool matches =
            RecordMatches(image_, buffer, i, match_, tree_, rockRidge_, stable, needCopy);
        if (needCopy) return Offer::Copy;
        if (found_ != 0) {
            ambiguous_ =
                matches && DirectoryRecord::At(SectorView{buffer}, i).ExtentLocation() != extent_;
            return ambiguous_ ? Offer::Stop : Offer::Next;
        }
        if (!matches) return Offer::Next;
        if (rockRidge_.Present && !stable && (buffer[i + Dr::FileFlags] & Dr::DirectoryFlag) == 0)
            return Offer::Copy;
        record_ = DirectoryRecord::At(SectorView{buffer}, i);
        if (!SectorPosition(sector, static_cast<std::uint32_t>(i), found_)) {
            found_ = 0;
            return Offer::Stop;
        }
        extent_ = record_.ExtentLocation();
        if (rockRidge_.Present && !record_.IsDirectory()) {
            const DirectoryRecord placeholder = record_;
            FollowChildLink(image_, rockRidge_, buffer, i, record_);
            followed_ = record_.IsDirectory() && !placeholder.IsDirectory();
        }
        if (all_ == nullptr || followed_) return Offer::Stop;
        return Offer::Collect;
    }

    // Whether records after the file's own are to be offered still.
    [[nodiscard]] bool ChecksOthers() const { return all_ != nullptr && rockRidge_.Present; }
    [[nodiscard]] std::int64_t Found() const { return found_; }
    [[nodiscard]] bool Followed() const { return followed_; }
    [[nodiscard]] bool Ambiguous() const { return ambiguous_; }

private:
    File& image_;
    const Wanted& match_;
    Tree tree_;
    const RockRidgeVolume& rockRidge_;
    FileRecords* all_;
    DirectoryRecord& record_;
    std::int64_t found_ = 0;
    std::uint32_t extent_ = 0;
    bool followed_ = false;
    bool ambiguous_ = false;
};

// FindComponent through the directory index, with the results of its scan: Unanswered
// when the index cannot answer for the directory, which is then scanned. Without Rock
// Ridge a record has one name and the first that matches is the file, which the index
// finds by itself; with it, the search is offered every record that may have the name.
// `record` takes the found record's fixed part; a collector of its own takes the file's
// records into `all`, which the scan takes afresh when the index cannot answer.
Indexed FindIndexedComponent(File& image, const Wanted& match, const DirectoryRecord& directory,
                             Tree tree, const RockRidgeVolume& rockRidge, FileRecords* all,
                             DirectoryRecord& record, bool& broken, std::int64_t& found) {
    found = 0;
    FileRecords spareRecords;
    FileCollector collector(all != nullptr ? *all : spareRecords);
    const std::uint32_t hash = ComparisonHash(match.Folded, match.Length);
    const auto finish = [&](bool followed) {
        if (found != 0 && all != nullptr && !followed && !collector.Finish()) {
            broken = true;
            found = 0;
        }
        return Indexed::Answered;
    };
    if (!rockRidge.Present) {
        const NameQuery query{&match, tree};
        IndexHit hit;
        switch (FindIndexedName(image, directory, tree, hash, RecordMatcher{&query, &QueryMatches},
                                hit)) {
            case IndexAnswer::Unindexed:
                return Indexed::Unanswered;
            case IndexAnswer::Broken:
                broken = true;
                return Indexed::Answered;
            case IndexAnswer::NotFound:
                return Indexed::Answered;
            case IndexAnswer::Found:
                break;
        }
        record = hit.Record;
        if (!SectorPosition(hit.Sector, hit.Index, found)) {
            found = 0;
            return Indexed::Answered;
        }
        if (all != nullptr) {
            Place last;
            CollectFrom(image, directory, Place{hit.Sector, hit.Index}, collector, last);
        }
        return finish(false);
    }

    IndexCandidates candidates;
    if (FindIndexedNameCandidates(image, directory, tree, hash, candidates) != IndexAnswer::Found)
        return Indexed::Unanswered;
    // Continuation areas and child links are read from the image: each candidate is
    // offered in a sector of its own.
    ComponentSearch search(image, match, tree, rockRidge, all, record);
    SectorBuffer copy{};
    Place consumed;
    for (std::size_t k = 0; k < candidates.Count; ++k) {
        const Place at{candidates.Sector[k], candidates.Index[k]};
        if (search.Found() != 0 && !at.After(consumed)) continue;  // taken by the collector
        if (!IsSet(ReadSector(image, copy, at.Sector))) {
            // The index walked it: a sector that cannot be read now is left to the scan.
            found = search.Found();
            return Indexed::Unanswered;
        }
        if (RecordLengthAt(SectorView{copy}, at.Index) == 0) continue;
        const ComponentSearch::Offer offer = search.Take(at.Sector, copy, at.Index, true);
        if (offer == ComponentSearch::Offer::Collect) {
            CollectFrom(image, directory, at, collector, consumed);
        } else if (offer == ComponentSearch::Offer::Stop) {
            if (search.Ambiguous()) break;
            found = search.Found();
            return Indexed::Answered;
        }
    }
    found = search.Found();
    if (search.Ambiguous()) all->Ambiguous = true;
    if (found == 0 && candidates.Broken) broken = true;
    return finish(search.Followed());
}

// One component in the directory that record describes. With `all`, a file of several
// extents is taken whole (not found when its records do not stand together). `broken`
// is set when the directory could not be read to its end: a component not found there
// may still be in it.
std::int64_t FindComponent(File& image, const char* component, DirectoryRecord& record, Tree tree,
                           FileRecords* all, bool& broken) {
    Wanted match;
    if (!PrepareWanted(component, FormOf(tree), match)) return 0;
    const RockRidgeVolume rockRidge = tree == Tree::Iso ? IsoRockRidge(image) : RockRidgeVolume{};
    {
        DirectoryRecord indexed;
        std::int64_t at = 0;
        if (FindIndexedComponent(image, match, record, tree, rockRidge, all, indexed, broken, at) ==
            Indexed::Answered) {
            if (at != 0) record = indexed;
            return at;
        }
    }
    FileRecords spareRecords;
    FileCollector collector(all != nullptr ? *all : spareRecords);
    bool collecting = false;
    // Rock Ridge entries may continue in other sectors, which a cached view would not
    // survive: such a record is looked at again in a copy of its sector.
    const DirectoryRecord directory = record;
    ComponentSearch search(image, match, tree, rockRidge, all, record);
    const auto next = [](bool more) { return more ? ScanStep::Next : ScanStep::Stop; };
    const ScanEnd end = ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool stable) {
            if (!collecting) {
                switch (search.Take(sector, buffer, i, stable)) {
                    case ComponentSearch::Offer::Next:
                        return ScanStep::Next;
                    case ComponentSearch::Offer::Stop:
                        return ScanStep::Stop;
                    case ComponentSearch::Offer::Copy:
                        return ScanStep::Copy;
                    case ComponentSearch::Offer::Collect:
                        break;
                }
            }
            collecting = collector.Take(sector, buffer, i);
            return next(collecting || search.ChecksOthers());
        });
    const std::int64_t found = search.Found();
    if (search.Ambiguous()) all->Ambiguous = true;
    if (found == 0 && end == ScanEnd::Broken) broken = true;
    if (found != 0 && all != nullptr && !search.Followed() && !collector.Finish()) {
        broken = true;
        return 0;
    }
    return found;
}

}  // namespace

// Lookup of the path's components in one tree. With `toParent` it ends at the directory
// that holds the last component (the root for a path of one component), and the
// directory's record is the result: 1 then stands for found.
std::int64_t WalkPath(File& image, const char* path, Tree tree, bool toParent,
                      DirectoryRecord& record, FileRecords* all, bool& broken) {
    const bool joliet = tree == Tree::Joliet;
    if (!IsSet(joliet ? Descriptors().HasJoliet : Descriptors().HasPrimary)) return 0;
    path = PathWithoutLeadingSeparator(path);
    // A path without components names the root, which is no file whatever its record
    // says; deleting "it" would cut bytes out of a volume descriptor.
    if (*path == '\0') return 0;
    const SectorBuffer& descriptor = joliet ? Descriptors().Joliet : Descriptors().Primary;
    record = DirectoryRecord::RootOf(descriptor);

    char component[ComponentSize];
    std::int64_t result = 0;
    while (*path != '\0') {
        const char* rest = nullptr;
        const std::size_t length = PathComponentAt(path, rest);
        if (length >= ComponentSize) return 0;
        if (toParent && *rest == '\0') return 1;
        std::memcpy(component, path, length);
        component[length] = '\0';
        if (all != nullptr) all->Directory = record;
        result =
            FindComponent(image, component, record, tree, *rest == '\0' ? all : nullptr, broken);
        if (result == 0) return 0;
        path = rest;
    }
    return record.IsDirectory() ? 0 : result;
}

// The file's records in one tree, by its names there; false when a directory on the way
// could not be read whole, so that the file's absence is not known.
bool LookupFile(File& image, const char* path, Tree tree, FileRecords& records) {
    records.Count = 0;
    records.Ambiguous = false;
    bool broken = false;
    if (WalkPath(image, path, tree, false, records.First, &records, broken) == 0) records.Count = 0;
    return records.Count != 0 || !broken;
}

std::int64_t LookupIsoPath(File& image, const char* path, DirectoryRecord& record) {
    bool broken = false;
    return WalkPath(image, path, Tree::Iso, false, record, nullptr, broken);
}

std::int64_t LookupJolietPath(File& image, const char* path, DirectoryRecord& record) {
    bool broken = false;
    return WalkPath(image, path, Tree::Joliet, false, record, nullptr, broken);
}

namespace {

// The match of FindSameDataRecords, for the records the index offers and for those the
// scan meets: a file record (no directory) with the extent location and data length.
struct SameData {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    [[nodiscard]] bool Matches(SectorView sector, std::size_t at) const {
        const DirectoryRecord fixed = DirectoryRecord::At(sector, at);
        return !fixed.IsDirectory() && fixed.ExtentLocation() == Extent &&
               fixed.DataLength() == Length;
    }
};

// FindSameDataRecords through the directory index: the records with the extent location
// and data length, in the order of the directory, as its scan meets them. Unanswered
// when the index cannot answer for the directory.
Indexed FindIndexedSameData(File& image, const DirectoryRecord& directory, Tree tree,
                            std::uint32_t extent, std::uint32_t length, int limit,
                            FileRecords& first, int& count) {
    count = 0;
    IndexCandidates candidates;
    if (FindIndexedExtentCandidates(image, directory, tree, extent, length, candidates) !=
        IndexAnswer::Found) {
        return Indexed::Unanswered;
    }
    FileCollector collector(first);
    Place consumed;
    for (std::size_t k = 0; k < candidates.Count && count < limit; ++k) {
        const Place at{candidates.Sector[k], candidates.Index[k]};
        if (count != 0 && !at.After(consumed)) continue;  // taken by the collector
        SectorBuffer spare{};
        const SectorBuffer* view = ViewSector(image, spare, at.Sector);
        if (view == nullptr) return Indexed::Unanswered;
        if (RecordLengthAt(SectorView{*view}, at.Index) == 0) continue;
        if (!SameData{extent, length}.Matches(SectorView{*view}, at.Index)) continue;
        if (count++ != 0) continue;
        // As the scan: the first one's records are taken on only while more may follow.
        if (count < limit) {
            CollectFrom(image, directory, at, collector, consumed);
        } else {
            collector.Take(at.Sector, *view, at.Index);
        }
    }
    first.Directory = directory;
    if (count < limit && candidates.Broken) {
        count = -1;
        return Indexed::Answered;
    }
    if (count != 0) collector.Finish();
    return Indexed::Answered;
}

}  // namespace

int FindSameDataRecords(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                        std::uint32_t extent, std::uint32_t length, int limit, FileRecords& first) {
    if (int count = 0; FindIndexedSameData(image, directory, tree, extent, length, limit, first,
                                           count) == Indexed::Answered) {
        return count;
    }
    int count = 0;
    bool collecting = false;
    FileCollector collector(first);
    const ScanEnd end =
        ScanDirectory(image, directory, false,
                      [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
                          if (collecting) {
                              collecting = collector.Take(sector, buffer, i);
                              return false;
                          }
                          if (!SameData{extent, length}.Matches(SectorView{buffer}, i))
                              return false;
                          if (count++ == 0) collecting = collector.Take(sector, buffer, i);
                          return count >= limit;
                      });
    first.Directory = directory;
    if (end == ScanEnd::Broken) return -1;
    if (count != 0) collector.Finish();
    return count;
}

DirectorySearch FindTreeDirectory(File& image, const char* path, Tree tree, TreeDirectory& found) {
    const bool joliet = tree == Tree::Joliet;
    if (!IsSet(joliet ? Descriptors().HasJoliet : Descriptors().HasPrimary))
        return DirectorySearch::NotFound;
    found.Record = DirectoryRecord::RootOf(joliet ? Descriptors().Joliet : Descriptors().Primary);
    found.Position = 0;
    path = PathWithoutLeadingSeparator(path);
    char component[ComponentSize];
    while (*path != '\0') {
        const char* rest = nullptr;
        const std::size_t length = PathComponentAt(path, rest);
        if (length >= ComponentSize) return DirectorySearch::NotFound;
        std::memcpy(component, path, length);
        component[length] = '\0';
        bool broken = false;
        const std::int64_t at =
            FindComponent(image, component, found.Record, tree, nullptr, broken);
        if (at == 0) return broken ? DirectorySearch::Broken : DirectorySearch::NotFound;
        if (!found.Record.IsDirectory()) return DirectorySearch::NotFound;
        found.Position = at;
        path = rest;
    }
    return DirectorySearch::Found;
}

void ForgetLookupState() {
    memory.Forget();
}

}  // namespace varnokt
