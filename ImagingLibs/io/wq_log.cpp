/*
 * Formats a printf-style message into one bounded line, sends it to syslog and repeats it on
 * stderr in debug mode.
 */
#include "wq_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int wq_log_debugging(void) {
    static const int on = [] {
        const char* v = std::getenv("TONVANTARA_DEBUG");
        return v != nullptr && std::strcmp(v, "1") == 0 ? 1 : 0;
    }();
    return on;
}

void wq_log(const char* format, ...) {
    if (format == nullptr) return;
    char line[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // vsnprintf has cut the text at 2047 bytes; trailing line ends go because the stderr print
    // adds its own.
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    // The line is handed over as data, never as a format.
    syslog(LOG_USER | LOG_DEBUG, "%s", line);
    if (wq_log_debugging()) std::fprintf(stderr, "%s\n", line);
}
