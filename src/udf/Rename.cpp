// The UDF half of [Rename]: the identifier of a file's or directory's FID rewritten in
// place. A FID's length follows its name (padded to four bytes): a name that changes it
// would move every FID behind it, which is not done here.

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

// The name as CS0 (without its length byte): compression ID 8 when every character fits
// one byte, else 16; false when it is empty, holds NUL or a separator, or is too long.
bool EncodeName(const char* name, std::size_t length, UdfRenamePlan& plan) {
    if (length == 0 || length > plan.Name.size()) return false;
    bool narrow = true;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '\0' || IsPathSeparator(c)) return false;
        if (Cp866ToUnicode[static_cast<std::uint8_t>(c)] > 0xFF) narrow = false;
    }
    const std::size_t bytes = 1 + (narrow ? length : 2 * length);
    if (bytes > plan.Name.size()) return false;
    std::uint8_t field[257];
    if (WriteUdfDstring(field, bytes + 1, name, length) != length) return false;
    std::copy_n(field, bytes, plan.Name.begin());
    plan.NameBytes = static_cast<std::uint8_t>(bytes);
    return true;
}

// The directory's FID by the path's text, component by component; `parent` the directory
// that holds it.
UdfFind FindDirectoryFid(File& image, const char* path, Entry& parent, UdfFile& found) {
    std::uint8_t icb[Ad::LongSize];
    FidIterator fids;
    bool root = false;
    const UdfFind walk = WalkUdfDirectories(image, path, parent, fids, icb, root);
    if (walk == UdfFind::Damaged) return UdfFind::Damaged;
    if (walk != UdfFind::Found || root) return UdfFind::NotFound;
    found = FoundFile(fids);
    return found.Pieces == 0 ? UdfFind::NotFound : UdfFind::Found;
}

// The directory whose File Entry is at `sector`.
bool ReadParent(File& image, std::int64_t sector, Entry& parent) {
    const std::int64_t block = sector - std::int64_t{UdfState.Bridge.PartitionStart};
    if (block < 0 || block >= std::int64_t{UdfState.Bridge.PartitionLength}) return false;
    std::uint8_t icb[Ad::LongSize] = {};
    SetLe32(icb + Ad::Length, SectorSize);
    SetLe32(icb + Ad::Location, static_cast<std::uint32_t>(block));
    return ReadDirectoryEntry(image, icb, parent) == EntryRead::Ok && parent.Directory;
}

}  // namespace

UdfRenamePlan PlanUdfRename(File& image, File* log, const char* path, bool directory,
                            std::uint32_t isoExtent, std::uint32_t isoLength, const char* name,
                            std::size_t nameLength) {
    UdfRenamePlan plan;
    if (!IsSet(PrepareUdfVolume(log))) return plan;
    if (!EncodeName(name, nameLength, plan)) {
        plan.Check = UdfRenameCheck::BadName;
        return plan;
    }
    Entry parent;
    if (directory) {
        const UdfFind result = FindDirectoryFid(image, path, parent, plan.File);
        if (result != UdfFind::Found) {
            WarnEntry(log, path,
                      result == UdfFind::Damaged ? "a damaged directory" : "not found there");
            plan.Check = UdfRenameCheck::LeftAlone;
            return plan;
        }
    } else {
        plan.File = LookupUdfFile(image, log, path, isoExtent, isoLength);
        if (plan.File.Result != UdfFind::Found) {
            plan.Check = UdfRenameCheck::LeftAlone;
            return plan;
        }
        if (!ReadParent(image, plan.File.Directory, parent)) {
            WarnEntry(log, path, "a damaged directory");
            plan.Check = UdfRenameCheck::LeftAlone;
            return plan;
        }
    }
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, plan.File, fid)) {
        WarnEntry(log, path, "a damaged directory");
        plan.Check = UdfRenameCheck::LeftAlone;
        return plan;
    }
    // Another file of the directory by the new name (the file itself: a change of case).
    char component[ComponentSize];
    std::memcpy(component, name, nameLength);
    component[nameLength] = '\0';
    FidIterator fids;
    const UdfWalk walk = FindUdfName(image, parent, component, fids);
    if (walk == UdfWalk::Damaged) {
        WarnEntry(log, path, "a damaged directory");
        plan.Check = UdfRenameCheck::LeftAlone;
        return plan;
    }
    if (walk == UdfWalk::Found && fids.Position != plan.File.Position) {
        plan.Check = UdfRenameCheck::NameExists;
        return plan;
    }
    const std::size_t implementationUse = Le16(fid + Fid::ImplementationUseLength);
    const std::size_t length = (Fid::FixedSize + implementationUse + plan.NameBytes + 3) & ~3U;
    if (length != plan.File.Length) {
        plan.Check = UdfRenameCheck::OtherLength;
        return plan;
    }
    plan.Check = UdfRenameCheck::Planned;
    plan.Planned = Flag::Yes;
    return plan;
}

ResultCode WriteUdfRename(File& image, File* log, const char* path, const UdfRenamePlan& plan) {
    if (!IsSet(plan.Planned) || !IsSet(UdfState.Bridge.Usable)) return ResultCode::Ok;
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, plan.File, fid)) {
        WarnEntry(log, path, "its identifier changed before it was written");
        return ResultCode::UpdateFailed;
    }
    const std::size_t nameAt = Fid::FixedSize + Le16(fid + Fid::ImplementationUseLength);
    if (nameAt + plan.NameBytes > plan.File.Length) return ResultCode::UpdateFailed;
    // The name, then zeros up to the FID's end: its padding.
    fid[Fid::IdentifierLength] = plan.NameBytes;
    std::fill(fid + nameAt, fid + plan.File.Length, std::uint8_t{0});
    std::copy_n(plan.Name.begin(), plan.NameBytes, fid + nameAt);
    for (std::uint8_t p = 0; p < plan.File.Pieces; ++p) {
        const std::int64_t sector =
            plan.File.EmbeddedIn >= 0 ? plan.File.EmbeddedIn : plan.File.Sector[p];
        if (CheckSectorWrite(image, sector, 1).Barred()) return ResultCode::UpdateFailed;
    }
    if (!IsSet(StoreFid(image, plan.File, fid))) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " renamed\n", plan.File.Sector[0]);
    return ResultCode::Ok;
}

}  // namespace varnokt
