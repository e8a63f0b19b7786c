#pragma once

// What the definition file holds that no section reads: sections and keys the program
// does not know are passed over, each with a warning, and so is text that code page 866
// cannot hold. Warnings only: they never change the run's result.

#include "platform/Platform.h"

namespace varnokt {

// Reads the whole file once: one warning on the console and in the log for each unknown
// section header and for each unknown key of a keyed section, in file order, and one on
// the console when a line had a character that code page 866 lacks.
void WarnAboutUnknownEntries(File& def, File* log);

}  // namespace varnokt
