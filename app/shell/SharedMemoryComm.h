// The shared-memory image hand-over with a host plug-in: a POSIX shared
// block of 102408 bytes (an 8-byte signed header in host byte order, then
// 102400 bytes of chunk data) and two named semaphores, the data-ready one
// (block name + "1", posted by the sender) and the consumed one (block name
// + "2", posted by the receiver). The two sides alternate strictly.
//
// Header values: first the total byte count; then each chunk's byte count
// (1..102400), 0 when every byte was sent, -1 when the transfer is aborted;
// written by the receiver, 0 to accept and -1 to refuse.
//
// Names: the block name with every "/" replaced by "_" and one leading
// "/" (a name too long for the system becomes "/tv_" and the hex SHA-256 of
// the block name); the semaphores add "1" and "2" to the same name. Objects
// are created exclusively with mode 0600, owner only. A name that exists
// already (made by the partner, or left by an earlier run) is used only when
// its object is a plain file of this user with mode 0600 (for a semaphore,
// its file /dev/shm/sem.<name without the slash>); any other (another
// user's, open to others, a link) is refused and left alone, with a line in
// the log and the reason given back to the caller, who tells the user.
//
// Every wait is bounded (60 s by default): a partner that dies or never
// answers ends the transfer instead of freezing the program. On a time-out
// the sender writes the end mark -1; the sender removes the names it made
// or accepted, the receiver never removes anything.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>

class SharedMemoryComm {
  public:
    static constexpr int64_t kChunk = 102400;
    static constexpr int64_t kBlockSize = kChunk + 8;

    // Creates (or opens, when they are ours) both semaphores and closes them
    // again without removing them, so that they exist for the host. True on
    // success; otherwise `error`, when given, receives the reason.
    static bool setUpSharedSemaphoresForBlock(const QString& blockName, QString* error = nullptr);
    // Sends `size` bytes to the receiver. Returns the bytes the receiver
    // accepted (size on success; 0 when refused, aborted or nothing could be
    // set up, the reason then in `error` when given).
    static int64_t writeImageToSharedBlock(const QString& blockName, const void* bytes,
                                           int64_t size, QString* error = nullptr);
    // Receives into `dest` of `capacity` bytes; returns the number of bytes
    // received, or 0 when nothing usable arrived (also for an empty image;
    // the reason of a failure in `error` when given). `waitMs` bounds each
    // wait for the sender (0 or less: waitTimeoutMs()).
    static int64_t readImageFromSharedBlock(const QString& blockName, void* dest, int64_t capacity,
                                            QString* error = nullptr, int waitMs = 0);
    // As above, with the destination asked for only once the sender is
    // there and has announced its total: `destFor(total)` (total positive)
    // returns room for that many bytes, or null to refuse the image (a
    // reason may be left in `error`). So nothing is reserved for a sender
    // that does not exist or offers something else.
    static int64_t readImageFromSharedBlock(const QString& blockName,
                                            const std::function<void*(int64_t)>& destFor,
                                            QString* error = nullptr, int waitMs = 0);

    // The system names of the block and of its two semaphores.
    static QByteArray posixName(const QString& blockName);
    static QByteArray semaphoreName(const QString& blockName, int which);

    // The bound of every wait, in milliseconds (a test seam; 60000 by default).
    static void setWaitTimeoutMs(int ms);
    static int waitTimeoutMs();
    // The bound of each wait when the program receives while the user waits
    // for a window (opening a dump): a sender that is alive posts at once.
    static constexpr int kInteractiveWaitMs = 5000;
    // Test seam for that bound (0 or less restores kInteractiveWaitMs).
    static void setInteractiveWaitMsForTesting(int ms);
    static int interactiveWaitMs();
};
