// The method dispatcher: every method on real images (Radiance files for the
// tone mapping, the St. Louis bracket for the fusion methods), result codes,
// settings left as the callers expect, and cached re-renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "evz_test_util.h"
#include "jpeg_decode.h"
#include "wq_evoziviz.h"
#include "wq_fusion_driver.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_rivudorid.h"
#include "wq_tonemap.h"

namespace {

struct Rendered {
    int rc = 0;
    std::vector<uint8_t> rgb;
    std::vector<float> stats;
};

std::vector<float> defaults(int method) {
    std::vector<float> s(60, 0.f);
    def_param(method, s.data());
    return s;
}

// Cache large enough for every method: the larger of the source, 4 x w x h
// and the pyramid-sized stores of the Devareze Rivudorid and the fusion.
size_t cache_bytes(int w, int h, int photos) {
    return std::max<size_t>(size_t(8) * w * h * std::max(photos, 1) * 2, size_t(64) * 1024);
}

Rendered run(int method, std::vector<float> settings, int w, int h, int inBits, int photos,
             void* source, int nbProc = 4) {
    Rendered r;
    r.rgb.assign(size_t(3) * w * h, 0);
    r.stats.assign(10, 0.f);
    std::vector<uint8_t> cache(cache_bytes(w, h, photos), 0);
    r.rc = hdr_process(nbProc, photos, w, h, 3, 3 * w, inBits, 8, method,
                       reinterpret_cast<TmParam*>(settings.data()), nullptr, r.stats.data(), 0, 0,
                       0, 0, cache.data(), nullptr, nullptr, source, r.rgb.data());
    return r;
}

// A plausible rendering: neither black nor white on the whole, real spread,
// and most samples neither crushed nor blown out.
void expect_plausible(const std::vector<uint8_t>& rgb, const std::string& what) {
    double sum = 0, sq = 0;
    size_t extreme = 0;
    for (uint8_t v : rgb) {
        sum += v, sq += double(v) * v;
        if (v == 0 || v == 255) ++extreme;
    }
    const double n = double(rgb.size()), mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
    EXPECT_GT(mean, 25) << what;
    EXPECT_LT(mean, 245) << what;
    EXPECT_GT(sd, 12) << what;
    EXPECT_LT(double(extreme), 0.5 * n) << what;
}

TEST(HdrProcess, EveryToneMappingMethodRendersTheRadianceFiles) {
    TV_REQUIRE_TESTDATA();
    int rendered = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(tvtest::shared_testdata() / "hdr")) {
        if (entry.path().extension() != ".hdr") continue;
        int32_t dims[3];
        if (rgbe_dim(entry.path().c_str(), dims) < 0) continue;  // not for this reader
        std::vector<uint8_t> probe(size_t(4) * dims[0] * dims[1]);
        if (wq_io_read_rgbe(dims[0], dims[1], entry.path().c_str(), probe.data()) < 0) continue;
        const evztest::HdrImage img = evztest::load_hdr(entry.path().filename().string(), 256);
        if (img.w < 16 || img.h < 16) continue;
        const std::string stem = entry.path().stem().string();
        for (int method : {1, 2, 3, 4}) {
            SCOPED_TRACE(stem + " method " + std::to_string(method));
            std::vector<uint8_t> src = img.rgbe;
            const Rendered r = run(method, defaults(method), img.w, img.h, 32, 1, src.data());
            ASSERT_GE(r.rc, 0);
            evztest::save_look("hdr_process/" + stem + "_m" + std::to_string(method), img.w, img.h,
                               r.rgb.data());
            if (stem.find("fake_earth") == std::string::npos &&
                stem.find("rgb_32") == std::string::npos)
                expect_plausible(r.rgb, stem);
            if (method <= 2) {
                EXPECT_NE(r.stats[0], 0.f) << "statistics handed back";
            } else {
                for (float v : r.stats) EXPECT_EQ(v, 0.f);
            }
        }
        ++rendered;
    }
    EXPECT_GE(rendered, 3);
}

// The four photographs of the St. Louis bracket, 8-bit RGB one after the
// other; an empty string, or why they could not be read.
std::string decode_stlouis(std::vector<uint8_t>& bracket, int& w, int& h) {
    return tvtest::decode_bracket(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch",
        {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
         "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
        8, bracket, w, h);
}

TEST(HdrProcess, EveryFusionMethodRendersTheStLouisBracket) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> bracket;
    int w = 0, h = 0;
    const std::string err = decode_stlouis(bracket, w, h);
    ASSERT_EQ("", err);
    for (int method : {10, 11, 12, 13, 14, 15}) {
        SCOPED_TRACE("method " + std::to_string(method));
        std::vector<float> s = defaults(method);
        if (method == 13) s[1] = 3;  // the darkest and the brightest photograph
        const std::vector<float> before = s;
        std::vector<uint8_t> src = bracket;  // the fusion may use it as scratch
        const Rendered r = run(method, s, w, h, 8, 4, src.data());
        ASSERT_GE(r.rc, 0);
        evztest::save_look("hdr_process/stlouis_m" + std::to_string(method), w, h, r.rgb.data());
        expect_plausible(r.rgb, "St. Louis");
    }
    // The settings of methods 10 and 15 come back unchanged (slot 9 too).
    std::vector<float> s = defaults(15);
    s[9] = 0.5f;
    const std::vector<float> before = s;
    std::vector<uint8_t> src = bracket, out(size_t(3) * w * h);
    std::vector<uint8_t> cache(cache_bytes(w, h, 4));
    float stats[10] = {};
    ASSERT_GE(
        hdr_process(2, 4, w, h, 3, 3 * w, 8, 8, 15, reinterpret_cast<TmParam*>(s.data()), nullptr,
                    stats, 0, 0, 0, 0, cache.data(), nullptr, nullptr, src.data(), out.data()),
        0);
    EXPECT_EQ(before, s);
}

TEST(HdrProcess, SinglePhotographThroughTheToneMappingMethods) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 photo;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        photo, 8));
    for (int method : {1, 2}) {
        SCOPED_TRACE("method " + std::to_string(method));
        std::vector<uint8_t> src = photo.px;
        const Rendered r =
            run(method, defaults(method), photo.width, photo.height, 8, 1, src.data());
        ASSERT_GE(r.rc, 0);
        evztest::save_look("hdr_process/stlouis_8bit_m" + std::to_string(method), photo.width,
                           photo.height, r.rgb.data());
        expect_plausible(r.rgb, "8-bit photograph");
    }
}

