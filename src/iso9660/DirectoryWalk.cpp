// The walk of a directory's records, as every search takes them.

#include "Lookup.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// The number of zero bytes from i on, up to the sector's end or the directory's; the
// byte at i is one. A big directory has some fill in every sector.
std::size_t ZeroRun(SectorView sector, std::size_t i, std::int64_t remaining) {
    static constexpr std::uint8_t Zeros[SectorSize] = {};
    const std::size_t end = remaining < static_cast<std::int64_t>(SectorSize - i)
                                ? i + static_cast<std::size_t>(remaining)
                                : SectorSize;
    return SameBytes(sector.data() + i, Zeros, end - i);
}

}  // namespace

std::size_t NextRecordAt(SectorView sector, std::size_t& i, std::int64_t& remaining, bool& broken) {
    if (i < SectorSize && remaining > 0 && sector[i] == 0) {
        const std::size_t skipped = ZeroRun(sector, i, remaining);
        i += skipped;
        remaining -= static_cast<std::int64_t>(skipped);
    }
    if (i >= SectorSize || remaining <= 0) return 0;
    const std::size_t length = RecordLengthAt(sector, i);
    if (length == 0 || static_cast<std::int64_t>(length) > remaining) {
        broken = true;
        return 0;
    }
    return length;
}

// The file's records from the one at `from` on, as the scan takes them once it has found
// the first; `last` becomes the last record passed to the collector, which the scan
// then looks at no further.
void CollectFrom(File& image, const DirectoryRecord& directory, Place from,
                 FileCollector& collector, Place& last) {
    ScanDirectoryFrom(image, directory, from.Sector, from.Index, false,
                      [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
                          last = Place{sector, i};
                          return !collector.Take(sector, buffer, i);
                      });
}

}  // namespace varnokt
