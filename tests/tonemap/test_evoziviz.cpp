// "Zizudir Evoziviz": solvers on manufactured Poisson problems, memory
// against streamed and scratch-disk modes, thread-count independence, the
// temporary-file failure paths and the driver's result codes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "evz_test_util.h"
#include "thread_starters.h"
#include "wq_evoziviz.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"

namespace {

using evztest::HdrImage;

// A smooth known solution on a w x h grid.
std::vector<float> known_solution(int w, int h) {
    std::vector<float> u(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            u[size_t(y) * w + x] = std::sin(0.07f * x) * std::cos(0.05f * y) + 0.001f * x * y / 10;
    return u;
}

// Relative residual |b - A x| / |b| and the error of x against u after both
// are moved to mean 0 (the Neumann problem fixes u up to a constant).
struct SolveCheck {
    double residual, error;
};

SolveCheck check(const std::vector<float>& x, const std::vector<float>& b,
                 const std::vector<float>& u, int w, int h, int pano) {
    std::vector<float> Ax(x.size());
    tm20m(1, w, h, pano, x.data(), Ax.data());
    double rr = 0, bb = 0, mx = 0, mu = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        rr += double(b[i] - Ax[i]) * (b[i] - Ax[i]);
        bb += double(b[i]) * b[i];
        mx += x[i];
        mu += u[i];
    }
    mx /= double(x.size()), mu /= double(x.size());
    double err = 0;
    for (size_t i = 0; i < x.size(); ++i) err = std::max(err, std::fabs((x[i] - mx) - (u[i] - mu)));
    return {std::sqrt(rr / bb), err};
}

TEST(EvozivizSolver, ManufacturedPoissonSolvedInMemoryAndStreamedAlike) {
    const int w = 97, h = 73;
    for (int pano = 0; pano <= 1; ++pano) {
        SCOPED_TRACE(pano ? "panorama" : "plain");
        const std::vector<float> u = known_solution(w, h);
        std::vector<float> b(u.size());
        tm20m(1, w, h, pano, u.data(), b.data());

        std::vector<float> bm = b, xm(u.size(), 0.f);
        // Tolerance 1e-6 on |r|^2 / |r0|^2: the residual ends below 1e-3 of |b|
        // well before the iteration limit.
        const int itMem = tm20(w, h, 3000, pano, 1, 0, 1e-6f, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, 0, bm.data(), xm.data());
        ASSERT_GT(itMem, 0);
        EXPECT_LT(itMem, 3000);
        const SolveCheck c = check(xm, b, u, w, h, pano);
        EXPECT_LT(c.residual, 2e-3);
        EXPECT_LT(c.error, 0.05);

        // Streamed in two strips and in one: the right-hand side is read from
        // a file at an element offset, the vectors live in files.
        for (int storage = 1; storage <= 2; ++storage) {
            SCOPED_TRACE(storage == 1 ? "two strips" : "one strip");
            tvtest::TempDir tmp;
            const int64_t offset = 5;  // the level lies behind other data
            std::vector<float> in(size_t(offset), 7.f);
            in.insert(in.end(), b.begin(), b.end());
            tvtest::write_file(tmp / "in", in.data(), in.size() * 4);
            std::vector<float> area(2 * u.size() + 2, 0.f);
            const auto p = [&](const char* n) { return (tmp / n).string(); };
            const int itStr = tm20(w, h, 3000, pano, 4, storage, 1e-6f, nullptr, p("in").c_str(),
                                   p("sol").c_str(), p("P").c_str(), p("R").c_str(), p("T").c_str(),
                                   offset, nullptr, area.data());
            EXPECT_EQ(itStr, itMem);
            std::vector<float> xs(area.begin(), area.begin() + long(u.size()));
            EXPECT_EQ(0, std::memcmp(xs.data(), xm.data(), xm.size() * 4))
                << "streamed solution differs from the one in memory";
        }
    }
}

TEST(EvozivizSolver, ThreadCountDoesNotChangeTheSolution) {
    // 700 rows: more than 80 rows a worker, so the kernels do split.
    const int w = 64, h = 700;
    const std::vector<float> u = known_solution(w, h);
    std::vector<float> b(u.size());
    tm20m(1, w, h, 0, u.data(), b.data());
    std::vector<float> ref;
    for (int workers : {1, 3, 8}) {
        std::vector<float> bb = b, x(u.size(), 0.f);
        ASSERT_GT(tm20(w, h, 40, 0, workers, 0, 1e-8f, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, 0, bb.data(), x.data()),
                  0);
        if (ref.empty())
            ref = x;
        else
            EXPECT_EQ(0, std::memcmp(ref.data(), x.data(), x.size() * 4)) << workers << " workers";
    }
}

TEST(EvozivizSolver, RefusedThreadsLeaveTheWorkToTheCallingThread) {
    const int w = 64, h = 700;
    const std::vector<float> u = known_solution(w, h);
    std::vector<float> b(u.size());
    tm20m(1, w, h, 0, u.data(), b.data());
    std::vector<float> b1 = b, x1(u.size(), 0.f), b8 = b, x8(u.size(), 0.f);
    ASSERT_GT(tm20(w, h, 30, 0, 1, 0, 1e-8f, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   0, b1.data(), x1.data()),
              0);
    std::vector<float> s1(u.size(), 0.1f), s8 = s1;
    blur1(w, h, 2, 0, nullptr, 0, 1.f, s1.data(), 0, nullptr, u.data());
    {
        tvtest::StarterScope refuse(tvtest::refuse_start);
        ASSERT_GT(tm20(w, h, 30, 0, 8, 0, 1e-8f, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, 0, b8.data(), x8.data()),
                  0);
        blur2(8, w, h, 2, 0, nullptr, 1.f, 0, s8.data(), u.data());
    }
    EXPECT_EQ(x1, x8);
    EXPECT_EQ(s1, s8);
}

TEST(EvozivizSolver, RightHandSideOfTheGuessStopsAtOnce) {
    const int w = 20, h = 16;
    const std::vector<float> u = known_solution(w, h);
    std::vector<float> b(u.size());
    tm20m(1, w, h, 0, u.data(), b.data());
    std::vector<float> x = u;
    EXPECT_EQ(0, tm20(w, h, 50, 0, 1, 0, 1e-5f, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 0, b.data(), x.data()));
}

TEST(EvozivizSolver, PyramidSolveInMemoryAndScratchDiskAlike) {
    const int W = 160, H = 120, levels = 4;
    DimParam dim = evztest::geometry(W, H);
    TmParam p{};
    def_param(1, p.slot);
    // A right-hand-side pyramid: the Laplacian of a known field on each level.
    std::vector<float> pyr;
    int w = W, h = H;
    for (int k = 0; k < levels; ++k) {
        const std::vector<float> u = known_solution(w, h);
        std::vector<float> b(u.size());
        tm20m(1, w, h, 0, u.data(), b.data());
        pyr.insert(pyr.end(), b.begin(), b.end());
        w = (w + 1) / 2, h = (h + 1) / 2;
    }
    std::vector<float> mem = pyr;
    mem.resize(pyr.size() + size_t(W) * H);
    optimParam opt{};
    opt.nbProc = 1;
    ASSERT_EQ(1, calc_tm2new2(levels, &p, nullptr, mem.data(), dim, opt));

    tvtest::TempDir tmp;
    std::string paths[5];
    for (int i = 0; i < 5; ++i) paths[i] = (tmp / ("tm1" + std::to_string(i + 1))).string();
    optimParam disk{};
    disk.nbProc = 4;
    disk.scratchDisk = 1;
    disk.tempPath1 = paths[0].c_str();
    disk.tempPath2 = paths[1].c_str();
    disk.tempPath3 = paths[2].c_str();
    disk.tempPath4 = paths[3].c_str();
    disk.tempPath5 = paths[4].c_str();
    std::vector<float> dbuf = pyr;
    dbuf.resize(pyr.size() + size_t(W) * H);
    ASSERT_EQ(1, calc_tm2new2(levels, &p, nullptr, dbuf.data(), dim, disk));
    EXPECT_EQ(0, std::memcmp(mem.data(), dbuf.data(), size_t(W) * H * 4));
    // The result also lies in tempPath1.
    const auto file = tvtest::read_file(paths[0]);
    ASSERT_EQ(file.size(), size_t(W) * H * 4);
    EXPECT_EQ(0, std::memcmp(file.data(), mem.data(), file.size()));
    for (size_t i = 0; i < size_t(W) * H; ++i) ASSERT_TRUE(std::isfinite(mem[i]) && mem[i] > 0);
}

TEST(EvozivizSweeps, BorderWeightsOfASmallLevel) {
    // One sweep on a 3 x 3 level with u = 0 except the update order: each
    // pixel takes (sum of neighbours - t f) x k with k 0.5, 0.3333, 0.25.
    std::vector<float> u(9, 0.f), f(9, 0.f);
    f[0] = 1.f;  // corner, colour 0
    f[4] = 1.f;  // centre, colour 0
    f[1] = 1.f;  // edge centre, colour 1
    blur1(3, 3, 1, 0, nullptr, 0, 2.f, u.data(), 0, nullptr, f.data());
    EXPECT_FLOAT_EQ(u[0], -2.f * 0.5f);
    EXPECT_FLOAT_EQ(u[4], -2.f * 0.25f);
    // u(0,1) = (u(0,0) + u(0,2) + u(1,1) - 2) x 0.3333
    EXPECT_FLOAT_EQ(u[1], float(double(-1.f + 0.f - 0.5f - 2.f) * 0.3333));
}

TEST(EvozivizSweeps, ThreadedAndSingleSweepsAgree) {
    const int w = 50;
    for (int h : {600, 700}) {
        for (int pano = 0; pano <= 1; ++pano) {
            std::vector<float> f = known_solution(w, h), u1(f.size(), 0.1f);
            std::vector<float> u2 = u1;
            ASSERT_EQ(1, blur1(w, h, 3, pano, nullptr, 0, 1.5f, u1.data(), 0, nullptr, f.data()));
            ASSERT_EQ(1, blur2(8, w, h, 3, pano, nullptr, 1.5f, 0, u2.data(), f.data()));
            EXPECT_EQ(0, std::memcmp(u1.data(), u2.data(), u1.size() * 4)) << h << " rows";
        }
    }
}

TEST(EvozivizMultigrid, ExactGuessStaysAndVCyclesReduceTheResidual) {
    for (auto [W, H] : {std::pair{128, 96}, std::pair{125, 90}}) {
        SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
        const std::vector<float> u = known_solution(W, H);
        std::vector<float> b(u.size());
        tm20m(1, W, H, 0, u.data(), b.data());
        DimParam dim = evztest::geometry(W, H);
        TmParam p{};
        optimParam opt{};
        opt.nbProc = 1;
        const int levels = 3;
        int cw = W, ch = H;
        int64_t total = int64_t(W) * H;
        for (int k = 0; k < levels; ++k) {
            cw = (cw + 1) / 2, ch = (ch + 1) / 2;
            total += int64_t(cw) * ch;
        }
        // Four V-cycles from zero (the field at the start of the buffer).
        std::vector<float> buf(size_t(total) * 2, 0.f);
        std::copy(b.begin(), b.end(), buf.begin());
        ASSERT_EQ(
            H, calc_tm2old(cw, ch, total, 0, levels, &p, dim, opt, nullptr, nullptr, buf.data()));
        std::vector<float> x(size_t(W) * H);
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::log(buf[i]);
        const double fromZero = check(x, b, u, W, H, 0).residual;
        EXPECT_LT(fromZero, 0.5);
        // One V-cycle from the exact solution (guess at the start, field at
        // the split offset) keeps it: its residual is zero on every level.
        const int64_t split = total * 4;
        std::fill(buf.begin(), buf.end(), 0.f);
        std::copy(u.begin(), u.end(), buf.begin());
        std::copy(b.begin(), b.end(), buf.begin() + total);
        opt.requestType = 1;
        ASSERT_EQ(H, calc_tm2old(cw, ch, total, split, levels, &p, dim, opt, nullptr, nullptr,
                                 buf.data()));
        double worst = 0;
        for (size_t i = 0; i < x.size(); ++i)
            worst = std::max(worst, std::fabs(std::log(double(buf[size_t(total) + i])) - u[i]));
        EXPECT_LT(worst, 2e-3);  // the border factor 0.3333 (not 1/3) moves it slightly
    }
}

TEST(EvozivizMultigrid, LevelCountBelowOneFails) {
    TmParam p{};
    optimParam opt{};
    std::vector<float> buf(400, 0.f);
    EXPECT_EQ(-2, calc_tm2old(10, 10, 400, 0, 0, &p, evztest::geometry(20, 20), opt, nullptr,
                              nullptr, buf.data()));
}

TEST(EvozivizColour, CubicStepMeetsItsEnds) {
    float a, b, c, d;
    coeffPoly3(&a, &b, &c, &d, 1.f, 2.f, 3.f, 5.f);
    auto p = [&](float x) { return a * x * x * x + b * x * x + c * x + d; };
    EXPECT_NEAR(p(1.f), 2.f, 1e-5);
    EXPECT_NEAR(p(3.f), 5.f, 1e-5);
    EXPECT_NEAR(3 * a + 2 * b + c, 0.f, 1e-5);  // flat at x0 = 1
    EXPECT_NEAR(6 * a * 3 + 2 * b, 0.f, 1e-5);  // no curvature at x1 = 3
    coeffPoly3(&a, &b, &c, &d, 2.f, 1.f, 2.f, 3.f);
    EXPECT_EQ(a, 0.f);
    EXPECT_EQ(d, 0.f);
}

TEST(EvozivizColour, LuminanceNormalisedBetweenBlackAndWhitePoints) {
    TmParam p{};
    def_param(1, p.slot);
    // A flat luminance: every value lands one bin above the white point.
    std::vector<float> lum(100, 0.7f);
    ASSERT_EQ(10, tm30(&p, lum.data(), evztest::geometry(10, 10)));
    EXPECT_NEAR(lum[0], 32767.5 / 32767, 1e-6);
    // With a black clip the black bin passes the white bin: nothing to render.
    std::fill(lum.begin(), lum.end(), 0.7f);
    p.slot[4] = 10;
    EXPECT_EQ(-5, tm30(&p, lum.data(), evztest::geometry(10, 10)));
    // A ramp: 0 stays 0, the brightest sample passes 1, values above 5 are cut.
    p.slot[4] = 0;
    for (int i = 0; i < 100; ++i) lum[i] = float(i) / 99;
    lum[99] = 50.f;
    ASSERT_EQ(10, tm30(&p, lum.data(), evztest::geometry(10, 10)));
    EXPECT_EQ(lum[0], 0.f);
    EXPECT_GT(lum[99], 1.f);
    // The white clip (0.25 %) leaves the single 5 out: 0.98 is the white point.
    EXPECT_NEAR(lum[98], 1.f, 1e-3);
    EXPECT_NEAR(lum[49], 49.f / 98, 1e-3);
}

TEST(EvozivizColour, SelectionsBlendByStrengthAndThreadsChangeNoByte) {
    const int W = 40, H = 30;
    std::vector<uint8_t> rgbe(size_t(4) * W * H);
    std::vector<float> lum0(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* row = rgbe.data() + size_t(4) * W * y;
            row[x] = uint8_t(60 + 4 * x), row[W + x] = uint8_t(90 + 3 * y), row[2 * W + x] = 120;
            row[3 * W + x] = uint8_t(130 + (x + y) % 8);
            lum0[size_t(y) * W + x] = 0.2f + 0.6f * float((x * 7 + y * 13) % 50) / 50;
        }
    float table[256];
    exp_lut(table, -8);
    const float stats[10] = {1.f, 50.f, 0.01f, 0.f, -1.f, 1.f, 1.f, 0, 0, 0};
    // Block 0: defaults; block 1 (selection 0): a strong brightness change.
    std::vector<float> blocks(120, 0.f);
    def_param(1, blocks.data());
    def_param(1, blocks.data() + 60);
    blocks[60 + 8] = 5;
    blocks[55] = 1;
    // Map: columns 0..9 full strength, 10..19 half, 20..29 strength 0,
    // 30..39 no selection; rows 20.. name selection 7 (beyond the last).
    std::vector<uint8_t> map(size_t(2) * W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* m = &map[2 * (size_t(y) * W + x)];
            m[0] = x < 10 ? 255 : (x < 20 ? 127 : 0);
            m[1] = x < 30 ? (y >= 20 ? 7 : 0) : 255;
        }
    auto render3 = [&](const uint8_t* mp, int threads) {
        std::vector<float> lum = lum0;
        std::vector<uint8_t> out(size_t(3) * W * H, 0);
        optimParam opt{};
        opt.nbProc = threads;
        DimParam dim = evztest::geometry(W, H);
        EXPECT_GT(calc_tm3(0, reinterpret_cast<TmParam*>(blocks.data()), mp, stats, table, nullptr,
                           dim, opt, nullptr, 0, nullptr, rgbe.data(), lum.data(), out.data()),
                  0);
        return out;
    };
    {
        // The colour stage reports a worker that cannot start.
        tvtest::StarterScope refuse(tvtest::refuse_start);
        std::vector<float> lum = lum0;
        std::vector<uint8_t> out(size_t(3) * W * H, 0);
        optimParam opt{};
        opt.nbProc = 4;
        EXPECT_EQ(-2, calc_tm3(0, reinterpret_cast<TmParam*>(blocks.data()), nullptr, stats, table,
                               nullptr, evztest::geometry(W, H), opt, nullptr, 0, nullptr,
                               rgbe.data(), lum.data(), out.data()));
    }
    const auto base = render3(nullptr, 1);
    const auto sel = render3(map.data(), 1);
    EXPECT_EQ(sel, render3(map.data(), 8)) << "thread count changed the bytes";
    int brighter = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * W + x) * 3 + c;
                if (x >= 20) {
                    ASSERT_EQ(sel[i], base[i]) << x << "," << y;  // strength 0 or no selection
                } else if (x < 10) {
                    brighter += sel[i] > base[i];
                }
            }
    EXPECT_GT(brighter, 10 * H * 3 * 3 / 4);  // the selection's own brightness shows
    // Strength 127 (level 128) is the even mix of the full selection and the base.
    std::vector<uint8_t> fullMap = map;
    for (size_t p = 0; p < size_t(W) * H; ++p)
        if (fullMap[2 * p] == 127) fullMap[2 * p] = 255;
    const auto full = render3(fullMap.data(), 1);
    for (int y = 0; y < H; ++y)
        for (int x = 10; x < 20; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * W + x) * 3 + c;
                if (full[i] == 255 || base[i] == 255) continue;  // mixed before clipping
                EXPECT_NEAR(sel[i], (full[i] + base[i]) / 2.0, 1.0) << x << "," << y;
            }
}

