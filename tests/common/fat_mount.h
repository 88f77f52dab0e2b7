// A real FAT file system for the tests of saving onto one: an image made
// with mkfs.vfat (dosfstools) and mounted through FUSE with fusefat, as
// USB sticks and SD cards are mounted by desktops. Such a file system keeps
// no file modes (chmod answers ENOSYS), no hard links (EPERM) and no
// exclusive renames (EINVAL). Where /dev/fuse, mkfs.vfat or fusefat is
// missing, or the mount is refused, `mounted()` is false and `why()` says
// why, for the test's skip message.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace tvtest {

class FatMount {
  public:
    // An image of `megabytes` MB in `work` (sparse), mounted on `folder`.
    FatMount(const std::filesystem::path& work, const std::filesystem::path& folder,
             int megabytes = 512)
        : folder_(folder) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse is not usable here";
            return;
        }
        std::string tools[3] = {"mkfs.vfat", "fusefat", "fusermount"};
        for (std::string& tool : tools) {
            // mkfs.vfat lies in /usr/sbin, off a plain user's PATH.
            if (have_tool(tool)) continue;
            if (access(("/usr/sbin/" + tool).c_str(), X_OK) == 0) {
                tool = "/usr/sbin/" + tool;
                continue;
            }
            why_ = tool + " is not installed (scripts/install-deps.sh)";
            return;
        }
        const std::filesystem::path image = work / "fat.img";
        const ToolResult made = run_tool(
            {tools[0], "-F", "32", "-C", image.string(), std::to_string(megabytes * 1024)});
        if (made.exitCode != 0) {
            why_ = "mkfs.vfat failed: " + made.err;
            return;
        }
        std::filesystem::create_directories(folder_);
        // The mount's daemon keeps running: its output goes to the null
        // device, which no one waits on.
        const int mount = run_redirected({tools[1], "-o", "rw+", image.string(), folder_.string()},
                                         std::filesystem::path(), std::filesystem::path());
        struct statfs fs {};
        // A FUSE mount's magic number (0x65735546).
        if (mount != 0 || statfs(folder_.c_str(), &fs) != 0 || fs.f_type != 0x65735546) {
            why_ = "fusefat could not mount the image";
            return;
        }
        unmount_ = tools[2];
        mounted_ = true;
    }
    ~FatMount() {
        if (mounted_) run_tool({unmount_, "-u", "-z", folder_.string()});
    }
    FatMount(const FatMount&) = delete;
    FatMount& operator=(const FatMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

  private:
    std::filesystem::path folder_;
    std::string unmount_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tvtest
