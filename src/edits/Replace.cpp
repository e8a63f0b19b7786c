#include "Replace.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include "Edits.h"
#include "HostContent.h"
#include "boot/BootInfoTable.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// The refusals that need nothing but the reason.
ResultCode Refuse(const char* path, const char* reason) {
    Print("Error: Can't replace file %s: %s\n", path, reason);
    return ResultCode::ReplaceSection;
}

// 512-byte units, as a boot entry counts what it loads.
std::uint64_t UnitsFor(std::uint64_t bytes) {
    return (bytes + 511) / 512;
}

// The primary descriptor's volume space size, both-endian.
inline constexpr std::size_t VolumeSpaceSizeAt = 80;

// The checks of one entry, each before the first write, in three steps: the file itself,// the
// sectors of its data, and the records of that data.
ResultCode CheckFile(const ResolvedPath& file, Replacement& r) {
    const DirectoryRecord& record = file.Either().First;
    if (file.MultiExtent()) return Refuse(r.Path, "it is stored in several extents");
    r.Extent = record.ExtentLocation();
    r.OldLength = record.DataLength();
    r.FirstSector = std::int64_t{r.Extent} + record.Bytes[Dr::ExtAttrLength];
    const std::uint64_t oldSectors = SectorsFor(r.OldLength);
    r.Room = std::min(oldSectors * SectorSize, MaxLength);
    const std::uint64_t end =
        static_cast<std::uint64_t>(r.FirstSector) + std::max<std::uint64_t>(oldSectors, 1);
    if (std::uint32_t catalog = 0;
        FindCatalogSector(catalog) && catalog >= r.Extent && catalog < end)
        return Refuse(r.Path, "it is the boot catalog");
    return ResultCode::Ok;
}

// The sectors of the data must be the file's own, wholly inside the image file.
ResultCode CheckSectors(File& image, const Replacement& r) {
    const std::uint64_t oldSectors = SectorsFor(r.OldLength);
    if (oldSectors != 0) {
        const BarredWrite bar =
            CheckSectorWrite(image, r.FirstSector, static_cast<std::int64_t>(oldSectors));
        if (bar.Barred()) {
            PrintBarredWrite(r.Path, bar);
            return ResultCode::ReplaceSection;
        }
    }
    return ResultCode::Ok;
}

ResultCode CheckRecords(File& image, const Replacement& r, DataRecords& records) {
    // Every record of the data, in both trees and under every name, takes the new length;
    // one that cannot be found would keep the old one.
    if (FindDataRecords(image, r.Extent, r.OldLength, records) != DataRecordSearch::Complete)
        return Refuse(r.Path, "not every record of its data can be read");
    for (std::size_t k = 0; k < records.Count; ++k) {
        std::int64_t sector = 0;
        std::uint32_t index = 0;
        if (!SplitPosition(records.Positions[k], sector, index)) return ResultCode::UpdateFailed;
        if (const BarredWrite bar = CheckSectorWrite(image, sector, 1); bar.Barred()) {
            PrintBarredWrite(r.Path, bar);
            return ResultCode::ReplaceSection;
        }
    }
    return ResultCode::Ok;
}

// A file whose new content needs more sectors than it has moves to the first run of free
// sectors that holds it; these refusals come before anything of the entry is written.
ResultCode RefuseMove(const Replacement& r, const char* reason) {
    Print("Error: Can't replace file %s: the new content of %" PRIu32
          " bytes needs other sectors, and %s\n",
          r.Path, r.NewLength, reason);
    return ResultCode::ReplaceSection;
}

// An empty file's extent is a convention that other empty files share: only the
// records of the path's own file take the new content.
void OwnRecords(const ResolvedPath& file, DataRecords& records) {
    records.Count = 0;
    for (const FileRecords* tree : {&file.Iso, &file.Joliet}) {
        if (tree->Count == 0) continue;
        const std::int64_t position = tree->Positions[0];
        if (std::find(records.Positions, records.Positions + records.Count, position) !=
            records.Positions + records.Count)
            continue;
        records.Positions[records.Count] = position;
        records.Records[records.Count++] = tree->First;
    }
}

