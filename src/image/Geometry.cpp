#include "image/Geometry.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "image/DirectoryIndex.h"
#include "image/Lookup.h"
#include "image/SectorCodes.h"

namespace varnokt {

ImageGeometry Geometry;

namespace {

bool sectorWritten = false;

#if VARNOKT_SECTOR_CACHE
// Recently read and written sectors. Every lookup scans its directories from their
// first sector, so without it removing many files from one big directory reads that
// directory again for every entry. Sets of four: a directory's sectors follow one
// another and spread over all sets, so the primary and the Joliet copy of a directory
// of up to 512 sectors each, with the roots, stay whole. 2 MiB in all.
inline constexpr std::size_t CacheSets = 256;
inline constexpr std::size_t CacheWays = 4;

struct CacheTag {
    std::uint64_t Key = 0;  // file position of the sector's user data + 1; 0 when empty
    std::uint64_t LastUse = 0;
};

CacheTag cacheTags[CacheSets][CacheWays];
SectorBuffer cacheBytes[CacheSets][CacheWays];
static_assert(sizeof(cacheBytes) == SectorCacheBytes);
std::uint64_t cacheClock = 0;
bool cacheOn = true;

std::uint64_t KeyOf(std::int64_t position) {
    return static_cast<std::uint64_t>(position) + 1;  // positions are never negative here
}

// The cached copy of the sector whose user data begins at position, or none.
SectorBuffer* CachedSector(std::int64_t sector, std::int64_t position) {
    if (!cacheOn) return nullptr;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (cacheTags[set][way].Key == KeyOf(position)) {
            cacheTags[set][way].LastUse = ++cacheClock;
            return &cacheBytes[set][way];
        }
    }
    return nullptr;
}

// Takes in bytes that the file now holds at position: into the way that has the sector
// already, else an empty one or the one used longest ago.
void KeepSector(std::int64_t sector, std::int64_t position, const std::uint8_t* bytes) {
    if (!cacheOn) return;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    std::size_t victim = 0;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (cacheTags[set][way].Key == KeyOf(position)) {
            victim = way;
            break;
        }
        // An empty way was never used: its LastUse of 0 is the oldest.
        if (cacheTags[set][way].LastUse < cacheTags[set][victim].LastUse) victim = way;
    }
    cacheTags[set][victim] = CacheTag{KeyOf(position), ++cacheClock};
    std::copy_n(bytes, SectorSize, cacheBytes[set][victim].begin());
}

// Where sectors lie one after the other in the file, a miss reads the sectors behind
// it as well, in one call: the next lookup of a directory wants them.
inline constexpr std::size_t ReadAhead = 8;
std::uint8_t readAheadBuffer[ReadAhead * SectorSize];

// A missed sector from the file, and the sectors behind it into the cache. True when
// the whole of the wanted sector was read.
bool ReadThroughCache(File& image, SectorBuffer& buffer, std::int64_t sector,
                      std::int64_t position) {
    if (!cacheOn || Geometry.BytesPerSector != SectorSize) {
        const bool read = ReadBlock(image, buffer.data(), SectorSize) == SectorSize;
        if (read) KeepSector(sector, position, buffer.data());
        return read;
    }
    const std::size_t got = ReadBlock(image, readAheadBuffer, sizeof readAheadBuffer);
    std::copy_n(readAheadBuffer, got < SectorSize ? got : SectorSize, buffer.begin());
    // Only whole sectors are kept, and none past what can be addressed.
    for (std::size_t k = 0; (k + 1) * SectorSize <= got; ++k) {
        const std::int64_t step = static_cast<std::int64_t>(k * SectorSize);
        if (position > std::numeric_limits<std::int64_t>::max() - step) break;
        KeepSector(sector + static_cast<std::int64_t>(k), position + step,
                   readAheadBuffer + k * SectorSize);
    }
    return got >= SectorSize;
}

