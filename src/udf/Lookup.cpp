#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UdfIndex.h"
#include "UdfInternal.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A search of the whole tree for the file whose data begins at a sector; it gives up
// past these bounds, and a search that gave up finds nothing.
inline constexpr std::size_t MaxWalkDepth = 32;
inline constexpr std::size_t MaxWalkFids = std::size_t{1} << 16;

struct TreeWalk {
    std::int64_t Sector = 0;
    int Found = 0;  // counted up to 2
    UdfFile First;
    bool Complete = true;  // false past the bounds
    bool Broken = false;   // a directory could not be walked to its end
    std::size_t Fids = 0;
};

void WalkTree(File& image, const std::uint8_t* icb, std::size_t depth, TreeWalk& walk) {
    Entry directory;
    if (ReadEntry(image, icb, directory) != EntryRead::Ok || !directory.Directory) {
        walk.Broken = true;
        return;
    }
    FidIterator fids;
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::End) return;
        if (step == FidStep::Damaged) {
            walk.Broken = true;
            return;
        }
        if (!fids.Named()) continue;
        if (++walk.Fids > MaxWalkFids) {
            walk.Complete = false;
            return;
        }
        if ((fids.Characteristics() & Fid::Directory) != 0) {
            if (depth + 1 > MaxWalkDepth) {
                walk.Complete = false;
                return;
            }
            WalkTree(image, fids.Icb(), depth + 1, walk);
        } else {
            Entry entry;
            if (ReadEntry(image, fids.Icb(), entry) == EntryRead::Ok && !entry.Directory &&
                DataBeginsAt(entry, walk.Sector) && walk.Found++ == 0) {
                walk.First = FoundFile(fids);
            }
        }
        if (!walk.Complete || walk.Broken || walk.Found >= 2) return;
    }
}

// The bytes of a FID that the walk found, read again from where they stand.
bool ReadPieces(File& image, const UdfFile& file, std::uint8_t* out) {
    SectorBuffer sector{};
    std::size_t done = 0;
    for (std::uint8_t p = 0; p < file.Pieces; ++p) {
        if (!IsSet(ReadSector(image, sector, file.Sector[p]))) return false;
        std::memcpy(out + done, sector.data() + file.Index[p], file.Count[p]);
        done += file.Count[p];
    }
    return done == file.Length;
}

}  // namespace

bool LoadFid(File& image, const UdfFile& file, std::uint8_t* fid) {
    return file.Result == UdfFind::Found && ReadPieces(image, file, fid) &&
           UdfTagIsValid(fid, file.Length, Tag::FileIdentifier, file.Block);
}

// The FID goes back in its pieces; FIDs embedded in their directory's File Entry go back
// with the whole sector, whose File Entry tag covers them.
Flag StoreFid(File& image, const UdfFile& file, std::uint8_t* fid) {
    const OwnRuleWrites udfRule;  // the checks above are the UDF edits' own
    RefreshUdfTag(fid);
    if (file.EmbeddedIn >= 0) {
        SectorBuffer sector{};
        if (!IsSet(ReadSector(image, sector, file.EmbeddedIn))) return Flag::No;
        std::memcpy(sector.data() + file.Index[0], fid, file.Length);
        RefreshUdfTag(sector.data());
        return WriteSector(image, sector, file.EmbeddedIn);
    }
    std::size_t done = 0;
    for (std::uint8_t p = 0; p < file.Pieces; ++p) {
        std::int64_t position = 0;
        if (!SectorPosition(file.Sector[p], file.Index[p], position) ||
            !IsSet(WriteImageBytes(image, position, fid + done, file.Count[p]))) {
            return Flag::No;
        }
        done += file.Count[p];
    }
    return Flag::Yes;
}

namespace {

// How the path's text went in the UDF tree.
struct TextWalk {
    UdfFind Result = UdfFind::NotFound;
    UdfFile File;
    bool InParent = false;  // the directory of the last component was reached
    Entry Parent;           // that directory
};

// The path by its text, component by component, its last one the file whose data begins
// at isoExtent.
void WalkText(File& image, const char* path, std::uint32_t isoExtent, TextWalk& text) {
    // Separators as in the other trees.
    const char* p = PathWithoutLeadingSeparator(path);
    std::uint8_t icb[16];
    std::copy(UdfState.Bridge.RootIcb.begin(), UdfState.Bridge.RootIcb.end(), icb);
    char component[ComponentSize];
    Entry& entry = text.Parent;
    FidIterator fids;
    while (*p != '\0') {
        const char* rest = nullptr;
        const std::size_t length = PathComponentAt(p, rest);
        if (length == 0 || length >= ComponentSize) return;
        std::memcpy(component, p, length);
        component[length] = '\0';
        if (ReadDirectoryEntry(image, icb, entry) != EntryRead::Ok) {
            text.Result = UdfFind::Damaged;
            return;
        }
        if (!entry.Directory) return;  // a file where the path goes on
        p = rest;
        const bool last = *p == '\0';
        const UdfWalk walk = FindUdfName(image, entry, component, fids);
        if (walk != UdfWalk::Found) {
            text.Result = walk == UdfWalk::Damaged ? UdfFind::Damaged : UdfFind::NotFound;
            text.InParent = last && walk == UdfWalk::NotFound;
            return;
        }
        const UdfFile found = FoundFile(fids);
        std::copy(found.Icb.begin(), found.Icb.end(), icb);
        if (last) {
            // The same file as the ISO 9660 record's: its data begins where that extent does.
            Entry target;
            text.InParent = true;
            if (ReadEntry(image, icb, target) != EntryRead::Ok ||
                target.Directory != ((found.Characteristics & Fid::Directory) != 0)) {
                text.Result = UdfFind::Damaged;
                text.InParent = false;
            } else if (!target.Directory && target.Size == 0) {
                // An empty file has no data to compare; mastering tools give its ISO 9660
                // record an extent of their own choosing.
                text.File = found;
            } else if (!DataBeginsAt(target, std::int64_t{isoExtent})) {
                text.Result = UdfFind::OtherFile;
            } else {
                text.File = found;
            }
        }
    }
}

}  // namespace

