// A stand-in for the outside programs (exiftool, wq_exr2): it writes what it
// was started with into the file named by TV_STANDIN_REPORT (its id, its
// blocked and ignored signals, its parent-death signal and its open
// descriptors) and prints the same on its standard output; with
// TV_STANDIN_STAY set it then waits until a signal ends it.
//
// Without it, it answers as the tool it stands for does, in short: the
// converter's "load" writes a 2 x 2 picture to its -o file and prints its
// size, its "save" writes a black OpenEXR picture of its size to its -o
// file; a copy with -tagsfromfile says it updated one file; "-stay_open"
// reads commands and answers each as the kept exiftool does. Before it answers, with
// TV_STANDIN_STOP naming a file that does not exist yet, the first stand-in (the one that makes it)
// stops itself (SIGSTOP), as a tool on a stalled share does; with
// TV_STANDIN_BUSY_MS it spins the CPU that long before each answer, as a
// slow tool on a busy machine does.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <fstream>
#include <initializer_list>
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

// Stops this process when it is the first under TV_STANDIN_STOP.
void stopIfFirst() {
    const char* marker = std::getenv("TV_STANDIN_STOP");
    if (marker == nullptr || *marker == '\0') return;
    const int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    close(fd);
    raise(SIGSTOP);
}

// Spins the CPU for TV_STANDIN_BUSY_MS milliseconds of its own time.
void spin() {
    const char* set = std::getenv("TV_STANDIN_BUSY_MS");
    const long ms = set ? std::atol(set) : 0;
    if (ms <= 0) return;
    const auto used = [] {
        struct timespec t {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1000L + t.tv_nsec / 1000000;
    };
    const long until = used() + ms;
    volatile unsigned sink = 0;
    while (used() < until)
        for (int k = 0; k < 100000; ++k) sink = sink + unsigned(k);
}

// The value after `option` in the arguments, empty when none.
std::string after(int argc, char** argv, const char* option) {
    for (int k = 1; k + 1 < argc; ++k)
        if (std::strcmp(argv[k], option) == 0) return argv[k + 1];
    return std::string();
}

bool has(int argc, char** argv, const char* word) {
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], word) == 0) return true;
    return false;
}

// A whole OpenEXR file of `w` x `h` black pixels (one half-float channel,
// uncompressed), as the program reads back what the converter saved.
std::string blackExr(int w, int h) {
    std::string f;
    const auto u32 = [&f](uint32_t v) {
        for (int k = 0; k < 4; ++k) f.push_back(char(v >> (8 * k)));
    };
    const auto attribute = [&](const char* name, const char* type, const std::string& value) {
        f.append(name).push_back('\0');
        f.append(type).push_back('\0');
        u32(uint32_t(value.size()));
        f += value;
    };
    const auto words = [](std::initializer_list<uint32_t> values) {
        std::string v;
        for (uint32_t x : values)
            for (int k = 0; k < 4; ++k) v.push_back(char(x >> (8 * k)));
        return v;
    };
    u32(20000630);  // the magic number
    u32(2);         // version 2, one part of scan lines
    attribute("channels", "chlist", std::string("Y\0", 2) + words({1, 0, 1, 1}) + '\0');
    attribute("compression", "compression", std::string(1, '\0'));
    const std::string window = words({0, 0, uint32_t(w - 1), uint32_t(h - 1)});
    attribute("dataWindow", "box2i", window);
    attribute("displayWindow", "box2i", window);
    attribute("lineOrder", "lineOrder", std::string(1, '\0'));
    attribute("pixelAspectRatio", "float", words({0x3f800000}));
    attribute("screenWindowCenter", "v2f", words({0, 0}));
    attribute("screenWindowWidth", "float", words({0x3f800000}));
    f.push_back('\0');
    const uint64_t first = f.size() + 8 * uint64_t(h), line = 8 + 2 * uint64_t(w);
    for (int y = 0; y < h; ++y) {
        const uint64_t at = first + line * uint64_t(y);
        u32(uint32_t(at));
        u32(uint32_t(at >> 32));
    }
    for (int y = 0; y < h; ++y) {
        u32(uint32_t(y));
        u32(uint32_t(2 * w));
        f.append(size_t(2 * w), '\0');
    }
    return f;
}

// The kept exiftool's answers: each "-executeN" is answered with the
// status line on standard error and "{readyN}" on standard output.
int keptTool() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "False") return 0;
        if (line.rfind("-execute", 0) != 0) continue;
        const std::string id = line.substr(8);
        spin();
        std::fprintf(stderr, "{tv-done %s 0}\n", id.c_str());
        std::fflush(stderr);
        std::printf("    1 image files updated\n{ready%s}\n", id.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    if (std::getenv("TV_STANDIN_STAY")) {
        std::fputs(report.str().c_str(), stdout);
        std::fflush(stdout);
        for (;;) pause();
    }
    stopIfFirst();
    if (argc > 1 && std::strcmp(argv[1], "-stay_open") == 0) return keptTool();
    spin();
    if (has(argc, argv, "load")) {
        std::ofstream(after(argc, argv, "-o"), std::ios::binary) << std::string(4 * 2 * 2, '\x80');
        std::puts("2 2");
        return 0;
    }
    if (has(argc, argv, "save")) {
        std::ofstream(after(argc, argv, "-o"), std::ios::binary) << blackExr(
            std::atoi(after(argc, argv, "-w").c_str()), std::atoi(after(argc, argv, "-h").c_str()));
        return 0;
    }
    if (has(argc, argv, "-tagsfromfile")) {
        std::puts("    1 image files updated");
        return 0;
    }
    std::fputs(report.str().c_str(), stdout);
    return 0;
}