// A write of count bytes at position went to the file (written) or may have reached it
// only in part: every cached sector that shares a byte with it takes the new bytes, or
// is dropped, so that no copy holds what the file does not. Every way is checked, so
// this holds whatever the sector numbers.
void WriteThrough(std::int64_t position, const std::uint8_t* bytes, std::size_t count,
                  bool written) {
    if (count == 0) return;
    const std::uint64_t first = static_cast<std::uint64_t>(position);
    const std::uint64_t end = first + count;
    for (std::size_t set = 0; set < CacheSets; ++set) {
        for (std::size_t way = 0; way < CacheWays; ++way) {
            CacheTag& tag = cacheTags[set][way];
            if (tag.Key == 0) continue;
            const std::uint64_t start = tag.Key - 1;
            const std::uint64_t stop = start + SectorSize;
            if (end <= start || first >= stop) continue;
            if (!written) {
                tag = CacheTag{};
                continue;
            }
            const std::uint64_t from = first > start ? first : start;
            const std::uint64_t to = end < stop ? end : stop;
            std::copy(bytes + (from - first), bytes + (to - first),
                      cacheBytes[set][way].begin() + static_cast<std::ptrdiff_t>(from - start));
        }
    }
}
#endif

// Sectors written while writes are deferred, in the order they were first changed, and
// a table that finds them by sector number (index + 1; 0 is free).
bool deferralOn = true;
bool deferring = false;
bool deferredFailed = false;
std::int64_t deferredSector[DeferredSectors];
SectorBuffer deferredBytes[DeferredSectors];
std::size_t deferredCount = 0;
inline constexpr std::size_t DeferredSlots = 4 * DeferredSectors;
static_assert(DeferredSlots == 1024 && DeferredSectors < 0x7FFF);
std::int16_t deferredSlot[DeferredSlots];

std::size_t DeferredSlotOf(std::int64_t sector) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(sector) * 0x9E3779B97F4A7C15ULL) >>
                                    54);  // the top 10 bits
}

SectorBuffer* DeferredSectorAt(std::int64_t sector) {
    if (deferredCount == 0) return nullptr;
    for (std::size_t slot = DeferredSlotOf(sector);; slot = (slot + 1) % DeferredSlots) {
        const int kept = deferredSlot[slot];
        if (kept == 0) return nullptr;
        if (deferredSector[kept - 1] == sector) return &deferredBytes[kept - 1];
    }
}

// Room for one more sector; the caller has made sure there is.
SectorBuffer& KeepDeferred(std::int64_t sector) {
    std::size_t slot = DeferredSlotOf(sector);
    while (deferredSlot[slot] != 0) slot = (slot + 1) % DeferredSlots;
    deferredSector[deferredCount] = sector;
    deferredSlot[slot] = static_cast<std::int16_t>(++deferredCount);
    return deferredBytes[deferredCount - 1];
}

void DropDeferred() {
    if (deferredCount == 0) return;
    std::fill(std::begin(deferredSlot), std::end(deferredSlot), std::int16_t{0});
    deferredCount = 0;
}

// Raw sectors written in this run, each counted once: a table of the sectors counted
// (sector + 1; 0 is free), filled to three quarters at most. Past that, a sector is
// counted again each time it is written.
RawSectorCounts rawCounts;
inline constexpr std::size_t CountedSlots = 4096;
std::int64_t countedSector[CountedSlots];
std::size_t countedUsed = 0;

void ForgetRawCounts() {
    rawCounts = RawSectorCounts{};
    if (countedUsed == 0) return;
    std::fill(std::begin(countedSector), std::end(countedSector), std::int64_t{0});
    countedUsed = 0;
}

void CountRawSector(std::int64_t sector, bool sealed) {
    if (countedUsed < CountedSlots / 4 * 3) {
        std::size_t slot = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(sector) * 0x9E3779B97F4A7C15ULL) >> 52);  // top 12 bits
        for (; countedSector[slot] != 0; slot = (slot + 1) % CountedSlots) {
            if (countedSector[slot] == sector + 1) return;
        }
        countedSector[slot] = sector + 1;
        ++countedUsed;
    }
    ++(sealed ? rawCounts.Sealed : rawCounts.Left);
}

// The bytes around one raw sector's user data, from 24 bytes before it (room for sync,
// header and a Mode 2 subheader) to the end of a 2352-byte sector of data at 16.
inline constexpr std::size_t SpanLead = Raw::Form1Data;
std::uint8_t rawSpan[SpanLead + RawFrameSize - Raw::Mode1Data];
RawFrame rawFrame;

