// The run's journal: created with its first block, records appended and made again,
// read back for the run, and at the end sealed in two barriers and written to the image.

#include <algorithm>
#include <cstring>

#include "Check.h"
#include "State.h"

namespace varnokt {

namespace {

// Builds a record, its head at `head` and its bytes at `into` (zeros behind them up to
// the room), with its check; returns the check.
std::uint64_t BuildRecord(std::uint8_t* head, std::uint8_t* into, std::uint32_t number,
                          std::int64_t position, const std::uint8_t* bytes, std::size_t length) {
    std::memset(head, 0, Jr::HeadSize);
    std::copy(SectorTag.begin(), SectorTag.end(), head + Jr::Tag);
    Put32(head + Jr::Number, number);
    Put64(head + Jr::Position, static_cast<std::uint64_t>(position));
    Put32(head + Jr::Length, static_cast<std::uint32_t>(length));
    Put64(head + Jr::Salt, Jstate.Salt);
    std::memcpy(into, bytes, length);
    std::memset(into + length, 0, Jstate.Page.Room - length);
    const std::uint64_t check = RecordCheck(head, into, Jstate.Salt);
    Put64(head + Jr::Check, check);
    return check;
}

bool IsRecord(std::int64_t position, const std::uint8_t* bytes, std::size_t length) {
    return IsOpen(Jstate.Journal) && !Jstate.Failed && bytes != nullptr && position >= 0 &&
           length >= SectorSize && length <= Jstate.Page.Room &&
           position <= INT64_MAX - static_cast<std::int64_t>(length);
}

// A record held in the batch: its head, and its bytes.
struct Held {
    std::uint8_t* Head = nullptr;
    std::uint8_t* Bytes = nullptr;
};
Held HeldRecord(std::uint32_t number) {
    if (number < Jstate.PendingFirst || number - Jstate.PendingFirst >= Jstate.PendingCount)
        return {};
    const std::size_t slot = number - Jstate.PendingFirst;
    return {Jstate.Batch + slot * Jr::HeadSize,
            Jstate.Batch + Jstate.Page.Heads + slot * Jstate.Page.Room};
}

bool Fail() {
    Jstate.Failed = true;
    return false;
}

// The page held in the batch into the journal, in one write; a full one makes room for
// the next page.
bool WritePending() {
    if (Jstate.PendingCount == 0) return true;
    const PageLayout& page = Jstate.Page;
    const bool written = WriteAt(Jstate.Journal, page.PageAt(Jstate.PendingFirst), Jstate.Batch,
                                 page.Heads + Jstate.PendingCount * page.Room);
    if (Jstate.PendingCount == page.Records) {
        Jstate.PendingFirst += Jstate.PendingCount;
        Jstate.PendingCount = 0;
        std::memset(Jstate.Batch, 0, page.Heads);
    }
    return written || Fail();
}

// The first block: what a recovery needs before it trusts anything else of the file.
bool WriteFirstBlock(File* image, JournalGeometry geometry) {
    std::uint8_t* block = Jstate.Scratch;
    std::memset(block, 0, BlockSize);
    std::copy(JournalMagic.begin(), JournalMagic.end(), block + Jb::Magic);
    Put32(block + Jb::Version, FormatVersion);
    std::copy(Unsealed.begin(), Unsealed.end(), block + Jb::State);
    Put64(block + Jb::Salt, Jstate.Salt);
    Put32(block + Jb::UserId, CurrentUserId());
    Put64(block + Jb::Sector16At, static_cast<std::uint64_t>(geometry.Sector16At));
    Put32(block + Jb::BytesPerSector, geometry.BytesPerSector);
    Put32(block + Jb::Room, static_cast<std::uint32_t>(Jstate.Page.Room));
    Put64(block + Jb::Check, Xxh64(block, Jb::Check, Jstate.Salt));
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool kept = false;
    std::copy(FileTag.begin(), FileTag.end(), block + Jf::Tag);
    if (image != nullptr && FileIdentity(*image, device, index, kept) && kept) {
        Put32(block + Jf::Kept, IdentitySystem);
        Put64(block + Jf::Device, device);
        Put64(block + Jf::Index, index);
    }
    Put64(block + Jf::Check, Xxh64(block, Jf::Check, Jstate.Salt));
    return WriteAt(Jstate.Journal, 0, block, BlockSize);
}

// The header and the closing record, built in Scratch: two blocks, one write.
bool BuildSeal(File& image, std::span<const IdentityRange> identity, ResultCode code) {
    std::int64_t size = 0;
    std::uint64_t firstBytes = 0;
    if (!FileLength(image, size) ||
        !FirstBytesCheck(image, size, Jstate.IdentityMask, Jstate.Salt, firstBytes))
        return false;
    std::uint8_t* header = Jstate.Scratch;
    std::uint8_t* closing = Jstate.Scratch + 2 * BlockSize - Jc::Size;
    std::memset(header, 0, 2 * BlockSize);
    std::copy(JournalMagic.begin(), JournalMagic.end(), header + Jh::Magic);
    Put32(header + Jh::Version, FormatVersion);
    Put64(header + Jh::Salt, Jstate.Salt);
    Put64(header + Jh::ImageSize, static_cast<std::uint64_t>(size));
    Put32(header + Jh::Count, Jstate.RecordCount);
    Put32(header + Jh::Room, static_cast<std::uint32_t>(Jstate.Page.Room));
    Put64(header + Jh::FirstBytes, firstBytes);
    // Bytes beyond the image's end tell nothing (a hostile descriptor may name them).
    std::size_t ranges = 0;
    std::uint64_t rangesCheck = Jstate.Salt;
    static std::uint8_t range[MaxRangeLength];
    for (const IdentityRange r : identity.first(std::min(identity.size(), MaxIdentityRanges))) {
        const std::uint32_t length = std::min<std::uint32_t>(r.Length, MaxRangeLength);
        if (r.Position < 0 || r.Position > size - static_cast<std::int64_t>(length)) continue;
        if (!ReadAt(image, r.Position, range, length)) return false;
        rangesCheck = Xxh64(range, length, rangesCheck);
        Put64(header + Jh::Ranges + ranges * Jh::RangeSize, static_cast<std::uint64_t>(r.Position));
        Put32(header + Jh::Ranges + ranges * Jh::RangeSize + 8, length);
        ++ranges;
    }
    Put32(header + Jh::RangeCount, static_cast<std::uint32_t>(ranges));
    Put64(header + Jh::RangesCheck, rangesCheck);
    const std::uint64_t headerCheck = Xxh64(header, Jh::Check, Jstate.Salt);
    Put64(header + Jh::Check, headerCheck);
    if (Jstate.DefKnown) {
        std::copy(RunTag.begin(), RunTag.end(), header + Jh::RunTag);
        Put32(header + Jh::RunCode, static_cast<std::uint32_t>(code));
        Put64(header + Jh::DefDigest, Jstate.DefDigest);
        Put64(header + Jh::RunCheck, Xxh64(header, Jh::RunCheck, Jstate.Salt));
    }
    std::copy(ClosingTag.begin(), ClosingTag.end(), closing + Jc::Tag);
    Put32(closing + Jc::Version, FormatVersion);
    Put64(closing + Jc::Salt, Jstate.Salt);
    Put32(closing + Jc::Count, Jstate.RecordCount);
    Put32(closing + Jc::Room, static_cast<std::uint32_t>(Jstate.Page.Room));
    Put64(closing + Jc::HeaderAt,
          static_cast<std::uint64_t>(Jstate.Page.HeaderAt(Jstate.RecordCount)));
    Put64(closing + Jc::Sequence, Jstate.Sequence);
    Put64(closing + Jc::HeaderCheck, headerCheck);
    Put64(closing + Jc::Check, Xxh64(closing, Jc::Check, Jstate.Salt));
    return true;
}

// Records, then a barrier; header and closing record, then a barrier with the folder. So
// a closing record on the disk stands behind records that are on it, and a crash before
// it leaves a journal that is plainly never sealed.
ResultCode SealJournal(File& image, std::span<const IdentityRange> identity, ResultCode code) {
    if (!WritePending() || !FlushFile(Jstate.Journal) || !SyncFile(Jstate.Journal))
        return ResultCode::CantWriteJournal;
    if (!BuildSeal(image, identity, code)) return ResultCode::UpdateFailed;
    const bool sealed = WriteAt(Jstate.Journal, Jstate.Page.HeaderAt(Jstate.RecordCount),
                                Jstate.Scratch, 2 * BlockSize) &&
                        FlushFile(Jstate.Journal) && SyncFile(Jstate.Journal) &&
                        SyncFolder(RunPlace.Where, RunPlace.Path);
    return sealed ? ResultCode::Ok : ResultCode::CantWriteJournal;
}

void CloseRunJournal() {
    CloseFile(Jstate.Journal);
    Jstate.Reset();
}

}  // namespace

namespace {

// The journal's path for an image's path: that path with the suffix.
bool JournalBeside(const char* imagePath, char* out) {
    const std::size_t length = std::strlen(imagePath);
    out[0] = '\0';
    if (length + sizeof JournalSuffix > JournalPathSize) return false;
    std::memcpy(out, imagePath, length);
    std::memcpy(out + length, JournalSuffix, sizeof JournalSuffix);
    return true;
}

void ForgetPlace(JournalPlace& place) {
    CloseFolder(place.Where);
    place.Path[0] = '\0';
}

// A place: the journal's path beside shown (what the messages name), in the folder of
// folderPath, opened with or without following a link at the folder's own name.
bool Place(JournalPlace& place, const char* shown, const char* folderPath, bool followLink) {
    ForgetPlace(place);
    if (!JournalBeside(shown, place.Path)) return false;
    if (OpenFolderOf(place.Where, folderPath, followLink)) return true;
    place.Path[0] = '\0';
    return false;
}

}  // namespace

bool SetJournalPath(const char* imagePath) {
    ForgetPlace(TypedPlace);
    FoundPlace = &RunPlace;
    return Place(RunPlace, imagePath, imagePath, false);
}

bool PlaceJournal(File& image, const char* typedImagePath) {
    static char resolved[JournalPathSize];
    ForgetPlace(TypedPlace);
    FoundPlace = &RunPlace;
    if (!FinalPathOf(image, typedImagePath, resolved, sizeof resolved))
        return Place(RunPlace, typedImagePath, typedImagePath, false);
    // The messages name the journal beside the typed path where that is the same place;
    // the folder is always the resolved one, opened without following a link at its own
    // name. A typed name that is a link is a second place, in the folder as typed.
    const bool link = TypedPathIsLink(image, typedImagePath);
    if (!Place(RunPlace, link ? resolved : typedImagePath, resolved, false)) return false;
    if (link) static_cast<void>(Place(TypedPlace, typedImagePath, typedImagePath, true));
    return true;
}

const char* JournalPath() {
    return FoundPlace->Path;
}

const char* SecondJournalPath() {
    return TypedPlace.Path;
}

// No journal is left at either place by the time the log is opened (it was replayed, or
// it refused the run): the names are compared, their folders resolved, not the files.
bool NamesJournal(const char* path) {
    static char named[JournalPathSize];
    static char place[JournalPathSize];
    if (!ResolvedFolderPath(path, named, sizeof named)) return false;
    for (const JournalPlace* p : {&RunPlace, &TypedPlace}) {
        if (p->Known() && ResolvedFolderPath(p->Path, place, sizeof place) &&
            std::strcmp(named, place) == 0)
            return true;
    }
    return false;
}

Created CreateJournal(std::size_t room, JournalGeometry geometry, File* image,
                      const char* defPath) {
    CloseRunJournal();
    FoundPlace = &RunPlace;
    Jstate.Page = PageFor(std::clamp(room, SectorSize, MaxJournalBytes));
    Jstate.Geometry = geometry;
    if (!RunPlace.Known() || !FillRandom(&Jstate.Salt, sizeof Jstate.Salt)) return Created::Failed;
    Jstate.DefKnown = defPath != nullptr && DigestOfFile(defPath, Jstate.Salt, Jstate.DefDigest);
    const Created made = CreateOwnFile(RunPlace.Where, RunPlace.Path, Jstate.Journal);
    if (made != Created::Made) return made;
    if (!WriteFirstBlock(image, geometry)) {
        AbandonJournal();
        return Created::Failed;
    }
    return Created::Made;
}

bool JournalIsOpen() {
    return IsOpen(Jstate.Journal);
}

bool JournalFailed() {
    return Jstate.Failed;
}

std::uint32_t JournalRecordCount() {
    return Jstate.RecordCount;
}

bool AppendRecord(std::int64_t position, const std::uint8_t* bytes, std::size_t length,
                  std::uint32_t& number) {
    if (!IsRecord(position, bytes, length) || Jstate.RecordCount == MaxJournalRecords) return false;
    if (Jstate.PendingCount == Jstate.Page.Records && !WritePending()) return false;
    number = Jstate.RecordCount++;
    ++Jstate.PendingCount;
    const Held at = HeldRecord(number);
    const std::uint64_t check = BuildRecord(at.Head, at.Bytes, number, position, bytes, length);
    Jstate.Sequence += SequencePart(check, number, Jstate.Salt);
    Jstate.IdentityMask |= IdentityPiecesOf(position, length);
    return true;
}

bool RewriteRecord(std::uint32_t number, std::int64_t position, const std::uint8_t* bytes,
                   std::size_t length) {
    if (!IsRecord(position, bytes, length) || number >= Jstate.RecordCount) return false;
    const PageLayout& page = Jstate.Page;
    const Held held = HeldRecord(number);
    // Outside the batch: the head in Scratch, the bytes behind it.
    const Held at = held.Head != nullptr ? held : Held{Jstate.Scratch, Jstate.Scratch + 64};
    // The sequence loses the record's old check.
    std::uint8_t oldCheck[8];
    if (held.Head != nullptr) {
        std::memcpy(oldCheck, held.Head + Jr::Check, sizeof oldCheck);
    } else if (!ReadAt(Jstate.Journal, page.HeadAt(number), oldCheck, sizeof oldCheck)) {
        return Fail();
    }
    Jstate.Sequence -= SequencePart(Get64(oldCheck), number, Jstate.Salt);
    const std::uint64_t check = BuildRecord(at.Head, at.Bytes, number, position, bytes, length);
    Jstate.Sequence += SequencePart(check, number, Jstate.Salt);
    Jstate.IdentityMask |= IdentityPiecesOf(position, length);
    if (held.Head == nullptr &&
        (!WriteAt(Jstate.Journal, page.HeadAt(number), at.Head, Jr::HeadSize) ||
         !WriteAt(Jstate.Journal, page.BytesAt(number), at.Bytes, page.Room)))
        return Fail();
    return true;
}

bool ReadRecord(std::uint32_t number, SectorBuffer& into) {
    if (!IsOpen(Jstate.Journal) || number >= Jstate.RecordCount) return false;
    if (const Held held = HeldRecord(number); held.Bytes != nullptr) {
        std::memcpy(into.data(), held.Bytes, SectorSize);
        return true;
    }
    return ReadAt(Jstate.Journal, Jstate.Page.BytesAt(number), into.data(), SectorSize) || Fail();
}

ResultCode CommitJournal(File& image, ResultCode code, std::span<const IdentityRange> identity,
                         bool& written) {
    written = false;
    if (!IsOpen(Jstate.Journal)) return code;
    if (Jstate.Failed) code = ResultCode::CantWriteJournal;
    if (code == ResultCode::UpdateFailed || code == ResultCode::CantWriteJournal ||
        Jstate.RecordCount == 0) {
        AbandonJournal();
        return code;
    }
    const ResultCode sealed = SealJournal(image, identity, code);
    if (sealed != ResultCode::Ok) {
        AbandonJournal();
        return sealed;
    }
    // From here on the journal holds the edit: whatever happens to the image, the next
    // run finishes it.
    written = true;
    // The records read back keep the rules a replay holds them to: the file is no longer
    // this run's alone once it is on the disk.
    RecordRules rules{Jstate.Geometry.Sector16At, Jstate.Geometry.BytesPerSector, 0, 0};
    if (!FileLength(image, rules.ImageSize)) rules.ImageSize = 0;
    rules.RawLengths =
        RawLengthsAt(image, Jstate.Geometry.Sector16At, Jstate.Geometry.BytesPerSector);
    const Applied applied =
        ApplyRecords(Jstate.Journal, image, Jstate.RecordCount, Jstate.Page, Jstate.Salt, rules);
    if (applied != Applied::Written) CloseRunJournal();
    switch (applied) {
        case Applied::Written:
            break;
        case Applied::Damaged:
            return ResultCode::DamagedJournal;
        case Applied::ReadFailed:
        case Applied::WriteFailed:
            return ResultCode::UpdateFailed;
    }
    // One left behind is replayed to no change.
    static_cast<void>(RemoveJournalFile(Jstate.Journal));
    CloseRunJournal();
    return code;
}

void AbandonJournal() {
    if (!IsOpen(Jstate.Journal)) return;
    static_cast<void>(RemoveJournalFile(Jstate.Journal));
    CloseRunJournal();
}

void ResetJournal() {
    CloseRunJournal();
}

}  // namespace varnokt