TEST(HdrProcess, ResultCodesAndSettingsLeftBehind) {
    std::vector<float> s = defaults(1);
    std::vector<uint8_t> src(4 * 32 * 32, 0), out(3 * 32 * 32, 7);
    float stats[10];
    std::fill(stats, stats + 10, 3.f);
    // A method without an operator: 256, destination untouched, zero statistics.
    EXPECT_EQ(256, hdr_process(1, 1, 32, 32, 3, 96, 32, 8, 7, reinterpret_cast<TmParam*>(s.data()),
                               nullptr, stats, 1, 1, 0, 0, nullptr, nullptr, nullptr, src.data(),
                               out.data()));
    for (float v : stats) EXPECT_EQ(v, 0.f);
    EXPECT_EQ(s[19], 0.f);
    for (uint8_t v : out) ASSERT_EQ(v, 7);
    // A method above 15: 0, statistics untouched.
    std::fill(stats, stats + 10, 3.f);
    EXPECT_EQ(0, hdr_process(1, 1, 32, 32, 3, 96, 32, 8, 16, reinterpret_cast<TmParam*>(s.data()),
                             nullptr, stats, 0, 0, 0, 0, nullptr, nullptr, nullptr, src.data(),
                             out.data()));
    EXPECT_EQ(stats[0], 3.f);
    // The Zode Zidezivava with reused statistics whose log minimum is not
    // below the log maximum: -5, and the statistics come back as given.
    std::vector<float> z = defaults(2);
    float zs[10] = {1.f, 1.f, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(-5, hdr_process(1, 1, 32, 32, 3, 96, 32, 8, 2, reinterpret_cast<TmParam*>(z.data()),
                              nullptr, zs, 0, 0, 1, 0, nullptr, nullptr, nullptr, src.data(),
                              out.data()));
    EXPECT_EQ(zs[0], 1.f);
    EXPECT_EQ(zs[1], 1.f);
    // Missing buffers are refused before anything is changed.
    EXPECT_EQ(-1, hdr_process(1, 1, 32, 32, 3, 96, 32, 8, 1, reinterpret_cast<TmParam*>(s.data()),
                              nullptr, stats, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                              out.data()));
    EXPECT_EQ(stats[0], 3.f);
}

TEST(HdrProcess, RavuRadedovoStoresItsPointsAndReusesThem) {
    TV_REQUIRE_TESTDATA();
    const evztest::HdrImage img = evztest::load_hdr("radiance_flower_5D.hdr", 200);
    std::vector<float> s = defaults(4);
    std::vector<uint8_t> src = img.rgbe, out(size_t(3) * img.w * img.h),
                         cache(cache_bytes(img.w, img.h, 1));
    float stats[10] = {};
    auto call = [&](int useStored) {
        return hdr_process(2, 1, img.w, img.h, 3, 3 * img.w, 32, 8, 4,
                           reinterpret_cast<TmParam*>(s.data()), nullptr, stats, 0, 0, 0, useStored,
                           cache.data(), nullptr, nullptr, src.data(), out.data());
    };
    ASSERT_GE(call(0), 0);
    EXPECT_GT(s[18], s[17]) << "black and white points measured and written";
    const std::vector<uint8_t> first = out;
    ASSERT_GE(call(1), 0);
    EXPECT_EQ(first, out);
    EXPECT_EQ(s[19], 0.f);
}

TEST(HdrProcess, CachedReRenderEqualsTheFullRender) {
    TV_REQUIRE_TESTDATA();
    const evztest::HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 240);
    const int w = img.w, h = img.h;
    const size_t N = size_t(w) * h;
    std::vector<uint8_t> cache(cache_bytes(w, h, 1));
    auto call = [&](std::vector<float>& s, float* stats, int useCache, int fillCache,
                    std::vector<uint8_t>& out) {
        std::vector<uint8_t> src = img.rgbe;
        return hdr_process(3, 1, w, h, 3, 3 * w, 32, 8, 1, reinterpret_cast<TmParam*>(s.data()),
                           nullptr, stats, useCache, fillCache, 0, 0, cache.data(), nullptr,
                           nullptr, src.data(), out.data());
    };
    // Core rendering stored.
    std::vector<float> s = defaults(1);
    float stats[10] = {};
    std::vector<uint8_t> stored(3 * N);
    ASSERT_GE(call(s, stats, 0, 1, stored), 0);
    EXPECT_EQ(s[19], 0.f);
    const std::vector<uint8_t> core(cache.begin(), cache.begin() + long(4 * N));
    const std::vector<float> keptStats(stats, stats + 10);

    // A colour change rendered in full and from the cache: the same bytes.
    std::vector<float> changed = defaults(1);
    changed[2] = 30;  // Saturation
    changed[8] = 2;   // Brightness
    float fullStats[10] = {};
    std::vector<uint8_t> full(3 * N);
    std::vector<float> s2 = changed;
    ASSERT_GE(call(s2, fullStats, 0, 0, full), 0);
    std::copy(core.begin(), core.end(), cache.begin());
    float reuseStats[10];
    std::copy(keptStats.begin(), keptStats.end(), reuseStats);
    std::vector<uint8_t> cached(3 * N);
    std::vector<float> s3 = changed;
    ASSERT_GE(call(s3, reuseStats, 1, 0, cached), 0);
    EXPECT_EQ(full, cached);
    EXPECT_NE(full, stored);
    evztest::save_look("hdr_process/atrium_cached_rerender", w, h, cached.data());

    // A brush re-render of columns 40 .. 99: those columns as in the full
    // render, the others keep what the destination held.
    std::copy(core.begin(), core.end(), cache.begin());
    std::copy(keptStats.begin(), keptStats.end(), reuseStats);
    std::vector<uint8_t> partial = stored;
    std::vector<float> s4 = changed;
    s4[56] = 40;
    s4[57] = 100;
    ASSERT_GE(call(s4, reuseStats, 1, 0, partial), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * w + x) * 3 + c;
                ASSERT_EQ(partial[i], (x >= 40 && x < 100) ? full[i] : stored[i]) << x << "," << y;
            }
}

