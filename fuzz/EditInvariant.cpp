// The invariant of an edit run, checked against the image as it was before the run.
// Built without coverage instrumentation: it is the fuzz target's judge, not its subject.
//
// Checked on every input, against the image as it was before the run:
// - the codes that leave the image alone (1, 2, 3, 4, 6, 9, 10, 11, 12; 6 only without
//   [Replace], which runs before [Bootable] and stays written), and any run that
//   wrote nothing, leave it byte-identical;
// - no run changes the file's size: every sector that is written was read first;
// - no byte changes outside the user data of the sectors a run may write, but for the
//   EDC and parity behind the user data of a raw Mode 1 or Mode 2 Form 1 sector whose EDC
//   was valid before the run and is valid after it. The sectors a run may write are,
//   with the sectors mapped through the geometry the run found:
//   * the descriptor sectors 16 to 16 + count - 1, count being the descriptors read;
//   * with [Bootable]: the first sector of the extent of any record of the trees, one of
//     which is the catalog file's, and the sector that a boot record of the set names;
//     with BootInfoTable or Grub2BootInfo set to Yes, the second sector as well (the
//     table and GRUB's value go into the boot image's data);
//   * with [Links] or [Remove]: the directory sectors of the trees.
//   * with [Replace]: the data sectors of the files its entries name (resolved in the
//     image as it was before the run, as the program resolves image paths), from the
//     first sector of the extent to the last that the old data length reaches; in the
//     directory sectors of the trees only the extent and the data length (bytes 2 to 17)
//     of a record that names such a file's extent with its length; on a UDF bridge the
//     File Entries reached from a file set whose first allocation descriptor points at
//     such an extent. A file that needs more sectors moves: into sectors whose user data
//     held only zeros before the run (the free sectors hold nothing else), with the
//     catalog's sector and the first sector of any extent (as with [Bootable]) for the
//     boot entries that follow it.
//   * with [Add]: sectors whose user data held only zeros before the run (a new file's
//     data, a new or moved directory, path tables that outgrew their sectors), the
//     directory sectors of the trees (records put in, a parent's Rock Ridge link count,
//     and the old sectors of a moved directory cleared), and the sectors of the path
//     tables that any descriptor of the set names (new directories' entries, a moved
//     directory's, and the old sectors of moved tables cleared).
//   * with [Rename]: the same as with [Add] (records moved to their sorted places, a
//     moved directory, the path tables a renamed directory's entries are in, moved ones
//     in zero sectors), and on a UDF bridge the directories' FIDs, as with [Remove].
//   * with [Remove]: the sectors of the path tables that any descriptor of the set names
//     (a removed directory's entries, and those below it, taken out).
//   * on a UDF bridge, with [Identification]: the sectors of the volume descriptor
//     sequences that any anchor (at 256, in the last sector, 256 before it) names, and
//     any file set descriptor that a logical volume descriptor there names in any
//     partition there; with [Links] or [Remove]: the File Entries of the directories
//     reached from any such file set and their extents (FIDs and embedded FIDs). As for
//     the ISO trees, no tag is checked and every FID counts, so the sectors are wider
//     than any edit can reach.
//   The trees are taken wider than any lookup can reach, so the check stays sound: from
//   the root records of every primary and supplementary descriptor of the set, every
//   record that a sector's parse from its start yields counts, and its extent is parsed
//   as a directory (a lookup descends into whatever the path names), without the limits
//   of the directory's data length. Sectors are parsed in their content both before and
//   after the run, since edits put new records in (a moved record, a linked extent).
// - after result 0 the set still begins with the primary descriptor in sector 16, a set
//   that had a terminator still has one, a new boot record stands in sector 17, and every
//   supplementary or enhanced descriptor without a Joliet escape sequence is still there,
//   byte for byte and in its order. The set ends behind its run of terminators.

#include "fuzz/EditInvariant.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "sectors/SectorCodes.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt::fuzz {

