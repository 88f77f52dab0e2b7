// A scope in which every thread start of the program is refused, as a
// process limit refuses it: refuse_calls.c, linked ahead of the C library,
// answers pthread_create with EAGAIN while TV_REFUSE says so.
#pragma once

#include <cstdlib>

namespace tvtest {

class ThreadsRefused {
  public:
    ThreadsRefused() { ::setenv("TV_REFUSE", "pthread_create=EAGAIN", 1); }
    ~ThreadsRefused() { ::unsetenv("TV_REFUSE"); }
    ThreadsRefused(const ThreadsRefused&) = delete;
    ThreadsRefused& operator=(const ThreadsRefused&) = delete;
};

}  // namespace tvtest