// "Devareze Rivudorid" through the dispatcher is its operator: a 16-bit
// destination is large enough to be the operator's work space itself, an
// 8-bit one is not; both give the bytes of the operator run on a separate
// work buffer, whatever the destination held before.
TEST(HdrProcess, DevarezeRivudoridRendersTheOperatorsBytesAtEitherDepth) {
    TV_REQUIRE_TESTDATA();
    const evztest::HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 384);
    ASSERT_GE(img.w, 16);
    const int w = img.w, h = img.h;
    for (const int bits : {8, 16}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const DimParam d = make_dim_param(w, h, 3, 32, bits, 3 * w, 3 * w);
        const size_t outBytes = size_t(3) * w * h * size_t(bits / 8);
        optimParam o;
        init_optim_param(&o);
        o.nbProc = 3;
        std::vector<float> s1 = defaults(3);
        std::vector<uint8_t> src = img.rgbe;
        std::vector<uint8_t> work(std::max(outBytes, size_t(4) * w * h), 0);
        ASSERT_GE(wq_tm_rivudorid(nullptr, s1.data(), nullptr, 0, nullptr, src.data(), d, o, 0,
                                  work.data()),
                  0);
        work.resize(outBytes);

        std::vector<float> s2 = defaults(3);
        std::vector<uint8_t> out(outBytes, 0x5a);
        float stats[10] = {};
        ASSERT_GE(hdr_process(3, 1, w, h, 3, 3 * w, 32, bits, 3,
                              reinterpret_cast<TmParam*>(s2.data()), nullptr, stats, 0, 0, 0, 0,
                              nullptr, nullptr, nullptr, src.data(), out.data()),
                  0);
        EXPECT_TRUE(out == work);
    }
}

// The dispatcher with a progress callback: the operators that report do so
// (their steps may overshoot 1 by a step; the window's bar evens that out),
// and the pixels are those of a rendering without one.
std::vector<float> g_reports;
std::mutex g_reportsLock;

void record_report(int32_t* /*abort*/, float fraction) {
    std::lock_guard<std::mutex> hold(g_reportsLock);
    g_reports.push_back(fraction);
}

TEST(HdrProcess, AProgressCallbackOnlyReports) {
    TV_REQUIRE_TESTDATA();
    const evztest::HdrImage img = evztest::load_hdr("mpi_atrium_3.hdr", 384);
    ASSERT_GE(img.w, 16);
    std::vector<uint8_t> bracket;
    int bw = 0, bh = 0;
    ASSERT_EQ("", decode_stlouis(bracket, bw, bh));
    for (int method : {1, 2, 3, 10, 11, 15}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const bool fusion = method >= 10;
        const int w = fusion ? bw : img.w, h = fusion ? bh : img.h, photos = fusion ? 4 : 1;
        const int bits = fusion ? 8 : 32;
        std::vector<uint8_t> src = fusion ? bracket : img.rgbe;
        const Rendered plain = run(method, defaults(method), w, h, bits, photos, src.data());
        ASSERT_GE(plain.rc, 0);

        src = fusion ? bracket : img.rgbe;
        std::vector<float> s = defaults(method);
        std::vector<uint8_t> out(size_t(3) * w * h, 0), cache(cache_bytes(w, h, photos), 0);
        std::vector<float> stats(10, 0.f);
        g_reports.clear();
        const int rc =
            hdr_process_progress(record_report, 4, photos, w, h, 3, 3 * w, bits, 8, method,
                                 reinterpret_cast<TmParam*>(s.data()), nullptr, stats.data(), 0, 0,
                                 0, 0, cache.data(), nullptr, nullptr, src.data(), out.data());
        EXPECT_EQ(rc, plain.rc);
        EXPECT_TRUE(out == plain.rgb) << "the pixels do not depend on the callback";
        if (method == 2 || method == 11) {
            EXPECT_TRUE(g_reports.empty());
        } else {
            ASSERT_GE(g_reports.size(), 2u);
            EXPECT_GE(g_reports.front(), 0.f);
            EXPECT_EQ(g_reports.back(), 1.f);
        }
    }
}

}  // namespace

namespace grey {

// Luma of packed RGB (8-bit), one sample a pixel.
std::vector<uint8_t> luma(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> g(rgb.size() / 3);
    for (size_t i = 0; i < g.size(); ++i)
        g[i] = uint8_t((54 * rgb[3 * i] + 183 * rgb[3 * i + 1] + 19 * rgb[3 * i + 2]) >> 8);
    return g;
}

// Every sample of `v` in three equal channels.
template <typename T>
std::vector<T> tripled(const std::vector<T>& v) {
    std::vector<T> t(3 * v.size());
    for (size_t i = 0; i < v.size(); ++i) t[3 * i] = t[3 * i + 1] = t[3 * i + 2] = v[i];
    return t;
}

std::vector<uint16_t> widened(const std::vector<uint8_t>& v) {
    std::vector<uint16_t> t(v.size());
    for (size_t i = 0; i < v.size(); ++i) t[i] = uint16_t(v[i] * 257 + (i % 7) * 13);
    return t;
}

struct Run {
    int rc = 0;
    std::vector<uint16_t> out;  // samples, 8- or 16-bit values
};

// hdr_process of `source` with `spp` samples a pixel and `outBits`.
template <typename T>
Run dispatch(int method, int spp, int outBits, int w, int h, int photos, std::vector<T> source) {
    std::vector<float> s = defaults(method);
    const size_t samples = size_t(spp) * w * h;
    std::vector<uint8_t> out(samples * (outBits / 8), 0);
    std::vector<uint8_t> cache(cache_bytes(w, h, photos) * 2, 0);
    std::vector<float> stats(10, 0.f);
    Run r;
    r.rc = hdr_process(3, photos, w, h, spp, spp * w, int(sizeof(T) * 8), outBits, method,
                       reinterpret_cast<TmParam*>(s.data()), nullptr, stats.data(), 0, 0, 0, 0,
                       cache.data(), nullptr, nullptr, source.data(), out.data());
    r.out.resize(samples);
    for (size_t i = 0; i < samples; ++i)
        r.out[i] = outBits == 8 ? out[i] : reinterpret_cast<const uint16_t*>(out.data())[i];
    return r;
}

// The blue channel of a three-channel result, and the largest difference
// between its channels.
std::vector<uint16_t> blue(const std::vector<uint16_t>& rgb, int* spread) {
    std::vector<uint16_t> b(rgb.size() / 3);
    *spread = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        const int r = rgb[3 * i], g = rgb[3 * i + 1], bl = rgb[3 * i + 2];
        *spread = std::max({*spread, std::abs(r - g), std::abs(g - bl), std::abs(r - bl)});
        b[i] = uint16_t(bl);
    }
    return b;
}

}  // namespace grey