ResultCode PlanMove(File& image, File* log, const ResolvedPath& file, Replacement& r,
                    DataRecords& records) {
    // The record would have to be moved with the data, under every name.
    bool attributes = file.Either().First.Bytes[Dr::ExtAttrLength] != 0;
    for (std::size_t k = 0; k < records.Count; ++k)
        attributes = attributes || records.Records[k].Bytes[Dr::ExtAttrLength] != 0;
    if (attributes) return RefuseMove(r, "it has an extended attribute record");
    const auto oldSectors = static_cast<std::int64_t>(SectorsFor(r.OldLength));
    if (oldSectors != 0) {
        const SystemAreaName name = FindSystemAreaName(image, r.FirstSector, oldSectors);
        if (name == SystemAreaName::PartitionEntry)
            return RefuseMove(r, "a partition entry names its data");
        if (name == SystemAreaName::HybridMbr)
            return RefuseMove(r, "the boot code of the hybrid MBR names its data");
    }
    if (!SpaceMapBuilt()) {
        if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok) return code;
    }
    const auto needed = static_cast<std::int64_t>(SectorsFor(r.NewLength));
    FreeRun run;
    // On a bridge the File Entry follows the data (CheckUdfMove), which must lie inside the
    // UDF partition for it to name.
    const bool bridge = IsSet(UdfState.Bridge.Usable);
    if (bridge ? !FindFreeRunIn(UdfState.Bridge.PartitionStart, UdfState.Bridge.PartitionLength,
                                needed, run)
               : !FindFreeRun(needed, run)) {
        if (bridge && FindFreeRun(needed, run))
            return RefuseMove(r, "every free run that holds it lies outside the UDF partition");
        const SpaceFigures figures = SpaceMapFigures();
        Print("Error: Can't replace file %s: the new content of %" PRIu32
              " bytes does not fit into the room of %" PRIu64 " bytes (the file has %" PRIu32
              " bytes), and no run of free sectors holds it (sectors needed: %lld, free: %lld, "
              "the largest run: %lld)\n",
              r.Path, r.NewLength, SectorsFor(r.OldLength) * SectorSize, r.OldLength,
              static_cast<long long>(needed), static_cast<long long>(figures.FreeSectors),
              static_cast<long long>(figures.Largest));
        return ResultCode::ReplaceSection;
    }
    if (const BarredWrite bar = CheckSectorWrite(image, run.First, needed); bar.Barred()) {
        PrintBarredWrite(r.Path, bar);
        return ResultCode::ReplaceSection;
    }
    if (r.OldLength == 0) OwnRecords(file, records);
    r.OldFirst = r.FirstSector;
    r.FirstSector = run.First;
    return ResultCode::Ok;
}

// On a bridge the UDF File Entry must follow the data (which PlanMove put inside the UDF
// partition).
ResultCode CheckUdfMove(const Replacement& r, const UdfLengthEdit& udf) {
    if (!IsSet(UdfState.Bridge.Usable)) return ResultCode::Ok;
    if (!IsSet(udf.Planned) || udf.AdAt == 0)
        return RefuseMove(r, "its UDF File Entry can't follow it there");
    return ResultCode::Ok;
}

// Whether the old first sectors of a boot image carry a boot info table (and GRUB's
// value) that names the old place: they are made again for the new one.
struct OldBootInfo {
    Flag Table = Flag::No;
    Flag Grub2 = Flag::No;
};
OldBootInfo ReadOldBootInfo(File& image, const Replacement& r) {
    OldBootInfo info;
    SectorBuffer first{};
    if (r.OldLength < Bit::TableEnd || !IsSet(ReadSector(image, first, r.OldFirst))) return info;
    const SectorView view{first};
    if (ReadLe32(view.subspan<Bit::Table, 4>()) != 16 ||
        ReadLe32(view.subspan<Bit::Table + 4, 4>()) != r.Extent ||
        ReadLe32(view.subspan<Bit::Table + 8, 4>()) != r.OldLength)
        return info;
    info.Table = Flag::Yes;
    SectorBuffer second{};
    if (r.OldLength >= Bit::Grub2End && IsSet(ReadSector(image, second, r.OldFirst + 1))) {
        const SectorView s{second};
        const std::uint64_t value =
            ReadLe32(s.subspan<Bit::Grub2Value - SectorSize, 4>()) |
            std::uint64_t{ReadLe32(s.subspan<Bit::Grub2Value - SectorSize + 4, 4>())} << 32;
        if (value == std::uint64_t{r.Extent} * 4 + 5) info.Grub2 = Flag::Yes;
    }
    return info;
}

