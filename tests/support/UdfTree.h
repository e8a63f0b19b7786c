#pragma once

// A UDF volume over a test image's files, as a bridge image carries one: anchor at 256,
// main and reserve sequences, an integrity descriptor, a file set, File Entries (or
// Extended File Entries) and directories of FIDs. The partition begins at the two free
// sectors behind the ISO 9660 descriptors (the file set descriptor and its terminator,
// where pycdlib looks for them), so that a file's UDF data is its ISO 9660 extent.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Core.h"

namespace varnokt::test {

enum class UdfAds : std::uint8_t { Short, Long, Embedded };

struct UdfOptions {
    bool Extended = false;                // Extended File Entries, NSR03
    UdfAds DirectoryAds = UdfAds::Short;  // Embedded: the FIDs inside the directory's entry
    std::uint32_t ExtentBytes = 0;        // directories cut into extents of this many bytes
    std::uint16_t Revision = 0x0102;      // in both domain identifiers
    std::uint8_t MapType = 1;             // 2 writes a virtual partition's map
    bool Reserve = true;                  // a reserve sequence
    bool Wide = false;                    // every name in 16-bit CS0
    // A space bitmap in the partition, its free blocks the sectors of zeros, and the
    // integrity descriptor's free space their count.
    bool SpaceBitmap = false;
    std::string Label = "UDF_LABEL";  // volume, logical volume and file set
    // false: the volume follows the ISO 9660 part at once, its anchor only in the last
    // sector (a small bridge, for the fuzz seeds).
    bool AnchorAt256 = true;
    std::set<std::string> Missing;    // paths left out of the UDF tree
    std::set<std::string> Elsewhere;  // files whose UDF data is not their ISO extent
    // Paths whose UDF name is another (a long name that the ISO 9660 tree shortened).
    std::map<std::string, std::string> Names;
};

struct UdfNode {
    std::string Path;  // backslash-separated; "" for the root
    std::string Name;  // code page 866
    bool IsDir = false;
    std::uint32_t Extent = 0;  // files: the first data sector
    std::uint32_t Size = 0;
    std::vector<std::size_t> Children;
};

// The sectors the volume takes: the two at `partition`, and from 256 on (or from the end
// of `sectors` on), appended behind `sectors` as needed.
void AddUdfTree(std::vector<SectorBuffer>& sectors, const std::vector<UdfNode>& nodes,
                const UdfOptions& options, std::uint32_t partition);

}  // namespace varnokt::test