TEST(EvozivizLuminance, BlackPixelTakesTheMeanInMemory) {
    const int W = 12, H = 10;
    std::vector<uint8_t> rgbe(size_t(4) * W * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* row = rgbe.data() + size_t(4) * W * y;
            row[x] = row[W + x] = row[2 * W + x] = uint8_t(100 + x);
            row[3 * W + x] = 136;
        }
    rgbe[3 * W + 5] = 0;  // pixel (0, 5) black
    float table[256];
    exp_lut(table, -8);
    std::vector<float> lam(size_t(W) * H);
    float stats[10] = {};
    ASSERT_EQ(H, calc_tm0(0, 3, W, 0, W, H, W, H, stats, table, nullptr, rgbe.data(), lam.data()));
    double sum = 0;
    for (size_t i = 0; i < lam.size(); ++i)
        if (i != 5) sum += lam[i];
    EXPECT_NEAR(lam[5], sum / double(lam.size() - 1), 1e-5);
    EXPECT_NEAR(stats[2], 100.f, 1e-3);  // the smallest valid luminance
    EXPECT_EQ(-1, calc_tm0(0, 3, 9, 0, 9, H, 9, H, stats, table, nullptr, rgbe.data(), lam.data()));
}

TEST(EvozivizDriver, SizesAndResultCodes) {
    TmParam p{};
    def_param(1, p.slot);
    EXPECT_EQ(4, mem4evoziviz(0, &p, nullptr, nullptr, evztest::geometry(1024, 683)));

    float table[256];
    exp_lut(table, -8);
    float stats[10] = {};
    DimParam dim = evztest::geometry(64, 48);
    optimParam opt{};
    std::vector<uint8_t> work(64);
    EXPECT_EQ(-10, wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, dim, opt, nullptr, nullptr,
                                  work.data()));
    for (const char* name : {"a.Hdr", "a.hd", "noext", "a.hdrx"}) {
        opt.sourceFile = name;
        EXPECT_EQ(-11, wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, dim, opt, nullptr,
                                      nullptr, work.data()))
            << name;
    }
    opt.sourceFile = "/nonexistent/a.HDR";
    EXPECT_EQ(-400, wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, dim, opt, nullptr,
                                   nullptr, nullptr));

    // Statistics-only request: the reduced size of the pre-pass, without
    // touching any image.
    p.slot[16] = 0;
    opt = optimParam{};
    opt.requestType = 9;
    const uint8_t dummy = 0;
    int32_t wh[2];
    EXPECT_EQ(4, wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr,
                                evztest::geometry(6000, 4000), opt, nullptr, &dummy, work.data()));
    std::memcpy(wh, work.data(), 8);
    EXPECT_EQ(750, wh[0]);
    EXPECT_EQ(500, wh[1]);
    EXPECT_EQ(2, wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, evztest::geometry(800, 600),
                                opt, nullptr, &dummy, work.data()));
    std::memcpy(wh, work.data(), 8);
    EXPECT_EQ(400, wh[0]);
    EXPECT_EQ(300, wh[1]);
    // An image of 60000 x 40000 (9.6 GB as an RgbeImage) is answered at once
    // from an 8-byte source and a 64-byte work buffer: nothing is allocated.
    EXPECT_EQ(7,
              wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, evztest::geometry(60000, 40000),
                             opt, nullptr, &dummy, work.data()));
    std::memcpy(wh, work.data(), 8);
    EXPECT_EQ(938, wh[0]);
    EXPECT_EQ(625, wh[1]);
}

