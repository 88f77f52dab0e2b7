// Cost of one DivideWork call around a memory-bound row kernel: the division
// must stay negligible next to the work it splits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wq_workdiv.h"

namespace {

// Args travels through DivideWork as an untyped pointer plus its size, and the kernel casts it
// back, so both ends must agree on this type.
struct Args {
    WorkSlice slice;
    const uint8_t* src;
    uint8_t* dst;
    int width;
};

void* invert_rows(void* p) {
    auto* a = static_cast<Args*>(p);
    // endRow is exclusive and y is an absolute row number, so slices that don't overlap write
    // separate rows and need no lock.
    for (int y = a->slice.firstRow; y < a->slice.endRow; ++y) {
        const uint8_t* s = a->src + size_t(y) * size_t(a->width);
        uint8_t* d = a->dst + size_t(y) * size_t(a->width);
        for (int x = 0; x < a->width; ++x) d[x] = uint8_t(255 - s[x]);
    }
    return nullptr;
}

void BM_DivideWorkInvert(benchmark::State& state) {
    const int threads = int(state.range(0));
    // The width counts bytes: 6000 * 3 = 18000 a row, 72,000,000 a buffer.
    const int width = 6000 * 3, height = 4000;
    std::vector<uint8_t> src(size_t(width) * height, 7), dst(src.size());
    Args a{{}, src.data(), dst.data(), width};
    for (auto _ : state) {
        DivideWork(0, height, threads, invert_rows, &a, sizeof a);
        benchmark::DoNotOptimize(dst.data());
    }
    // The factor 2 counts each byte once as read and once as written.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()) * 2);
}
BENCHMARK(BM_DivideWorkInvert)->Arg(1)->Arg(2)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