// The sector whose user data begins at dataAt, as it stands in the file, into rawFrame:
// its form, or RawForm::Other when it has no codes to keep or cannot be read whole.
// Sectors of 2336 bytes are Mode 2 without sync and header; those of 2352 and 2448 bytes
// (96 subchannel bytes behind the 2352) have user data 16 (Mode 1) or 24 bytes in.
RawForm ReadRawFrame(File& image, std::int64_t dataAt) {
    const std::uint32_t step = Geometry.BytesPerSector;
    if (step == 2336) {
        constexpr std::size_t Stored = RawFrameSize - Raw::Subheader;
        constexpr std::int64_t Lead = Raw::Form1Data - Raw::Subheader;
        if (dataAt < Lead || !SeekFile(image, dataAt - Lead) ||
            ReadBlock(image, rawFrame.data() + Raw::Subheader, Stored) != Stored) {
            return RawForm::Other;
        }
        std::fill_n(rawFrame.begin(), Raw::Subheader, std::uint8_t{0});
        return RawFormOf(rawFrame, false);
    }
    if (step != 2352 && step != 2448) return RawForm::Other;
    // Read from the file's start when the span would begin before it.
    const std::int64_t lead = dataAt < std::int64_t{SpanLead} ? dataAt : std::int64_t{SpanLead};
    const std::size_t skip = SpanLead - static_cast<std::size_t>(lead);
    if (!SeekFile(image, dataAt - lead)) return RawForm::Other;
    const std::size_t got = skip + ReadBlock(image, rawSpan + skip, sizeof rawSpan - skip);
    for (const std::size_t dataIn : {Raw::Mode1Data, Raw::Form1Data}) {
        const std::size_t frameAt = SpanLead - dataIn;
        if (frameAt < skip || frameAt + RawFrameSize > got) continue;
        std::copy_n(rawSpan + frameAt, RawFrameSize, rawFrame.begin());
        const RawForm form = RawFormOf(rawFrame, true);
        if (form == (dataIn == Raw::Mode1Data ? RawForm::Mode1 : RawForm::Mode2Form1)) return form;
    }
    return RawForm::Other;
}

enum class RawWrite : std::uint8_t { Plain, Written, Failed };

// A write into one raw sector's user data: a Mode 1 or Mode 2 Form 1 sector whose EDC
// is valid takes the bytes, its new EDC and its new P and Q parity in one write, from
// its user data to the end of the parity. RawWrite::Plain leaves the write to the caller:
// the sector keeps whatever its other bytes hold.
RawWrite WriteRawSector(File& image, std::int64_t position, const std::uint8_t* bytes,
                        std::size_t count) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index)) return RawWrite::Plain;
    const std::int64_t dataAt = position - index;
    const RawForm form = index + count <= SectorSize ? ReadRawFrame(image, dataAt) : RawForm::Other;
    const bool sealed = RawEdcIsValid(rawFrame, form);
    CountRawSector(sector, sealed);
    if (!sealed) return RawWrite::Plain;
    const std::size_t dataIn = form == RawForm::Mode1 ? Raw::Mode1Data : Raw::Form1Data;
    std::copy_n(bytes, count, rawFrame.begin() + static_cast<std::ptrdiff_t>(dataIn + index));
    SealRawFrame(rawFrame, form);
    if (!SeekFile(image, dataAt)) return RawWrite::Failed;
    sectorWritten = true;
    const std::size_t length = RawFrameSize - dataIn;
    return WriteBlock(image, rawFrame.data() + dataIn, length) == length ? RawWrite::Written
                                                                          : RawWrite::Failed;
}

// count bytes at position into the file, and into the cached copies of what they cover.
bool WriteToFile(File& image, std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
    const RawWrite raw =
        Geometry.BytesPerSector != SectorSize ? WriteRawSector(image, position, bytes, count)
                                              : RawWrite::Plain;
    if (raw == RawWrite::Plain && !SeekFile(image, position)) return false;
    if (raw == RawWrite::Plain) sectorWritten = true;
    const bool written =
        raw == RawWrite::Plain ? WriteBlock(image, bytes, count) == count : raw == RawWrite::Written;
#if VARNOKT_SECTOR_CACHE
    WriteThrough(position, bytes, count, written);
#endif
    return written;
}

