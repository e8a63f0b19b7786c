#include "support/UdfTree.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "text/Text.h"

namespace varnokt::test {

namespace {

// Sector where UDF readers look first for the anchor, which leads to everything else.
constexpr std::uint32_t Anchor = 256;

// UDF stores numbers low byte first. Writing byte by byte works at any alignment and on any host,
// and higher bits of the value are dropped.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// CRC-ITU-T, written out once more here so that the images do not depend on the
// program's own.
std::uint16_t Crc(const std::uint8_t* p, std::size_t n) {
    // Starts from zero and takes the high bit first with polynomial 0x1021, with no final
    // inversion. All three choices matter to the result that readers compare.
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint32_t{p[i]} << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

// Fills the 16-byte tag in front of a descriptor. The CRC covers crcLength bytes from offset 16,
// so any body change after this call invalidates it. Location is an absolute sector for volume
// descriptors, but a partition block for the file set, File Entries and FIDs.
void Seal(std::uint8_t* d, std::uint16_t id, std::uint16_t version, std::uint32_t location,
          std::size_t crcLength) {
    Put16(d, id);
    Put16(d + 2, version);
    Put16(d + 6, 1);  // serial number
    Put16(d + 10, static_cast<std::uint32_t>(crcLength));
    Put32(d + 12, location);
    Put16(d + 8, Crc(d + 16, crcLength));
    // The checksum adds up the tag's own bytes except the one that holds it, so it has to follow
    // the CRC and every other tag field.
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += d[i];
    d[4] = static_cast<std::uint8_t>(sum);
}

// Needs a zeroed field: neither the flags byte nor the padding behind the name is written. A name
// has room for 23 bytes before the suffix at 24, which carries the UDF revision for the "*UDF" and
// "*OSTA" identifiers.
void Regid(std::uint8_t* p, const char* id, std::uint16_t suffix16 = 0) {
    std::memcpy(p + 1, id, std::strlen(id));
    Put16(p + 24, suffix16);
}

void Charspec(std::uint8_t* p) {
    p[0] = 0;
    std::memcpy(p + 1, "OSTA Compressed Unicode", 23);
}

// A constant time keeps the images identical from run to run.
void Timestamp(std::uint8_t* p) {
    Put16(p, 0x1000);  // local time, offset 0
    Put16(p + 2, 2026);
    p[4] = 1, p[5] = 2, p[6] = 3, p[7] = 4, p[8] = 5;
}

// CS0 characters of a code page 866 text: 8 bits each, or 16 when asked or needed.
std::vector<std::uint8_t> Cs0(const std::string& text, bool wide) {
    // One character above 0xFF switches the whole string to 16 bits, as the leading byte gives a
    // single width for all of it. "AB" becomes 8, 41, 42 in hex digits after the width, or 16, 00,
    // 41, 00, 42 when wide.
    for (unsigned char c : text)
        if (Cp866ToUnicode[c] > 0xFF) wide = true;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(wide ? 16 : 8)};
    for (unsigned char c : text) {
        const std::uint16_t u = Cp866ToUnicode[c];
        if (wide) out.push_back(static_cast<std::uint8_t>(u >> 8));
        out.push_back(static_cast<std::uint8_t>(u));
    }
    return out;
}

// A fixed-width string whose last byte counts the bytes used, the width byte included: "varnokt"
// in a 32-byte field puts 8 in field[31]. Empty text leaves the field all zero. Longer text is cut
// to width - 1 bytes, which for an even width never splits a 16-bit character.
void Dstring(std::uint8_t* field, std::size_t width, const std::string& text) {
    std::memset(field, 0, width);
    if (text.empty()) return;
    const auto cs0 = Cs0(text, false);
    const std::size_t n = std::min(cs0.size(), width - 1);
    std::copy_n(cs0.begin(), n, field);
    field[width - 1] = static_cast<std::uint8_t>(n);
}

// Sets length, block and partition reference 0. The last 6 of the 16 bytes are left as they are,
// and a FID keeps its unique ID there.
void LongAd(std::uint8_t* p, std::uint32_t length, std::uint32_t block) {
    Put32(p, length);
    Put32(p + 4, block);
    Put16(p + 8, 0);
}

}  // namespace

void AddUdfTree(std::vector<SectorBuffer>& sectors, const std::vector<UdfNode>& nodes,
                const UdfOptions& o, std::uint32_t partition) {
    if (o.AnchorAt256 && sectors.size() > Anchor) {
        throw std::length_error("the ISO 9660 part reaches sector 256");
    }
    const auto base = o.AnchorAt256 ? Anchor : static_cast<std::uint32_t>(sectors.size());
    const bool nsr3 = o.Extended || o.Revision >= 0x0200;
    const std::uint16_t version = nsr3 ? 3 : 2;
    const auto sector = [&](std::uint32_t n) -> std::uint8_t* {
        if (sectors.size() <= n) sectors.resize(n + 1, SectorBuffer{});
        return sectors[n].data();
    };
    const std::uint32_t mainAt = base + 1, reserveAt = base + 7, integrityAt = base + 13,
                        fsdAt = partition;
    std::uint32_t next = base + 15;
    // The bitmap in front of the File Entries: 7-Zip reads a volume whose last sectors
    // before the closing anchor are its File Entries and directories.
    const std::uint32_t bitmapAt = o.SpaceBitmap ? next++ : 0;
    // Blocks of the partition, from sectors.
    const auto block = [partition](std::uint32_t n) { return n - partition; };

    // Which nodes the UDF tree has, and their File Entries' blocks.
    std::vector<bool> present(nodes.size(), true);
    for (std::size_t n = 1; n < nodes.size(); ++n) {
        if (o.Missing.count(nodes[n].Path) != 0) present[n] = false;
    }
    std::vector<std::uint32_t> feBlock(nodes.size(), 0);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (present[n]) feBlock[n] = next++;
    }
    std::vector<std::size_t> parent(nodes.size(), 0);
    for (std::size_t n = 0; n < nodes.size(); ++n)
        for (std::size_t c : nodes[n].Children) parent[c] = n;

