// Tone-mapping operators on a 24-megapixel HDR image by thread count.
// The image is the MPI atrium of the shared test data scaled up to
// 6000 x 4000 (bilinear), or a synthetic 12-stop scene when that file is
// absent. `bench_tonemap --write-hdr=PATH` writes the image as a Radiance
// file for the outside programs of compare_tonemap.sh. `bench_tonemap
// --digest` prints an MD5 of the full-size output of "Devareze Rivudorid",
// "Ravu Radedovo", "Zizudir Evoziviz" (on this image) and "Fusion/Interior"
// (on the synthetic bracket of synthetic_bracket.h), defaults, 8- and 16-bit
// output, at 1, 3 and 8 threads, then of "Devareze Rivudorid" without
// lighting effect and as a panorama (8-bit output): the outputs must not
// depend on the thread count or on a change meant to be a speed change only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_threads.h"
#include "rgbe_pixel.h"
#include "synthetic_bracket.h"
#include "wq_evoziviz.h"
#include "wq_hdr_process.h"
#include "wq_radedovo.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_settings.h"
#include "wq_zode.h"

#ifndef TV_SHARED_TESTDATA
#define TV_SHARED_TESTDATA ""
#endif

namespace {

constexpr int kW = 6000, kH = 4000;

std::vector<uint8_t> make_image() {
    std::vector<uint8_t> img(size_t(4) * kW * kH);
    const std::string path = std::string(TV_SHARED_TESTDATA) + "/hdr/mpi_atrium_3.hdr";
    int32_t dim[3] = {};
    std::vector<uint8_t> src;
    if (rgbe_dim(path.c_str(), dim) >= 0) {
        src.resize(size_t(4) * dim[0] * dim[1]);
        if (wq_io_read_rgbe(dim[0], dim[1], path.c_str(), src.data()) != dim[1]) src.clear();
    }
    if (src.empty()) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const float L = std::exp2(12.0f * x / kW - 6.0f) *
                                (1.0f + 0.3f * std::sin(float(x + 2 * y) * 0.05f));
                tmtest::put_pixel(img, kW, x, y, L * 1.2f, L, L * (0.6f + 0.4f * y / kH));
            }
        return img;
    }
    float table[256];
    exp_lut(table, -8);
    const int sw = dim[0], sh = dim[1];
    std::vector<float> lin(size_t(3) * sw * sh);
    for (int y = 0; y < sh; ++y) {
        const uint8_t* row = src.data() + 4 * int64_t(sw) * y;
        for (int x = 0; x < sw; ++x)
            for (int c = 0; c < 3; ++c)
                lin[3 * (size_t(y) * sw + x) + c] = row[c * sw + x] * table[row[3 * sw + x]];
    }
    for (int y = 0; y < kH; ++y) {
        const float fy = (y + 0.5f) * sh / kH - 0.5f;
        const int y0 = std::max(0, std::min(sh - 1, int(std::floor(fy))));
        const int y1 = std::min(sh - 1, y0 + 1);
        const float ty = std::max(0.0f, std::min(1.0f, fy - y0));
        for (int x = 0; x < kW; ++x) {
            const float fx = (x + 0.5f) * sw / kW - 0.5f;
            const int x0 = std::max(0, std::min(sw - 1, int(std::floor(fx))));
            const int x1 = std::min(sw - 1, x0 + 1);
            const float tx = std::max(0.0f, std::min(1.0f, fx - x0));
            float c[3];
            for (int k = 0; k < 3; ++k) {
                const float a = lin[3 * (size_t(y0) * sw + x0) + k] * (1 - tx) +
                                lin[3 * (size_t(y0) * sw + x1) + k] * tx;
                const float b = lin[3 * (size_t(y1) * sw + x0) + k] * (1 - tx) +
                                lin[3 * (size_t(y1) * sw + x1) + k] * tx;
                c[k] = a * (1 - ty) + b * ty;
            }
            tmtest::put_pixel(img, kW, x, y, c[0], c[1], c[2]);
        }
    }
    return img;
}

const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> img = make_image();
    return img;
}

DimParam geometry(int inBits) {
    return make_dim_param(kW, kH, 3, inBits, 8, kW * 3, kW * 3);
}

