// Times one heavy engine step on a bracket of 8-bit PPM photographs, for
// bench/heavy_steps.py, which builds the brackets and runs the outside
// programs beside it.
//
// Usage: bench_heavy_steps STEP THREADS DIR OUT [--digest]
//   STEP     merge | deghost | fusion | align
//   THREADS  thread count given to the step
//   DIR      holds frame_0.ppm .. frame_{n-1}.ppm and times.txt (one exposure
//            time a line, in the frames' order)
//   OUT      result file: merge and deghost write a PFM (linear RGB at the
//            merge's scale), fusion and align a PPM (fusion: the fused image;
//            align: the last frame after alignment); "-" writes nothing
//   --digest also prints an MD5 of every buffer the step leaves (merge: the
//            RGBE image and its statistics; deghost: the ghost mask, the
//            merged RGBE image and the deghosted one; align: all the
//            photographs after alignment and their size; fusion: the fused
//            image), one "digest <name>=<md5>" line each, so that two builds
//            can be compared for any thread count.
// Prints "seconds=<time of the step alone> cpu_seconds=<its processor time,
// all threads>" and returns 0, or prints the
// failing step's code and returns 1.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "wq_align.h"
#include "wq_deghost.h"
#include "wq_deghost_pyramid.h"
#include "wq_fusion_driver.h"
#include "wq_ghost_detect.h"
#include "wq_hdr_merge.h"
#include "wq_preview.h"
#include "wq_rgbe.h"
#include "wq_rgbe_image.h"
#include "wq_settings.h"