// The catalog's entries that load the file from its old place: they load it from the
// new one, and one that loaded the whole old file loads the whole new one. Whether one
// was found goes into `named`.
ResultCode MoveBootEntries(File& image, File* log, const Replacement& r, bool& named) {
    named = false;
    std::uint32_t sector = 0;
    SectorBuffer catalog{};
    if (!FindCatalogSector(sector) || !IsSet(ReadSector(image, catalog, sector)) ||
        !IsValidCatalog(catalog))
        return ResultCode::Ok;
    const std::uint64_t oldUnits = UnitsFor(r.OldLength);
    const std::uint64_t newUnits = UnitsFor(r.NewLength);
    for (std::size_t at = Bc::DefaultEntry; at <= Bc::LastSlot; at += Bc::SlotSize) {
        const std::span<std::uint8_t, Bc::SlotSize> slot{catalog.data() + at, Bc::SlotSize};
        if (slot[0] != Bc::Bootable && slot[0] != 0) continue;
        if (ReadLe32(std::span<const std::uint8_t, 4>{slot.subspan<Bc::StartSector, 4>()}) !=
            r.Extent)
            continue;
        named = true;
        WriteLe32(slot.subspan<Bc::StartSector, 4>(), static_cast<std::uint32_t>(r.FirstSector));
        const std::uint16_t count =
            ReadLe16(std::span<const std::uint8_t, 2>{slot.subspan<Bc::SectorCount, 2>()});
        if ((slot[Bc::MediaType] & 0x0F) != 0 || count != oldUnits || newUnits == oldUnits)
            continue;
        if (newUnits <= 0xFFFF) {
            WriteLe16(slot.subspan<Bc::SectorCount, 2>(), static_cast<std::uint16_t>(newUnits));
        } else {
            Warn(log,
                 "*** Warning: Boot catalog's sector count for %s left as it was: %" PRIu64
                 ", the new content has %" PRIu64 "\n\n",
                 r.Path, oldUnits, newUnits);
        }
    }
    if (!named) return ResultCode::Ok;
    if (!IsSet(WriteSector(image, catalog, sector))) return ResultCode::UpdateFailed;
    Log(log, "Boot catalog names the new place of %s\n", r.Path);
    return ResultCode::Ok;
}

// Once the content is in its new sectors: every record of the data, the UDF File Entry
// and the boot catalog name them, a boot info table that the old image had is made
// again, and the old sectors are zeros and free.
ResultCode FinishMove(File& image, File* log, const Replacement& r, const DataRecords& records,
                      const UdfLengthEdit& udf, bool bootableRuns) {
    const auto oldSectors = static_cast<std::int64_t>(SectorsFor(r.OldLength));
    const auto newSectors = static_cast<std::int64_t>(SectorsFor(r.NewLength));
    const auto newExtent = static_cast<std::uint32_t>(r.FirstSector);
    TakeSectors(r.FirstSector, newSectors);
    for (std::size_t k = 0; k < records.Count; ++k) {
        DirectoryRecord record = records.Records[k];
        DirectoryRecord target = record;
        SetBoth32At<Dr::ExtentLocation>(target.Bytes, newExtent);
        SetBoth32At<Dr::DataLength>(target.Bytes, r.NewLength);
        if (!IsSet(RelinkRecord(image, records.Positions[k], record, target)))
            return ResultCode::UpdateFailed;
    }
    Log(log,
        "%" PRIu32 " bytes written from sector %" PRId64 " (moved from sector %" PRId64
        "), extent and data length in %u records\n",
        r.NewLength, r.FirstSector, r.OldFirst, static_cast<unsigned>(records.Count));
    if (const ResultCode code = WriteUdfExtent(image, log, r.Path, udf, r.NewLength, newExtent);
        code != ResultCode::Ok)
        return code;
    // The catalog that [Bootable] builds later in the run names the new place itself.
    bool named = false;
    if (!bootableRuns) {
        if (const ResultCode code = MoveBootEntries(image, log, r, named); code != ResultCode::Ok)
            return code;
    }
    if (const OldBootInfo info = named ? ReadOldBootInfo(image, r) : OldBootInfo{};
        IsSet(info.Table)) {
        BootInfoSectors table;
        if (!IsSet(PrepareBootInfoTable(image, newExtent, r.NewLength, info.Grub2, table)) ||
            !IsSet(WriteBootInfoTable(image, table)))
            return ResultCode::UpdateFailed;
        Log(log, "Boot info table%s of %s made for its new place\n",
            IsSet(info.Grub2) ? " and GRUB's value" : "", r.Path);
    }
    static_cast<void>(GrowVolume(log));
    if (oldSectors == 0) return ResultCode::Ok;
    // What still uses the old sectors (a File Entry of another name for the data, a record
    // of it with another length) keeps them with their bytes; the map made again with the
    // records as they are now tells which.
    LeftSectors left[] = {{r.OldFirst, oldSectors, 0}};
    if (const ResultCode code = ClearUnusedSectors(image, left); code != ResultCode::Ok)
        return code;
    const std::int64_t cleared = left[0].Cleared;
    if (cleared != 0) {
        Log(log, "%lld old sectors from sector %" PRId64 " cleared and free\n",
            static_cast<long long>(cleared), r.OldFirst);
    }
    if (cleared != oldSectors) {
        Log(log, "%lld old sectors from sector %" PRId64 " kept: something else uses them\n",
            static_cast<long long>(oldSectors - cleared), r.OldFirst);
    }
    return ResultCode::Ok;
}