// Every kept sector to the file, in the order they were first changed. The first that
// fails ends it: the rest are dropped unwritten, as the run ends there.
bool WriteDeferred(File& image) {
    bool written = true;
    for (std::size_t k = 0; k < deferredCount && written; ++k) {
        std::int64_t position = 0;
        written = SectorPosition(deferredSector[k], 0, position) &&
                  WriteToFile(image, position, deferredBytes[k].data(), SectorSize);
    }
    DropDeferred();
    if (!written) deferredFailed = true;
    return written;
}

// The kept copy of a sector that is about to change, made room for; nullptr when the
// room could not be made (a write failed).
SectorBuffer* MakeDeferred(File& image, std::int64_t sector) {
    if (SectorBuffer* kept = DeferredSectorAt(sector)) return kept;
    if (deferredCount == DeferredSectors && !WriteDeferred(image)) return nullptr;
    return &KeepDeferred(sector);
}

// The directory index follows every change of a sector, whatever writes it.
void NoteWrite(std::int64_t position, std::size_t count) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (count == 0 || !SplitPosition(position, sector, index)) return;
    const std::int64_t last = sector + static_cast<std::int64_t>((index + count - 1) / SectorSize);
    for (; sector <= last; ++sector) NoteSectorWrite(sector);
}

}  // namespace

ResultCode FindImageGeometry(File& image, File* log) {
    Geometry = ImageGeometry{};
    ForgetRawCounts();
    ForgetCachedSectors();  // sectors of another image, or of another layout
    SectorBuffer chunk{};
    std::size_t matched = 0;
    std::int64_t distance = 0;
    // Whole 2048-byte chunks only: a partial chunk at the end of the file is not examined.
    for (std::int64_t chunkAt = 0;; chunkAt += SectorSize) {
        if (!SeekFile(image, chunkAt) || ReadBlock(image, chunk.data(), SectorSize) != SectorSize) {
            break;
        }
        for (std::size_t j = 0; j < SectorSize && distance == 0; ++j) {
            // A mismatching byte is not retried as the start of a new match: "CCD001"
            // holds no signature. The count carries over into the next chunk. Version 2
            // is the enhanced descriptor of ISO 9660:1999, which may stand in sector 17.
            const bool enhanced =
                matched + 1 == DescriptorSignature.size() && chunk[j] == EnhancedVersion;
            matched = chunk[j] == DescriptorSignature[matched] || enhanced ? matched + 1 : 0;
            if (matched < DescriptorSignature.size()) continue;
            matched = 0;
            const std::int64_t typeByteAt = chunkAt + static_cast<std::int64_t>(j) - 6;
            if (Geometry.Offset == -1) {
                Geometry.Offset = typeByteAt;  // taken to be logical sector 16
            } else {
                distance = typeByteAt - Geometry.Offset;  // the second one is sector 17
            }
        }
        if (distance != 0) break;
    }
    // A distance below one logical sector cannot hold one, and one that does not fit in
    // 32 bits is no sector size.
    if (distance < static_cast<std::int64_t>(SectorSize) ||
        distance > std::numeric_limits<std::uint32_t>::max()) {
        Geometry = ImageGeometry{};
        return ResultCode::UnsupportedImage;
    }
    const std::int64_t firstAt = Geometry.Offset;
    Geometry.BytesPerSector = static_cast<std::uint32_t>(distance);
    Geometry.Offset = firstAt - 16 * distance;
    Log(log, "\n*** ISO volume descriptors found at offset %08" PRIx64 "h (%u bytes/sector)\n\n",
        static_cast<std::uint64_t>(firstAt), static_cast<unsigned>(Geometry.BytesPerSector));
    return ResultCode::Ok;
}

bool SectorPosition(std::int64_t sector, std::uint32_t index, std::int64_t& position) {
    const std::int64_t step = Geometry.BytesPerSector;
    if (sector < 0 || step == 0) return false;
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() -
                              (Geometry.Offset > 0 ? Geometry.Offset : 0) - index;
    if (sector > room / step) return false;
    position = Geometry.Offset + sector * step + index;
    return position >= 0;
}

