#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UdfInternal.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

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

bool LoadFid(File& image, const UdfFile& file, std::uint8_t* fid) {
    return file.Result == UdfFind::Found && ReadPieces(image, file, fid) &&
           UdfTagIsValid(fid, file.Length, Tag::FileIdentifier, file.Block);
}

// The FID goes back in its pieces; FIDs embedded in their directory's File Entry go back
// with the whole sector, whose File Entry tag covers them.
Flag StoreFid(File& image, const UdfFile& file, std::uint8_t* fid) {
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

enum class UdfWalk : std::uint8_t { Found, NotFound, Damaged };

// The first FID of the directory, in its order, that is neither deleted nor the
// parent's and whose name is the component by the Joliet tree's rules; on it, fids.
UdfWalk FindUdfName(File& image, const Entry& directory, const char* component, FidIterator& fids) {
    std::uint8_t name[2 * MaxNameCharacters];
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::End) return UdfWalk::NotFound;
        if (step == FidStep::Damaged) return UdfWalk::Damaged;
        if (!fids.Named()) continue;
        const std::size_t characters = fids.Name(name);
        if (characters != 0 && JolietNameIs(name, 2 * characters, component)) return UdfWalk::Found;
    }
}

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
    // Separators as in the other trees: a backslash or a forward slash.
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const char* p = path;
    if (separator(*p)) ++p;
    std::uint8_t icb[16];
    std::copy(UdfState.Bridge.RootIcb.begin(), UdfState.Bridge.RootIcb.end(), icb);
    char component[ComponentSize];
    Entry& entry = text.Parent;
    FidIterator fids;
    while (*p != '\0') {
        std::size_t length = 0;
        while (p[length] != '\0' && !separator(p[length])) ++length;
        if (length == 0 || length >= ComponentSize) return;
        std::memcpy(component, p, length);
        component[length] = '\0';
        if (ReadEntry(image, icb, entry) != EntryRead::Ok) {
            text.Result = UdfFind::Damaged;
            return;
        }
        if (!entry.Directory) return;  // a file where the path goes on
        p += length;
        if (separator(*p)) ++p;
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
            } else if (!target.Directory && !target.Embedded && target.Count == 0 &&
                       target.Size == 0) {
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

UdfFile LookupUdfFile(File& image, File* log, const char* path, std::uint32_t isoExtent) {
    UdfFile file;
    if (!IsSet(PrepareUdfVolume(image, log))) return file;
    TextWalk text;
    WalkText(image, path, isoExtent, text);
    file = text.File;
    file.Result = text.File.Result == UdfFind::Found ? UdfFind::Found : text.Result;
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
    fid[Fid::Characteristics] |= Fid::Deleted;
    const Flag stored = StoreFid(image, file, fid);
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
    std::copy(target.Icb.begin(), target.Icb.end(), fid + Fid::Icb);
    const Flag stored = StoreFid(image, name, fid);
    if (!IsSet(stored)) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " takes the ICB of '%s'\n", name.Sector[0],
        targetPath);
    return ResultCode::Ok;
}

}  // namespace varnokt
