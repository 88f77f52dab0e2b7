// Small file systems for the tests of full disks and read-only folders: a
// tmpfs of a few kilobytes, or a read-only one, mounted on a folder of the
// test's own. Mounting needs the right to (root in most containers, as on
// the project's machines); where it is refused, `mounted()` is false and the
// test skips with the reason.
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace tvtest {

class ScratchMount {
  public:
    // A tmpfs of `bytes` (rounded up to pages by the kernel) on `folder`,
    // which is created; read-only when asked.
    ScratchMount(const std::filesystem::path& folder, size_t bytes, bool readOnly = false)
        : folder_(folder) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readOnly ? MS_RDONLY : 0);
        if (mount("tmpfs", folder_.c_str(), "tmpfs", flags, options.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    ~ScratchMount() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

// While alive, files written by this process and the programs it starts
// stop at `bytes`: writes past it fail with EFBIG ("File too large")
// instead of raising SIGXFSZ, which is ignored meanwhile. With
// ignoreSignal false the signal keeps its default action, as under a
// user's shell, and the programs started must ignore it themselves. Only
// the soft limit is lowered, so it is raised back afterwards.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes, bool ignoreSignal = true) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace tvtest