// A one-sample image through the three methods that render colour only:
// the result is the blue channel of the method run on the value copied to
// three equal channels, 8- and 16-bit in and out, and the three channels of
// that run hardly differ. PNGs of the grey results under build/looks.
TEST(HdrProcess, OneSampleImagesRenderAsTheirValueInThreeEqualChannels) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 photo;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        photo, 8));
    std::vector<uint8_t> bracket;
    int bw = 0, bh = 0;
    ASSERT_EQ("", decode_stlouis(bracket, bw, bh));
    const std::vector<uint8_t> photoGrey = grey::luma(photo.px), bracketGrey = grey::luma(bracket);
    for (int method : {1, 4, 15}) {
        const bool fusion = method == 15;
        const int w = fusion ? bw : photo.width, h = fusion ? bh : photo.height;
        const int photos = fusion ? 4 : 1;
        const std::vector<uint8_t>& g8 = fusion ? bracketGrey : photoGrey;
        for (int inBits : {8, 16}) {
            for (int outBits : {8, 16}) {
                SCOPED_TRACE("method " + std::to_string(method) + " in " + std::to_string(inBits) +
                             " out " + std::to_string(outBits));
                grey::Run one, three;
                if (inBits == 8) {
                    one = grey::dispatch(method, 1, outBits, w, h, photos, g8);
                    three = grey::dispatch(method, 3, outBits, w, h, photos, grey::tripled(g8));
                } else {
                    const std::vector<uint16_t> g16 = grey::widened(g8);
                    one = grey::dispatch(method, 1, outBits, w, h, photos, g16);
                    three = grey::dispatch(method, 3, outBits, w, h, photos, grey::tripled(g16));
                }
                ASSERT_GE(three.rc, 0);
                ASSERT_EQ(one.rc, three.rc);
                int spread = 0;
                EXPECT_TRUE(one.out == grey::blue(three.out, &spread));
                // Colour-neutral on equal channels: one step of rounding in
                // 8 bits, under a tenth of one in 16.
                EXPECT_LE(spread, outBits == 8 ? 1 : 25) << "channels of the three-channel run";
                if (inBits == 8 && outBits == 8) {
                    std::vector<uint8_t> look(one.out.begin(), one.out.end());
                    evztest::save_look("hdr_process/grey_m" + std::to_string(method), w, h,
                                       grey::tripled(look).data());
                    expect_plausible(look, "grey");
                }
            }
        }
    }
}

// The preview's caches with a one-sample image keep their one-sample size:
// a render that fills the core cache, then one that reuses it, give what a
// fresh render gives (within a level), and write nothing past the cache's
// one-sample size.
TEST(HdrProcess, OneSampleCachesKeepTheirSizeAndServeTheNextRender) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> bracket;
    int w = 0, h = 0;
    ASSERT_EQ("", decode_stlouis(bracket, w, h));
    const std::vector<uint8_t> photos = grey::luma(bracket);
    const size_t n = size_t(w) * h;
    for (int method : {1, 4, 15}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const int count = method == 15 ? 4 : 1;
        // The core cache as the preview sizes it for one sample, with a
        // guard band behind it.
        const size_t core = method == 1 ? 4 * n : (method == 15 ? 2 * n : n);
        std::vector<uint8_t> cache(core + 4096, 0xA5);
        // Kept between renders, as the preview keeps them.
        std::vector<float> stats(10, 0.f);
        const auto render = [&](bool use, bool fill, std::vector<uint8_t>* out) {
            std::vector<float> s = defaults(method);
            std::vector<uint8_t> src(photos.begin(), photos.begin() + n * count);
            out->assign(n, 0);
            return hdr_process(2, count, w, h, 1, w, 8, 8, method,
                               reinterpret_cast<TmParam*>(s.data()), nullptr, stats.data(), use,
                               fill, 0, 0, cache.data(), nullptr, nullptr, src.data(), out->data());
        };
        std::vector<uint8_t> fresh, filled, reused;
        ASSERT_GE(render(false, false, &fresh), 0);
        std::fill(cache.begin(), cache.end(), 0xA5);
        ASSERT_GE(render(false, true, &filled), 0);
        ASSERT_GE(render(true, false, &reused), 0);
        EXPECT_TRUE(filled == fresh);
        int worst = 0;
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(reused[i] - fresh[i]));
        // The cache keeps one channel of the core rendering; the "Ravu
        // Radedovo" core has channels one level apart in places, so its
        // colour stage on the kept channel may land one level off.
        EXPECT_LE(worst, method == 4 ? 1 : 0) << "the kept channel serves the next render";
        EXPECT_TRUE(std::all_of(cache.begin() + core, cache.end(), [](uint8_t v) {
            return v == 0xA5;
        })) << "nothing past the one-sample cache";
    }
}