// Renders img in memory mode with the given settings and options.
std::vector<uint8_t> render(const HdrImage& img, TmParam p, optimParam opt, int* rc) {
    DimParam dim = evztest::geometry(img.w, img.h);
    int64_t sizes[2], total;
    mem4evoziviz(0, &p, sizes, &total, dim);
    if (opt.scratchDisk) total = std::max<int64_t>(sizes[0], int64_t(6) * img.w * img.h);
    std::vector<uint8_t> work(size_t(total), 0);
    float table[256];
    exp_lut(table, -8);
    float stats[10] = {};
    *rc = wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, dim, opt, nullptr,
                         opt.scratchDisk ? nullptr : img.rgbe.data(), work.data());
    work.resize(size_t(img.w) * img.h * 3);
    return work;
}

// Switches opt to scratch-disk mode: the source read from src, the working
// files at paths.
void use_scratch_disk(optimParam& opt, const std::string& src, const std::string (&paths)[6]) {
    opt.scratchDisk = 1;
    opt.sourceFile = src.c_str();
    opt.uncompFileIn = paths[0].c_str();
    opt.tempPath1 = paths[1].c_str();
    opt.tempPath2 = paths[2].c_str();
    opt.tempPath3 = paths[3].c_str();
    opt.tempPath4 = paths[4].c_str();
    opt.tempPath5 = paths[5].c_str();
}

