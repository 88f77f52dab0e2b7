// The OpenEXR library's global thread pool, started the same way by both
// programs that write OpenEXR files: batchrunner and wq_exr2.
#pragma once

#include <string>

namespace tv {

// Starts the library's pool once per process with a thread a core and
// returns its thread count, 0 when blocks are to be compressed on the
// calling thread. A thread the system refuses never ends the program: the
// size is taken from threads that did start, with two left to the rest of
// the program, and the pool is made and grown so that a thread refused on
// the way leaves it smaller, never broken. Under a limit on the address
// space (RLIMIT_AS) the pool is started only where the limit leaves room
// for its threads (a default stack and a guard page each) and 256 MiB
// beside them for the write itself. `note`, when given, receives one line
// saying which way it went, for the caller's diagnostics. Thread-safe;
// later calls give the first call's answer (and no note).
int start_exr_pool(std::string* note = nullptr);

}  // namespace tv