    const std::size_t fixed = o.Extended ? 216 : 176;
    const std::uint8_t kind = o.DirectoryAds == UdfAds::Short  ? 0
                              : o.DirectoryAds == UdfAds::Long ? 1
                                                               : 3;
    const std::size_t adSize = kind == 1 ? 16 : 8;
    std::uint32_t files = 0, dirs = 0;

    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (!present[n]) continue;
        const UdfNode& node = nodes[n];
        node.IsDir ? ++dirs : ++files;
        std::vector<std::uint8_t> ads;  // the allocation descriptors or embedded bytes
        std::uint64_t size = node.Size;
        std::uint64_t blocks = 0;
        std::uint8_t entryKind = kind == 3 ? 0 : kind;
        if (node.IsDir) {
            // The stream: the parent's FID, then one per child.
            std::vector<std::uint8_t> stream;
            std::vector<std::size_t> starts;
            const auto fid = [&](std::uint8_t characteristics, std::size_t target,
                                 const std::vector<std::uint8_t>& name) {
                const std::size_t length = (38 + name.size() + 3) & ~std::size_t{3};
                starts.push_back(stream.size());
                std::vector<std::uint8_t> f(length, 0);
                Put16(f.data() + 16, 1);
                f[18] = characteristics;
                f[19] = static_cast<std::uint8_t>(name.size());
                LongAd(f.data() + 20, 2048, block(feBlock[target]));
                Put32(f.data() + 32, static_cast<std::uint32_t>(target == 0 ? 0 : 16 + target));
                std::copy(name.begin(), name.end(), f.begin() + 38);
                stream.insert(stream.end(), f.begin(), f.end());
            };
            fid(0x0A, parent[n], {});
            for (std::size_t c : node.Children) {
                if (!present[c]) continue;
                const auto renamed = o.Names.find(nodes[c].Path);
                fid(nodes[c].IsDir ? 0x02 : 0x00, c,
                    Cs0(renamed != o.Names.end() ? renamed->second : nodes[c].Name, o.Wide));
            }
            size = stream.size();
            // Where each byte of the stream goes: (sector, index) of its first byte.
            std::vector<std::pair<std::uint32_t, std::uint32_t>> extents;  // (sector, length)
            if (kind == 3) {
                if (fixed + stream.size() > 2048) throw std::length_error("too many FIDs to embed");
                entryKind = 3;
                for (std::size_t s : starts) {
                    std::uint8_t* f = stream.data() + s;
                    const std::size_t length = (38 + f[19] + 3) & ~std::size_t{3};
                    Seal(f, 257, version, block(feBlock[n]), length - 16);
                }
                ads = stream;
            } else {
                const std::uint32_t cut =
                    o.ExtentBytes != 0 ? o.ExtentBytes : static_cast<std::uint32_t>(stream.size());
                for (std::size_t at = 0; at < stream.size(); at += cut) {
                    const auto length =
                        static_cast<std::uint32_t>(std::min<std::size_t>(cut, stream.size() - at));
                    extents.emplace_back(next, length);
                    next += (length + 2047) / 2048 + (o.ExtentBytes != 0 ? 1 : 0);  // a gap between
                    blocks += (length + 2047) / 2048;
                }
                // Tag locations: the block that holds each FID's first byte.
                for (std::size_t s : starts) {
                    std::size_t before = 0, e = 0;
                    while (s >= before + extents[e].second) before += extents[e++].second;
                    std::uint8_t* f = stream.data() + s;
                    const std::size_t length = (38 + f[19] + 3) & ~std::size_t{3};
                    Seal(f, 257, version,
                         block(extents[e].first) + static_cast<std::uint32_t>((s - before) / 2048),
                         length - 16);
                }
                std::size_t at = 0;
                for (const auto& [start, length] : extents) {
                    for (std::uint32_t i = 0; i < length; ++i, ++at) {
                        sector(start + i / 2048)[i % 2048] = stream[at];
                    }
                    std::vector<std::uint8_t> ad(adSize, 0);
                    Put32(ad.data(), length);
                    Put32(ad.data() + 4, block(start));
                    ads.insert(ads.end(), ad.begin(), ad.end());
                }
            }
        } else if (node.Size != 0) {
            const std::uint32_t start =
                o.Elsewhere.count(node.Path) != 0 ? feBlock[n] : node.Extent;
            std::vector<std::uint8_t> ad(adSize, 0);
            Put32(ad.data(), node.Size);
            Put32(ad.data() + 4, block(start));
            ads = ad;
            blocks = (node.Size + 2047) / 2048;
        }
        // Taken only now: the directory's extents may have grown the vector.
        std::uint8_t* fe = sector(feBlock[n]);
        Put16(fe + 20, 4);  // strategy 4
        Put16(fe + 24, 1);  // one entry
        fe[27] = node.IsDir ? 4 : 5;
        Put16(fe + 34, entryKind);
        Put32(fe + 36, 0xFFFFFFFF);
        Put32(fe + 40, 0xFFFFFFFF);
        Put32(fe + 44, node.IsDir ? 0x14A5 : 0x1084);
        Put16(fe + 48, 1);
        Put64(fe + 56, size);
        if (o.Extended) {
            Put64(fe + 64, size);
            Put64(fe + 72, blocks);
            Timestamp(fe + 80), Timestamp(fe + 92), Timestamp(fe + 104), Timestamp(fe + 116);
            Put32(fe + 128, 1);
            Regid(fe + 168, "*varnokt tests");
            Put64(fe + 200, n == 0 ? 0 : 16 + n);
            Put32(fe + 212, static_cast<std::uint32_t>(ads.size()));
        } else {
            Put64(fe + 64, blocks);
            Timestamp(fe + 72), Timestamp(fe + 84), Timestamp(fe + 96);
            Put32(fe + 108, 1);
            Regid(fe + 128, "*varnokt tests");
            Put64(fe + 160, n == 0 ? 0 : 16 + n);
            Put32(fe + 172, static_cast<std::uint32_t>(ads.size()));
        }
        std::copy(ads.begin(), ads.end(), fe + fixed);
        Seal(fe, o.Extended ? 266 : 261, version, block(feBlock[n]), fixed + ads.size() - 16);
    }

    const std::uint32_t total = next;
    const std::uint32_t bitmapBytes = (total - partition + 7) / 8;
    const std::uint16_t revision = o.Revision;
    const auto sequence = [&](std::uint32_t at) {
        std::uint8_t* pvd = sector(at);
        Put32(pvd + 16, 1);
        Dstring(pvd + 24, 32, o.Label);
        Put16(pvd + 56, 1), Put16(pvd + 58, 1), Put16(pvd + 60, 2), Put16(pvd + 62, 2);
        Put32(pvd + 64, 1), Put32(pvd + 68, 1);
        Dstring(pvd + 72, 128, "0123456789ABCDEFvarnokt");
        Charspec(pvd + 200), Charspec(pvd + 264);
        Timestamp(pvd + 376);
        Regid(pvd + 388, "*varnokt tests");
        Seal(pvd, 1, version, at, 496);

        std::uint8_t* iuvd = sector(at + 1);
        Put32(iuvd + 16, 2);
        Regid(iuvd + 20, "*UDF LV Info", revision);
        Charspec(iuvd + 52);
        Dstring(iuvd + 116, 128, o.Label);
        Regid(iuvd + 352, "*varnokt tests");
        Seal(iuvd, 4, version, at + 1, 496);

        std::uint8_t* pd = sector(at + 2);
        Put32(pd + 16, 3);
        Put16(pd + 20, 1);
        Regid(pd + 24, nsr3 ? "+NSR03" : "+NSR02");
        Put32(pd + 184, 1);  // read-only
        Put32(pd + 188, partition);
        Put32(pd + 192, total - partition);
        Regid(pd + 196, "*varnokt tests");
        if (o.SpaceBitmap) {
            Put32(pd + 64, 24 + bitmapBytes);
            Put32(pd + 68, block(bitmapAt));
        }
        Seal(pd, 5, version, at + 2, 496);

        std::uint8_t* lvd = sector(at + 3);
        Put32(lvd + 16, 4);
        Charspec(lvd + 20);
        Dstring(lvd + 84, 128, o.Label);
        Put32(lvd + 212, 2048);
        Regid(lvd + 216, "*OSTA UDF Compliant", revision);
        LongAd(lvd + 248, 4096, block(fsdAt));
        Regid(lvd + 272, "*varnokt tests");
        Put32(lvd + 432, 4096);
        Put32(lvd + 436, integrityAt);
        std::size_t mapLength = 6;
        if (o.MapType == 1) {
            lvd[440] = 1, lvd[441] = 6;
            Put16(lvd + 442, 1);
            Put16(lvd + 444, 0);
        } else {
            mapLength = 64;
            lvd[440] = 2, lvd[441] = 64;
            Regid(lvd + 444, "*UDF Virtual Partition", revision);
            Put16(lvd + 476, 1);
            Put16(lvd + 478, 0);
        }
        Put32(lvd + 264, static_cast<std::uint32_t>(mapLength));
        Put32(lvd + 268, 1);
        Seal(lvd, 6, version, at + 3, 440 + mapLength - 16);

        std::uint8_t* usd = sector(at + 4);
        Put32(usd + 16, 5);
        Seal(usd, 7, version, at + 4, 8);
        Seal(sector(at + 5), 8, version, at + 5, 496);
    };
    sequence(mainAt);
    if (o.Reserve) sequence(reserveAt);

    std::uint8_t* lvid = sector(integrityAt);
    Timestamp(lvid + 16);
    Put32(lvid + 28, 1);  // closed
    Put64(lvid + 40, 16 + nodes.size());
    Put32(lvid + 72, 1);
    Put32(lvid + 76, 46);
    Put32(lvid + 80, 0);
    Put32(lvid + 84, total - partition);
    Regid(lvid + 88, "*varnokt tests");
    Put32(lvid + 120, files), Put32(lvid + 124, dirs);
    Put16(lvid + 128, revision), Put16(lvid + 130, revision), Put16(lvid + 132, revision);
    Seal(lvid, 9, version, integrityAt, 134 - 16);
    Seal(sector(integrityAt + 1), 8, version, integrityAt + 1, 496);

    std::uint8_t* fsd = sector(fsdAt);
    Timestamp(fsd + 16);
    Put16(fsd + 28, 3), Put16(fsd + 30, 3);
    Put32(fsd + 32, 1), Put32(fsd + 36, 1);
    Charspec(fsd + 48);
    Dstring(fsd + 112, 128, o.Label);
    Charspec(fsd + 240);
    Dstring(fsd + 304, 32, o.Label);
    LongAd(fsd + 400, 2048, block(feBlock[0]));
    Regid(fsd + 416, "*OSTA UDF Compliant", revision);
    Seal(fsd, 256, version, block(fsdAt), 496);
    Seal(sector(fsdAt + 1), 8, version, block(fsdAt + 1), 496);

    // At 256 and in the last sector, as mastering tools write them (7-Zip wants both).
    for (const std::uint32_t at : {Anchor, total}) {
        if (at == Anchor && !o.AnchorAt256) continue;
        std::uint8_t* anchor = sector(at);
        Put32(anchor + 16, 6 * 2048);
        Put32(anchor + 20, mainAt);
        Put32(anchor + 24, o.Reserve ? 6 * 2048 : 0);
        Put32(anchor + 28, o.Reserve ? reserveAt : 0);
        Seal(anchor, 2, version, at, 496);
    }
    if (o.SpaceBitmap) {
        if (24 + bitmapBytes > 2048) throw std::length_error("a bitmap of one sector");
        std::uint8_t* sbd = sector(bitmapAt);
        Put32(sbd + 16, total - partition);
        Put32(sbd + 20, bitmapBytes);
        std::uint32_t free = 0;
        for (std::uint32_t b = 0; b < total - partition; ++b) {
            const SectorBuffer& s = sectors[partition + b];
            if (partition + b == bitmapAt ||
                std::any_of(s.begin(), s.end(), [](std::uint8_t v) { return v != 0; }))
                continue;
            sbd[24 + b / 8] = static_cast<std::uint8_t>(sbd[24 + b / 8] | 1u << (b % 8));
            ++free;
        }
        // The CRC covers the descriptor's own fields, not the bits.
        Seal(sbd, 264, version, block(bitmapAt), 8);
        std::uint8_t* integrity = sector(integrityAt);  // after every resize
        Put32(integrity + 80, free);
        Seal(integrity, 9, version, integrityAt, 134 - 16);
    }
}

}  // namespace varnokt::test
