// Shared pieces of the fuzz harnesses: the readers take paths, so each input
// is written to a private temporary file first; and limits that keep one
// input from asking for more memory than a fuzzing run can give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "wq_walk_guard.h"

namespace tvfuzz {

// Decodes are attempted only up to this many pixels.
constexpr int64_t kMaxPixels = int64_t(1) << 20;

// The input as a file of its own, made with mkstemp (a private, unpredictable
// name) and removed at the end of the input.
class InputFile {
  public:
    InputFile(const uint8_t* data, size_t size) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/tv-fuzz-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd, data + done, size - done);
            if (n <= 0) {
                std::perror("write");
                std::abort();
            }
            done += size_t(n);
        }
        close(fd);
    }
    ~InputFile() { unlink(path_.c_str()); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// The metadata walk that just ended must have kept to its budget; a walk
// that did not is as much a fault as a crash.
inline void check_walk_budget() {
    const tv::MetadataWalkStats st = tv::last_metadata_walk();
    if (st.entries > st.entryBudget) {
        std::fprintf(stderr, "metadata walk read %lld entries, budget %lld\n",
                     static_cast<long long>(st.entries), static_cast<long long>(st.entryBudget));
        std::abort();
    }
}

}  // namespace tvfuzz
