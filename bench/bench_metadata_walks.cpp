// Metadata walks on crafted hostile files of growing size: an overlapping
// TIFF directory chain (getTiffInfo) and thousands of entries naming one
// Exif directory (getExifData). The time must grow linearly with the file.
// `bench_metadata_walks --write=DIR` writes the 256 KB files for timing an
// outside reader (tiffinfo) on the same input.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wq_exif.h"
#include "wq_tiffinfo.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, size_t p, uint32_t v) {
    b[p] = uint8_t(v);
    b[p + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t p, uint32_t v) {
    put16(b, p, v & 0xFFFF);
    put16(b, p + 2, v >> 16);
}

// Six-byte records of a count and a next offset: the directory at 8 + 6i
// declares a quarter of the file's entries and links to the one at 8 + 6(i+1).
Bytes overlapping_chain(size_t size) {
    Bytes b(size, 0);
    b[0] = b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, 8);
    const uint32_t declared = uint32_t(size / 48);
    for (size_t m = 0; (m + 1) * 6 + 8 <= size; ++m) {
        put16(b, 8 + 6 * m, declared);
        put32(b, 8 + 6 * m + 2, uint32_t(8 + 6 * (m + 1 - 2 * size_t(declared))));
    }
    return b;
}

// A first directory whose entries all name one Exif directory of 200 entries.
Bytes exif_pointers(size_t size) {
    const size_t sub = 200, pointers = (size - 32 - 12 * sub) / 12;
    Bytes b(8 + 2 + 12 * pointers + 4 + 2 + 12 * sub + 4, 0);
    b[0] = b[1] = 'I';
    put16(b, 2, 42);
    put32(b, 4, 8);
    put16(b, 8, uint32_t(pointers));
    const uint32_t at = uint32_t(8 + 2 + 12 * pointers + 4);
    for (size_t k = 0; k < pointers; ++k) {
        const size_t e = 10 + 12 * k;
        put16(b, e, 34665), put16(b, e + 2, 4), put32(b, e + 4, 1), put32(b, e + 8, at);
    }
    put16(b, at, uint32_t(sub));
    for (size_t k = 0; k < sub; ++k) {
        const size_t e = at + 2 + 12 * k;
        put16(b, e, 41488), put16(b, e + 2, 3), put32(b, e + 4, 1), put32(b, e + 8, 3);
    }
    return b;
}

struct TempFile {
    std::string path;
    explicit TempFile(const Bytes& bytes) {
        path = "/tmp/tv-bench-walk-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

void BM_TiffInfoOverlappingChain(benchmark::State& state) {
    const TempFile f(overlapping_chain(size_t(state.range(0)) << 10));
    for (auto _ : state) {
        TiffInfo info{};
        benchmark::DoNotOptimize(getTiffInfo(f.path.c_str(), &info));
    }
}
BENCHMARK(BM_TiffInfoOverlappingChain)->Arg(32)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_ExifManyPointers(benchmark::State& state) {
    const TempFile f(exif_pointers(size_t(state.range(0)) << 10));
    for (auto _ : state) {
        ExifInfo info;
        benchmark::DoNotOptimize(getExifData(f.path.c_str(), EXIF_KIND_TIFF, &info));
    }
}
BENCHMARK(BM_ExifManyPointers)->Arg(32)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--write=", 8) != 0) continue;
        const std::string dir = argv[i] + 8;
        for (auto [name, bytes] :
             {std::pair{"overlapping_chain_256k.tif", overlapping_chain(256 << 10)},
              std::pair{"exif_pointers_256k.tif", exif_pointers(256 << 10)}}) {
            FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
            if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return 1;
            std::fclose(f);
        }
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