namespace {

constexpr std::size_t Sector = 2048;

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

bool HasSignature(const std::uint8_t* s) {
    return std::memcmp(s + 1, "CD001\x01", 6) == 0 ||
           (s[0] == 2 && std::memcmp(s + 1, "CD001\x02", 6) == 0);
}

// A supplementary descriptor that is not the Joliet one is written back as it was read.
bool IsOtherSupplementary(const std::uint8_t* s) {
    if (s[0] != 2 || !HasSignature(s)) return false;
    const bool joliet =
        s[6] == 1 && s[88] == '%' && s[89] == '/' && (s[90] == '@' || s[90] == 'C' || s[90] == 'E');
    return !joliet;
}

// The logical sectors of one file, by the run's geometry.
class Sectors {
public:
    explicit Sectors(const Bytes& file) : file_(file) {}
    // The user data of sector n when all of it lies in the file, else nullptr.
    [[nodiscard]] const std::uint8_t* At(std::int64_t n) const {
        if (n < 0 || n > (std::int64_t{1} << 40)) return nullptr;
        const std::int64_t at = Geometry.Offset + n * Geometry.BytesPerSector;
        if (at < 0 ||
            at + static_cast<std::int64_t>(Sector) > static_cast<std::int64_t>(file_.size()))
            return nullptr;
        return file_.data() + at;
    }

