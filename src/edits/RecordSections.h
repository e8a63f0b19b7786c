#pragma once

// What [Links] and [Remove] share: the frame of a section whose entries rewrite
// directory records, and the check of a file's records before the first of them is
// written.

#include "core/Core.h"
#include "iso9660/Iso9660.h"
#include "platform/Platform.h"

namespace varnokt {

// One entry of the section, its line as read: its code, Ok to go on with the next.
using RecordEntry = ResultCode (*)(File& image, char* line, File* log);

// The log's heading, then the entries of the section, each applied before the next is
// read; the log's blank line when they all succeed. A changed directory sector is
// written once, when the section ends (also when it ends at an entry that fails),
// however many of its records the entries change.
[[nodiscard]] ResultCode ApplyRecordSection(File& image, File& def, File* log, const char* section,
                                            const char* heading, RecordEntry entry);

// Whether every record of the file, in both trees, lies where an edit may write; the
// path's console line and false for the first that does not.
[[nodiscard]] bool RecordsWritable(File& image, const ResolvedPath& file, const char* path);

}  // namespace varnokt