UdfFind WalkUdfDirectories(File& image, const char* path, Entry& parent, FidIterator& fids,
                           std::uint8_t (&icb)[16], bool& root) {
    const char* p = PathWithoutLeadingSeparator(path);
    std::copy(UdfState.Bridge.RootIcb.begin(), UdfState.Bridge.RootIcb.end(), icb);
    root = *p == '\0';
    char component[ComponentSize];
    while (*p != '\0') {
        const char* rest = nullptr;
        const std::size_t length = PathComponentAt(p, rest);
        if (length == 0 || length >= ComponentSize) return UdfFind::NotFound;
        std::memcpy(component, p, length);
        component[length] = '\0';
        if (ReadDirectoryEntry(image, icb, parent) != EntryRead::Ok || !parent.Directory)
            return UdfFind::Damaged;
        const UdfWalk walk = FindUdfName(image, parent, component, fids);
        if (walk == UdfWalk::Damaged) return UdfFind::Damaged;
        if (walk == UdfWalk::NotFound) return UdfFind::NotFound;
        if ((fids.Characteristics() & Fid::Directory) == 0) return UdfFind::OtherFile;
        std::copy_n(fids.Icb(), sizeof icb, icb);
        p = rest;
    }
    return UdfFind::Found;
}

UdfFile LookupUdfFile(File& image, File* log, const char* path, std::uint32_t isoExtent,
                      std::uint32_t isoLength) {
    UdfFile file;
    if (!IsSet(PrepareUdfVolume(log))) return file;
    TextWalk text;
    WalkText(image, path, isoExtent, text);
    file = text.File;
    file.Result = text.File.Result == UdfFind::Found ? UdfFind::Found : text.Result;
    // By the data's sector, whatever the path's names: in the directory the path names,
    // then anywhere in the tree. An empty file has no sector of its own to be found by.
    const bool byData =
        isoLength != 0 && (file.Result == UdfFind::NotFound || file.Result == UdfFind::OtherFile);
    bool searched = false;
    if (byData && text.InParent) {
        FidIterator fids;
        int count = 0;
        const UdfWalk walk = FindUdfData(image, text.Parent, std::int64_t{isoExtent}, fids, count);
        if (walk == UdfWalk::Damaged) {
            file.Result = UdfFind::Damaged;
        } else if (count == 1) {
            file = FoundFile(fids);
        }
        searched = count != 0;
    }
    if (byData && !searched && file.Result != UdfFind::Found && file.Result != UdfFind::Damaged) {
        TreeWalk walk;
        walk.Sector = isoExtent;
        WalkTree(image, UdfState.Bridge.RootIcb.data(), 0, walk);
        if (walk.Complete && !walk.Broken && walk.Found == 1) file = walk.First;
    }
    const char* reason = nullptr;
    switch (file.Result) {
        case UdfFind::NotFound:
            reason = "not found there";
            break;
        case UdfFind::OtherFile:
            reason = "another file there";
            break;
        case UdfFind::Damaged:
            reason = "a damaged directory";
            break;
        default:
            break;
    }
    if (reason != nullptr) WarnEntry(log, path, reason);
    return file;
}

ResultCode RemoveUdfFile(File& image, File* log, const char* path, const UdfFile& file) {
    if (file.Result != UdfFind::Found) return ResultCode::Ok;
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, file, fid)) {
        WarnEntry(log, path, "its identifier changed before it was written");
        return ResultCode::Ok;
    }
    NoteUdfFidDeleted(file, fid);
    fid[Fid::Characteristics] |= Fid::Deleted;
    const Flag stored = StoreFid(image, file, fid);
    EndUdfNotice();
    if (!IsSet(stored)) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " marked deleted\n", file.Sector[0]);
    return ResultCode::Ok;
}

ResultCode LinkUdfFile(File& image, File* log, const char* namePath, const UdfFile& name,
                       const char* targetPath, const UdfFile& target) {
    if (name.Result != UdfFind::Found || target.Result != UdfFind::Found) return ResultCode::Ok;
    if (((name.Characteristics ^ target.Characteristics) & Fid::Directory) != 0) {
        WarnEntry(log, namePath, "a link between a file and a directory");
        return ResultCode::Ok;
    }
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, name, fid)) {
        WarnEntry(log, namePath, "its identifier changed before it was written");
        return ResultCode::Ok;
    }
    NoteUdfFidRelinked(image, name, target.Icb.data());
    std::copy(target.Icb.begin(), target.Icb.end(), fid + Fid::Icb);
    const Flag stored = StoreFid(image, name, fid);
    EndUdfNotice();
    if (!IsSet(stored)) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " takes the ICB of '%s'\n", name.Sector[0],
        targetPath);
    return ResultCode::Ok;
}

}  // namespace varnokt