bool SplitPosition(std::int64_t position, std::int64_t& sector, std::uint32_t& index) {
    const std::int64_t step = Geometry.BytesPerSector;
    if (step == 0 || position < Geometry.Offset) return false;
    const std::int64_t relative = position - Geometry.Offset;
    sector = relative / step;
    index = static_cast<std::uint32_t>(relative % step);
    return index < SectorSize;
}

const SectorBuffer* ViewSector(File& image, SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return nullptr;
    if (const SectorBuffer* kept = DeferredSectorAt(sector)) return kept;
#if VARNOKT_SECTOR_CACHE
    if (const SectorBuffer* cached = CachedSector(sector, position)) return cached;
#endif
    if (!SeekFile(image, position)) return nullptr;
#if VARNOKT_SECTOR_CACHE
    return ReadThroughCache(image, buffer, sector, position) ? &buffer : nullptr;
#else
    return ReadBlock(image, buffer.data(), SectorSize) == SectorSize ? &buffer : nullptr;
#endif
}

Flag ReadSector(File& image, SectorBuffer& buffer, std::int64_t sector) {
    const SectorBuffer* view = ViewSector(image, buffer, sector);
    if (view == nullptr) return Flag::No;
    if (view != &buffer) buffer = *view;
    return Flag::Yes;
}

Flag WriteSector(File& image, const SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return Flag::No;
    return WriteImageBytes(image, position, buffer.data(), SectorSize);
}

Flag WriteImageBytes(File& image, std::int64_t position, const std::uint8_t* bytes,
                     std::size_t count) {
    NoteWrite(position, count);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (deferring && SplitPosition(position, sector, index) && index + count <= SectorSize) {
        const bool whole = count == SectorSize;
        SectorBuffer before{};
        // A part of a sector is kept with the rest of the sector as it stands; a sector
        // that cannot be read takes the write at once.
        bool readable = whole || DeferredSectorAt(sector) != nullptr;
        if (!readable) readable = IsSet(ReadSector(image, before, sector));
        if (readable) {
            const bool fresh = DeferredSectorAt(sector) == nullptr;
            SectorBuffer* into = MakeDeferred(image, sector);
            if (into == nullptr) return Flag::No;
            if (fresh && !whole) *into = before;
            std::copy_n(bytes, count, into->begin() + index);
            sectorWritten = true;
            return Flag::Yes;
        }
    }
    return ToFlag(WriteToFile(image, position, bytes, count));
}

void BeginDeferredWrites() {
    deferring = deferralOn;
    deferredFailed = false;
}

Flag FlushDeferredWrites(File& image) {
    const bool written = WriteDeferred(image) && !deferredFailed;
    deferring = false;
    deferredFailed = false;
    return ToFlag(written);
}

ResultCode EndDeferredWrites(File& image, ResultCode code) {
    return IsSet(FlushDeferredWrites(image)) ? code : ResultCode::UpdateFailed;
}

void UseDeferredWrites(bool on) {
    deferralOn = on;
}

bool ImageWasWritten() {
    return sectorWritten;
}

RawSectorCounts RawSectorsWritten() {
    return rawCounts;
}

void LogRawSectorCodes(File* log) {
    if (Geometry.BytesPerSector == SectorSize || !sectorWritten) return;
    Log(log,
        "*** EDC/ECC written for %" PRIu64 " raw sectors, %" PRIu64
        " left as they were (EDC not valid before)\n\n",
        rawCounts.Sealed, rawCounts.Left);
}

void ForgetCachedSectors() {
    ForgetLookupState();
    DropDeferred();
    deferring = false;
    deferredFailed = false;
    ForgetDirectoryIndex();
#if VARNOKT_SECTOR_CACHE
    for (auto& set : cacheTags) {
        for (CacheTag& tag : set) tag = CacheTag{};
    }
    cacheClock = 0;
#endif
}

void UseSectorCache([[maybe_unused]] bool on) {
#if VARNOKT_SECTOR_CACHE
    cacheOn = on;
    ForgetCachedSectors();
#endif
}

void ResetRunState() {
    Geometry = ImageGeometry{};
    Descriptors = DescriptorSet{};
    sectorWritten = false;
    ForgetRawCounts();
    ForgetCachedSectors();
}

}  // namespace varnokt
