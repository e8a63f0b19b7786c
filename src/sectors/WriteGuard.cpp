#include "WriteGuard.h"

#include <algorithm>
#include <cstdint>

#include "SectorState.h"
#include "Sectors.h"

namespace varnokt {

namespace {

// The sectors whose 2048 bytes of user data the file holds whole; -2 when unknown.
std::int64_t SectorsInImage(File& image) {
    if (SectorLayer.Guard.Measured) return SectorLayer.Guard.SectorsInImage;
    std::int64_t length = 0;
    SectorLayer.Guard.Measured = true;
    SectorLayer.Guard.SectorsInImage = -2;
    if (!FileLength(image, length) || Geometry.BytesPerSector == 0)
        return SectorLayer.Guard.SectorsInImage;
    const std::int64_t room = length - Geometry.Offset - static_cast<std::int64_t>(SectorSize);
    SectorLayer.Guard.SectorsInImage = room < 0 ? 0 : room / Geometry.BytesPerSector + 1;
    return SectorLayer.Guard.SectorsInImage;
}

}  // namespace

void ProtectSectors(SectorUse use, std::int64_t first, std::int64_t count) {
    if (count <= 0 || first < 0) return;
    const std::int64_t end = first + count;
    if (SectorLayer.Guard.RangeCount < MaxProtectedRanges) {
        SectorLayer.Guard.Ranges[SectorLayer.Guard.RangeCount++] = ProtectedRange{use, first, end};
        return;
    }
    for (ProtectedRange& range : SectorLayer.Guard.Ranges) {
        if (range.Use != use) continue;
        range.First = std::min(range.First, first);
        range.End = std::max(range.End, end);
        return;
    }
    // A full table of other uses: the last range takes this one in as well.
    ProtectedRange& last = SectorLayer.Guard.Ranges[MaxProtectedRanges - 1];
    last.First = std::min(last.First, first);
    last.End = std::max(last.End, end);
}

void UnprotectSectors(SectorUse use) {
    const auto kept = std::remove_if(SectorLayer.Guard.Ranges,
                                     SectorLayer.Guard.Ranges + SectorLayer.Guard.RangeCount,
                                     [use](const ProtectedRange& r) { return r.Use == use; });
    SectorLayer.Guard.RangeCount = static_cast<std::size_t>(kept - SectorLayer.Guard.Ranges);
}

BarredWrite ProtectedSectorIn(std::int64_t first, std::int64_t count) {
    BarredWrite bar;
    if (count <= 0) return bar;
    const std::int64_t end = first + count;
    for (std::size_t k = 0; k < SectorLayer.Guard.RangeCount; ++k) {
        const ProtectedRange& range = SectorLayer.Guard.Ranges[k];
        if (range.First >= end || range.End <= first) continue;
        const std::int64_t sector = std::max(first, range.First);
        // The set names its sectors best: the scan reads its first two as well.
        const bool better = !bar.Barred() || sector < bar.Sector ||
                            (sector == bar.Sector && bar.Use == SectorUse::GeometryScan);
        if (better) bar = BarredWrite{range.Use, sector};
    }
    return bar;
}

BarredWrite CheckSectorWrite(File& image, std::int64_t first, std::int64_t count) {
    if (count <= 0) return {};
    if (first < 0) return BarredWrite{SectorUse::OutsideSectors, first};
    BarredWrite bar = ProtectedSectorIn(first, count);
    const std::int64_t inImage = SectorsInImage(image);
    // An unknown count (-2) skips this check. With 10 sectors in the image, a write of 4 from
    // sector 8 is barred at 10, unless a protected sector at or below 10 was found first.
    if (inImage >= 0 && first + count > inImage) {
        const std::int64_t past = std::max(first, inImage);
        if (!bar.Barred() || past < bar.Sector) bar = BarredWrite{SectorUse::PastImage, past};
    }
    return bar;
}

BarredWrite GuardWrite(File& image, std::int64_t position, std::size_t count) {
    if (SectorLayer.Guard.OwnRule || count == 0) return {};
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    BarredWrite bar;
    if (!SplitPosition(position, sector, index) || index + count > SectorSize) {
        bar = BarredWrite{SectorUse::OutsideSectors,
                          SplitPosition(position, sector, index) ? sector : -1};
    } else {
        bar = CheckSectorWrite(image, sector, 1);
    }
    if (bar.Barred()) {
        SectorLayer.Guard.LastUse = bar.Use;
        SectorLayer.Guard.LastSector = bar.Sector;
    }
    return bar;
}

BarredWrite LastBarredWrite() {
    const WriteGuardState& g = SectorLayer.Guard;
    return g.LastUse == SectorUse::None ? BarredWrite{} : BarredWrite{g.LastUse, g.LastSector};
}

void ForgetWriteGuard() {
    SectorLayer.Guard.RangeCount = 0;
    SectorLayer.Guard.Measured = false;
    SectorLayer.Guard.LastUse = SectorUse::None;
}

void PrintBarredWrite(const char* path, BarredWrite bar) {
    const char* why = "";
    switch (bar.Use) {
        case SectorUse::None:
            return;
        case SectorUse::GeometryScan:
            why = "read to find the image's sector layout";
            break;
        case SectorUse::DescriptorSet:
            why = "in the volume descriptor set";
            break;
        case SectorUse::UdfDescriptor:
            why = "a UDF descriptor";
            break;
        case SectorUse::PastImage:
            why = "past the end of the image";
            break;
        case SectorUse::OutsideSectors:
            why = "outside the image's sectors";
            break;
    }
    Print("Error: Nothing written for %s: sector %lld is %s\n", path,
          static_cast<long long>(bar.Sector), why);
}

OwnRuleWrites::OwnRuleWrites() : outer_(SectorLayer.Guard.OwnRule) {
    SectorLayer.Guard.OwnRule = true;
}

OwnRuleWrites::~OwnRuleWrites() {
    SectorLayer.Guard.OwnRule = outer_;
}

}  // namespace varnokt
