// A journal found beside the image at the start of a run: never sealed, sealed and
// damaged, sealed for another image, or sealed and whole, which is replayed.

#include <algorithm>
#include <cstring>

#include "Check.h"
#include "State.h"

namespace varnokt {

namespace {

enum class FirstBlock : std::uint8_t { Valid, Zeros, Other };

// The first block as found: whole, never written (zeros: the space a file gains before its
// bytes reach it), or anything else.
FirstBlock ClassifyFirstBlock(const std::uint8_t* first, std::size_t count) {
    if (std::all_of(first, first + count, [](std::uint8_t b) { return b == 0; }))
        return FirstBlock::Zeros;
    if (count < Jb::Size || !std::equal(JournalMagic.begin(), JournalMagic.end(), first) ||
        Get32(first + Jb::Version) != FormatVersion ||
        !std::equal(Unsealed.begin(), Unsealed.end(), first + Jb::State) ||
        Get64(first + Jb::Check) != Xxh64(first, Jb::Check, Get64(first + Jb::Salt))) {
        return FirstBlock::Other;
    }
    return FirstBlock::Valid;
}

// The closing record, at the end of the file's last block (so that no write torn inside
// the seal leaves it whole), holds on its own.
bool ClosingHolds(File& found, std::int64_t size, std::uint8_t* closing) {
    const auto block = static_cast<std::int64_t>(BlockSize);
    if (size < 3 * block || size % block != 0 ||
        !ReadAt(found, size - static_cast<std::int64_t>(Jc::Size), closing, Jc::Size)) {
        return false;
    }
    return std::equal(ClosingTag.begin(), ClosingTag.end(), closing + Jc::Tag) &&
           Get32(closing + Jc::Version) == FormatVersion &&
           Get64(closing + Jc::Check) == Xxh64(closing, Jc::Check, Get64(closing + Jc::Salt));
}

// A record named among the first MaxNamedRecords of a kind, and counted.
void NoteRecord(std::uint32_t& count, std::uint32_t (&named)[MaxNamedRecords],
                std::uint32_t number) {
    if (count < MaxNamedRecords) named[count] = number;
    ++count;
}
void NoteFailingRecord(JournalFindings& findings, std::uint32_t number) {
    NoteRecord(findings.FailingRecords, findings.Failing, number);
}

// What a sealed journal says of the image it was written for.
struct Sealed {
    std::uint64_t Salt = 0;
    std::uint32_t Count = 0;
    PageLayout Page;
    std::uint8_t Header[Jh::WholeSize] = {};
    std::uint32_t Mask = 0;       // the identity pieces its records rewrite
    std::int64_t RecordsEnd = 0;  // the end of the bytes the furthest record writes
    // What its records may write (the geometry of its first block, the image size of its
    // header), the sectors from 16 on they rewrite, and the raw records among them.
    RecordRules Rules;
    RewrittenSectors Rewritten;
    std::uint8_t RawLengthsUsed = 0;
};

// Every check of a sealed journal; false when anything fails (findings tell what).
bool SealedJournalHolds(File& found, std::int64_t size, const std::uint8_t* first, FirstBlock kind,
                        const std::uint8_t* closing, Sealed& s, JournalFindings& findings) {
    s.Salt = Get64(closing + Jc::Salt);
    s.Count = Get32(closing + Jc::Count);
    const std::uint32_t room = Get32(closing + Jc::Room);
    const auto headerAt = static_cast<std::int64_t>(Get64(closing + Jc::HeaderAt));
    const bool roomFits = room >= SectorSize && room <= MaxJournalBytes;
    if (roomFits) s.Page = PageFor(room);
    const bool shaped = roomFits && s.Count != 0 && s.Count <= MaxJournalRecords &&
                        headerAt == s.Page.HeaderAt(s.Count) &&
                        headerAt + 2 * static_cast<std::int64_t>(BlockSize) == size;
    const JournalGeometry geometry{static_cast<std::int64_t>(Get64(first + Jb::Sector16At)),
                                   Get32(first + Jb::BytesPerSector)};
    findings.FirstBlockFails = kind != FirstBlock::Valid || Get64(first + Jb::Salt) != s.Salt ||
                               Get32(first + Jb::Room) != room || !GeometryIsSound(geometry);
    const std::uint8_t* h = s.Header;
    findings.HeaderFails = !shaped || !ReadAt(found, headerAt, s.Header, Jh::WholeSize) ||
                           !std::equal(JournalMagic.begin(), JournalMagic.end(), h + Jh::Magic) ||
                           Get32(h + Jh::Version) != FormatVersion ||
                           Get64(h + Jh::Salt) != s.Salt || Get32(h + Jh::Count) != s.Count ||
                           Get32(h + Jh::Room) != room ||
                           Get32(h + Jh::RangeCount) > MaxIdentityRanges ||
                           Get64(h + Jh::Check) != Xxh64(h, Jh::Check, s.Salt) ||
                           Get64(h + Jh::Check) != Get64(closing + Jc::HeaderCheck);
    if (!shaped) return false;
    // The rules are the first block's and the header's: judged only when both hold.
    const bool judged = !findings.FirstBlockFails && !findings.HeaderFails;
    s.Rules = RecordRules{geometry.Sector16At, geometry.BytesPerSector,
                          static_cast<std::int64_t>(Get64(h + Jh::ImageSize)),
                          PossibleRawLengths(geometry.BytesPerSector)};
    std::uint64_t sequence = 0;
    std::uint32_t checked = 0;
    const PageLayout& page = s.Page;
    const bool read = ForEachPage(found, s.Count, page, [&](std::uint32_t from, std::uint32_t n) {
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* head = Jstate.Batch + k * Jr::HeadSize;
            if (!RecordHolds(head, Jstate.Batch + page.Heads + k * page.Room, page.Room, s.Salt,
                             from + k)) {
                NoteFailingRecord(findings, from + k);
                continue;
            }
            const auto position = static_cast<std::int64_t>(Get64(head + Jr::Position));
            const std::uint32_t length = Get32(head + Jr::Length);
            std::int64_t sector = 0;
            if (judged && !RecordFits(s.Rules, Get64(head + Jr::Position), length,
                                      Jstate.Batch + page.Heads + k * page.Room, sector)) {
                NoteRecord(findings.StrayRecords, findings.Stray, from + k);
            }
            s.Rewritten.Note(sector);
            s.RawLengthsUsed |= RawLengthOf(length);
            sequence += SequencePart(Get64(head + Jr::Check), from + k, s.Salt);
            s.Mask |= IdentityPiecesOf(position, length);
            s.RecordsEnd = std::max(s.RecordsEnd, position + static_cast<std::int64_t>(length));
        }
        checked = from + n;
        return true;
    });
    // A page that cannot be read: its records and all behind it fail.
    for (std::uint32_t k = checked; !read && k < s.Count; ++k) NoteFailingRecord(findings, k);
    findings.SequenceFails =
        findings.FailingRecords == 0 && sequence != Get64(closing + Jc::Sequence);
    return !findings.FirstBlockFails && !findings.HeaderFails && findings.FailingRecords == 0 &&
           !findings.SequenceFails && findings.StrayRecords == 0;
}

// The image is the one the journal was sealed for: its size, its first 32 KiB less what
// the records rewrite, the ranges the run read and left alone, and its descriptors where
// the journal's geometry puts them, in sectors whose raw records the records are.
bool SealedJournalFits(File& image, Sealed& s) {
    const std::uint8_t* h = s.Header;
    std::int64_t size = 0;
    std::uint64_t firstBytes = 0;
    if (!FileLength(image, size) || static_cast<std::uint64_t>(size) != Get64(h + Jh::ImageSize) ||
        s.RecordsEnd > size || !FirstBytesCheck(image, size, s.Mask, s.Salt, firstBytes) ||
        firstBytes != Get64(h + Jh::FirstBytes)) {
        return false;
    }
    std::uint64_t rangesCheck = s.Salt;
    static std::uint8_t range[MaxRangeLength];
    for (std::uint32_t k = 0; k < Get32(h + Jh::RangeCount); ++k) {
        const std::uint8_t* entry = h + Jh::Ranges + k * Jh::RangeSize;
        const std::uint64_t position = Get64(entry);
        const std::uint32_t length = Get32(entry + 8);
        if (length > MaxRangeLength || position > static_cast<std::uint64_t>(size) ||
            length > static_cast<std::uint64_t>(size) - position ||
            !ReadAt(image, static_cast<std::int64_t>(position), range, length)) {
            return false;
        }
        rangesCheck = Xxh64(range, length, rangesCheck);
    }
    std::uint8_t rawLengths = 0;
    if (rangesCheck != Get64(h + Jh::RangesCheck) ||
        !GeometryFitsImage(image, s.Rules, s.Rewritten, rawLengths) ||
        (s.RawLengthsUsed & ~rawLengths) != 0) {
        return false;
    }
    s.Rules.RawLengths = rawLengths;
    return true;
}

Recovery Removed(File& found) {
    return RemoveJournalFile(found) ? Recovery::Removed : Recovery::Unusable;
}

// Whether what stands at the journal's path may be the run's journal: a regular file of
// the user, that no one else may write, with one name. Where the file system gives every
// file the mount's owner, only the kind and the names tell (the first block's user then
// stands in for the owner).
NotOurs WhyNotOurs(const FoundFacts& facts) {
    switch (facts.Kind) {
        case FoundKind::Link:
            return NotOurs::Link;
        case FoundKind::Directory:
            return NotOurs::Directory;
        case FoundKind::Other:
            return NotOurs::NotRegular;
        case FoundKind::Nothing:
        case FoundKind::Regular:
        case FoundKind::Failed:
            break;
    }
    if (facts.OwnerFromMount) return facts.Links > 1 ? NotOurs::MoreNames : NotOurs::None;
    if (!facts.OwnedByUser) return NotOurs::OtherUser;
    if (facts.Kind == FoundKind::Failed) return NotOurs::None;
    if (facts.OthersMayWrite) return NotOurs::OthersMayWrite;
    return facts.Links != 1 ? NotOurs::MoreNames : NotOurs::None;
}

// The journal beside the resolved path, or beside the typed one; both at once (two files)
// are refused. found is open when the result is Regular.
FoundFacts FindJournal(File& found, bool& two) {
    two = false;
    FoundPlace = &RunPlace;
    FoundFacts facts = OpenFoundFile(RunPlace.Where, RunPlace.Path, found);
    if (!TypedPlace.Known()) return facts;
    File other;
    const FoundFacts typed = OpenFoundFile(TypedPlace.Where, TypedPlace.Path, other);
    if (typed.Kind == FoundKind::Nothing) return facts;
    if (facts.Kind == FoundKind::Nothing) {
        FoundPlace = &TypedPlace;
        found = other;
        return typed;
    }
    // The typed place is another name than the resolved one (its last name is a link), so
    // two files were found.
    CloseFile(other);
    CloseFile(found);
    two = true;
    return facts;
}

ReplayAccess access;

// The first block's record of the image file's identity, where the file system kept one.
bool SameImageFile(File& image, const std::uint8_t* first, std::uint64_t salt) {
    if (!std::equal(FileTag.begin(), FileTag.end(), first + Jf::Tag) ||
        Get64(first + Jf::Check) != Xxh64(first, Jf::Check, salt) ||
        Get32(first + Jf::Kept) != IdentitySystem)
        return true;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool kept = false;
    if (!FileIdentity(image, device, index, kept) || !kept) return true;
    return device == Get64(first + Jf::Device) && index == Get64(first + Jf::Index);
}

// The run that sealed the journal, when it ran the same DEF file as this run.
void NoteSameDef(const Sealed& s, JournalFindings& findings) {
    const std::uint8_t* h = s.Header;
    if (access.DefPath == nullptr || !std::equal(RunTag.begin(), RunTag.end(), h + Jh::RunTag) ||
        Get64(h + Jh::RunCheck) != Xxh64(h, Jh::RunCheck, s.Salt))
        return;
    const std::uint32_t code = Get32(h + Jh::RunCode);
    std::uint64_t digest = 0;
    if (code > static_cast<std::uint32_t>(LastResultCode) ||
        !DigestOfFile(access.DefPath, s.Salt, digest) || digest != Get64(h + Jh::DefDigest))
        return;
    findings.SameDef = true;
    findings.RunCode = static_cast<ResultCode>(code);
}

}  // namespace

