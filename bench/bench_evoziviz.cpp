// Time of wq_tm_evoziviz ("Zizudir Evoziviz", default settings, final
// rendering) on a 24-megapixel (6000 x 4000) and a 1-megapixel (1224 x 816)
// HDR image by worker count. Both are the MPI atrium photograph of the shared
// test data resampled bilinearly. `--write-hdr=DIR` writes the two images as
// Radiance files (evz_24mp.hdr, evz_1mp.hdr) for timing outside programs on
// the same input (compare_evoziviz.sh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "bench_threads.h"
#include "wq_evoziviz.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"

namespace {

struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgbe;
};

// The atrium photograph resampled to w x h (bilinear on linear values).
Image make_image(int w, int h) {
    // The decoded photograph outlives the call, so the file is read and converted once and both
    // sizes are resampled from the same floats. A failed read returns before `src` is filled and
    // gives an image with empty `rgbe`, which the callers test for.
    static std::vector<float> src;
    static int sw = 0, sh = 0;
    if (src.empty()) {
        const std::string path = std::string(TV_SHARED_TESTDATA) + "/hdr/mpi_atrium_3.hdr";
        int32_t dims[3];
        if (rgbe_dim(path.c_str(), dims) < 0) return {};
        sw = dims[0], sh = dims[1];
        std::vector<uint8_t> rgbe(size_t(4) * sw * sh);
        if (wq_io_read_rgbe(sw, sh, path.c_str(), rgbe.data()) < 0) return {};
        float table[256];
        exp_lut(table, -8);
        src.resize(size_t(3) * sw * sh);
        for (int y = 0; y < sh; ++y) {
            // Each source row holds four runs of `sw` bytes, one per colour and then the
            // exponents, so `c * sw + x` picks the colour and `3 * sw + x` its shared exponent.
            // The floats are written interleaved instead. An exponent byte of 0 means black and
            // skips the table.
            const uint8_t* row = rgbe.data() + size_t(4) * sw * y;
            for (int x = 0; x < sw; ++x)
                for (int c = 0; c < 3; ++c)
                    src[(size_t(y) * sw + x) * 3 + c] =
                        row[3 * sw + x] ? row[c * sw + x] * table[row[3 * sw + x]] : 0.f;
        }
    }
    std::vector<float> f(size_t(3) * w * h);
    for (int y = 0; y < h; ++y) {
        // Scaling by `(sh - 1) / (h - 1)` lays the first and last rows of both images on each
        // other, so `h` and `w` must be above 1. On the last row `y0 + 1` would fall outside the
        // source, hence the clamp.
        const float fy = float(y) * (sh - 1) / (h - 1);
        const int y0 = int(fy), y1 = std::min(y0 + 1, sh - 1);
        const float ay = fy - y0;
        for (int x = 0; x < w; ++x) {
            const float fx = float(x) * (sw - 1) / (w - 1);
            const int x0 = int(fx), x1 = std::min(x0 + 1, sw - 1);
            const float ax = fx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int yy, int xx) { return src[(size_t(yy) * sw + xx) * 3 + c]; };
                f[(size_t(y) * w + x) * 3 + c] =
                    (1 - ay) * ((1 - ax) * at(y0, x0) + ax * at(y0, x1)) +
                    ay * ((1 - ax) * at(y1, x0) + ax * at(y1, x1));
            }
        }
    }
    Image img;
    img.w = w, img.h = h;
    img.rgbe.resize(size_t(4) * w * h);
    // The minimum, maximum and mean are outputs the conversion asks for; nothing here reads them.
    float mn, mx, mean;
    fbuf2rgbe(w, h, 3, &mn, &mx, &mean, f.data(), img.rgbe.data());
    return img;
}

const Image& image(int w, int h) {
    // The width alone is the key, so a width must always come with the same height, as 6000 with
    // 4000 and 1224 with 816. Map entries stay in place when others are added, so the returned
    // references remain valid. A failed image is cached too.
    static std::map<int, Image> cache;
    auto it = cache.find(w);
    if (it == cache.end()) it = cache.emplace(w, make_image(w, h)).first;
    return it->second;
}

void run(benchmark::State& state, int w, int h) {
    const Image& img = image(w, h);
    if (img.rgbe.empty()) {
        state.SkipWithError("shared test data (mpi_atrium_3.hdr) not found");
        return;
    }
    TmParam p{};
    def_param(1, p.slot);
    const DimParam dim = make_dim_param(w, h, 3, 32, 8, 3 * w, 3 * w);
    optimParam opt;
    init_optim_param(&opt);
    opt.nbProc = int32_t(state.range(0));
    opt.requestType = 1;
    int64_t sizes[2], total;
    // The operator itself says how large its buffer must be. It is allocated and zeroed before the
    // loop, so the timing leaves that out, and every iteration reuses it.
    mem4evoziviz(0, &p, sizes, &total, dim);
    std::vector<uint8_t> work(static_cast<size_t>(total));
    float table[256];
    exp_lut(table, -8);
    for (auto _ : state) {
        // Fresh zeroed statistics for each iteration, so that no run starts from the values of the
        // one before.
        float stats[10] = {};
        const int32_t r = wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, dim, opt, nullptr,
                                         img.rgbe.data(), work.data());
        if (r < 0) state.SkipWithError("wq_tm_evoziviz failed");
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_Evoziviz24MP(benchmark::State& state) {
    run(state, 6000, 4000);
}
void BM_Evoziviz1MP(benchmark::State& state) {
    run(state, 1224, 816);
}

// The large image is timed on a single pass per thread count; the small one repeats until at least
// a second has been measured, which evens out its short runs.
BENCHMARK(BM_Evoziviz24MP)->Apply(tvbench::thread_counts)->Iterations(1);
BENCHMARK(BM_Evoziviz1MP)->Apply(tvbench::thread_counts)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // The prefix is 12 characters long, so `argv[i] + 12` is the directory. This is handled
        // before the benchmark library sees the arguments, and the program ends without timing
        // anything.
        if (std::strncmp(argv[i], "--write-hdr=", 12) == 0) {
            const std::string dir = argv[i] + 12;
            for (auto [w, h, name] :
                 {std::tuple{6000, 4000, "evz_24mp.hdr"}, std::tuple{1224, 816, "evz_1mp.hdr"}}) {
                const Image& img = image(w, h);
                const std::string path = dir + "/" + name;
                // Stops at the first image that is missing or cannot be written; a file written
                // before it stays on disk.
                if (img.rgbe.empty() ||
                    wq_io_rgbe_write(path.c_str(), w, h, nullptr, nullptr, img.rgbe.data()) < 0)
                    return 1;
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
