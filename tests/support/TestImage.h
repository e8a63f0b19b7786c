#pragma once

// Small ISO 9660 images built in memory: a few sectors for each behaviour under test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Core.h"
#include "support/TempFiles.h"
#include "support/UdfTree.h"

namespace varnokt::test {

Bytes TextBytes(const std::string& text);
// UCS-2 big-endian of a code page 866 text, as the Joliet tree holds names.
Bytes JolietBytes(const std::string& cp866);
// A 32-bit value in both byte orders, as a record or descriptor holds it.
Bytes Both32(std::uint32_t value);

enum class Tree : std::uint8_t { Iso, Joliet };

struct FileOptions {
    std::optional<Bytes> IsoName;     // the whole primary-tree name, e.g. "FILE.TXT;2"
    std::optional<Bytes> JolietName;  // the whole Joliet name in UCS-2 big-endian
    bool IsoOnly = false;
    bool JolietOnly = false;
    // System Use bytes behind the primary-tree name (Rock Ridge entries), padded to an
    // even record length.
    Bytes SystemUse;
    // The same behind the Joliet name, where no reader looks for Rock Ridge entries.
    Bytes JolietSystemUse;
    std::uint8_t ExtraFlags = 0;  // added to FileFlags in both trees (0x80: more extents)
    // The data of the earlier file at this path: two records of one file (a link).
    std::optional<std::string> SameDataAs;
};

// Rock Ridge entries, as a record's System Use area holds them.
Bytes RockRidgeName(const std::string& name, std::uint8_t flags = 0);
Bytes Continuation(std::uint32_t sector, std::uint32_t offset, std::uint32_t length);
Bytes ChildLink(std::uint32_t sector);

struct RecordPlace {
    std::uint32_t Sector = 0;  // logical sector of the directory record
    std::uint32_t Index = 0;   // its first byte in that sector
};

class TestImage {
public:
    // Descriptor sectors, from sector 16 on, in the order of the calls.
    TestImage& Primary();
    TestImage& Joliet();
    TestImage& BootRecord(const std::string& catalogPath = "BOOT.CAT");
    TestImage& Terminator();
    TestImage& Descriptor(std::uint8_t type, std::uint8_t version = 1);
    TestImage& DescriptorSector(const Bytes& sector);
    // A UDF "BEA01" descriptor in the first sector behind the set.
    TestImage& Udf();
    // A whole UDF volume over the files as well (a bridge image), "BEA01" included.
    TestImage& UdfTree(UdfOptions options = {});
    // The SP entry in the System Use area of the primary root's "." record: the tree has
    // Rock Ridge entries, each area behind `skip` bytes.
    TestImage& RockRidge(std::uint8_t skip = 0);

    // The trees, shared by both: directories and files by backslash-separated paths.
    TestImage& Dir(const std::string& path, std::uint32_t minSectors = 1);
    // A directory with another ISO 9660 name, System Use bytes (a Rock Ridge name), or in
    // one tree only.
    TestImage& DirWith(const std::string& path, FileOptions options);
    TestImage& File(const std::string& path, const Bytes& data, FileOptions options = {});
    TestImage& File(const std::string& path, const std::string& text, FileOptions options = {});
    // A file whose data length is given, its data left zero (for large boot images).
    TestImage& SizedFile(const std::string& path, std::uint32_t size);

    // The file around the logical sectors.
    TestImage& Raw(std::uint32_t bytesPerSector, std::uint32_t dataAt);
    TestImage& Header(std::size_t bytes);
    // Raw sectors with valid EDC and P and Q parity, as a reader of raw sectors gives them:
    // data at 16 Mode 1, at 24 Mode 2 Form 1, at 8 in 2336-byte sectors Mode 2 Form 1
    // from the subheader on; 2448-byte sectors end in 96 subchannel bytes of a pattern.
    TestImage& Sealed();
    TestImage& NoSystemArea();
    // Changes applied to the logical sectors once they are laid out.
    TestImage& Poke(std::uint32_t sector, std::size_t at, const Bytes& bytes);
    // The file cut after this many logical sectors (counted from sector 0).
    TestImage& TruncateAfter(std::uint32_t sectors);

    // Laid out: the logical sectors, and the file as it is written.
    [[nodiscard]] std::vector<SectorBuffer> Sectors() const;
    [[nodiscard]] Bytes FileBytes() const;
    [[nodiscard]] std::uint32_t ExtentOf(const std::string& path) const;
    [[nodiscard]] RecordPlace RecordOf(Tree tree, const std::string& path) const;
    // The file position of the record by the position rule of this image's layout.
    [[nodiscard]] std::int64_t RecordPosition(Tree tree, const std::string& path) const;
    [[nodiscard]] std::int64_t PositionOf(std::uint32_t sector, std::uint32_t index) const;
    // The bytes of logical sector n as they stand in a file of this layout.
    [[nodiscard]] static SectorBuffer SectorIn(const Bytes& file, std::int64_t offset,
                                               std::uint32_t bytesPerSector, std::uint32_t n);
    [[nodiscard]] std::int64_t Offset() const;
    [[nodiscard]] std::uint32_t BytesPerSector() const { return bytesPerSector_; }

    // Writes the file there.
    void WriteTo(const std::string& path) const;

    struct Node {
        std::string Name;
        bool IsDir = false;
        Bytes Data;
        std::uint32_t Size = 0;
        std::uint32_t MinSectors = 1;
        FileOptions Options;
        std::vector<std::size_t> Children;
    };

private:
    struct DescriptorSpec {
        enum Kind : std::uint8_t {
            PrimaryVd,
            JolietVd,
            BootVd,
            TerminatorVd,
            OtherVd,
            SectorVd
        } Kind;
        std::uint8_t Type = 0, Version = 1;
        std::string CatalogPath;
        Bytes Raw;
    };
    struct Layout;
    Layout Build() const;
    std::size_t NodeFor(const std::string& path, bool create);

    std::vector<DescriptorSpec> descriptors_;
    std::vector<Node> nodes_{Node{"", true, {}, 0, 1, {}, {}}};
    bool udf_ = false;
    std::optional<UdfOptions> udfTree_;
    std::optional<std::uint8_t> rockRidgeSkip_;
    std::uint32_t bytesPerSector_ = 2048;
    std::uint32_t dataAt_ = 0;
    std::size_t header_ = 0;
    bool sealed_ = false;
    bool noSystemArea_ = false;
    std::optional<std::uint32_t> truncateAfter_;
    struct PokeSpec {
        std::uint32_t Sector;
        std::size_t At;
        Bytes Data;
    };
    std::vector<PokeSpec> pokes_;
};

}  // namespace varnokt::test