// The twins of the operators that the final processing and the batch call
// directly, at 16 bits out: a one-sample image (an 8- or 16-bit grey
// photograph, or an RgbeImage rendered to one sample) gives the blue channel
// of the operator's three-channel result, and a three-sample image gives
// exactly what the operator gives.
TEST(HdrProcess, TheOperatorTwinsRenderOneSampleImagesAtSixteenBits) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 photo;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        photo, 8));
    const int w = photo.width, h = photo.height;
    const std::vector<uint8_t> g8 = grey::luma(photo.px);
    const std::vector<uint16_t> g16 = grey::widened(g8);
    const evztest::HdrImage hdr = evztest::load_hdr("mpi_atrium_3.hdr", 256);
    ASSERT_GE(hdr.w, 16);
    float expTable[256];
    for (int e = 0; e < 256; ++e) expTable[e] = std::ldexp(1.0f, e - 136);

    // "Zizudir Evoziviz": kind 2 (8-bit), 1 (16-bit), 0 (RgbeImage).
    for (int kind : {2, 1, 0}) {
        SCOPED_TRACE("Zizudir Evoziviz kind " + std::to_string(kind));
        const int W = kind == 0 ? hdr.w : w, H = kind == 0 ? hdr.h : h;
        const int bits = kind == 0 ? 32 : kind == 1 ? 16 : 8;
        const int camSize = kind == 0 ? 1 : kind == 1 ? 65536 : 256;
        std::vector<float> cam(size_t(camSize), 0.f);
        for (int i = 1; i < camSize; ++i)
            cam[size_t(i)] = float((camSize - 1) * std::pow(double(i) / (camSize - 1), 2.2));
        auto render = [&](int spp) {
            const void* src = nullptr;
            std::vector<uint8_t> s8;
            std::vector<uint16_t> s16;
            if (kind == 0) src = hdr.rgbe.data();
            if (kind == 1) src = (s16 = spp == 1 ? g16 : grey::tripled(g16)).data();
            if (kind == 2) src = (s8 = spp == 1 ? g8 : grey::tripled(g8)).data();
            const DimParam dim =
                make_dim_param(W, H, spp, bits, 16, kind == 0 ? W * 3 : W * spp, W * spp);
            optimParam opt;
            init_optim_param(&opt);
            opt.nbProc = 3;
            opt.requestType = 1;
            std::vector<float> s = defaults(1);
            int64_t sizes[2] = {0, 0}, total = 0;
            EXPECT_GE(
                hdr_mem4evoziviz(kind, reinterpret_cast<TmParam*>(s.data()), sizes, &total, dim),
                0);
            std::vector<uint8_t> work(size_t(total), 0);
            float stats[10] = {};
            const int rc =
                hdr_tm_evoziviz(kind, reinterpret_cast<TmParam*>(s.data()), nullptr, stats,
                                expTable, cam.data(), dim, opt, nullptr, src, work.data());
            EXPECT_GE(rc, 0);
            const auto* px = reinterpret_cast<const uint16_t*>(work.data());
            return std::vector<uint16_t>(px, px + size_t(W) * H * spp);
        };
        int spread = 0;
        EXPECT_TRUE(render(1) == grey::blue(render(3), &spread));
    }

    // "Ravu Radedovo" from a 16-bit grey photograph and from an RgbeImage.
    for (int bits : {16, 32}) {
        SCOPED_TRACE("Ravu Radedovo " + std::to_string(bits) + " bits in");
        const int W = bits == 32 ? hdr.w : w, H = bits == 32 ? hdr.h : h;
        auto render = [&](int spp) {
            std::vector<uint16_t> s16 = spp == 1 ? g16 : grey::tripled(g16);
            const void* src = bits == 32 ? static_cast<const void*>(hdr.rgbe.data()) : s16.data();
            const DimParam dim = make_dim_param(W, H, spp, bits, 16, W * spp, W * spp);
            optimParam opt;
            init_optim_param(&opt);
            opt.nbProc = 3;
            std::vector<float> s = defaults(4);
            std::vector<uint16_t> out(size_t(W) * H * spp, 0);
            EXPECT_GE(hdr_tm_radedovo(0, s.data(), nullptr, nullptr, src, out.data(), dim, opt), 0);
            return out;
        };
        int spread = 0;
        EXPECT_TRUE(render(1) == grey::blue(render(3), &spread));
        if (bits == 16) {
            EXPECT_LE(spread, 25);  // the RgbeImage has colours
        }
    }

    // "Fusion/Interior" of four grey photographs; "Fusion/Natural" of them
    // goes to the operator as it is.
    std::vector<uint8_t> bracket;
    int bw = 0, bh = 0;
    ASSERT_EQ("", decode_stlouis(bracket, bw, bh));
    const std::vector<uint8_t> photos = grey::luma(bracket);
    for (int method : {15, 10}) {
        SCOPED_TRACE("fusion method " + std::to_string(method));
        auto render = [&](int spp, bool twin) {
            std::vector<uint8_t> src = spp == 1 ? photos : grey::tripled(photos);
            const DimParam dim = make_dim_param(bw, bh, spp, 8, 16, bw * spp, bw * spp);
            optimParam opt;
            init_optim_param(&opt);
            opt.nbProc = 3;
            std::vector<float> s = defaults(method);
            s[9] = method == 15 ? 1.0f : 0.0f;
            s[14] = 11.5f;
            std::vector<uint8_t> work(pyram_len2(bw, bh) * size_t(spp) * 2, 0);
            std::vector<int32_t> fixed(4, -1);
            const int rc = twin ? hdr_fusion5(nullptr, reinterpret_cast<TmParam*>(s.data()),
                                              nullptr, 4, 16, 16, opt, dim, 0, nullptr, src.data(),
                                              fixed.data(), nullptr, 0, work.data())
                                : wq_fusion5(nullptr, reinterpret_cast<TmParam*>(s.data()), nullptr,
                                             4, 16, 16, opt, dim, 0, nullptr, src.data(),
                                             fixed.data(), nullptr, 0, work.data());
            EXPECT_GE(rc, 0);
            const auto* px = reinterpret_cast<const uint16_t*>(work.data());
            return std::vector<uint16_t>(px, px + size_t(bw) * bh * spp);
        };
        if (method == 15) {
            int spread = 0;
            EXPECT_TRUE(render(1, true) == grey::blue(render(3, false), &spread));
        } else {
            EXPECT_TRUE(render(1, true) == render(1, false));
        }
    }
}

namespace merged {

constexpr int w = 16, h = 16;

bool in_star(int x, int y) {
    return (x == 7 || x == 8) && (y == 7 || y == 8);
}
bool on_frame(int x, int y) {
    return x == 0 || y == 0 || x == w - 1 || y == h - 1;
}
// The samples of a dark 16-bit grey, 291 to 694, across the picture.
uint16_t dark_ramp(int x, int y) {
    return uint16_t(291 + (x + w * y) * 403 / (w * h - 1));
}

}  // namespace merged

