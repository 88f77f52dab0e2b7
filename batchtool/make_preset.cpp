// make_preset: writes a preset file for batchrunner through the engine's
// settings writer.
//
//   make_preset <path.xmp> <method> [slot=value ...]
//
// The method's defaults first, then each slot=value; exit status 0 written,
// 1 bad arguments, 2 the writer failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wq_settings.h"
#include "wq_xmp.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_preset <path.xmp> <method> [slot=value ...]\n");
        return 1;
    }
    const int method = std::atoi(argv[2]);
    TmParam p{};
    if (def_param(method, p.slot) != 0) return 1;
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        const int slot = std::atoi(argv[i]);
        if (eq == nullptr || slot < 0 || slot > 59) {
            std::fprintf(stderr, "make_preset: bad setting %s\n", argv[i]);
            return 1;
        }
        p.slot[slot] = std::strtof(eq + 1, nullptr);
    }
    return write_xmp(argv[1], method, p.slot) == 1 ? 0 : 2;
}
