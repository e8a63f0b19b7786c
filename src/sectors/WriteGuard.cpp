/*
 * Decides whether a write to the image may go ahead, and remembers the last one refused. Layers
 * above register sector ranges in a fixed table; GuardWrite turns a file position into a sector
 * and passes it to CheckSectorWrite, which looks in that table and then at the image's end. All of
 * it shares one file-wide state, so ranges have to be registered before the writes they should
 * stop, and ForgetWriteGuard has to run before another image is used.
 */
#include "WriteGuard.h"

#include <algorithm>
#include <cstdint>

#include "Sectors.h"

namespace varnokt {

namespace {

struct ProtectedRange {
    SectorUse Use = SectorUse::None;
    std::int64_t First = 0;
    std::int64_t End = 0;  // one past the last sector
};

// What the guard knows of the image: the ranges the layers above gave it, how many
// sectors lie wholly inside the file (found at the first write it checks; -1 until then,
// -2 when the file's length cannot be found), and the last write it refused.
struct WriteGuardState {
    ProtectedRange Ranges[MaxProtectedRanges];
    std::size_t RangeCount = 0;
    std::int64_t SectorsInImage = -1;
    BarredWrite LastBarred;
    bool OwnRule = false;
};
static_assert(sizeof(WriteGuardState) <= MaxProtectedRanges * 24 + 48);

// Constant initialisation makes the state usable even from constructors that run before main.
constinit WriteGuardState guard;

// The sectors whose 2048 bytes of user data the file holds whole; -2 when unknown.
std::int64_t SectorsInImage(File& image) {
    if (guard.SectorsInImage != -1) return guard.SectorsInImage;
    std::int64_t length = 0;
    // Stored before the attempt, so a failure is remembered too and the length is not asked for
    // again until ForgetWriteGuard.
    guard.SectorsInImage = -2;
    if (!FileLength(image, length) || Geometry.BytesPerSector == 0) return guard.SectorsInImage;
    const std::int64_t room = length - Geometry.Offset - static_cast<std::int64_t>(SectorSize);
    // With offset 16, 2352 bytes per sector and a length of 23520, room is 21456 and the result 9
    // + 1 = 10. A negative room needs its own case, because division truncates towards zero and
    // would count one sector.
    guard.SectorsInImage = room < 0 ? 0 : room / Geometry.BytesPerSector + 1;
    return guard.SectorsInImage;
}

}  // namespace

void ProtectSectors(SectorUse use, std::int64_t first, std::int64_t count) {
    if (count <= 0 || first < 0) return;
    const std::int64_t end = first + count;
    if (guard.RangeCount < MaxProtectedRanges) {
        guard.Ranges[guard.RangeCount++] = ProtectedRange{use, first, end};
        return;
    }
    // Widening also covers the sectors between the two ranges: more may be refused than was asked
    // for, never less.
    for (ProtectedRange& range : guard.Ranges) {
        if (range.Use != use) continue;
        range.First = std::min(range.First, first);
        range.End = std::max(range.End, end);
        return;
    }
    // A full table of other uses: the last range takes this one in as well.
    ProtectedRange& last = guard.Ranges[MaxProtectedRanges - 1];
    last.First = std::min(last.First, first);
    last.End = std::max(last.End, end);
}

void UnprotectSectors(SectorUse use) {
    const auto kept = std::remove_if(guard.Ranges, guard.Ranges + guard.RangeCount,
                                     [use](const ProtectedRange& r) { return r.Use == use; });
    guard.RangeCount = static_cast<std::size_t>(kept - guard.Ranges);
}

BarredWrite ProtectedSectorIn(std::int64_t first, std::int64_t count) {
    BarredWrite bar;
    if (count <= 0) return bar;
    const std::int64_t end = first + count;
    for (std::size_t k = 0; k < guard.RangeCount; ++k) {
        const ProtectedRange& range = guard.Ranges[k];
        // Both ends are exclusive: a range of 16 to 20 does not bar a write of sector 20.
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
    if (guard.OwnRule || count == 0) return {};
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    BarredWrite bar;
    // A write may not cross into the next sector: 16 bytes at index 2040 reach 2056 and are
    // refused. The sector is reported as -1 when the position lies in no user data.
    if (!SplitPosition(position, sector, index) || index + count > SectorSize) {
        bar = BarredWrite{SectorUse::OutsideSectors,
                          SplitPosition(position, sector, index) ? sector : -1};
    } else {
        bar = CheckSectorWrite(image, sector, 1);
    }
    // An allowed write leaves the earlier refusal in place.
    if (bar.Barred()) guard.LastBarred = bar;
    return bar;
}

BarredWrite LastBarredWrite() {
    return guard.LastBarred;
}

// OwnRule is left alone, since a living OwnRuleWrites object still has to restore it.
void ForgetWriteGuard() {
    guard.RangeCount = 0;
    guard.SectorsInImage = -1;
    guard.LastBarred = BarredWrite{};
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

// Keeping the former value lets these objects nest: the end of an inner one leaves the outer one's
// exemption on.
OwnRuleWrites::OwnRuleWrites() : outer_(guard.OwnRule) {
    guard.OwnRule = true;
}

OwnRuleWrites::~OwnRuleWrites() {
    guard.OwnRule = outer_;
}

}  // namespace varnokt
