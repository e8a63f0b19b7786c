// The checksum step of a run: the kinds an image carries found before the sections, the
// one pass over the whole image after them (two with Journal = No), and each kind's sums
// written behind it.

#include "Checksums.h"

#include <algorithm>

#include "Edits.h"

namespace varnokt {

namespace {

// xorriso's tags first: the implanted MD5 covers their blocks as they are rewritten.
inline constexpr std::size_t MaxConsumers = 2;

struct ChecksumRun {
    bool On = false;
    bool Journaled = true;
    bool XorrisoTags = false;  // prepared before the sections (Journal = No)
    ChecksumConsumer Consumers[MaxConsumers] = {};
    std::size_t ConsumerCount = 0;
    PassFeeds Feeds = PassFeeds::Both;
    SectorBuffer Scratch{};
};
ChecksumRun run;

void VisitAll(void* /*context*/, std::int64_t sector, const std::uint8_t* before,
              std::uint8_t* after) {
    std::uint8_t* handed = after;
    // A pass over the image as it was plans nothing.
    if (run.Feeds == PassFeeds::Before) {
        std::copy_n(after, SectorSize, run.Scratch.begin());
        handed = run.Scratch.data();
    }
    for (std::size_t k = 0; k < run.ConsumerCount; ++k) {
        const ChecksumConsumer& c = run.Consumers[k];
        if (c.Visit != nullptr) c.Visit(c.Context, sector, before, handed);
    }
}

// Every sector whose user data lies wholly in the file.
bool SectorsInFile(File& image, std::int64_t& sectors) {
    std::int64_t length = 0;
    if (!FileLength(image, length) || Geometry.BytesPerSector < SectorSize ||
        length < Geometry.Offset)
        return false;
    const std::int64_t behind = length - Geometry.Offset;
    sectors = behind < static_cast<std::int64_t>(SectorSize)
                  ? 0
                  : (behind - static_cast<std::int64_t>(SectorSize)) / Geometry.BytesPerSector + 1;
    return true;
}

ResultCode Pass(File& image, PassFeeds feeds) {
    std::int64_t sectors = 0;
    if (!SectorsInFile(image, sectors)) return ResultCode::UpdateFailed;
    run.Feeds = feeds;
    const Flag passed = VisitImageBeforeAndAfter(image, 0, sectors, VisitAll, nullptr);
    return IsSet(passed) ? ResultCode::Ok : ResultCode::UpdateFailed;
}

}  // namespace

PassFeeds ChecksumPassFeeds() {
    return run.Feeds;
}

ResultCode BeginImageChecksums(File& image, File* log, Flag update, Flag journaled) {
    run = ChecksumRun{};
    ForgetAddedFiles();
    ForgetRenamedPaths();
    run.On = IsSet(update);
    run.Journaled = IsSet(journaled);
    if (!run.On) return ResultCode::Ok;
    BeginDigestLists(image, journaled);
    ChecksumConsumer consumer{};
    // A journaled run has the image as it was and as planned side by side once its
    // sections are done, and prepares xorriso's tags then. Without the journal the
    // sections write the file itself: the tags are read now, and the pass below sums the
    // image as it was.
    if (!run.Journaled && PrepareXorrisoTags(image, log, consumer, journaled)) {
        run.Consumers[run.ConsumerCount++] = consumer;
        run.XorrisoTags = true;
    }
    if (PrepareImplantedMd5(image, log, consumer)) run.Consumers[run.ConsumerCount++] = consumer;
    if (run.ConsumerCount == 0 || run.Journaled) return ResultCode::Ok;
    return Pass(image, PassFeeds::Before);
}

ResultCode UpdateImageChecksums(File& image, File* log) {
    if (!run.On) return ResultCode::Ok;
    UpdateDigestLists(image, log);
    ChecksumConsumer consumer{};
    if (run.Journaled && PrepareXorrisoTags(image, log, consumer, Flag::Yes)) {
        // Before the implanted MD5, which covers their blocks as they are rewritten.
        std::copy_backward(run.Consumers, run.Consumers + run.ConsumerCount,
                           run.Consumers + run.ConsumerCount + 1);
        run.Consumers[0] = consumer;
        ++run.ConsumerCount;
    }
    if (run.XorrisoTags) ResumeXorrisoTags(image);
    if (run.ConsumerCount == 0) return ResultCode::Ok;
    const ResultCode code = Pass(image, run.Journaled ? PassFeeds::Both : PassFeeds::After);
    if (code != ResultCode::Ok) return code;
    for (std::size_t k = 0; k < run.ConsumerCount; ++k) {
        const ChecksumConsumer& c = run.Consumers[k];
        if (c.Finish != nullptr) c.Finish(c.Context, image, log);
    }
    run.ConsumerCount = 0;
    return ResultCode::Ok;
}

void ReportImageChecksums(File& image, File& log) {
    const char* kinds[3] = {};
    std::size_t count = 0;
    const char* what = nullptr;
    if (CarriesImplantedMd5(image, what)) kinds[count++] = what;
    if (CarriesXorrisoTags(image, what)) kinds[count++] = what;
    if (CarriesDigestLists(image, what)) kinds[count++] = what;
    if (count == 0) return;
    Log(&log, "*** Checksums the image carries (not checked):");
    for (std::size_t k = 0; k < count; ++k) Log(&log, "%s %s", k == 0 ? "" : ",", kinds[k]);
    Log(&log, "\n\n");
}

}  // namespace varnokt