// Largest difference between two renderings of the same size, in codes.
int worst_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(EvozivizDriver, ThreadCountGivesIdenticalBytes) {
    TV_REQUIRE_TESTDATA();
    // Wide enough (800 x 528) that the full-size level runs in row bands.
    const HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 800);
    // Panoramas wrap their rows and read the pole, also across bands.
    for (float pano : {0.f, 1.f})
        for (float mode : {0.f, 1.f}) {
            TmParam p{};
            def_param(1, p.slot);
            p.slot[15] = pano;
            p.slot[16] = mode;
            optimParam opt{};
            opt.nbProc = 1;
            int rc1 = 0, rc8 = 0;
            const auto one = render(img, p, opt, &rc1);
            opt.nbProc = 8;
            const auto eight = render(img, p, opt, &rc8);
            ASSERT_GT(rc1, 0);
            ASSERT_GT(rc8, 0);
            EXPECT_EQ(one, eight) << "SmoothingMode " << mode << ", panorama " << pano;
        }
}

TEST(EvozivizDriver, LargeImageGivesIdenticalBytesOnAnyThreadCount) {
    TV_REQUIRE_TESTDATA();
    // The atrium tiled three across and two down (3072 x 1352): large enough
    // that the driver's copies run in bands and the colour stage's
    // luminance plane is mapped pages.
    const HdrImage tile = evztest::load_hdr("mpi_atrium_3.hdr", 1024);
    ASSERT_EQ(tile.w, 1024);
    HdrImage img;
    img.w = 3 * tile.w;
    img.h = 2 * tile.h;
    img.rgbe.resize(size_t(4) * img.w * img.h);
    // Radiance rows in memory: four planes of w bytes per row (r, g, b, e).
    for (int y = 0; y < img.h; ++y)
        for (int c = 0; c < 4; ++c)
            for (int x = 0; x < img.w; ++x)
                img.rgbe[(size_t(y) * 4 + c) * img.w + x] =
                    tile.rgbe[(size_t(y % tile.h) * 4 + c) * tile.w + x % tile.w];
    TmParam p{};
    def_param(1, p.slot);
    optimParam opt{};
    opt.nbProc = 1;
    int rc = 0;
    const auto one = render(img, p, opt, &rc);
    ASSERT_GT(rc, 0);
    for (int n : {3, 8}) {
        opt.nbProc = n;
        EXPECT_EQ(render(img, p, opt, &rc), one) << n << " threads";
        EXPECT_GT(rc, 0);
    }
}

