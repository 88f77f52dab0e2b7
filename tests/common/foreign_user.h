// A user of the test's own, to run a program under a limit that counts a
// user's processes (prlimit --nproc): such a limit holds only for a user
// without privileges, and every other process of that user counts too.
// Run as root (as in CI), the program runs under a fresh user id with no
// groups (setpriv); otherwise in a user namespace of its own (unshare),
// where the caller is that user.
//
// That user may not be able to pass through the folders above the
// checkout: a clone in a home folder of mode 700, or under /root. So
// nothing it runs or opens is read from there: it gets a folder of its own
// under the system temporary folder (or /tmp), which any user can enter,
// and the test puts in it copies of the programs, of the resources folder
// they find beside themselves, of the libraries they load from folders the
// user cannot enter, and of the files they open. Where no such folder lets
// that user run a program, `unavailable()` says why and the test skips.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

class ForeignUser {
  public:
    // Picks the user and makes its folder; see unavailable().
    ForeignUser();
    ~ForeignUser();
    ForeignUser(const ForeignUser&) = delete;
    ForeignUser& operator=(const ForeignUser&) = delete;

    // Empty when the user can run programs from its folder; otherwise why
    // not, for GTEST_SKIP().
    const std::string& unavailable() const { return why_; }
    uid_t uid() const { return uid_; }
    // Its folder: the user's own, mode 0755.
    const std::filesystem::path& root() const { return root_; }

    // A folder of the user's own under root() (made with its parents).
    std::filesystem::path folder(const std::string& name, unsigned mode = 0755);
    // A copy of `source` in root()/files, the user's own.
    std::filesystem::path give(const std::filesystem::path& source);
    // Copies `program` and the `tools` it starts into root()/bin, and the
    // resources folder found beside the program (its folder's resources/,
    // or ../resources/) to the same place beside the copy (links in it stay
    // links); the libraries they load from folders the user cannot enter
    // go to root()/lib, named in environment(). Returns the program's copy.
    // An empty path when a copy failed (a test failure is added).
    std::filesystem::path install(const std::filesystem::path& program,
                                  const std::vector<std::filesystem::path>& tools = {});
    // What to set in the environment of a program install()ed
    // (LD_LIBRARY_PATH when libraries were copied).
    std::vector<std::pair<std::string, std::string>> environment() const;
    // `argv` run as the user: setpriv ... or unshare ... before it. Its
    // first program is still found with the caller's rights (a system tool:
    // prlimit, env); what that one starts, with the user's only.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

  private:
    bool runs(const std::filesystem::path& folder);
    bool copyLibraries(const std::filesystem::path& file);

    uid_t uid_ = 0;
    std::vector<std::string> prefix_;
    std::filesystem::path root_;
    bool libraries_ = false;
    std::string why_;
};

}  // namespace tvtest
