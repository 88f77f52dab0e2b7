// Thread starters for the tests of work split into bands: a starter that
// refuses every thread, and a scope that swaps one in and always restores
// the normal starter, even when an assertion leaves the test early.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "wq_workdiv.h"

namespace tvtest {

// Refuses every start as pthread_create does when out of resources.
inline int refuse_start(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
}

class StarterScope {
  public:
    explicit StarterScope(tv::ThreadStarter s) : old_(tv::set_thread_starter(s)) {}
    ~StarterScope() { tv::set_thread_starter(old_); }
    StarterScope(const StarterScope&) = delete;
    StarterScope& operator=(const StarterScope&) = delete;

  private:
    tv::ThreadStarter old_;
};

}  // namespace tvtest