void BM_ZodeZidezivava(benchmark::State& state) {
    const std::vector<uint8_t>& img = image();
    float table[256];
    exp_lut(table, -8);
    float stats[10] = {};
    logMinMaxMoy(kW, kH, table, img.data(), stats);
    std::vector<uint8_t> out(size_t(kW) * kH * 3);
    for (auto _ : state) {
        float s[60];
        def_param(2, s);
        const int rc = tm_simple(s, nullptr, stats, table, img.data(), out.data(), geometry(32),
                                 int(state.range(0)));
        if (rc < 0) state.SkipWithError("tm_simple failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ZodeZidezivava)->Apply(tvbench::thread_counts);

void BM_DevarezeRivudorid(benchmark::State& state) {
    const std::vector<uint8_t>& img = image();
    const DimParam d = geometry(32);
    size_t work = 0;
    mem4rivudorid(0, &work, 0, 0, 0, 0, d);
    std::vector<uint8_t> out(size_t(4) * kW * kH + work);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = int(state.range(0));
    for (auto _ : state) {
        float s[60];
        def_param(3, s);  // a fresh block each time: the operator writes into it
        const int rc =
            wq_tm_rivudorid(nullptr, s, nullptr, 0, nullptr, img.data(), d, o, work, out.data());
        if (rc < 0) state.SkipWithError("wq_tm_rivudorid failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DevarezeRivudorid)->Apply(tvbench::thread_counts)->Iterations(1);

void BM_RavuRadedovo(benchmark::State& state) {
    const std::vector<uint8_t>& img = image();
    std::vector<uint8_t> out(size_t(kW) * kH * 3);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = int(state.range(0));
    for (auto _ : state) {
        float s[60];
        def_param(4, s);
        const int rc =
            wq_tm_radedovo(0, s, nullptr, nullptr, img.data(), out.data(), geometry(32), o);
        if (rc < 0) state.SkipWithError("wq_tm_radedovo failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RavuRadedovo)->Apply(tvbench::thread_counts)->Iterations(1);

// MD5 of the bytes through the system's md5sum.
std::string md5(const uint8_t* p, size_t n) {
    char name[] = "/tmp/tv_digest_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "?";
    FILE* f = fdopen(fd, "wb");
    const bool ok = f && std::fwrite(p, 1, n, f) == n;
    if (f) std::fclose(f);
    std::string out = "?";
    if (ok) {
        const std::string cmd = std::string("md5sum ") + name;
        if (FILE* m = popen(cmd.c_str(), "r")) {
            char buf[64] = {};
            if (std::fgets(buf, 33, m)) out = buf;
            pclose(m);
        }
    }
    std::remove(name);
    return out;
}

// One "Devareze Rivudorid" render of the image with the settings `s` on
// `threads` threads: its return code and the MD5 of its output.
std::string rivudorid_digest(const std::vector<uint8_t>& img, const DimParam& d, int threads,
                             float* s) {
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    const size_t outBytes = size_t(kW) * kH * 3 * (d.outBits / 8);
    size_t work = 0;
    mem4rivudorid(0, &work, 0, 0, 0, 0, d);
    std::vector<uint8_t> out(std::max(size_t(4) * kW * kH, outBytes) + work);
    const int rc =
        wq_tm_rivudorid(nullptr, s, nullptr, 0, nullptr, img.data(), d, o, work, out.data());
    return std::to_string(rc) + " " + md5(out.data(), outBytes);
}

int print_digests() {
    const std::vector<uint8_t>& img = image();
    for (const int bits : {8, 16}) {
        const DimParam d = make_dim_param(kW, kH, 3, 32, bits, kW * 3, kW * 3);
        const size_t outBytes = size_t(kW) * kH * 3 * (bits / 8);
        for (const int threads : {1, 3, 8}) {
            optimParam o;
            init_optim_param(&o);
            o.nbProc = threads;
            {
                float s[60];
                def_param(3, s);
                std::printf("method 3, %d bits, %d threads: %s\n", bits, threads,
                            rivudorid_digest(img, d, threads, s).c_str());
            }
            {
                std::vector<uint8_t> out(outBytes);
                float s[60];
                def_param(4, s);
                const int rc = wq_tm_radedovo(0, s, nullptr, nullptr, img.data(), out.data(), d, o);
                std::printf("method 4, %d bits, %d threads: %d %s\n", bits, threads, rc,
                            md5(out.data(), outBytes).c_str());
            }
            {
                // As the adjustments window renders it: the operator on its
                // own work buffer, the result at the buffer's start.
                float s[60];
                def_param(1, s);
                int64_t sizes[2] = {0, 0}, total = 0;
                mem4evoziviz(0, reinterpret_cast<const TmParam*>(s), sizes, &total, d);
                std::vector<uint8_t> work(size_t(std::max<int64_t>(total, int64_t(outBytes))));
                float expTable[256];
                exp_lut(expTable, -8);
                float stats[10] = {};
                optimParam o1 = o;
                o1.requestType = 1;
                const int rc =
                    wq_tm_evoziviz(0, reinterpret_cast<TmParam*>(s), nullptr, stats, expTable,
                                   nullptr, d, o1, nullptr, img.data(), work.data());
                std::printf("method 1, %d bits, %d threads: %d %s\n", bits, threads, rc,
                            md5(work.data(), outBytes).c_str());
            }
            {
                static const std::vector<uint8_t> photos = tvbench::make_photographs();
                std::vector<uint8_t> src = photos;  // the fusion uses it as scratch
                std::vector<uint8_t> out(outBytes);
                float s[60];
                def_param(15, s);
                float stats[10] = {};
                const int rc = hdr_process(threads, tvbench::kN, kW, kH, 3, 3 * kW, 8, bits, 15,
                                           reinterpret_cast<TmParam*>(s), nullptr, stats, 0, 0, 0,
                                           0, nullptr, nullptr, nullptr, src.data(), out.data());
                std::printf("method 15, %d bits, %d threads: %d %s\n", bits, threads, rc,
                            md5(out.data(), outBytes).c_str());
            }
            std::fflush(stdout);
        }
    }
    // The operator's other roads: no lighting effect (every level from one
    // remapping per zone) and a panorama (columns wrap around).
    struct Variant {
        const char* name;
        int slot;
        float value;
    };
    for (const Variant& v : {Variant{"lighting 0", 2, 0.0f}, Variant{"panorama", 15, 1.0f}}) {
        const DimParam d = make_dim_param(kW, kH, 3, 32, 8, kW * 3, kW * 3);
        for (const int threads : {1, 3, 8}) {
            float s[60];
            def_param(3, s);
            s[v.slot] = v.value;
            std::printf("method 3, %s, 8 bits, %d threads: %s\n", v.name, threads,
                        rivudorid_digest(img, d, threads, s).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--digest") return print_digests();
        if (a.rfind("--write-hdr=", 0) == 0) {
            const std::string path = a.substr(12);
            const std::vector<uint8_t>& img = image();
            return wq_io_rgbe_write(path.c_str(), kW, kH, nullptr, nullptr, img.data()) == kH ? 0
                                                                                              : 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
