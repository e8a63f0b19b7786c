#pragma once

#include <string>

#include "core/Core.h"
#include "fuzz/Harness.h"

namespace varnokt::fuzz {

// Aborts (Broken) when an edit run that ended with `code` changed the image in a way
// that its rules do not allow; before and after are the whole image file.
void CheckEditRun(const Bytes& before, const Bytes& after, const std::string& defPath,
                  ResultCode code);

}  // namespace varnokt::fuzz