TEST(EvozivizDriver, ScratchDiskMatchesMemoryWithinOneCode) {
    TV_REQUIRE_TESTDATA();
    const HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 300);
    tvtest::TempDir tmp;
    const std::string src = (tmp / "source.hdr").string();
    ASSERT_GT(wq_io_rgbe_write(src.c_str(), img.w, img.h, nullptr, nullptr, img.rgbe.data()), 0);
    std::string paths[6];
    for (int i = 0; i < 6; ++i)
        paths[i] = (tmp / ("com.kelvory.tonvantara.tm1" + std::to_string(i) + ".temp")).string();
    for (float mode : {0.f, 1.f}) {
        for (int requestType : {0, 1}) {
            SCOPED_TRACE("SmoothingMode " + std::to_string(int(mode)) + " requestType " +
                         std::to_string(requestType));
            TmParam p{};
            def_param(1, p.slot);
            p.slot[16] = mode;
            optimParam opt{};
            opt.nbProc = 4;
            opt.requestType = requestType;
            int rcm = 0, rcd = 0;
            const auto mem = render(img, p, opt, &rcm);
            ASSERT_GT(rcm, 0);
            use_scratch_disk(opt, src, paths);
            const auto disk = render(img, p, opt, &rcd);
            ASSERT_GT(rcd, 0);
            EXPECT_LE(worst_difference(mem, disk), 1);
            if (requestType == 0)
                evztest::save_look("evoziviz/scratch_mode" + std::to_string(int(mode)), img.w,
                                   img.h, disk.data());
        }
    }
}