// The checks of an entry with a host file; the host file is open and its first piece
// read when they pass.
ResultCode CheckEntry(File& image, File* log, const char* imagePath, const ResolvedPath& file,
                      Replacement& r, DataRecords& records) {
    if (const ResultCode code = CheckFile(file, r); code != ResultCode::Ok) return code;
    if (SameFile(r.HostPath, imagePath)) {
        Print("Error: Can't replace file %s: host file %s is the ISO image itself\n", r.Path,
              r.HostPath);
        return ResultCode::ReplaceSection;
    }
    if (const ResultCode code = CheckSectors(image, r); code != ResultCode::Ok) return code;
    if (const ResultCode opened = OpenHost(log, r); opened != ResultCode::Ok) return opened;
    if (const ResultCode code = CheckRecords(image, r, records); code != ResultCode::Ok)
        return code;
    return r.Move ? PlanMove(image, log, file, r, records) : ResultCode::Ok;
}

// Once the content is written: the new length in every record of the data and in the
// UDF File Entry.
ResultCode WriteNewLength(File& image, File* log, const Replacement& r, const DataRecords& records,
                          const UdfLengthEdit& udf) {
    for (std::size_t k = 0; k < records.Count; ++k) {
        DirectoryRecord record = records.Records[k];
        if (!IsSet(SetRecordDataLength(image, records.Positions[k], record, r.NewLength)))
            return ResultCode::UpdateFailed;
    }
    Log(log,
        "%" PRIu32 " bytes written from sector %" PRId64 ", %" PRIu64
        " sectors cleared behind them, data length in %u records\n",
        r.NewLength, r.FirstSector, SectorsFor(r.OldLength) - SectorsFor(r.NewLength),
        static_cast<unsigned>(records.Count));
    return WriteUdfLength(image, log, r.Path, udf, r.NewLength);
}

