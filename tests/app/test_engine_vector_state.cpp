// The engine's entries that the program calls itself, outside the dispatcher
// and the work division (on a window's thread, a merge's, a run's), start
// with the upper vector state clear: the calling thread is marked as the GUI
// library leaves it (one 256-bit instruction), then the entry is called, and
// at every call its code makes into the math and C libraries (where its
// pixel loops pay a transition, and whose AVX versions would clear the state
// on their way out) the processor must report the upper halves of the
// vector registers and zmm16-31 not in use. Skips where the processor has no
// AVX or does not report the state.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Manip.h"
#include "upper_vector_state.h"
#include "vector_state_calls.h"
#include "wq_ca.h"
#include "wq_enhance.h"
#include "wq_hdr_noise.h"
#include "wq_noise.h"
#include "wq_preview.h"
#include "wq_pseudo_bracket.h"
#include "wq_resample.h"
#include "wq_rgbe.h"
#include "wq_settings.h"
#include "wq_straighten.h"
#include "wq_tonemap.h"
#include "wq_types.h"
#include "wq_zode.h"

namespace {

constexpr int W = 128, H = 96;

// The pictures the entries are given: an RgbeImage (rows of W red, W green,
// W blue mantissas and W exponents) with a soft gradient and some detail, and
// an 8-bit, a 16-bit and a float RGB photograph of the same scene.
struct Pictures {
    std::vector<uint8_t> rgbe = std::vector<uint8_t>(size_t(4) * W * H);
    std::vector<uint8_t> rgb8 = std::vector<uint8_t>(size_t(3) * W * H);
    std::vector<uint16_t> rgb16 = std::vector<uint16_t>(size_t(3) * W * H);
    std::vector<float> rgbf = std::vector<float>(size_t(3) * W * H);
    Pictures() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int detail = ((x / 3 + y / 5) % 2) * 17;
                uint8_t* row = rgbe.data() + size_t(4) * W * y;
                row[x] = uint8_t(128 + (x + detail) % 100);
                row[W + x] = uint8_t(128 + (y + detail) % 100);
                row[2 * W + x] = uint8_t(150 + (x + y) % 90);
                row[3 * W + x] = uint8_t(122 + (x + 2 * y) % 14);
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * W + x) * 3 + c;
                    rgb8[i] = uint8_t(std::min(255, 12 + (x + 2 * y + 40 * c) / 2 + detail));
                    rgb16[i] = uint16_t(rgb8[i] * 257);
                    rgbf[i] = float(rgb8[i]) / 64.0f + 0.01f;
                }
            }
    }
};

// One entry as the program calls it; returns the entry's result, so that a
// call refused for its arguments is seen.
struct EntryCase {
    const char* name;
    std::function<int64_t()> call;
    std::function<void()> before = {};  // makes the entry's input, before the mark
};

class EngineEntries : public ::testing::Test {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "skipped: the sanitizer's run-time takes the memory functions itself";
#endif
        const std::string why = tvtest::upper_state_unobservable();
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    }
    void TearDown() override {
        tvtest_watch_calls(0);
    }

    // Calls each entry from a marked thread with the calls watched.
    void expectClearInside(const std::vector<EntryCase>& cases) {
        for (const EntryCase& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.before) c.before();
            tvtest_forget_calls();
            tvtest_watch_calls(1);
            tvtest::mark_upper_in_use();
            const int64_t result = c.call();
            tvtest_watch_calls(0);
            EXPECT_GE(result, 0) << "the entry refused the call";
            EXPECT_GT(tvtest_calls_watched(), 0) << "no call of the entry was seen";
            EXPECT_EQ(tvtest_upper_at_calls(), 0u) << "upper vector state in use inside the entry";
        }
    }

    Pictures p;
};

// What a window does on its own thread: the statistics and the histogram of
// an HDR image a document opens, and the chromatic aberration and noise
// reductions of the merge's hand-over, called as MergeToHDR calls them.
TEST_F(EngineEntries, TheDocumentsOwnStepsStartClear) {
    std::vector<uint8_t> scratch(size_t(16) * W * H), input;
    float mn = 0, mx = 0, moy = 0;
    hdrMinMax(W, H, p.rgbe.data(), &mn, &mx, &moy);
    ASSERT_GT(mx, mn);
    const QByteArray rgbe(reinterpret_cast<const char*>(p.rgbe.data()), qsizetype(p.rgbe.size()));
    const std::vector<EntryCase> cases = {
        {"HDR statistics (hdrMinMax)",
         [&] {
             float a = 0, b = 0, m = 0;
             hdrMinMax(W, H, p.rgbe.data(), &a, &b, &m);
             return int64_t(b > a);
         }},
        {"HDR histogram (Manip::getHisto32)",
         [&] { return int64_t(Manip::getHisto32(rgbe, W, H, mn, mx).size()) - 1; }},
        {"ca_correct",
         [&] {
             return int64_t(ca_correct(W, H, 4 * W, 32, nullptr, p.rgbe.data(), 0, scratch.data()));
         }},
        {"denoise1",
         [&] { return int64_t(denoise1(140, W, H, 0, 3, 32, input.data(), scratch.data())); },
         [&] { input = p.rgbe; }},
    };
    expectClearInside(cases);
}

