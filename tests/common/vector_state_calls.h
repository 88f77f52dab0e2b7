/* The upper vector state read at the engine's calls into the C and math
 * libraries (vector_state_calls.c). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts (1) or stops (0) reading at each call, on every thread. */
void tvtest_watch_calls(int on);
/* The upper in-use bits found at any call watched (0: always clear). */
uint64_t tvtest_upper_at_calls(void);
/* How many calls were watched. */
long tvtest_calls_watched(void);
/* Forgets the bits and the count. */
void tvtest_forget_calls(void);

#ifdef __cplusplus
}
#endif
