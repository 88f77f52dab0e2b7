// Converts a raw photograph as the program opens one (raw_convert, with
// eight threads asked for) and prints the conversion's result and a hash of
// the converted samples: the program the process-limit test runs as a user
// of its own.
//
//   tv_raw_convert_tool <raw file>
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "wq_raw.h"
#include "wq_rawconv.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    RawInfo info{};
    ColorSpaceInfo colours{};
    if (get_raw_info(argv[1], &colours, &info) != 16) return 3;
    const size_t bytes =
        std::max(size_t(info.v[0]) * size_t(info.v[1]), size_t(info.v[4]) * size_t(info.v[5])) * 8;
    std::vector<uint8_t> out(bytes);
    RawConvParams params{{0, 1, 0, 1}};
    const int rc = raw_convert(8, argv[1], &params, &info, 0, 0, out.data());
    // FNV-1a.
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t b : out) hash = (hash ^ b) * 1099511628211ull;
    std::printf("%d %016" PRIx64 "\n", rc, hash);
    return 0;
}
