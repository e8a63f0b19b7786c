#pragma once

// What the fuzz targets share: a private directory in memory-backed storage, whole runs
// of the program in this process, and a way out that libFuzzer reports as a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Core.h"

namespace varnokt::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Console output goes nowhere (libFuzzer reports on standard error), and the directory
// for the files of this process is made; both once per process.
void SetUpProcess();
// A path in this process's directory.
std::string WorkFile(const char* name);

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
Bytes ReadWholeFile(const std::string& path);

// One run of the program as main() makes it, with standard input holding exactly these
// keys (then end of file), so that the Mode 1 question never waits.
ResultCode RunProgram(const std::vector<std::string>& args, const std::string& keys);

// A broken invariant: printed, then abort(), which libFuzzer reports with the input.
[[noreturn]] void Broken(const char* what, long long detail = 0);

}  // namespace varnokt::fuzz