// hostFile: the entry's host file as the system takes its paths (the host line).
ResultCode ReplaceEntry(File& image, File* log, const char* imagePath, const char* defPath,
                        const DefEntry& entry, const char* hostFile, bool bootableRuns) {
    Log(log, "Replace file '%s' with '%s'\n", entry.First, entry.Second);
    char hostPath[HostPathSize];
    if (hostFile[0] == '\0' || !PathBesideFile(defPath, hostFile, hostPath, sizeof hostPath)) {
        Print("Error: Can't replace file %s: can't read host file %s\n", entry.First, entry.Second);
        return ResultCode::ReplaceSection;
    }
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, entry.First, file);
    if (resolution == PathResolution::NotFound) {
        // The lookups of files pass directories by; a directory of that path is named.
        if (PathNamesDirectory(image, entry.First)) return Refuse(entry.First, "it is a directory");
    }
    if (resolution != PathResolution::Found) {
        PrintUnresolved(entry.First, resolution);
        return ResultCode::ReplaceSection;
    }
    File host;
    Replacement r;
    r.Path = entry.First;
    r.HostPath = hostPath;
    r.Host = &host;
    r.MayMove = true;
    DataRecords records;
    ResultCode code = CheckEntry(image, log, imagePath, file, r, records);
    UdfLengthEdit udf;
    if (code == ResultCode::Ok) {
        const UdfFile udfFile = LookupUdfFile(image, log, entry.First, r.Extent, r.OldLength);
        udf = PlanUdfLength(image, log, entry.First, udfFile, r.Extent, r.OldLength);
        if (r.Move) code = CheckUdfMove(r, udf);
    }
    if (code == ResultCode::Ok) {
        const Content content = WriteContent(image, r);
        if (content == Content::WriteFailed) code = ResultCode::UpdateFailed;
        if (content != Content::Written && content != Content::WriteFailed)
            code = RefuseContent(image, log, r, content);
    }
    CloseFile(host);
    if (code != ResultCode::Ok) return code;
    if (r.Move) return FinishMove(image, log, r, records, udf, bootableRuns);

    code = WriteNewLength(image, log, r, records, udf);
    if (code != ResultCode::Ok) return code;

    // The catalog is rebuilt from the new content when [Bootable] runs; else an entry that
    // loaded the whole old image now loads a different amount.
    const std::uint64_t oldUnits = UnitsFor(r.OldLength);
    const std::uint64_t newUnits = UnitsFor(r.NewLength);
    if (!bootableRuns && oldUnits != newUnits && oldUnits <= 0xFFFF &&
        CatalogLoadsImage(image, r.Extent, static_cast<std::uint16_t>(oldUnits))) {
        Warn(log,
             "*** Warning: Boot catalog's sector count for %s left as it was: %" PRIu64
             ", the new content has %" PRIu64 "\n\n",
             entry.First, oldUnits, newUnits);
    }
    return ResultCode::Ok;
}

}  // namespace

bool GrowVolume(File* log) {
    const std::int64_t needed = VolumeSpaceNeeded();
    if (needed <= Le32At<VolumeSpaceSizeAt>(Descriptors().Primary) || needed > 0xFFFFFFFF)
        return false;
    SetVolumeSpaceSize(static_cast<std::uint32_t>(needed));
    Log(log, "Volume space size grows to %lld sectors\n", static_cast<long long>(needed));
    return true;
}

ResultCode ReplaceFileContent(File& image, File* log, const char* path, const std::uint8_t* bytes,
                              std::uint32_t length) {
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, path, file);
    if (resolution != PathResolution::Found) {
        PrintUnresolved(path, resolution);
        return ResultCode::ReplaceSection;
    }
    Replacement r;
    r.Path = path;
    r.Source = bytes;
    DataRecords records;
    ResultCode code = CheckFile(file, r);
    if (code == ResultCode::Ok) code = CheckSectors(image, r);
    if (code == ResultCode::Ok) code = CheckRecords(image, r, records);
    if (code != ResultCode::Ok) return code;
    r.NewLength = length;
    r.FirstPiece = length;
    // Content longer than the file's sectors moves to free ones, as a host file's does.
    r.MayMove = true;
    r.Move = length > r.Room;
    if (r.Move) {
        if (code = PlanMove(image, log, file, r, records); code != ResultCode::Ok) return code;
    }
    const UdfFile udfFile = LookupUdfFile(image, log, path, r.Extent, r.OldLength);
    const UdfLengthEdit udf = PlanUdfLength(image, log, path, udfFile, r.Extent, r.OldLength);
    if (r.Move) {
        if (code = CheckUdfMove(r, udf); code != ResultCode::Ok) return code;
    }
    if (WriteContent(image, r) != Content::Written) return ResultCode::UpdateFailed;
    // The catalog is made by then: a boot image it names follows the move.
    if (r.Move) return FinishMove(image, log, r, records, udf, false);
    return WriteNewLength(image, log, r, records, udf);
}

ResultCode ApplyReplacements(File& image, File& def, File* log, const char* defPath,
                             const char* imagePath) {
    // Asked first: every lookup of a section moves the stream.
    const bool bootableRuns = IsSet(FindDefSection(def, Section::Bootable));
    const DefEncoding encoding = FindDefEncoding(def);
    Log(log, "*** Replace files:\n\n");
    if (IsSet(FindDefSection(def, Section::Replace))) {
        DefLine line{};
        HostLine hostLine{};
        while (NextDefEntry(def, line, hostLine, encoding) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            const DefEntry host = SplitDefEntry(hostLine, '=');
            const ResultCode code =
                ReplaceEntry(image, log, imagePath, defPath, entry, host.Second, bootableRuns);
            if (code != ResultCode::Ok) return code;
        }
    }
    Log(log, "\n");
    return ResultCode::Ok;
}

}  // namespace varnokt
