/*
 * Lets a test run programs as a user other than root, or in a user namespace when the caller is
 * not root. The constructor chooses the command prefix and finds a base folder where that user can
 * really execute something; on failure it leaves the reason in why_ and root_ empty. folder, give
 * and install then fill the tree under root_, handing what they create to uid_, and command puts
 * the prefix before an argument list. Ask for environment after install, which is what may add
 * libraries to the tree. The destructor removes the tree.
 */
#include "foreign_user.h"

#include "test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fs = std::filesystem;

namespace tvtest {

namespace {

// `name` found on PATH; empty when absent.
fs::path onPath(const std::string& name) {
    // An unset PATH becomes an empty list, so nothing is found.
    const char* path = getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return fs::path();
}

// The files a program loads, as ldd resolves them.
std::vector<std::string> loadedLibraries(const fs::path& file) {
    const ToolResult r = run_tool({"ldd", file.string()});
    std::vector<std::string> found;
    if (r.exitCode != 0) return found;  // not a dynamic program
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without an absolute path after the arrow, such as the loader's own, are skipped.
        // In "a.so => /l/a.so (0x1)" the arrow is at 5 and " (" at 15, so the path starts at 8 and
        // is 15 - 5 - 3 = 7 characters long.
        const size_t arrow = line.find("=> /");
        if (arrow == std::string::npos) continue;
        const size_t end = line.find(" (", arrow);
        found.push_back(line.substr(arrow + 3, end == std::string::npos ? end : end - arrow - 3));
    }
    return found;
}

}  // namespace

ForeignUser::ForeignUser() {
    if (getuid() == 0) {
        if (!have_tool("setpriv")) {
            why_ = "setpriv is not installed (scripts/install-deps.sh)";
            return;
        }
        // A user id of the test's own: nothing else of it runs.
        uid_ = uid_t(61000 + getpid() % 4000);
        // Ids run from 61000 to 64999: process 12345 gets 61345. The group has the same number,
        // and clearing the supplementary groups keeps root's from granting access.
        prefix_ = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                   "--clear-groups"};
    } else {
        if (!have_tool("unshare")) {
            why_ = "unshare is not installed (scripts/install-deps.sh)";
            return;
        }
        // Having the tool is not enough, as the system may refuse user namespaces; a trial run
        // tells.
        const ToolResult probe = run_tool({"unshare", "--user", "--map-root-user", "true"});
        if (probe.exitCode != 0) {
            why_ = "no user namespace of the test's own: " + probe.err;
            return;
        }
        // Inside the namespace the user appears as root, but files outside still see the caller's
        // id. The later chown calls therefore name the caller itself.
        uid_ = getuid();
        prefix_ = {"unshare", "--user", "--map-root-user"};
    }
    std::error_code ec;
    fs::path temporary = fs::temp_directory_path(ec);
    std::vector<fs::path> bases;
    if (!ec) bases.push_back(temporary);
    // /tmp is the second choice when the configured temporary folder lies somewhere the user
    // cannot reach, and the only one when that folder cannot be determined.
    if (ec || temporary != "/tmp") bases.push_back("/tmp");
    std::string tried;
    for (const fs::path& base : bases) {
        std::string name = (base / "tvtest-user-XXXXXX").string();
        if (!mkdtemp(name.data())) {
            tried += "; " + base.string() + ": " + std::strerror(errno);
            continue;
        }
        root_ = name;
        // mkdtemp creates the folder with mode 0700; it is opened for passage and handed over
        // before the trial.
        if (::chmod(root_.c_str(), 0755) != 0 || ::chown(root_.c_str(), uid_, uid_) != 0) {
            why_ = std::strerror(errno);
        } else if (runs(root_)) {
            // An earlier base may have left its reason here.
            why_.clear();
            return;
        }
        tried += "; " + base.string() + ": " + why_;
        fs::remove_all(root_, ec);
        // An empty root_ keeps the destructor from removing anything after the last base has
        // failed.
        root_.clear();
    }
    why_ = "user " + std::to_string(uid_) + " cannot run a program from a folder of its own here" +
           tried;
}

ForeignUser::~ForeignUser() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

// True when the user runs a program copied into `folder`: it passes through
// the folders above and may execute there.
bool ForeignUser::runs(const fs::path& folder) {
    const fs::path tool = onPath("true");
    const fs::path copy = folder / "probe";
    std::error_code ec;
    if (tool.empty() || !fs::copy_file(tool, copy, ec) || ::chown(copy.c_str(), uid_, uid_) != 0) {
        why_ = "cannot copy the program true";
        return false;
    }
    // Through env: setpriv keeps root's rights until its own exec, so only
    // a program started after that meets the user's.
    const ToolResult r = run_tool(command({"env", copy.string()}));
    fs::remove(copy, ec);
    if (r.exitCode == 0) return true;
    // The text ends up inside a longer message, so its trailing newlines go.
    why_ = r.err.empty() ? "exit status " + std::to_string(r.exitCode) : r.err;
    while (!why_.empty() && why_.back() == '\n') why_.pop_back();
    return false;
}

