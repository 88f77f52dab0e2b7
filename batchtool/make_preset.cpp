// make_preset: writes a preset file for batchrunner through the engine's
// settings writer.
//
//   make_preset <path.xmp> <method number> [slot=value ...]
//
// The method is given by its number (1 to 4, 10, 11, 13 to 15), as the
// settings block stores it; a name or any other text is refused with the
// list of numbers. The method's defaults first, then each slot=value (slot 0
// to 59, a finite number a float holds); exit status 0 written, 1 bad arguments, 2 the file could
// not be written (the reason on standard error).
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wq_replace.h"
#include "wq_settings.h"
#include "wq_xmp.h"

namespace {

constexpr const char* kUsage =
    "usage: make_preset <path.xmp> <method number> [slot=value ...]\n"
    "  method numbers: 1 Zizudir Evoziviz, 2 Zode Zidezivava, 3 Devareze Rivudorid,\n"
    "  4 Ravu Radedovo, 10 Fusion/Natural, 11 Fusion/Intensive, 13 Fusion/2 images,\n"
    "  14 Average, 15 Fusion/Interior; slot 0 to 59\n";

// A whole decimal number and nothing else: atoi would read "Average" as 0
// and "1x" as 1.
bool wholeNumber(const char* text, size_t length, long& value) {
    if (length == 0 || length > 9) return false;
    value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Only the methods a preset is written for: 12 ("Fusion/Auto") is never
// written, 5 to 9 name nothing.
bool writtenMethod(long method) {
    return (method >= 1 && method <= 4) || method == 10 || method == 11 ||
           (method >= 13 && method <= 15);
}

int badArguments(const std::string& words) {
    std::fprintf(stderr, "make_preset: %s\n%s", words.c_str(), kUsage);
    return 1;
}

int cannotWrite(const char* path, const std::string& reason) {
    std::fprintf(stderr, "make_preset: could not write %s: %s\n", path, reason.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    long method = 0;
    if (!wholeNumber(argv[2], std::strlen(argv[2]), method) || !writtenMethod(method))
        return badArguments(std::string("the method is given by its number, not \"") + argv[2] +
                            "\"");
    TmParam p{};
    if (def_param(int32_t(method), p.slot) != 0)
        return badArguments(std::string("unknown method ") + argv[2]);
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        long slot = -1;
        char* end = nullptr;
        const double value = eq ? std::strtod(eq + 1, &end) : 0.0;
        if (eq == nullptr || !wholeNumber(argv[i], size_t(eq - argv[i]), slot) || slot > 59 ||
            end == eq + 1 || *end != '\0')
            return badArguments(std::string("bad setting \"") + argv[i] +
                                "\": give slot=value, slot 0 to 59 and value a finite number");
        // A slot holds a float: "nan", "inf" and numbers past its range
        // would be written as settings no method can render with.
        if (!std::isfinite(value) || std::fabs(value) > double(FLT_MAX))
            return badArguments("slot " + std::to_string(slot) +
                                " takes a finite number from -3.4e38 to 3.4e38, not \"" + (eq + 1) +
                                "\"");
        p.slot[slot] = float(value);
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
