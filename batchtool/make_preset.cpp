// make_preset: writes a preset file for batchrunner through the engine's
// settings writer.
//
//   make_preset <path.xmp> <method> [slot=value ...]
//
// The method's defaults first, then each slot=value; exit status 0 written,
// 1 bad arguments, 2 the file could not be written (the reason on standard
// error).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wq_replace.h"
#include "wq_settings.h"
#include "wq_xmp.h"

namespace {

int cannotWrite(const char* path, const std::string& reason) {
    std::fprintf(stderr, "make_preset: could not write %s: %s\n", path, reason.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_preset <path.xmp> <method> [slot=value ...]\n");
        return 1;
    }
    const int method = std::atoi(argv[2]);
    TmParam p{};
    if (def_param(method, p.slot) != 0) {
        std::fprintf(stderr, "make_preset: unknown method %s\n", argv[2]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        const int slot = std::atoi(argv[i]);
        if (eq == nullptr || slot < 0 || slot > 59) {
            std::fprintf(stderr, "make_preset: bad setting %s\n", argv[i]);
            return 1;
        }
        p.slot[slot] = std::strtof(eq + 1, nullptr);
    }
    // The replacing write opened here, so that its refusal comes with its
    // own words (another user's link, a link that leads nowhere); the
    // settings writer writes into its private folder.
    tv::ReplacingFile file(argv[1], tv::ReplacingFile::kNoStream);
    if (!file.ok()) return cannotWrite(argv[1], file.reason());
    errno = 0;
    if (write_xmp(file.path().c_str(), method, p.slot) != 1)
        return cannotWrite(argv[1], std::strerror(errno != 0 ? errno : EIO));
    if (!file.commit()) return cannotWrite(argv[1], file.reason());
    return 0;
}
