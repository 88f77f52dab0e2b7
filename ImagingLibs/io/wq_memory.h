// How much memory this machine can still give the process, so that a file
// whose decoded image cannot fit is refused with a clear reason before the
// image is reserved (a small compressed file may decode to gigabytes, and
// the system would otherwise swap for minutes or end the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tv {

// Bytes the process can still reserve: the system's available physical
// memory (MemAvailable), or less when an address-space limit (RLIMIT_AS)
// leaves less. -1 when neither can be read.
int64_t available_memory_bytes();

// The address space the process holds now (VmSize), or -1.
int64_t address_space_used();

// What a thread started with the default attributes reserves for its stack
// (the C library's default, 8 MiB when it cannot be read).
size_t thread_stack_bytes();

// "too large for this machine (needs N GB)" when `bytes` exceed what
// available_memory_bytes() reports, N with one decimal; empty otherwise
// (also when the available memory is unknown). Where a limit on the address
// space leaves less than the machine, the limit is named instead: "more
// than the memory limit leaves (needs 2.3 MB; the program holds 1.35 GB of
// its 1.40 GB)", or "too large for the memory limit of 1.20 GB (needs
// 1.6 GB)" for a need beyond the limit itself.
std::string memory_problem(int64_t bytes);
// The text of memory_problem whatever the memory available now, for a
// refusal already made (memory freed since can make the need fit).
std::string memory_refusal(int64_t bytes);
// "needs 2.3 MB" or "needs 1.6 GB": megabytes under 100 MB, where "0.0 GB"
// would say nothing.
std::string memory_need(int64_t bytes);

// Large buffers written right after they are had ask for transparent huge
// pages (Linux, "madvise" mode): with 4 KiB pages the first writes to a
// fresh full-size plane cost a page fault every 4 KiB, which on some
// virtual machines costs more than the work written into the page. Only the
// whole 2 MiB pages inside [data, data + bytes) are asked for, and nothing
// below `from` bytes (the C library serves smaller blocks again from memory
// it keeps mapped). A hint only: the contents are the same either way.
void advise_huge_pages(void* data, size_t bytes, size_t from = 0);

}  // namespace tv
