// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tvtest {

// Folder of the real third-party files (../shared/testdata); empty when it
// is absent, as in a user's clone.
std::filesystem::path shared_testdata();
// tests/data of this repository (small fixtures that are always present).
std::filesystem::path fixtures();
// The build folder; tests write images worth looking at under build/.
std::filesystem::path build_dir();

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct ToolResult {
    int exitCode = -1;  // -1 when the tool could not be started
    std::string out;    // standard output
    std::string err;    // standard error
};

// The bound of every wait of the window tests on a window being shown,
// exposed, activated or framed. On a machine busy with other work the
// window manager (and the X server) may be starved for many seconds before
// it maps, frames or activates a window; the waits return as soon as their
// condition holds, so the generous bound costs a quiet machine nothing. A
// wait that shows that something does NOT happen keeps a short bound.
inline constexpr int kWindowWaitMs = 60000;

// Runs a program with an argument list (no shell), capturing both streams;
// in the working folder `cwd` (its bytes as they are) when not empty.
ToolResult run_tool(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});
// Runs a program with an argument list (no shell), its standard input read
// from `in` and its standard output written to `out` (either empty: the null
// device), for tools that only stream (pfsin, pfsout). Returns the exit
// status, -1 when the program could not be started or was killed.
int run_redirected(const std::vector<std::string>& argv, const std::filesystem::path& in,
                   const std::filesystem::path& out);
// True when `name` is found on PATH.
bool have_tool(const std::string& name);

std::vector<unsigned char> read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const void* data, size_t size);
inline void write_file(const std::filesystem::path& p, const std::vector<unsigned char>& b) {
    write_file(p, b.data(), b.size());
}

// Runs `body` in a child process (fork, no exec) whose address space may
// grow by `room` bytes past what it holds when the child starts, so that
// the allocations of the code under test fail somewhere along their way.
// Returns body's answer (0 to 98: the child's exit status); -1 when the
// limit could not be set or the child ended by a signal.
int run_with_room(int64_t room, const std::function<int()>& body);

}  // namespace tvtest

// Skips the current test when ../shared/testdata is absent.
#define TV_REQUIRE_TESTDATA()                                                           \
    do {                                                                                \
        if (::tvtest::shared_testdata().empty())                                        \
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped"; \
    } while (0)

// Skips the current test when an outside tool is missing.
#define TV_REQUIRE_TOOL(name)                                                                     \
    do {                                                                                          \
        if (!::tvtest::have_tool(name))                                                           \
            GTEST_SKIP() << "tool '" << (name) << "' is not installed (scripts/install-deps.sh)"; \
    } while (0)
