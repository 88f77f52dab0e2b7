/*
 * Locates test data, makes scratch folders, reads and writes whole files, and runs programs or a
 * forked copy of the test. The two program runners describe the child's standard streams as file
 * actions, pass them to spawn, which frees them whatever the outcome, and then reap the child with
 * waitpid. The run under a memory limit forks instead, since its body is a function of this
 * process.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

extern char** environ;

namespace fs = std::filesystem;

namespace tvtest {

// TV_SHARED_TESTDATA in the environment wins over the compiled-in path when it names a folder; an
// empty path means neither does.
fs::path shared_testdata() {
    if (const char* env = getenv("TV_SHARED_TESTDATA"); env && *env && fs::is_directory(env))
        return env;
    fs::path p = TV_SHARED_TESTDATA;
    return fs::is_directory(p) ? fs::canonical(p) : fs::path();
}

fs::path fixtures() {
    return TV_FIXTURES;
}

fs::path build_dir() {
    return TV_BUILD_DIR;
}

namespace {

// Starts argv[0] from PATH with the given file actions, which it destroys.
int spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& fa, pid_t& pid) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns the error number itself, and pid is set only when that is 0.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
    // folder's name.
    std::string tmpl = (fs::temp_directory_path() / "tvtest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ToolResult run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    ToolResult r;
    if (argv.empty()) return r;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0) return r;
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, outPipe[0]);
    posix_spawn_file_actions_addclose(&fa, errPipe[0]);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid;
    const int rc = spawn(argv, fa, pid);
    // The parent must drop its write ends, or the reads below would never see end of file and the
    // loop would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return r;
    }
    // Both pipes are drained together: a child blocked on a full error pipe would never close its
    // output, and reading one stream to its end first would hang.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int openStreams = 2;
    char buf[65536];
    while (openStreams > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream stays in the array
                // without waking the loop.
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is told as shells do: SIGKILL (9) gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Returns -1 for an empty command, a failed start and a death by signal alike; an empty path means
// /dev/null.
int run_redirected(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
    if (argv.empty()) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    if (spawn(argv, fa, pid) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const std::string& name) {
    const char* path = getenv("PATH");
    if (!path) return false;
    std::string p = path;
    size_t start = 0;
    // With <=, an empty last entry is still tried; an empty entry leaves the bare name, looked up
    // in the current folder.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        const fs::path candidate = fs::path(p.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<unsigned char> read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const void* data, size_t size) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
}

// Runs body in a forked child whose address space may grow by about room bytes, and returns its
// exit code. Exit code 99 is reserved for a failed setup and comes back as -1, so body must not
// use it.
int run_with_room(int64_t room, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        long long pages = 0;
        FILE* f = std::fopen("/proc/self/statm", "re");
        if (f && std::fscanf(f, "%lld", &pages) != 1) pages = 0;
        if (f) std::fclose(f);
        // The first field of statm is the total size in pages: 5000 pages of 4096 bytes and a room
        // of 1,000,000 make a limit of 21,480,000.
        const rlim_t limit = rlim_t(pages) * rlim_t(getpagesize()) + rlim_t(room);
        const rlimit r{limit, limit};
        if (pages <= 0 || setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(99);
        // _Exit skips the exit handlers and the flushing of buffers copied from the parent, which
        // would otherwise be written twice.
        std::_Exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

}  // namespace tvtest