// Creates each part of `name` in turn and gives it to the user, but `mode` applies to the last
// part only: for "a/b" with 0700, `a` keeps its default mode. Folders that already exist are no
// error, so repeated calls are fine. `name` must be relative, because appending an absolute path
// would replace root_.
fs::path ForeignUser::folder(const std::string& name, unsigned mode) {
    fs::path at = root_;
    for (const fs::path& part : fs::path(name)) {
        at /= part;
        std::error_code ec;
        fs::create_directory(at, ec);
        EXPECT_FALSE(ec) << at << ": " << ec.message();
        EXPECT_EQ(::chown(at.c_str(), uid_, uid_), 0) << at << ": " << std::strerror(errno);
    }
    EXPECT_EQ(::chmod(at.c_str(), mode), 0) << at << ": " << std::strerror(errno);
    return at;
}

// Copies are kept by file name alone, so a second source of the same name replaces the first.
fs::path ForeignUser::give(const fs::path& source) {
    const fs::path copy = folder("files") / source.filename();
    std::error_code ec;
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << source << ": " << ec.message();
    EXPECT_EQ(::chown(copy.c_str(), uid_, uid_), 0) << copy << ": " << std::strerror(errno);
    return copy;
}

fs::path ForeignUser::install(const fs::path& program, const std::vector<fs::path>& tools) {
    const fs::path bin = folder("bin");
    std::vector<fs::path> files = tools;
    // The program goes first so that copies.front() is its new path at the end.
    files.insert(files.begin(), program);
    // Its resources, where the program looks for them beside itself.
    const fs::path beside = program.parent_path();
    fs::path resources, resourcesCopy;
    // The copy keeps the position relative to the program: bin/resources for a folder beside it,
    // root_/resources for one a level up.
    if (fs::is_directory(beside / "resources")) {
        resources = beside / "resources";
        resourcesCopy = bin / "resources";
    } else if (fs::is_directory(beside.parent_path() / "resources")) {
        resources = beside.parent_path() / "resources";
        resourcesCopy = root_ / "resources";
    }
    std::vector<fs::path> copies;
    std::error_code ec;
    for (const fs::path& f : files) {
        copies.push_back(bin / f.filename());
        fs::copy_file(f, copies.back(), fs::copy_options::overwrite_existing, ec);
        // Leaving at once preserves the error, which the next successful copy would clear.
        if (ec) break;
    }
    if (!ec && !resources.empty())
        fs::copy(resources, resourcesCopy,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing,
                 ec);
    if (ec) {
        ADD_FAILURE() << "copying " << program << " for user " << uid_ << ": " << ec.message();
        return fs::path();
    }
    // All the user's own, whatever mode the build left them with.
    if (!resourcesCopy.empty()) copies.push_back(resourcesCopy);
    for (const fs::path& c : copies) {
        // Symbolic links are copied as links; lchown changes the link itself and leaves its
        // target, perhaps outside the tree, alone.
        EXPECT_EQ(::lchown(c.c_str(), uid_, uid_), 0) << c << ": " << std::strerror(errno);
        if (!fs::is_directory(c)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(c))
            EXPECT_EQ(::lchown(e.path().c_str(), uid_, uid_), 0) << e.path();
    }
    // Libraries are looked up from the original files, since paths relative to the program may not
    // resolve from the copy.
    for (const fs::path& f : files)
        if (!copyLibraries(f)) return fs::path();
    return copies.front();
}

// Copies into root()/lib the libraries `file` loads that the user cannot
// read where they are (a library of the build tree, under a folder only
// its owner enters).
bool ForeignUser::copyLibraries(const fs::path& file) {
    if (uid_ == getuid()) return true;  // the user is the caller
    const std::vector<std::string> loaded = loadedLibraries(file);
    if (loaded.empty()) return true;
    // The second "sh" becomes $0, so the libraries appended next are the arguments the loop walks.
    // Run as the user, it prints just the paths that user cannot read.
    std::vector<std::string> ask = {"sh", "-c", "for f; do test -r \"$f\" || echo \"$f\"; done",
                                    "sh"};
    ask.insert(ask.end(), loaded.begin(), loaded.end());
    const ToolResult unreadable = run_tool(command(ask));
    // An unreadable library still ends in a successful echo, so a failure here means the question
    // itself could not be run.
    if (unreadable.exitCode != 0) {
        ADD_FAILURE() << "asking user " << uid_ << " which libraries it reads: " << unreadable.err;
        return false;
    }
    std::istringstream lines(unreadable.out);
    std::string library;
    while (std::getline(lines, library)) {
        const fs::path copy = folder("lib") / fs::path(library).filename();
        std::error_code ec;
        fs::copy_file(library, copy, fs::copy_options::overwrite_existing, ec);
        if (ec || ::chown(copy.c_str(), uid_, uid_) != 0) {
            ADD_FAILURE() << "copying " << library << " for user " << uid_ << ": "
                          << (ec ? ec.message() : std::strerror(errno));
            return false;
        }
        // From here on environment() points the loader at root_/lib.
        libraries_ = true;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> ForeignUser::environment() const {
    if (!libraries_) return {};
    std::string path = (root_ / "lib").string();
    // The copies come first in the search. An empty old value is not appended, because the loader
    // takes an empty entry for the current directory.
    if (const char* was = getenv("LD_LIBRARY_PATH"); was && *was) path += std::string(":") + was;
    return {{"LD_LIBRARY_PATH", path}};
}

std::vector<std::string> ForeignUser::command(const std::vector<std::string>& argv) const {
    std::vector<std::string> all = prefix_;
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

}  // namespace tvtest