TEST(EvozivizDriver, FinalRenderingSeededByThePrePass) {
    TV_REQUIRE_TESTDATA();
    // 640 pixels wide: above the 512 below which a final rendering skips the
    // pre-pass, so the multigrid solve starts from the reduced solution.
    const HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 640);
    tvtest::TempDir tmp;
    const std::string src = (tmp / "source.hdr").string();
    ASSERT_GT(wq_io_rgbe_write(src.c_str(), img.w, img.h, nullptr, nullptr, img.rgbe.data()), 0);
    std::string paths[6];
    for (int i = 0; i < 6; ++i) paths[i] = (tmp / ("t" + std::to_string(i))).string();
    TmParam p{};
    def_param(1, p.slot);
    p.slot[16] = 0;
    optimParam opt{};
    opt.nbProc = 4;
    int rcAuto = 0, rcFinal = 0, rcDisk = 0;
    const auto automatic = render(img, p, opt, &rcAuto);
    opt.requestType = 1;
    const auto final = render(img, p, opt, &rcFinal);
    ASSERT_GT(rcAuto, 0);
    ASSERT_GT(rcFinal, 0);
    evztest::save_look("evoziviz/prepass_final", img.w, img.h, final.data());
    // One V-cycle from the pre-pass guess lands near four from zero.
    double diff = 0;
    for (size_t i = 0; i < final.size(); ++i) diff += std::abs(final[i] - automatic[i]);
    EXPECT_LT(diff / double(final.size()), 12.0);
    use_scratch_disk(opt, src, paths);
    const auto disk = render(img, p, opt, &rcDisk);
    ASSERT_GT(rcDisk, 0);
    EXPECT_LE(worst_difference(final, disk), 1);
}

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

