#pragma once

// The checksums an image carries of itself, kept true by a run: each kind looks at the
// image as it is before the run, takes part in one pass over the whole image, and writes
// its new sums after it.

#include "core/Core.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"

namespace varnokt {

// Digest lists in the image (md5sum.txt, sha256sum.txt, SHA256SUMS): each list whose line
// of a file the run changed held before is rewritten, as a [Replace] of it (planned).
void UpdateDigestLists(File& image, File* log);
// Before the sections of every run that updates checksums: what an earlier run kept of
// the lists dropped, and with Journal = No (whose sections write the file itself) each
// list's lines resolved and their files' data digested as it is now, so that
// UpdateDigestLists finds by the digests what the sections changed.
void BeginDigestLists(File& image, Flag journaled);
// [Add] tells of each file it put in (its image path as the DEF file wrote it, and the
// same in UTF-8, the names readers show): a list that covers its directory gets a line
// for it. The table is emptied as each run's checksum step begins.
void NoteAddedFile(const char* imagePath, const char* shownPath);
void ForgetAddedFiles();
// [Rename] tells of each file or directory it renamed (its image path as the DEF file
// wrote it, and the new name in UTF-8, as readers show it): a line that names the file,
// or a file below the directory, takes the new name in its path. Emptied as each run's
// checksum step begins.
void NoteRenamedPath(const char* imagePath, const char* shownName);
void ForgetRenamedPaths();

// A kind that takes part in the pass over the whole image.
struct ChecksumConsumer {
    void* Context;
    SectorPairVisit Visit;                                  // each sector, in order
    void (*Finish)(void* context, File& image, File* log);  // after the pass
};
// Each kind looks at the image first and says whether it takes part in the pass; false
// when the image carries none of it. The implanted MD5 is prepared before the run's
// sections, so that ReadSector still gives the file's own bytes. xorriso's tags are
// prepared after them in a journaled run, reading the file for the image as it was and
// ReadSector for the image as planned; with Journal = No before them, from the file as it
// is, and ResumeXorrisoTags then walks the tree again once the sections are done, before
// the pass after them. Finish comes after the sections.
bool PrepareXorrisoTags(File& image, File* log, ChecksumConsumer& consumer, Flag journaled);
void ResumeXorrisoTags(File& image);
bool PrepareImplantedMd5(File& image, File* log, ChecksumConsumer& consumer);

// What the pass now running hands its visitors. A journaled run makes one pass, after
// its sections, with both halves (Both). A run with Journal = No has written its
// sections into the file by then, so it makes two: one before its sections (Before: the
// image as it was; `after` is a copy whose changes are dropped), and one after them
// (After: the image as the run leaves it; `before` is the same bytes, to be ignored).
// Finish follows the last pass either way.
enum class PassFeeds : std::uint8_t { Both, Before, After };
[[nodiscard]] PassFeeds ChecksumPassFeeds();
[[nodiscard]] inline bool FeedsBefore(PassFeeds feeds) {
    return feeds != PassFeeds::After;
}
[[nodiscard]] inline bool FeedsAfter(PassFeeds feeds) {
    return feeds != PassFeeds::Before;
}

// For the header dump, in a few sector reads and without checking a sum: whether the
// image carries the kind, and what of it in a few words (`what`, static text, such as
// "xorriso MD5 tags" or "md5sum.txt").
[[nodiscard]] bool CarriesXorrisoTags(File& image, const char*& what);
[[nodiscard]] bool CarriesDigestLists(File& image, const char*& what);
[[nodiscard]] bool CarriesImplantedMd5(File& image, const char*& what);

}  // namespace varnokt
