#pragma once

// What the definition file holds that no section reads: sections and keys the program
// does not know are passed over, each with a warning, and so are the later headers of a
// section and the later lines of a key, and text that code page 866 cannot hold. A file
// without the byte-order mark that reads as UTF-8 is named too. Warnings only: they
// never change the run's result. A UTF-16 file alone, which is not read at all, is
// refused.

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The one encoding that is not read (the text layer's FindDefEncoding): a UTF-16 file
// gets a warning that names it, on the console and in the log, and BrokenDef.
[[nodiscard]] ResultCode CheckDefEncoding(File& def, File* log);

// Reads the whole file once: one warning on the console and in the log for each unknown
// section header, each unknown key of a keyed section, each further header of a known
// section and each further line of a key that counts once, in file order, the first 100
// of each of the four kinds and then one line with the number of the rest; then one
// when the file looks like UTF-8 without the mark, and one on the console when a line
// had a character that code page 866 lacks (outside the host paths, which keep it).
void WarnAboutUnknownEntries(File& def, File* log);

}  // namespace varnokt
