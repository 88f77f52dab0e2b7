// The engine's one logging call.
//
// Diagnostic prints of the engine (sizes, timings, decoder notes, failed
// temporary-file reads) go to the system log (syslog(3), hence the journal)
// under the running program's name. Standard error shows them only when the
// environment variable TONVANTARA_DEBUG is "1", so an ordinary run stays
// quiet. Safe to call from any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// printf-style; a trailing line end is optional.
void wq_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// 1 when TONVANTARA_DEBUG is "1" (read once), else 0.
int wq_log_debugging(void);

#ifdef __cplusplus
}
#endif
