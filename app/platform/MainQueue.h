// Running work on the main (GUI) thread from worker threads.
//
// The main thread is the thread of the QCoreApplication instance. Without
// an application object (a command-line tool, a unit test) there is no
// event loop to hand work to, so the work runs at once on the caller's
// thread.
#pragma once

#include <functional>

namespace MainQueue {

// True on the application's thread, or when there is no application.
bool isMainThread();
// Queues `work` on the main thread and returns at once (runs it at once on
// the main thread itself, or without an application).
void async(std::function<void()> work);
// Runs `work` on the main thread and returns after it ran.
void sync(std::function<void()> work);

}  // namespace MainQueue

// Runs `block` on the main thread and returns after it ran: at once when
// called on the main thread, otherwise submitted synchronously to the main
// queue, so it never deadlocks when the caller already is the main thread.
void runOnMainQueueWithoutDeadlocking(const std::function<void()>& block);