    // The sectors of the file, counted from logical sector 0.
    [[nodiscard]] std::int64_t Count() const {
        if (Geometry.BytesPerSector == 0) return 0;
        return (static_cast<std::int64_t>(file_.size()) - Geometry.Offset) /
               Geometry.BytesPerSector;
    }

private:
    const Bytes& file_;
};

// The raw sector whose user data begins at dataAt, in the layouts whose codes a run
// keeps: its form, or RawForm::Other.
RawForm RawFrameAt(const Bytes& file, std::int64_t dataAt, RawFrame& frame) {
    const std::int64_t size = static_cast<std::int64_t>(file.size());
    if (Geometry.BytesPerSector == 2336) {
        if (dataAt < 8 || dataAt + 2328 > size) return RawForm::Other;
        std::fill(frame.begin(), frame.end(), std::uint8_t{0});
        std::copy_n(file.begin() + dataAt - 8, 2336, frame.begin() + 16);
        return RawFormOf(frame, false);
    }
    if (Geometry.BytesPerSector != 2352 && Geometry.BytesPerSector != 2448) return RawForm::Other;
    for (const std::int64_t dataIn : {16, 24}) {
        if (dataAt < dataIn || dataAt - dataIn + 2352 > size) continue;
        std::copy_n(file.begin() + dataAt - dataIn, 2352, frame.begin());
        const RawForm form = RawFormOf(frame, true);
        if (form == (dataIn == 16 ? RawForm::Mode1 : RawForm::Mode2Form1)) return form;
    }
    return RawForm::Other;
}

// Byte q lies behind the user data of raw sector n, among its EDC and parity, and that
// sector's EDC was valid before and is valid after.
bool IsKeptCode(const Bytes& before, const Bytes& after, std::int64_t q, std::int64_t& n) {
    const std::int64_t step = Geometry.BytesPerSector;
    if (step == static_cast<std::int64_t>(Sector) || step == 0 || q < Geometry.Offset) return false;
    n = (q - Geometry.Offset) / step;
    const std::int64_t dataAt = Geometry.Offset + n * step;
    if (q < dataAt + static_cast<std::int64_t>(Sector) || q >= dataAt + 2336) return false;
    RawFrame frame{};
    const RawForm was = RawFrameAt(before, dataAt, frame);
    if (!RawEdcIsValid(frame, was)) return false;
    const std::int64_t dataIn = was == RawForm::Mode1 ? 16 : 24;
    if (q >= dataAt - dataIn + 2352) return false;  // the end of the Q parity
    const RawForm is = RawFrameAt(after, dataAt, frame);
    return is == was && RawEdcIsValid(frame, is);
}

struct Allowed {
    std::vector<std::int64_t> Descriptors;  // sectors of the set
    std::vector<std::int64_t> ExtentStarts;
    std::vector<std::int64_t> Directories;
    std::vector<std::int64_t> UdfDescriptors;
    std::vector<std::int64_t> UdfDirectories;
    // Non-directory File Entries reached, with the sector their first extent begins at
    // (in every partition of the walk).
    std::vector<std::pair<std::int64_t, std::int64_t>> UdfFileEntries;
    bool HadTerminator = false;
};

void Sorted(std::vector<std::int64_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool Contains(const std::vector<std::int64_t>& v, std::int64_t n) {
    return std::binary_search(v.begin(), v.end(), n);
}

// The records of one directory sector as a lookup parses it from its first byte.
template <typename Visit>
void ParseDirectorySector(const std::uint8_t* s, Visit visit) {
    std::size_t i = 0;
    while (i < Sector) {
        if (s[i] == 0) {
            ++i;
            continue;
        }
        if (i + 33 > Sector) return;
        const std::size_t length = s[i];
        if (length < 33u + s[i + 32] || length > Sector - i) return;
        visit(Le32(s + i + 2), Le32(s + i + 10));
        i += length;
    }
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// The UDF sectors the edits may write, from the image as it was before the run (UDF
// edits change no pointer, so the image after it names the same ones).
void AllowUdfSectors(const Sectors& image, std::int64_t sectorCount, Allowed& allowed) {
    constexpr std::int64_t MaxSequence = 64;
    constexpr std::size_t MaxEntries = 4096;
    std::vector<std::int64_t> anchors = {256, sectorCount - 1, sectorCount - 1 - 256};
    std::vector<std::uint32_t> partitions;
    std::vector<const std::uint8_t*> volumes;
    for (const std::int64_t a : anchors) {
        const std::uint8_t* anchor = image.At(a);
        if (anchor == nullptr || Le16(anchor) != 2) continue;
        for (const std::size_t extent : {16u, 24u}) {
            const std::int64_t location = Le32(anchor + extent + 4);
            const std::int64_t count =
                std::min<std::int64_t>(Le32(anchor + extent) / Sector, MaxSequence);
            for (std::int64_t k = 0; k < count; ++k) {
                const std::uint8_t* d = image.At(location + k);
                if (d == nullptr) break;
                allowed.UdfDescriptors.push_back(location + k);
                if (Le16(d) == 5) partitions.push_back(Le32(d + 188));
                if (Le16(d) == 6) volumes.push_back(d);
            }
        }
    }
    std::deque<std::int64_t> entries;
    for (const std::uint32_t start : partitions) {
        for (const std::uint8_t* lvd : volumes) {
            const std::int64_t fsdSector = std::int64_t{start} + Le32(lvd + 248 + 4);
            allowed.UdfDescriptors.push_back(fsdSector);
            const std::uint8_t* fsd = image.At(fsdSector);
            if (fsd != nullptr) entries.push_back(std::int64_t{start} + Le32(fsd + 400 + 4));
        }
    }
    // Directories: every File Entry of type 4 reached, its extents in the first
    // partition that the walk started from (wider: in every partition).
    std::vector<std::int64_t> seen;
    while (!entries.empty() && seen.size() < MaxEntries) {
        const std::int64_t at = entries.front();
        entries.pop_front();
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
        seen.push_back(at);
        const std::uint8_t* fe = image.At(at);
        if (fe == nullptr) continue;
        const std::uint16_t id = Le16(fe);
        if (id != 261 && id != 266) continue;
        const std::size_t fixed = id == 261 ? 176 : 216;
        const std::uint64_t ea = Le32(fe + fixed - 8), ad = Le32(fe + fixed - 4);
        if (fixed + ea + ad > Sector) continue;
        if (fe[27] != 4) {
            const std::uint16_t kind = Le16(fe + 34) & 7;
            if ((kind == 0 || kind == 1) && ad >= 8) {
                for (const std::uint32_t start : partitions) {
                    allowed.UdfFileEntries.push_back(
                        {std::int64_t{start} + Le32(fe + fixed + ea + 4), at});
                }
            }
            continue;
        }
        allowed.UdfDirectories.push_back(at);  // embedded FIDs
        std::vector<std::uint8_t> stream;
        const std::uint16_t kind = Le16(fe + 34) & 7;
        const std::uint8_t* ads = fe + fixed + ea;
        if (kind == 3) {
            stream.assign(ads, ads + ad);
        } else if (kind == 0 || kind == 1) {
            const std::size_t step = kind == 0 ? 8 : 16;
            for (std::size_t k = 0; k + step <= ad; k += step) {
                const std::uint32_t length = Le32(ads + k) & 0x3FFFFFFF;
                if (length == 0) break;
                for (const std::uint32_t start : partitions) {
                    const std::int64_t first = std::int64_t{start} + Le32(ads + k + 4);
                    const auto blocks = static_cast<std::int64_t>((length + Sector - 1) / Sector);
                    for (std::int64_t b = 0; b < blocks && b < 4096; ++b) {
                        const std::uint8_t* s = image.At(first + b);
                        if (s == nullptr) break;
                        allowed.UdfDirectories.push_back(first + b);
                        stream.insert(stream.end(), s, s + Sector);
                    }
                }
            }
        }
        // Every FID the stream holds, read from any 4-byte boundary on.
        for (std::size_t i = 0; i + 38 <= stream.size(); i += 4) {
            if (Le16(stream.data() + i) != 257) continue;
            for (const std::uint32_t start : partitions) {
                entries.push_back(std::int64_t{start} + Le32(stream.data() + i + 20 + 4));
            }
        }
    }
}

Allowed AllowedSectors(const Sectors& before, const Sectors& after) {
    Allowed allowed;
    std::deque<std::int64_t> work;
    const auto extent = [&](std::uint32_t location, std::uint32_t length) {
        allowed.ExtentStarts.push_back(location);
        const std::int64_t count = (std::int64_t{length} + Sector - 1) / Sector;
        for (std::int64_t k = 0; k < count; ++k) {
            // Past the end of the file no lookup reads on.
            if (before.At(location + k) == nullptr) break;
            work.push_back(location + k);
        }
    };
    for (std::int64_t n = 16; const std::uint8_t* s = before.At(n); ++n) {
        if (!HasSignature(s)) break;
        // Behind the run of terminators the set has ended.
        if (allowed.HadTerminator && s[0] != 255) break;
        allowed.Descriptors.push_back(n);
        if (s[0] == 255) allowed.HadTerminator = true;
        if (s[0] == 1 || s[0] == 2) extent(Le32(s + 156 + 2), Le32(s + 156 + 10));
        // Without a catalog file the catalog goes where a boot record of the set points.
        if (s[0] == 0) allowed.ExtentStarts.push_back(Le32(s + 71));
    }
    std::vector<bool> seen;
    while (!work.empty()) {
        const std::int64_t n = work.front();
        work.pop_front();
        if (static_cast<std::size_t>(n) >= seen.size())
            seen.resize(static_cast<std::size_t>(n) + 1);
        if (seen[static_cast<std::size_t>(n)]) continue;
        seen[static_cast<std::size_t>(n)] = true;
        allowed.Directories.push_back(n);
        ParseDirectorySector(before.At(n), extent);
        if (const std::uint8_t* s = after.At(n)) ParseDirectorySector(s, extent);
    }
    AllowUdfSectors(before, before.Count(), allowed);
    Sorted(allowed.Descriptors);
    Sorted(allowed.ExtentStarts);
    Sorted(allowed.Directories);
    Sorted(allowed.UdfDescriptors);
    Sorted(allowed.UdfDirectories);
    return allowed;
}

bool HasSection(const std::string& defPath, const char* header) {
    File def;
    if (!OpenFile(def, defPath.c_str(), OpenMode::ReadText)) Broken("cannot reopen the DEF file");
    const bool found = IsSet(FindDefSection(def, header));
    CloseFile(def);
    return found;
}

// A Yes/No key of [Bootable] that says Yes.
bool SaysYes(const std::string& defPath, const char* key) {
    File def;
    if (!OpenFile(def, defPath.c_str(), OpenMode::ReadText)) Broken("cannot reopen the DEF file");
    DefLine line{};
    const char* value = GetDefValue(def, "[Bootable]", key, line);
    const bool yes = value != nullptr && CompareNoCase(value, "Yes") == 0;
    CloseFile(def);
    return yes;
}

bool LeavesTheImageAlone(ResultCode code) {
    switch (code) {
        case ResultCode::Ok:
        case ResultCode::UpdateFailed:
        case ResultCode::LinksSection:
        case ResultCode::RemoveSection:
        case ResultCode::EditLogFailed:
        case ResultCode::ReplaceSection:  // the entries before the refused one stay
        case ResultCode::AddSection:
        case ResultCode::RenameSection:
            return false;
        default:
            return true;
    }
}

// The data that the [Replace] entries name, resolved in a copy of the image as it was
// before the run.
struct NamedData {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    std::int64_t First = 0;  // the first data sector, behind an extended attribute record
};

std::vector<NamedData> ReplacedData(const Bytes& before, const std::string& defPath) {
    std::vector<NamedData> named;
    File def;
    if (!OpenFile(def, defPath.c_str(), OpenMode::ReadText)) Broken("cannot reopen the DEF file");
    std::vector<std::string> paths;
    if (IsSet(FindDefSection(def, "[Replace]"))) {
        DefLine line{};
        while (NextDefEntry(def, line) != nullptr)
            paths.emplace_back(SplitDefEntry(line, '=').First);
    }
    CloseFile(def);
    if (paths.empty()) return named;
    const std::string copy = WorkFile("before.iso");
    WriteWholeFile(copy, before.data(), before.size());
    File image;
    if (!OpenFile(image, copy.c_str(), OpenMode::ReadBinary)) Broken("cannot open the copy");
    // The run's geometry stays; what the run read of the image after it is forgotten.
    ForgetImage();
    ResetIso9660();
    if (ReadDescriptorSet(image) == ResultCode::Ok) {
        for (const std::string& path : paths) {
            ResolvedPath file;
            if (ResolvePath(image, path.c_str(), file) != PathResolution::Found) continue;
            const DirectoryRecord& record = file.Either().First;
            named.push_back(
                {record.ExtentLocation(), record.DataLength(),
                 std::int64_t{record.ExtentLocation()} + record.Bytes[Dr::ExtAttrLength]});
        }
    }
    CloseFile(image);
    ForgetImage();
    return named;
}

// The sectors of the four path tables that each descriptor of the set names (type L
// and M, with their optional copies), as they were before the run.
std::vector<std::int64_t> PathTableSectors(const Sectors& was,
                                           const std::vector<std::int64_t>& descriptors) {
    std::vector<std::int64_t> sectors;
    for (const std::int64_t n : descriptors) {
        const std::uint8_t* d = was.At(n);
        if (d == nullptr || (d[0] != 1 && d[0] != 2)) continue;
        const std::int64_t count =
            std::min<std::int64_t>((Le32(d + 132) + Sector - 1) / Sector, 4096);
        const auto be32 = [&](std::size_t at) {
            return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | d[at + 2] << 8 |
                   d[at + 3];
        };
        for (const std::uint32_t at : {Le32(d + 140), Le32(d + 144), be32(148), be32(152)}) {
            if (at == 0) continue;
            for (std::int64_t k = 0; k < count; ++k) sectors.push_back(std::int64_t{at} + k);
        }
    }
    Sorted(sectors);
    return sectors;
}

// Whether the user data of sector n held only zeros before the run.
bool ZerosBefore(const Sectors& was, std::int64_t n) {
    const std::uint8_t* s = was.At(n);
    return s != nullptr && std::all_of(s, s + Sector, [](std::uint8_t b) { return b == 0; });
}

bool InNamedData(const std::vector<NamedData>& named, std::int64_t n) {
    for (const NamedData& d : named) {
        const std::int64_t sectors = (std::int64_t{d.Length} + Sector - 1) / Sector;
        if (n >= d.First && n < d.First + sectors) return true;
    }
    return false;
}

// Whether byte `index` of directory sector s (as it was) lies in the data length of a
// record that names one of the data.
bool InNamedLength(const std::vector<NamedData>& named, const std::uint8_t* s,
                   std::uint32_t index) {
    bool found = false;
    std::size_t i = 0;
    while (i < Sector && !found) {
        if (s[i] == 0) {
            ++i;
            continue;
        }
        if (i + 33 > Sector) break;
        const std::size_t length = s[i];
        if (length < 33u + s[i + 32] || length > Sector - i) break;
        for (const NamedData& d : named) {
            if (Le32(s + i + 2) == d.Extent && Le32(s + i + 10) == d.Length && index >= i + 2 &&
                index < i + 18)
                found = true;
        }
        i += length;
    }
    return found;
}

void CheckAllowedChanges(const Bytes& before, const Bytes& after, const std::string& defPath,
                         ResultCode code) {
    const Sectors was(before);
    const Sectors is(after);
    const Allowed allowed = AllowedSectors(was, is);
    const std::vector<NamedData> replaced = ReplacedData(before, defPath);
    std::vector<std::int64_t> replacedEntries;
    for (const auto& [extent, entry] : allowed.UdfFileEntries) {
        for (const NamedData& d : replaced) {
            if (extent == d.Extent) replacedEntries.push_back(entry);
        }
    }
    Sorted(replacedEntries);
    const bool bootable = HasSection(defPath, "[Bootable]");
    const bool directories = HasSection(defPath, "[Links]") || HasSection(defPath, "[Remove]");
    const bool table =
        bootable && (SaysYes(defPath, "BootInfoTable") || SaysYes(defPath, "Grub2BootInfo"));
    const bool identification = HasSection(defPath, "[Identification]");
    const bool renamed = HasSection(defPath, "[Rename]");
    const bool added = HasSection(defPath, "[Add]") || renamed;
    const bool removed = HasSection(defPath, "[Remove]");
    const std::vector<std::int64_t> pathTables =
        added || removed ? PathTableSectors(was, allowed.Descriptors) : std::vector<std::int64_t>{};
    for (std::size_t q = 0; q < before.size(); ++q) {
        if (before[q] == after[q]) continue;
        std::int64_t n = 0;
        std::uint32_t index = 0;
        const bool inCodes = !SplitPosition(static_cast<std::int64_t>(q), n, index);
        if (inCodes && !IsKeptCode(before, after, static_cast<std::int64_t>(q), n)) {
            Broken("a byte outside the user data changed", static_cast<long long>(q));
        }
        if (Contains(allowed.Descriptors, n)) continue;
        if (bootable && Contains(allowed.ExtentStarts, n)) continue;
        if (table && Contains(allowed.ExtentStarts, n - 1)) continue;
        if (directories && Contains(allowed.Directories, n)) continue;
        if (identification && Contains(allowed.UdfDescriptors, n)) continue;
        if ((directories || renamed) && Contains(allowed.UdfDirectories, n)) continue;
        if (InNamedData(replaced, n)) continue;
        if (removed && Contains(pathTables, n)) continue;
        if (added &&
            (ZerosBefore(was, n) || Contains(allowed.Directories, n) || Contains(pathTables, n)))
            continue;
        if (!replaced.empty() && (ZerosBefore(was, n) || Contains(allowed.ExtentStarts, n)))
            continue;
        // A kept code follows its sector's user data, which is checked byte for byte.
        if (Contains(allowed.Directories, n) &&
            (inCodes ? !replaced.empty() : InNamedLength(replaced, was.At(n), index)))
            continue;
        if (Contains(replacedEntries, n)) continue;
        Broken("a sector that no edit names changed", n);
    }
    if (code != ResultCode::Ok) return;
    const std::uint8_t* first = is.At(16);
    if (first == nullptr || first[0] != 1 || !HasSignature(first)) {
        Broken("sector 16 lost the primary descriptor");
    }
    // Every supplementary or enhanced descriptor without a Joliet escape sequence is
    // still in the set, unchanged and in the order read.
    std::vector<const std::uint8_t*> others;
    for (const std::int64_t n : allowed.Descriptors) {
        if (IsOtherSupplementary(was.At(n))) others.push_back(was.At(n));
    }
    // A run that takes sectors behind the volume's end grows the volume space size (bytes
    // 80 to 87) in every descriptor, these too, to the primary's new value.
    const auto keptAsRead = [&](const std::uint8_t* now, const std::uint8_t* read) {
        if (std::memcmp(now, read, 80) != 0 || std::memcmp(now + 88, read + 88, Sector - 88) != 0)
            return false;
        return std::memcmp(now + 80, read + 80, 8) == 0 ||
               std::memcmp(now + 80, first + 80, 8) == 0;
    };
    std::size_t found = 0;
    for (const std::int64_t n : allowed.Descriptors) {
        if (found < others.size() && keptAsRead(is.At(n), others[found])) ++found;
    }
    if (found != others.size()) Broken("a supplementary descriptor was not kept as read");
    if (allowed.HadTerminator) {
        bool terminator = false;
        for (const std::int64_t n : allowed.Descriptors) {
            const std::uint8_t* s = is.At(n);
            terminator = terminator || (s[0] == 255 && HasSignature(s));
        }
        if (!terminator) Broken("the set lost its terminator");
    }
    if (bootable) {
        const std::uint8_t* boot = is.At(17);
        if (boot == nullptr || boot[0] != 0 || !HasSignature(boot)) {
            Broken("no boot record in sector 17");
        }
    }
}

}  // namespace

void CheckEditRun(const Bytes& before, const Bytes& after, const std::string& defPath,
                  ResultCode code) {
    if (after.size() != before.size()) Broken("the image changed its size");
    if (after == before) return;
    if (LeavesTheImageAlone(code) &&
        !(code == ResultCode::BootableSection && HasSection(defPath, "[Replace]"))) {
        Broken("a code that writes nothing, yet the image changed", static_cast<int>(code));
    }
    if (!ImageWasWritten()) Broken("the image changed, yet nothing was written");
    CheckAllowedChanges(before, after, defPath, code);
}

}  // namespace varnokt::fuzz