// A photograph with a range whose conversion reads its dark tones (luma 4
// or less) as the darkest mid-tone, or its saturated ones as the brightest,
// is flat only as the Zode Zidezivava is given it: the refusal names the
// tones read as one and the depth, and keeps -5 for a photograph that is
// flat itself.
TEST(HdrProcess, AZodeRefusalOfAConvertedPhotographSaysWhatTheConversionMerged) {
    using namespace merged;
    const struct Case {
        const char* name;
        int bits, spp;
        uint16_t (*level)(int x, int y);
        int code;  // 1: renders
    } cases[] = {
        {"dark 16-bit grey with a 2 x 2 star of 3000", 16, 1,
         [](int x, int y) { return in_star(x, y) ? uint16_t(3000) : dark_ramp(x, y); },
         kZodeDarkTonesMerged16},
        {"the same in colour", 16, 3,
         [](int x, int y) { return in_star(x, y) ? uint16_t(3000) : dark_ramp(x, y); },
         kZodeDarkTonesMerged16},
        {"dark 16-bit grey without the star renders", 16, 1, dark_ramp, 1},
        {"8-bit grey of 1 to 3 with a star of 12", 8, 1,
         [](int x, int y) { return uint16_t(in_star(x, y) ? 12 : 1 + (x + y) % 3); },
         kZodeDarkTonesMerged8},
        {"16-bit mid-tone framed in white", 16, 3,
         [](int x, int y) { return uint16_t(on_frame(x, y) ? 65535 : 30000); },
         kZodeSaturatedTonesMerged16},
        {"16-bit black, one mid-tone and white", 16, 1,
         [](int x, int) { return uint16_t(x < 4 ? 0 : (x > 11 ? 65535 : 20000)); },
         kZodeDarkAndSaturatedTonesMerged16},
        {"8-bit mid-tone framed in white", 8, 3,
         [](int x, int y) { return uint16_t(on_frame(x, y) ? 255 : 128); },
         kZodeSaturatedTonesMerged8},
        {"8-bit black, one mid-tone and white", 8, 1,
         [](int x, int) { return uint16_t(x < 4 ? 2 : (x > 11 ? 254 : 90)); },
         kZodeDarkAndSaturatedTonesMerged8},
        // Flat itself: the flat refusal.
        {"flat 16-bit grey of 3000", 16, 1, [](int, int) { return uint16_t(3000); }, -5},
        {"flat 8-bit colour", 8, 3, [](int, int) { return uint16_t(128); }, -5},
        {"flat dark 16-bit grey (no mid-tone)", 16, 1, [](int, int) { return uint16_t(700); }, -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> src8;
        std::vector<uint16_t> src16;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c.spp; ++k) {
                    src8.push_back(uint8_t(c.level(x, y)));
                    src16.push_back(c.level(x, y));
                }
        void* src = c.bits == 8 ? static_cast<void*>(src8.data()) : src16.data();
        std::vector<float> s = defaults(2);
        std::vector<uint8_t> out(size_t(w) * h * c.spp);
        float stats[10] = {};
        const int rc = hdr_process(1, 1, w, h, c.spp, c.spp * w, c.bits, 8, 2,
                                   reinterpret_cast<TmParam*>(s.data()), nullptr, stats, 0, 0, 0, 0,
                                   nullptr, nullptr, nullptr, src, out.data());
        if (c.code == 1)
            EXPECT_GT(rc, 0);
        else
            EXPECT_EQ(rc, c.code);
    }
    // The rule's arguments are the conversion's.
    std::vector<float> t(256);
    camcurve(0, 256, t.data());
    const uint8_t px[3] = {1, 2, 3};
    EXPECT_EQ(converted_flat_code(8, 1, 1, 3, 3, 0, nullptr, px), -1);
    EXPECT_EQ(converted_flat_code(8, 1, 1, 3, 2, 0, t.data(), px), -1);
    EXPECT_EQ(converted_flat_code(12, 1, 1, 3, 3, 0, t.data(), px), -2);
    EXPECT_EQ(converted_flat_code(8, 1, 0, 3, 3, 0, t.data(), px), -5);
}

namespace parts {

constexpr int w = 64, h = 48;

// A photograph of w x h grey RGB pixels: 16 rows of level `top`, 12 of level
// `band`, then a ramp from 10 to 250 across the columns; 16-bit samples are
// the level x 257.
template <typename T>
std::vector<T> photograph(int top, int band) {
    std::vector<T> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int level = y < 16 ? top : (y < 28 ? band : 10 + 240 * x / (w - 1));
            for (int k = 0; k < 3; ++k) px.push_back(T(sizeof(T) == 1 ? level : level * 257));
        }
    return px;
}

// The pixels of x0 .. x0 + cw - 1 of rows y0 .. y0 + ch - 1, rows packed.
template <typename T>
std::vector<T> crop(const std::vector<T>& px, int x0, int y0, int cw, int ch) {
    std::vector<T> out;
    for (int y = y0; y < y0 + ch; ++y)
        out.insert(out.end(), px.begin() + (size_t(y) * w + x0) * 3,
                   px.begin() + (size_t(y) * w + x0 + cw) * 3);
    return out;
}

}  // namespace parts