// The engine's other entries that the program's windows, merges and runs
// call directly, where their work makes calls to read at. (Those whose work
// on these pictures calls nothing, such as histo4preview, get_hsl or
// wq_downsample, clear all the same, but have no point to read at.)
TEST_F(EngineEntries, TheProgramsOtherEngineEntriesStartClear) {
    float expTable[256];
    exp_lut(expTable, -8);
    std::vector<float> curve(256);
    camcurve(0, 256, curve.data());
    std::vector<uint8_t> out(size_t(16) * W * H), grey(size_t(W) * H), g;
    std::vector<uint16_t> image, fake;
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = p.rgb8[3 * i + 1];
    float stats[10] = {};
    logMinMaxMoy(W, H, expTable, p.rgbe.data(), stats);
    std::vector<float> zode(60, 0.0f);
    def_param(2, zode.data());
    NoiseReductionParams nr{};
    nr_def(&nr);
    const std::vector<EntryCase> cases = {
        {"logMinMaxMoy",
         [&] {
             float s[10] = {};
             return int64_t(logMinMaxMoy(W, H, expTable, p.rgbe.data(), s));
         }},
        {"logMinMaxMoy_threads",
         [&] {
             float s[10] = {};
             return int64_t(logMinMaxMoy_threads(1, W, H, expTable, p.rgbe.data(), s));
         }},
        {"fbuf2rgbe",
         [&] {
             float a = 0, b = 0, m = 0;
             return int64_t(fbuf2rgbe(W, H, 3, &a, &b, &m, p.rgbf.data(), out.data()));
         }},
        {"convert_hdr_to_ldr8",
         [&] { return int64_t(convert_hdr_to_ldr8(W, H, 3, p.rgbe.data(), out.data(), 1.0f)); }},
        {"convert_to_rgbe",
         [&] {
             return int64_t(
                 convert_to_rgbe(8, W, H, 3, 3 * W, 0, curve.data(), p.rgb8.data(), out.data()));
         }},
        {"tm_simple",
         [&] {
             const DimParam dim = make_dim_param(W, H, 3, 32, 8, 0, 3 * W);
             return int64_t(tm_simple(zode.data(), nullptr, stats, expTable, p.rgbe.data(),
                                      out.data(), dim, 1));
         }},
        {"enhanceRawConvertedImage",
         [&] { return int64_t(enhanceRawConvertedImage(1, W, H, 16, image.data(), 0.0f, 2.0f)); },
         [&] { image = p.rgb16; }},
        {"createFakeExposures",
         [&] {
             const DimParam dim = make_dim_param(W, H, 3, 16, 16, 3 * W, 3 * W);
             return int64_t(createFakeExposures(1, nullptr, p.rgb16.data(), fake.data(), dim));
         },
         [&] { fake.assign(size_t(4) * 3 * W * H, 0); }},
        {"straightenImage",
         [&] {
             int crop[2] = {0, 0};
             return int64_t(straightenImage(1, W, H, 3 * W, 3, 8, 0.05f, 0.0f, 3.0f, crop,
                                            p.rgb8.data(), out.data()));
         }},
        {"denoise2",
         [&] {
             NoiseReductionParams q = nr;
             return int64_t(
                 denoise2(W, H, 3, 3 * W, 8, 128, 1, &q, nullptr, p.rgb8.data(), out.data()));
         }},
        {"wq_downtower",
         [&] { return int64_t(wq_downtower(4, W, H, 1, 8, nullptr, g.data(), g.data())); },
         [&] { g = grey; }},
        {"extract_basepreview",
         [&] {
             return int64_t(extract_basepreview(8, W, H, 3, 3 * W, W / 2, H / 2, 1, p.rgb8.data(),
                                                nullptr, out.data()));
         }},
        {"downsample_decimate",
         [&] {
             return int64_t(downsample_decimate(W, H, W / 3, H / 3, 3, 3, 8, 0, 3 * W, 3 * (W / 3),
                                                p.rgb8.data(), out.data()));
         }},
    };
    expectClearInside(cases);
}

}  // namespace
