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
// are created with mode 0600, owner only.
//
// Every wait is bounded (60 s by default): a partner that dies or never
// answers ends the transfer instead of freezing the program. On a time-out
// the sender writes the end mark -1; the sender removes the names, the
// receiver never removes anything.
#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

class SharedMemoryComm {
  public:
    static constexpr int64_t kChunk = 102400;
    static constexpr int64_t kBlockSize = kChunk + 8;

    // Creates (or opens) both semaphores and closes them again without
    // removing them, so that they exist for the host. True on success.
    static bool setUpSharedSemaphoresForBlock(const QString& blockName);
    // Sends `size` bytes to the receiver. Returns the bytes the receiver
    // accepted (size on success; 0 when refused, aborted or nothing could be
    // set up).
    static int64_t writeImageToSharedBlock(const QString& blockName, const void* bytes,
                                           int64_t size);
    // Receives into `dest` of `capacity` bytes; returns the number of bytes
    // received, or 0 when nothing usable arrived (also for an empty image).
    static int64_t readImageFromSharedBlock(const QString& blockName, void* dest, int64_t capacity);

    // The system names of the block and of its two semaphores.
    static QByteArray posixName(const QString& blockName);
    static QByteArray semaphoreName(const QString& blockName, int which);

    // The bound of every wait, in milliseconds (a test seam; 60000 by default).
    static void setWaitTimeoutMs(int ms);
    static int waitTimeoutMs();
};
