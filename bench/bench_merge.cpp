// Time of wq_hdr_merge on three 24-megapixel 8-bit photographs of a
// synthetic scene (6000 x 4000, RGB, exposures 1/16, 1/2 and 4 s).
//
// bench_merge --write-photos=DIR writes the same photographs as binary PPM
// files (DIR/bracket_0.ppm .. bracket_2.ppm) and exits, so that
// bench/compare_merge.sh can time other merge programs on identical input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "synthetic_bracket.h"
#include "wq_hdr_merge.h"

namespace {

using tvbench::kH;
using tvbench::kN;
using tvbench::kTimes;
using tvbench::kW;
using tvbench::make_photographs;

// The set is built on the first call and kept for the whole run. The merge benchmarks call this
// ahead of their timed loops, so the synthesis is never part of a measurement.
const std::vector<uint8_t>& photographs() {
    static const std::vector<uint8_t> src = make_photographs();
    return src;
}

void BM_HdrMerge24MP(benchmark::State& state) {
    const std::vector<uint8_t>& src = photographs();
    std::vector<float> lut(256);
    // Four bytes per output pixel, 96,000,000 in all; allocated once and overwritten by each pass.
    std::vector<unsigned char> out(size_t(4) * kW * kH);
    for (auto _ : state) {
        // The merge receives a writable pointer to the times, so each pass starts from a fresh
        // copy and kTimes stays untouched.
        std::vector<float> times(kTimes, kTimes + kN);
        HdrMergeStats stats{};
        const int rc = wq_hdr_merge(nullptr, 0, kN, kW, kH, 3, -1.0f, 8, 0, lut.data(),
                                    times.data(), src.data(), &stats, out.data());
        // A full merge returns the image height, 4000; any other value marks the run as failed.
        if (rc != kH) state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts pixels of the merged result, 24 million per pass, not those of the three inputs.
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
}
BENCHMARK(BM_HdrMerge24MP)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The estimate of the exposure times on top of the merge.
void BM_HdrMerge24MPEstimatedTimes(benchmark::State& state) {
    const std::vector<uint8_t>& src = photographs();
    std::vector<float> lut(256);
    std::vector<unsigned char> out(size_t(4) * kW * kH);
    for (auto _ : state) {
        // Equal times carry no exposure information; together with the 0.0f argument, where the
        // benchmark above passes -1.0f, this selects the estimate.
        std::vector<float> times(kN, 1.0f);
        HdrMergeStats stats{};
        const int rc = wq_hdr_merge(nullptr, 0, kN, kW, kH, 3, 0.0f, 8, 0, lut.data(), times.data(),
                                    src.data(), &stats, out.data());
        if (rc != kH) state.SkipWithError("merge failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_HdrMerge24MPEstimatedTimes)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int write_photographs(const std::string& dir) {
    const std::vector<uint8_t>& src = photographs();
    for (int k = 0; k < kN; ++k) {
        const std::string path = dir + "/bracket_" + std::to_string(k) + ".ppm";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::perror(path.c_str());
            return 1;
        }
        std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
        const size_t bytes = size_t(kW) * kH * 3;
        // Photographs lie back to back, 72,000,000 bytes each, so number 2 starts at byte
        // 144,000,000.
        const bool ok = std::fwrite(src.data() + size_t(k) * bytes, 1, bytes, f) == bytes;
        // fclose comes first in the test so the file is closed even after a short write, and so
        // that an error met while flushing buffered data also counts as failure.
        if (std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "bench_merge: cannot write %s\n", path.c_str());
            return 1;
        }
        // One line per file, path then exposure time, on standard output; 1/16 is printed as
        // 0.0625.
        std::printf("%s %.6g\n", path.c_str(), double(kTimes[k]));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* opt = "--write-photos=";
    // Handled before the library sees the arguments, because ReportUnrecognizedArguments would
    // reject this option and end the program with 1.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], opt, std::strlen(opt)) == 0)
            return write_photographs(argv[i] + std::strlen(opt));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
