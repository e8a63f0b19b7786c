#include <cinttypes>
#include <cstdint>
#include <span>

#include "DirectoryRemoval.h"
#include "Edits.h"
#include "RecordSections.h"
#include "iso9660/Iso9660.h"
#include "space/Space.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// The ICB of a UDF File Identifier: a long_ad.
namespace LongAd {
inline constexpr std::size_t Length = 0;     // 32: the top two bits its kind
inline constexpr std::size_t Location = 4;   // 32: the logical block
inline constexpr std::size_t Partition = 8;  // 16: the partition reference number
inline constexpr std::uint32_t LengthMask = 0x3FFFFFFF;
}  // namespace LongAd

// ClearRemoved of the section being applied.
bool clearRemoved = false;

// The sector of the removed file's UDF File Entry, -1 when there is none or it is not
// one block of the partition the bridge has.
std::int64_t UdfEntrySector(const UdfFile& udf) {
    if (udf.Result != UdfFind::Found) return -1;
    const std::span<const std::uint8_t, 16> icb{udf.Icb};
    const std::uint32_t length = ReadLe32(icb.subspan<LongAd::Length, 4>()) & LongAd::LengthMask;
    const std::uint32_t block = ReadLe32(icb.subspan<LongAd::Location, 4>());
    if (ReadLe16(icb.subspan<LongAd::Partition, 2>()) != 0 || length == 0 || length > SectorSize ||
        block >= UdfState.Bridge.PartitionLength)
        return -1;
    return std::int64_t{UdfState.Bridge.PartitionStart} + block;
}

// The sectors that the removed file leaves, its records deleted: its extent (with an
// extended attribute record in front of the data) and the UDF File Entry that named it,
// each zero-filled where nothing else uses it now.
ResultCode ClearRemovedFile(File& image, File* log, const char* path, const ResolvedPath& file,
                            const UdfFile& udf) {
    const DirectoryRecord& record = file.Either().First;
    if (file.MultiExtent()) {
        Log(log, "Data of %s kept in its sectors: it is stored in several extents\n", path);
        return ResultCode::Ok;
    }
    const std::int64_t entry = UdfEntrySector(udf);
    LeftSectors left[2] = {
        {record.ExtentLocation(), record.Bytes[Dr::ExtAttrLength] + SectorsOf(record.DataLength())},
        {entry, entry < 0 ? 0 : 1}};
    if (left[0].Count == 0 && left[1].Count == 0) return ResultCode::Ok;
    if (const ResultCode code = ClearUnusedSectors(image, left); code != ResultCode::Ok)
        return code;
    if (left[0].Cleared != 0) {
        Log(log, "%lld sectors from sector %" PRId64 " cleared and free\n",
            static_cast<long long>(left[0].Cleared), left[0].First);
    }
    if (left[0].Cleared != left[0].Count) {
        Log(log, "%lld sectors from sector %" PRId64 " kept: something else uses them\n",
            static_cast<long long>(left[0].Count - left[0].Cleared), left[0].First);
    }
    if (entry >= 0 && left[1].Cleared != 0) {
        Log(log, "UDF File Entry in sector %" PRId64 " cleared and free\n", entry);
    } else if (entry >= 0) {
        Log(log, "UDF File Entry in sector %" PRId64 " kept: something else uses it\n", entry);
    } else if (udf.Result == UdfFind::Found) {
        Log(log, "UDF File Entry of %s kept: it is not one block of the partition\n", path);
    }
    return ResultCode::Ok;
}

// One entry: the whole line is the path, a "=" in it is part of a name.
ResultCode RemoveEntry(File& image, char* path, File* log) {
    // Only a path that ends with a separator removes a directory: a directory path
    // without one is not found as a file, so that a mistyped path never takes a subtree.
    if (NamesDirectory(path)) return RemoveDirectoryEntry(image, path, log, clearRemoved);
    // Before any lookup, so that the log shows the entry that failed.
    Log(log, "Remove file '%s'\n", path);
    // Every lookup comes before the first deletion: a path that does not name one file
    // changes nothing.
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, path, file);
    if (resolution != PathResolution::Found) {
        PrintUnresolved(path, resolution);
        return ResultCode::RemoveSection;
    }
    // A record in a sector that no edit may write ends the section here.
    if (!RecordsWritable(image, file, path)) return ResultCode::RemoveSection;
    const UdfFile udf = LookupUdfFile(image, log, path, file.Either().First.ExtentLocation(),
                                      file.Either().First.DataLength());
    ResultCode code = DeleteFileRecords(image, file);
    if (code != ResultCode::Ok) return WriteFailed(path, code, ResultCode::RemoveSection);
    code = RemoveUdfFile(image, log, path, udf);
    if (code != ResultCode::Ok || !clearRemoved) return code;
    return ClearRemovedFile(image, log, path, file, udf);
}

}  // namespace

ResultCode ApplyRemovals(File& image, File& def, File* log) {
    Flag clear = Flag::No;
    if (const ResultCode code = ReadClearRemovedOption(def, clear); code != ResultCode::Ok)
        return code;
    clearRemoved = IsSet(clear);
    // The figures of the image as the section finds it.
    if (clearRemoved && !SpaceMapBuilt()) {
        if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok) return code;
    }
    return ApplyRecordSection(image, def, log, Section::Remove, "*** Remove files:\n\n",
                              RemoveEntry);
}

}  // namespace varnokt
