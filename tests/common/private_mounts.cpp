/*
 * Runs a test body in a forked child that has left the caller's mount namespace, and brings its
 * answer back as text through a pipe. privateMounts must succeed before the body runs, so a
 * bind_folder call inside the body stays unseen outside and vanishes with the child.
 */
#include "private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace fs = std::filesystem;

namespace tvtest {

namespace {

// Makes this process's mounts its own, so that what it mounts no other
// process sees. Empty, or why it cannot.
std::string privateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        // The ids are read before the new user namespace exists, as there they show as the
        // overflow id until mapped.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace may be made here: ") + std::strerror(errno);
        const auto put = [](const char* file, const std::string& line) {
            std::ofstream out(file);
            out << line;
            out.close();
            return bool(out);
        };
        // The kernel refuses a gid_map from an unprivileged process until setgroups is denied, so
        // this order matters.
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "the user namespace takes no map of this user";
    }
    // A new namespace can still share mount events with its parent; this cuts that for the whole
    // tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    return std::string();
}

}  // namespace

std::string bind_folder(const fs::path& from, const fs::path& onto) {
    std::error_code ec;
    fs::create_directories(onto, ec);
    if (ec) return ec.message();
    if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot bind " + from.string() + ": " + std::strerror(errno);
    return std::string();
}

std::string with_private_mounts(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) return std::strerror(errno);
    if (child == 0) {
        ::close(report[0]);
        std::string why = privateMounts();
        why = why.empty() ? body() : "skip: " + why;
        (void)!::write(report[1], why.data(), why.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string why;
    char buf[512];
    // Reads to end of file before waiting, so a child with a long answer cannot block on a full
    // pipe.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, size_t(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash in the body would otherwise leave an empty answer, which reads as success.
    if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
    return why;
}

}  // namespace tvtest