// A part of a photograph (a crop, a band of rows) rendered by the Zode
// Zidezivava with the whole photograph's conversion figures and statistics,
// as the whole rendering hands them back, is the whole rendering at its
// place: clipped sky beside grey, and black beside dark grey, stay apart.
// The whole rendering is hdr_process's; a part refused by the whole
// picture's statistics is refused as flat, whatever its own pixels hold.
TEST(HdrProcess, APartOfAPhotographRendersWithTheWholePicturesFigures) {
    using namespace parts;
    const struct {
        const char* what;
        int top, band;
    } photos[] = {{"sky and grey", 255, 200}, {"black and dark grey", 0, 30}};
    const struct {
        const char* what;
        int x0, y0, cw, ch;
    } crops[] = {
        {"a crop across both tones", 5, 8, 40, 18},
        {"a crop of the ramp", 0, 30, 64, 16},
        {"rows across both tones", 0, 10, 64, 12},
    };
    for (const auto& photo : photos)
        for (int bits : {8, 16}) {
            const std::vector<uint8_t> px8 = photograph<uint8_t>(photo.top, photo.band);
            const std::vector<uint16_t> px16 = photograph<uint16_t>(photo.top, photo.band);
            auto source = [&](int x0, int y0, int cw, int ch) {
                std::vector<uint8_t> bytes;
                if (bits == 8) return crop(px8, x0, y0, cw, ch);
                const std::vector<uint16_t> c = crop(px16, x0, y0, cw, ch);
                bytes.resize(c.size() * 2);
                std::memcpy(bytes.data(), c.data(), bytes.size());
                return bytes;
            };
            std::vector<float> s = defaults(2);
            std::vector<uint8_t> src = source(0, 0, w, h), whole(size_t(3) * w * h);
            float stats[10] = {};
            RgbeConversionFigures figures{};
            ASSERT_GT(hdr_process_figures(nullptr, 4, 1, w, h, 3, 3 * w, bits, 8, 2,
                                          reinterpret_cast<TmParam*>(s.data()), nullptr, stats, 0,
                                          0, 0, 0, nullptr, nullptr, nullptr, src.data(),
                                          whole.data(), nullptr, &figures),
                      0);
            EXPECT_EQ(figures.midTones, 1);
            src = source(0, 0, w, h);
            EXPECT_TRUE(run(2, defaults(2), w, h, bits, 1, src.data()).rgb == whole);
            for (const auto& c : crops) {
                SCOPED_TRACE(std::string(photo.what) + ", " + std::to_string(bits) + "-bit, " +
                             c.what);
                std::vector<uint8_t> part = source(c.x0, c.y0, c.cw, c.ch);
                std::vector<uint8_t> out(size_t(3) * c.cw * c.ch);
                float given[10];
                std::memcpy(given, stats, sizeof given);
                ASSERT_GT(hdr_process_figures(nullptr, 4, 1, c.cw, c.ch, 3, 3 * c.cw, bits, 8, 2,
                                              reinterpret_cast<TmParam*>(s.data()), nullptr, given,
                                              0, 0, 1, 0, nullptr, nullptr, nullptr, part.data(),
                                              out.data(), &figures, nullptr),
                          0);
                int worst = 0;
                for (int y = 0; y < c.ch; ++y)
                    for (int x = 0; x < 3 * c.cw; ++x)
                        worst = std::max(worst,
                                         std::abs(int(out[size_t(y) * 3 * c.cw + x]) -
                                                  whole[size_t(c.y0 + y) * 3 * w + 3 * c.x0 + x]));
                EXPECT_LE(worst, 1);
                // Refused by flat statistics of the whole picture: -5.
                float flat[10] = {1.f, 1.f, 0, 1.f, 1.f, 0, 0, 0, 0, 0};
                part = source(c.x0, c.y0, c.cw, c.ch);
                EXPECT_EQ(hdr_process_figures(nullptr, 1, 1, c.cw, c.ch, 3, 3 * c.cw, bits, 8, 2,
                                              reinterpret_cast<TmParam*>(s.data()), nullptr, flat,
                                              0, 0, 1, 0, nullptr, nullptr, nullptr, part.data(),
                                              out.data(), &figures, nullptr),
                          -5);
            }
            // Converted and judged by itself, the crop across the sky and the
            // grey is flat as converted: the refusal says so.
            if (photo.top == 255) {
                std::vector<uint8_t> part = source(5, 8, 40, 18), out(size_t(3) * 40 * 18);
                float own[10] = {};
                EXPECT_EQ(hdr_process(1, 1, 40, 18, 3, 120, bits, 8, 2,
                                      reinterpret_cast<TmParam*>(s.data()), nullptr, own, 0, 0, 0,
                                      0, nullptr, nullptr, nullptr, part.data(), out.data()),
                          bits == 8 ? kZodeSaturatedTonesMerged8 : kZodeSaturatedTonesMerged16);
            }
        }
}

namespace depth {

// A photograph of `spp` samples and `bits` bits (samples of one or two
// bytes), as the dispatcher takes it.
struct Photo {
    int w = 0, h = 0, spp = 0, bits = 0;
    std::vector<uint8_t> bytes;
};

Photo photo_of(const tvtest::Image8& rgb, int spp, int bits) {
    Photo p;
    p.w = rgb.width;
    p.h = rgb.height;
    p.spp = spp;
    p.bits = bits;
    const std::vector<uint8_t> v = spp == 1 ? grey::luma(rgb.px) : rgb.px;
    if (bits == 8) {
        p.bytes = v;
    } else {
        // Values between the 8-bit steps, white kept white.
        p.bytes.resize(v.size() * 2);
        for (size_t i = 0; i < v.size(); ++i) {
            const uint16_t s = uint16_t(v[i] * 257 + (v[i] < 255 ? (i % 7) * 13 : 0));
            std::memcpy(p.bytes.data() + 2 * i, &s, 2);
        }
    }
    return p;
}

// A rendering's samples on the 16-bit scale (an 8-bit sample v as 257 v).
struct Result {
    int rc = 0;
    std::vector<uint16_t> px;
};

Result samples_of(int rc, const std::vector<uint8_t>& out, int outBits) {
    Result r;
    r.rc = rc;
    const size_t n = out.size() / size_t(outBits / 8);
    r.px.resize(n);
    for (size_t i = 0; i < n; ++i)
        r.px[i] = outBits == 8 ? uint16_t(out[i] * 257)
                               : reinterpret_cast<const uint16_t*>(out.data())[i];
    return r;
}

// The rows the band renders, and its columns x0 .. x1 - 1 (slots 56, 57).
struct Band {
    int y0, rows, x0, x1;
};

Band band_of(const Photo& p) {
    return {p.h / 3, std::max(12, p.h / 5), p.w / 6, p.w - p.w / 5};
}

// The method at `outBits`: the whole picture, filling the cache, then a
// band over it as a brush stroke renders one: the band's rows and columns
// cleared in the destination, re-rendered from the kept cache (the core
// rendering; the Zode Zidezivava's statistics) with the pointers moved to
// the band.
std::pair<Result, Result> whole_and_band(int method, const Photo& p, int outBits) {
    const int w = p.w, h = p.h, spp = p.spp, ob = outBits / 8;
    const size_t n = size_t(w) * h;
    const size_t cacheSize =
        std::max({size_t(8) * n, size_t(4) * pyram_len2(w, h), size_t(64) * 1024});
    std::vector<uint8_t> cache(cacheSize, 0), out(n * spp * ob, 0);
    std::vector<float> s = defaults(method), stats(10, 0.f);
    std::vector<uint8_t> src = p.bytes;
    const int fill = method == 1 || method == 3 || method == 4 || method == 11 ? 1 : 0;
    const int rc = hdr_process(3, 1, w, h, spp, spp * w, p.bits, outBits, method,
                               reinterpret_cast<TmParam*>(s.data()), nullptr, stats.data(), 0, fill,
                               0, 0, cache.data(), nullptr, nullptr, src.data(), out.data());
    Result whole = samples_of(rc, out, outBits);
    if (rc < 0) return {whole, whole};

    const Band b = band_of(p);
    std::vector<uint8_t> banded = out;
    for (int y = b.y0; y < b.y0 + b.rows; ++y)
        std::fill(banded.begin() + long((size_t(y) * w + b.x0) * spp * ob),
                  banded.begin() + long((size_t(y) * w + b.x1) * spp * ob), 0);
    src = p.bytes;
    s[56] = float(b.x0);
    s[57] = float(b.x1);
    const size_t rowOffset = size_t(b.y0) * w;
    const bool core = fill != 0;
    const int brc = hdr_process(
        3, 1, w, b.rows, spp, spp * w, p.bits, outBits, method,
        reinterpret_cast<TmParam*>(s.data()), nullptr, stats.data(), core ? 1 : 0, 0,
        method == 2 ? 1 : 0, method == 4 ? 1 : 0,
        cache.data() + (core ? rowOffset * (method == 1 || method == 3 ? 4 : spp) : 0), nullptr,
        nullptr, src.data() + rowOffset * spp * (p.bits / 8), banded.data() + rowOffset * spp * ob);
    return {whole, samples_of(brc, banded, outBits)};
}

// Two renderings of one picture at 8 and 16 bits stay this close on the
// 8-bit scale: the 8-bit arithmetic of some methods (the "Fusion/Auto")
// truncates at two steps.
constexpr double kRounding = 2.5;

// The first row of `a` and `b` (w x h pixels of spp samples) whose samples
// differ by more than `tolerance` on the 8-bit scale, or -1; `worst` is
// the largest difference seen.
int first_row_apart(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, int w, int h,
                    int spp, double tolerance, double* worst) {
    *worst = 0;
    int first = -1;
    for (int y = 0; y < h; ++y)
        for (size_t i = size_t(y) * w * spp; i < size_t(y + 1) * w * spp; ++i) {
            const double d = std::abs(double(a[i]) - double(b[i])) / 257.0;
            *worst = std::max(*worst, d);
            if (d > tolerance && first < 0) first = y;
        }
    return first;
}

// An RGB result as an 8-bit PNG under build/looks.
void save_look(const std::string& name, const Photo& p, const Result& r) {
    std::vector<uint8_t> look(r.px.size());
    for (size_t i = 0; i < look.size(); ++i) look[i] = uint8_t((r.px[i] + 128) / 257);
    evztest::save_look(name, p.w, p.h, look.data());
}

}  // namespace depth

