// The processor's vector state at the start of engine work.
//
// The engine is built for the baseline x86-64 instruction set, so its
// floating-point code is legacy SSE. On a processor with AVX, a thread on
// which code built for AVX has left the upper halves of the ymm registers
// in use (the GUI library does at its start and whenever it draws) pays a
// state transition on each such SSE instruction: a loop of `log` over 24 M
// pixels runs about fifteen times slower. A new thread inherits the state
// of the thread that started it.
//
// So every unit of engine work starts with that state clear: each task of
// the work division, each thread the engine starts (tv::start_thread clears
// its caller's state just before the start, and the thread inherits it),
// each entry of the dispatcher, each C-style entry of serial pixel work
// that the program calls itself (on a window's thread, a run's or a job's:
// the statistics and histogram of an HDR image, the chromatic aberration
// and noise reductions, the merges, the operators, the preview and
// resampling steps), and the program's own thread starts and jobs.
// Clearing is one `vzeroupper`, emitted only where the processor has AVX
// and the system keeps its state (decided once, at the first call);
// elsewhere, and on other architectures, the call does nothing. The
// registers cleared are call-clobbered, so any caller may make the call.
#pragma once

namespace tv {

// True where the processor has AVX and the system saves its registers
// (CPUID.1:ECX OSXSAVE and AVX, XCR0 bits 1 and 2).
bool has_upper_vector_state();

// Marks the upper halves of the vector registers unused on the calling
// thread where has_upper_vector_state(); otherwise nothing.
void clear_upper_vector_state();

}  // namespace tv