bool ReadyToReplay(File& image) {
    if (access.MakeWritable == nullptr) return true;
    const bool made = access.MakeWritable(image);
    access.MakeWritable = nullptr;
    return made;
}

Recovery RecoverJournal(File& image, JournalFindings& findings, ReplayAccess replay) {
    findings = JournalFindings{};
    access = replay;
    if (!RunPlace.Known()) return Recovery::None;
    File found;
    bool two = false;
    const FoundFacts facts = FindJournal(found, two);
    if (two) return Recovery::TwoJournals;
    if (facts.Kind == FoundKind::Nothing) return Recovery::None;
    findings.Why = WhyNotOurs(facts);
    if (findings.Why != NotOurs::None) {
        CloseFile(found);
        return Recovery::NotOurs;
    }
    if (facts.Kind != FoundKind::Regular) return Recovery::Unusable;
    std::int64_t size = 0;
    std::uint8_t first[FirstPiece] = {};
    if (!FileLength(found, size)) {
        CloseFile(found);
        return Recovery::Unusable;
    }
    if (size == 0) return Removed(found);
    const auto firstCount = static_cast<std::size_t>(std::min<std::int64_t>(size, FirstPiece));
    if (!ReadAt(found, 0, first, firstCount)) {
        CloseFile(found);
        return Recovery::Unusable;
    }
    if (IsOlderJournal(first, firstCount)) return RecoverOlderJournal(found, image, findings);
    const FirstBlock kind = ClassifyFirstBlock(first, firstCount);
    // Where the file system names no owner, the user the journal was written by does.
    if (facts.OwnerFromMount && kind == FirstBlock::Valid &&
        Get32(first + Jb::UserId) != CurrentUserId()) {
        CloseFile(found);
        findings.Why = NotOurs::OtherUser;
        return Recovery::NotOurs;
    }
    std::uint8_t closing[Jc::Size] = {};
    bool sealed = ClosingHolds(found, size, closing);
    // A closing record of another salt is an earlier journal's, in bytes this file gained.
    if (sealed && kind == FirstBlock::Valid && Get64(first + Jb::Salt) != Get64(closing + Jc::Salt))
        sealed = false;
    if (!sealed) {
        if (kind == FirstBlock::Other) {
            CloseFile(found);
            return Recovery::Foreign;  // no journal: not this program's to delete
        }
        return Removed(found);
    }
    static Sealed s;
    s = Sealed{};
    if (!SealedJournalHolds(found, size, first, kind, closing, s, findings)) {
        CloseFile(found);
        return Recovery::Damaged;
    }
    if (!SealedJournalFits(image, s) || !SameImageFile(image, first, s.Salt)) {
        CloseFile(found);
        return Recovery::Foreign;
    }
    // A header dump opens the image for writing only now, and the image may have changed
    // while it was not held: it must still fit.
    const bool reopened = access.MakeWritable != nullptr;
    if (!ReadyToReplay(image)) {
        CloseFile(found);
        return Recovery::CantReplay;
    }
    if (reopened && !SealedJournalFits(image, s)) {
        CloseFile(found);
        return Recovery::Foreign;
    }
    const Applied applied = ApplyRecords(found, image, s.Count, s.Page, s.Salt, s.Rules);
    if (applied != Applied::Written) CloseFile(found);
    switch (applied) {
        case Applied::Written:
            break;
        case Applied::Damaged:
            return Recovery::Damaged;
        case Applied::ReadFailed:
            return Recovery::Unusable;
        case Applied::WriteFailed:
            return Recovery::WriteFailed;
    }
    static_cast<void>(RemoveJournalFile(found));
    findings.Sectors = s.Count;
    NoteSameDef(s, findings);
    return Recovery::Replayed;
}

}  // namespace varnokt