// Every output depth of every method that renders one photograph reaches the
// caller whole: for 8- and 16-bit photographs, RGB and grey, the 16-bit
// result of the whole picture and of a band re-rendered under the cache
// agrees with the 8-bit one within rounding on every row. The methods that
// do not take a 16-bit photograph at 8 bits out are held against the 8-bit
// photograph's 8-bit result. PNGs of both depths under build/looks.
TEST(HdrProcess, EveryOutputDepthOfAPhotographReachesTheCallerWhole) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 rgb;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        rgb, 8));
    for (int method : {1, 2, 3, 4, 11, 12, 13, 14}) {
        for (int spp : {3, 1}) {
            const depth::Photo p8 = depth::photo_of(rgb, spp, 8);
            const auto [whole8, band8] = depth::whole_and_band(method, p8, 8);
            for (int inBits : {8, 16}) {
                const std::string what = "method " + std::to_string(method) + ", " +
                                         std::to_string(spp) + " sample(s), " +
                                         std::to_string(inBits) + "-bit photograph";
                SCOPED_TRACE(what);
                const depth::Photo p = inBits == 8 ? p8 : depth::photo_of(rgb, spp, 16);
                auto [refWhole, refBand] = depth::whole_and_band(method, p, 8);
                if (refWhole.rc < 0) refWhole = whole8, refBand = band8;
                ASSERT_GE(refWhole.rc, 0);
                const auto [whole16, band16] = depth::whole_and_band(method, p, 16);
                ASSERT_GE(whole16.rc, 0) << "16 bits out";
                ASSERT_GE(band16.rc, 0) << "a band at 16 bits out";
                ASSERT_GE(refBand.rc, 0);
                double worst = 0;
                EXPECT_EQ(-1, depth::first_row_apart(whole16.px, refWhole.px, p.w, p.h, spp,
                                                     depth::kRounding, &worst))
                    << "first row of the whole picture apart; largest difference " << worst;
                EXPECT_EQ(-1, depth::first_row_apart(band16.px, refBand.px, p.w, p.h, spp,
                                                     depth::kRounding, &worst))
                    << "first row with a band apart; largest difference " << worst;
                if (spp == 3) {
                    const std::string name = "hdr_process/depth_m" + std::to_string(method) +
                                             "_in" + std::to_string(inBits);
                    depth::save_look(name + "_whole_8", p, refWhole);
                    depth::save_look(name + "_whole_16", p, whole16);
                    depth::save_look(name + "_band_8", p, refBand);
                    depth::save_look(name + "_band_16", p, band16);
                }
            }
        }
    }
}

// The fusions' caches at 16 bits out: a render that fills the cache gives
// the fresh rendering, and one that reuses it (as the preview does while
// only colours change) gives it within rounding: the cache keeps 8 bits.
TEST(HdrProcess, AFusionReusesItsCacheAtSixteenBits) {
    TV_REQUIRE_TESTDATA();
    std::vector<uint8_t> bracket;
    int w = 0, h = 0;
    ASSERT_EQ("", decode_stlouis(bracket, w, h));
    const size_t samples = size_t(3) * w * h;
    for (int method : {10, 15}) {
        SCOPED_TRACE("method " + std::to_string(method));
        std::vector<uint8_t> cache(cache_bytes(w, h, 4), 0);
        const auto render = [&](int useCache, int fillCache) {
            std::vector<float> s = defaults(method);
            s[14] = 11.5f;
            std::vector<uint8_t> src = bracket, out(samples * 2, 0);
            float stats[10] = {};
            EXPECT_GE(hdr_process(3, 4, w, h, 3, 3 * w, 8, 16, method,
                                  reinterpret_cast<TmParam*>(s.data()), nullptr, stats, useCache,
                                  fillCache, 0, 0, cache.data(), nullptr, nullptr, src.data(),
                                  out.data()),
                      0);
            depth::Result r;
            r.px.resize(samples);
            std::memcpy(r.px.data(), out.data(), out.size());
            return r;
        };
        const depth::Result fresh = render(0, 0), filled = render(0, 1), reused = render(1, 0);
        EXPECT_TRUE(filled.px == fresh.px);
        double worst = 0;
        EXPECT_EQ(-1, depth::first_row_apart(reused.px, fresh.px, w, h, 3, 1.0, &worst))
            << "largest difference " << worst;
    }
}
