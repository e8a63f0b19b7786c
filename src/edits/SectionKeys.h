#pragma once

// The keys of the keyed sections, defined beside the handler that reads them.

#include <span>

namespace varnokt {

extern const std::span<const char* const> IdentificationKeys;
extern const std::span<const char* const> BootableKeys;

}  // namespace varnokt