namespace {

bool read_ppm(const std::string& path, int& w, int& h, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    int maxv = 0;
    const bool ok = std::fscanf(f, "P6 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 &&
                    std::fgetc(f) != EOF && w > 0 && h > 0;
    if (ok) {
        const size_t at = out.size(), n = size_t(w) * h * 3;
        out.resize(at + n);
        if (std::fread(out.data() + at, 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
    }
    std::fclose(f);
    return ok;
}

bool write_ppm(const std::string& path, int w, int h, const uint8_t* rgb) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    const bool ok = std::fwrite(rgb, 1, size_t(w) * h * 3, f) == size_t(w) * h * 3;
    return std::fclose(f) == 0 && ok;
}

// An RgbeImage as a PFM (bottom row first, little-endian floats).
bool write_pfm(const std::string& path, int w, int h, const uint8_t* rgbe) {
    float table[256];
    exp_lut(table, 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "PF\n%d %d\n-1.0\n", w, h);
    std::vector<float> row(size_t(w) * 3);
    bool ok = true;
    for (int y = h - 1; y >= 0 && ok; --y) {
        const uint8_t* r = rgbe + tv::rgbe_row_bytes(w) * y;
        for (int x = 0; x < w; ++x)
            pix32to96(r, table, w, 2 * int64_t(w), 3 * int64_t(w), x, &row[size_t(x) * 3],
                      &row[size_t(x) * 3 + 1], &row[size_t(x) * 3 + 2]);
        ok = std::fwrite(row.data(), sizeof(float), row.size(), f) == row.size();
    }
    return std::fclose(f) == 0 && ok;
}

// MD5 of the bytes through the system's md5sum, or "?" without it.
std::string md5(const void* p, size_t n) {
    char name[] = "/tmp/tv-digest-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return "?";
    FILE* f = fdopen(fd, "wb");
    const bool ok = f && std::fwrite(p, 1, n, f) == n;
    if (f) std::fclose(f);
    std::string sum = "?";
    if (ok) {
        if (FILE* pipe = popen((std::string("md5sum ") + name).c_str(), "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, pipe)) sum.assign(line, strnlen(line, 32));
            pclose(pipe);
        }
    }
    std::remove(name);
    return sum;
}

bool g_digest = false;

void digest(const char* name, const void* p, size_t n) {
    if (g_digest) std::printf("digest %s=%s\n", name, md5(p, n).c_str());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time (user + system) of every thread of the process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double g_cpu0 = 0;

// The step's wall time and, beside it, its processor time over all threads
// (the measure a loaded machine distorts least).
void report(double seconds) {
    std::printf("seconds=%.4f cpu_seconds=%.4f\n", seconds, cpu_seconds() - g_cpu0);
}

}  // namespace

int main(int argc, char** argv) {
    g_digest = argc == 6 && std::strcmp(argv[5], "--digest") == 0;
    if (argc != 5 && !g_digest) {
        std::fprintf(stderr,
                     "usage: bench_heavy_steps merge|deghost|fusion|align THREADS DIR OUT "
                     "[--digest]\n");
        return 2;
    }
    const std::string step = argv[1], dir = argv[3], outPath = argv[4];
    const int threads = std::atoi(argv[2]);
    std::vector<float> times;
    {
        std::ifstream in(dir + "/times.txt");
        float t;
        while (in >> t) times.push_back(t);
    }
    const int n = int(times.size());
    int w = 0, h = 0;
    std::vector<uint8_t> src;
    for (int k = 0; k < n; ++k) {
        int fw = 0, fh = 0;
        if (!read_ppm(dir + "/frame_" + std::to_string(k) + ".ppm", fw, fh, src) ||
            (k > 0 && (fw != w || fh != h))) {
            std::fprintf(stderr, "cannot read frame %d of %s\n", k, dir.c_str());
            return 2;
        }
        w = fw;
        h = fh;
    }
    if (n < 2) return 2;
    const int64_t npix = int64_t(w) * h;
    wq_hdr_merge_set_threads(threads);
    wq_ghost_detect_set_threads(threads);
    wq_deghost_set_threads(threads);

    auto t0 = std::chrono::steady_clock::now();
    if (step == "merge") {
        std::vector<float> lut(256), t = times;
        std::vector<uint8_t> out(size_t(4 * npix));
        HdrMergeStats stats{};
        g_cpu0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        const int r = wq_hdr_merge(nullptr, 0, n, w, h, 3, -1.0f, 8, 0, lut.data(), t.data(),
                                   src.data(), &stats, out.data());
        const double s = seconds_since(t0);
        if (r != h) return std::printf("wq_hdr_merge %d\n", r), 1;
        report(s);
        digest("rgbe", out.data(), out.size());
        digest("stats", &stats, sizeof stats);
        if (outPath != "-" && !write_pfm(outPath, w, h, out.data())) return 2;
    } else if (step == "deghost") {
        // Detection, merge, and the blend of the middle exposure into the
        // ghosts, timed together as one deghosted merge.
        const int chosen = n / 2;
        float params[60] = {};
        params[0] = 50;
        std::vector<float> t = times, lut(256);
        std::vector<uint8_t> mask(size_t(npix / 8 + 1), 0);
        std::vector<uint8_t> data(size_t(npix * 3) + size_t(4 * npix));
        const int lg = int(std::log2(double(std::min(w, h))));
        const int64_t pyrSize = tv::deghost_pyramid_pixels(w, h, lg - 1);
        std::vector<uint8_t> out(size_t(pyrSize) * 6);
        HdrMergeStats mstats{}, st{};
        const optimParam opt{};
        g_cpu0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        int r = wq_ghost_detect(params, n, w, h, 3, 8, -1.0f, 0, t.data(), src.data(), mask.data());
        if (r < 0) return std::printf("wq_ghost_detect %d\n", r), 1;
        t = times;
        r = wq_hdr_merge(nullptr, 0, n, w, h, 3, -1.0f, 8, 0, lut.data(), t.data(), src.data(),
                         &mstats, data.data() + npix * 3);
        if (r != h) return std::printf("wq_hdr_merge %d\n", r), 1;
        std::memcpy(data.data(), src.data() + size_t(chosen) * size_t(npix) * 3, size_t(npix * 3));
        const float exposure[1] = {times[size_t(chosen)]};
        r = wq_deghost(nullptr, params, 2, w, h, 0, opt, 0, 3, 32, 32, 16, 32, pyrSize, 0, exposure,
                       data.data(), nullptr, mask.data(), &st, out.data());
        const double s = seconds_since(t0);
        if (r != int(3 * npix)) return std::printf("wq_deghost %d\n", r), 1;
        report(s);
        digest("mask", mask.data(), mask.size());
        digest("merged", data.data() + npix * 3, size_t(4 * npix));
        digest("deghosted", out.data(), size_t(4 * npix));
        digest("stats", &st, sizeof st);
        if (outPath != "-" && !write_pfm(outPath, w, h, out.data())) return 2;
    } else if (step == "fusion") {
        const DimParam d = make_dim_param(w, h, 3, 8, 8, 0, 3 * w);
        TmParam p;
        def_param(10, p.slot);
        optimParam o;
        init_optim_param(&o);
        o.nbProc = threads;
        std::vector<int32_t> fixed(size_t(n), -1);
        std::vector<uint16_t> work(size_t(pyram_len2(w, h)) * 3);
        g_cpu0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        const int r = wq_fusion5(nullptr, &p, nullptr, n, 16, 16, o, d, 0, nullptr, src.data(),
                                 fixed.data(), nullptr, 0, work.data());
        const double s = seconds_since(t0);
        if (r != 1) return std::printf("wq_fusion5 %d\n", r), 1;
        report(s);
        digest("fused", work.data(), size_t(npix) * 3);
        if (outPath != "-" && !write_ppm(outPath, w, h, reinterpret_cast<uint8_t*>(work.data())))
            return 2;
    } else if (step == "align") {
        int io[2] = {1, 0};  // keep the size, as align_image_stack does
        g_cpu0 = cpu_seconds();
        t0 = std::chrono::steady_clock::now();
        const int r = rt_align(threads, w / 20, h / 20, 1, n, w, h, 3, 8, io, src.data(), nullptr);
        const double s = seconds_since(t0);
        if (r < 0) return std::printf("rt_align %d\n", r), 1;
        report(s);
        digest("aligned", src.data(), size_t(n) * size_t(io[0]) * size_t(io[1]) * 3);
        std::printf("size=%d x %d measure=%d\n", io[0], io[1], r);
        if (outPath != "-" &&
            !write_ppm(outPath, io[0], io[1], src.data() + size_t(n - 1) * npix * 3))
            return 2;
    } else {
        std::fprintf(stderr, "unknown step %s\n", step.c_str());
        return 2;
    }
    return 0;
}
