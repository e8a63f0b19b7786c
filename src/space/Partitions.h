#pragma once

// Inside the space layer: the partition entries of the system area (MBR, GPT, APM) and
// the sectors of the backup GPT.

#include <cstddef>
#include <cstdint>

#include "platform/Platform.h"

namespace varnokt {

// Sectors First to End - 1. Use: the entry holds another file system, so that what it
// covers is used; an entry that covers the volume descriptors, a protective MBR entry,
// a gap filler or free space in the APM does not use what it covers. The backup GPT
// comes as entries that use their sectors.
struct PartitionEntry {
    std::int64_t First = 0;
    std::int64_t End = 0;
    bool Use = false;
};
inline constexpr std::size_t MaxPartitionEntries = 64;
// GPT entries read, at most; an array of more (or of entries of another size than 128 to
// 2048 bytes, or an APM of more than that many entries) cannot be read.
inline constexpr std::uint32_t MaxGptEntries = 1024;

struct PartitionTable {
    PartitionEntry Entries[MaxPartitionEntries];
    std::size_t Count = 0;
    // A table was found and could not be read whole, or it had more entries than this
    // holds: what it covers is not known.
    bool Unreadable = false;
    // A GPT or APM entry holds an HFS+ volume (a hybrid for Macs, which shares the ISO 9660
    // tree's file data).
    bool HfsPlus = false;
};

void ReadPartitionTables(File& image, PartitionTable& table);

}  // namespace varnokt
