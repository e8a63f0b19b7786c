// The journal reader on any byte string taken as the journal beside a small fixed file:
// the recovery of every version (the states it tells apart, the checks of every block and
// record, the rules of what a record may write, the geometry against the file), the replay
// and its read-back. The invariant: no crash and no hang, and nothing written but what the
// records that pass may write: a recovery that replays nothing leaves the file byte for
// byte as it was; a replay changes only the user data (with a raw sector's codes) of
// sectors from 16 on, inside the file, and never a file that holds no descriptors.
//
// Byte 0 of the input chooses the file (JournalInputs.h, its low two bits) and whether the
// checks of the journal are made again over its fields (bit 2), so that the fuzzer gets
// past them to the fields themselves; the journal is the rest.

#include <cstddef>
#include <cstdint>
#include <string>

#include "JournalInputs.h"
#include "fuzz/Harness.h"
#include "journal/Journal.h"
#include "platform/Platform.h"
#include "support/ForgedJournal.h"

using namespace varnokt;
using namespace varnokt::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpProcess();
    if (size == 0) return 0;
    const auto kind = static_cast<JournalImage>(data[0] % JournalImages);
    static Bytes images[JournalImages];
    Bytes& before = images[static_cast<std::size_t>(kind)];
    if (before.empty()) before = JournalFuzzImage(kind);
    Bytes journal(data + 1, data + size);
    if ((data[0] & 4) != 0) {
        if (journal.size() >= 20 && Get32(journal.data() + 16) == FormatVersion) {
            varnokt::test::ResealJournal(journal, before);
        } else {
            ResealOlderJournal(journal, before);
        }
    }
    static const std::string image = WorkFile("image.iso");
    WriteWholeFile(image, before.data(), before.size());
    if (!SetJournalPath(image.c_str())) Broken("no journal path");
    WriteWholeFile(JournalPath(), journal.data(), journal.size());

    File file;
    if (!OpenFile(file, image.c_str(), OpenMode::UpdateBinary)) Broken("cannot open the image");
    JournalFindings findings;
    const Recovery recovery = RecoverJournal(file, findings);
    CloseFile(file);
    ResetJournal();

    const Bytes after = ReadWholeFile(image);
    if (after.size() != before.size()) Broken("a recovery changed the image's size");
    if (recovery != Recovery::Replayed) {
        if (after != before) Broken("a recovery that replayed nothing changed the image");
        return 0;
    }
    if (kind == JournalImage::NoDescriptors) Broken("a journal was replayed on no ISO image");
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] != before[i] && !JournalMayWrite(kind, i))
            Broken("a replay wrote where no record may", static_cast<long long>(i));
    }
    return 0;
}
