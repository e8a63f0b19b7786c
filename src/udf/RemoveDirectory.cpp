// [Remove] of a directory in the UDF tree of a bridge: its identifier found by the path's
// text, and the sectors of everything below it, for the sectors a removal leaves.

#include <algorithm>
#include <cstring>

#include "UdfIndex.h"
#include "UdfInternal.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// Directories of a subtree waiting for their walk; the walk gives up past them.
inline constexpr std::size_t MaxSubtreeDirectories = std::size_t{1} << 16;

// As zeros in the program file: touched only by a run that removes a directory.
constinit std::uint32_t pending[MaxSubtreeDirectories] = {};

// The walk's visitor passes sectors on, and keeps the directories for their turn.
class SubtreeUse final : public UdfUseVisitor {
public:
    explicit SubtreeUse(UdfUseVisitor& out) : out_(out) {}
    void UsedSectors(std::int64_t first, std::int64_t count) override {
        out_.UsedSectors(first, count);
    }
    void Directory(std::uint32_t block) override {
        if (count_ == MaxSubtreeDirectories) {
            full_ = true;
            return;
        }
        pending[count_++] = block;
    }
    [[nodiscard]] bool Take(std::uint32_t& block) {
        if (count_ == 0) return false;
        block = pending[--count_];
        return true;
    }
    [[nodiscard]] bool Full() const { return full_; }

private:
    UdfUseVisitor& out_;
    std::size_t count_ = 0;
    bool full_ = false;
};

}  // namespace

UdfFile LookupUdfDirectory(File& image, File* log, const char* path) {
    UdfFile file;
    if (!IsSet(PrepareUdfVolume(log))) return file;
    std::uint8_t icb[Ad::LongSize];
    Entry entry;
    FidIterator fids;
    bool root = false;
    file.Result = WalkUdfDirectories(image, path, entry, fids, icb, root);
    if (file.Result == UdfFind::Found && root) file.Result = UdfFind::NotFound;
    if (file.Result == UdfFind::Found) file = FoundFile(fids);
    if (file.Result == UdfFind::Found) return file;
    WarnEntry(log, path,
              file.Result == UdfFind::Damaged     ? "a damaged directory"
              : file.Result == UdfFind::OtherFile ? "a file there, not a directory"
                                                  : "not found there");
    return file;
}

UdfUse WalkUdfSubtreeUse(File& image, const UdfFile& directory, UdfUseVisitor& visitor) {
    if (!IsSet(UdfState.Bridge.Usable) || directory.Result != UdfFind::Found)
        return UdfUse::NoVolume;
    const std::uint8_t* icb = directory.Icb.data();
    if (Le16(icb + Ad::Partition) != 0) return UdfUse::Damaged;
    SubtreeUse use(visitor);
    use.Directory(Le32(icb + Ad::Location));
    std::size_t walked = 0;
    for (std::uint32_t block = 0; use.Take(block);) {
        if (++walked > MaxSubtreeDirectories) return UdfUse::Damaged;
        if (const UdfUse walk = WalkUdfDirectoryUse(image, block, use); walk != UdfUse::Walked)
            return walk;
        if (use.Full()) return UdfUse::Damaged;
    }
    return UdfUse::Walked;
}

}  // namespace varnokt
