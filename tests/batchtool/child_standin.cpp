// A stand-in for the outside programs (exiftool, wq_exr2): it writes what it
// was started with into the file named by TV_STANDIN_REPORT (its id, its
// blocked and ignored signals, its parent-death signal and its open
// descriptors) and prints the same on its standard output; with
// TV_STANDIN_STAY set it then waits until a signal ends it.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string statusField(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            const size_t at = line.find_first_not_of(" \t", key.size() + 1);
            return at == std::string::npos ? std::string() : line.substr(at);
        }
    return "?";
}

std::string openDescriptors() {
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "?";
    const std::string own = std::to_string(dirfd(dir));
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == own) continue;
        list += (list.empty() ? "" : " ") + name;
    }
    closedir(dir);
    return list;
}

}  // namespace

int main() {
    int death = 0;
    prctl(PR_GET_PDEATHSIG, &death);
    std::ostringstream report;
    report << "pid " << getpid() << "\nblocked " << statusField("SigBlk") << "\nignored "
           << statusField("SigIgn") << "\ndeath " << death << "\nfds " << openDescriptors() << "\n";
    if (const char* path = std::getenv("TV_STANDIN_REPORT"); path && *path) {
        // Whole or not at all: the test reads it as soon as the name exists.
        const std::string part = std::string(path) + ".part";
        {
            std::ofstream out(part);
            out << report.str();
        }
        std::rename(part.c_str(), path);
    }
    std::fputs(report.str().c_str(), stdout);
    std::fflush(stdout);
    if (std::getenv("TV_STANDIN_STAY"))
        for (;;) pause();
    return 0;
}
