// How much memory this machine can still give the process, so that a file
// whose decoded image cannot fit is refused with a clear reason before the
// image is reserved (a small compressed file may decode to gigabytes, and
// the system would otherwise swap for minutes or end the process).
#pragma once

#include <cstdint>
#include <string>

namespace tv {

// Bytes the process can still reserve: the system's available physical
// memory (MemAvailable), or less when an address-space limit (RLIMIT_AS)
// leaves less. -1 when neither can be read.
int64_t available_memory_bytes();

// "too large for this machine (needs N GB)" when `bytes` exceed what
// available_memory_bytes() reports, N with one decimal; empty otherwise
// (also when the available memory is unknown).
std::string memory_problem(int64_t bytes);

}  // namespace tv