TEST(EvozivizDriver, FailedWriteReturnsItsErrorAndClosesEveryFile) {
    TV_REQUIRE_TESTDATA();
    const HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 200);
    tvtest::TempDir tmp;
    const std::string src = (tmp / "source.hdr").string();
    ASSERT_GT(wq_io_rgbe_write(src.c_str(), img.w, img.h, nullptr, nullptr, img.rgbe.data()), 0);
    std::string paths[6];
    for (int i = 0; i < 6; ++i) paths[i] = (tmp / ("t" + std::to_string(i))).string();
    // Limits from "every file fails" to "only the late, large files fail".
    const rlim_t full = rlim_t(img.w) * img.h * 4;
    for (float mode : {0.f, 1.f}) {
        for (rlim_t limit : {rlim_t(1000), full / 2, full + full / 4}) {
            SCOPED_TRACE("mode " + std::to_string(int(mode)) + " limit " + std::to_string(limit));
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                signal(SIGXFSZ, SIG_IGN);
                rlimit rl{limit, limit};
                setrlimit(RLIMIT_FSIZE, &rl);
                TmParam p{};
                def_param(1, p.slot);
                p.slot[16] = mode;
                optimParam opt{};
                opt.nbProc = 2;
                use_scratch_disk(opt, src, paths);
                const int before = open_descriptors();
                int rc = 0;
                render(img, p, opt, &rc);
                const int after = open_descriptors();
                // 1: a failure was reported; 2: success despite the limit;
                // 3: a descriptor left open.
                _exit(after != before ? 3 : (rc < 0 ? 1 : 2));
            }
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status)) << "child died of a signal";
            EXPECT_EQ(1, WEXITSTATUS(status));
        }
    }
}

}  // namespace
