// Every built-in preset rendered on real images through the method
// dispatcher, as the preset thumbnails are: the St. Louis and Venice
// brackets and the D700 fisheye HDR file. Each result must be a plausible
// photograph (monochrome presets without colour, no channel clipped away
// over large areas, no blown-out area round the sun, a quiet black lens
// surround), and a contact sheet of each image goes to build/screens/presets/
// to be looked at.
#include <gtest/gtest.h>

#include <QString>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "MiscUtilsPresets.h"
#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_adjust.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_process.h"
#include "wq_radiance.h"

namespace {

struct Bracket {
    int w = 0, h = 0;
    std::vector<uint8_t> photos;  // 8-bit RGB photographs end to end
    int count = 0;
    std::vector<uint8_t> rgbe;  // their merge
};

// Decodes a bracket reduced by `denom` and merges it with its exposure
// times.
Bracket load(const char* folder, std::initializer_list<const char*> files, std::vector<float> times,
             int denom) {
    Bracket b;
    const std::string err = tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / folder,
                                                   files, denom, b.photos, b.w, b.h);
    EXPECT_EQ("", err);
    if (!err.empty()) return b;
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    std::vector<uint8_t> src = b.photos;
    b.count = int(times.size());
    b.rgbe.resize(size_t(4) * b.w * b.h);
    EXPECT_EQ(b.h, wq_hdr_merge(nullptr, 0, b.count, b.w, b.h, 3, -1.0f, 8, 0, lut.data(),
                                times.data(), src.data(), &stats, b.rgbe.data()));
    return b;
}

// The rendering a preset thumbnail shows: the dispatcher, then the colour
// settings of the block for the methods whose operator leaves them to the
// caller (the fusion methods).
int render(const Bracket& b, int method, std::vector<float> settings, std::vector<uint8_t>& out) {
    const bool fusion = method >= 10;
    std::vector<uint8_t> src = fusion ? b.photos : b.rgbe;
    std::vector<uint8_t> cache(size_t(16) * b.w * b.h * std::max(1, b.count));
    float stats[10] = {};
    out.assign(size_t(3) * b.w * b.h, 0);
    const int rc = hdr_process(4, fusion ? b.count : 1, b.w, b.h, 3, 3 * b.w, fusion ? 8 : 32, 8,
                               method, reinterpret_cast<TmParam*>(settings.data()), nullptr, stats,
                               0, 0, 0, 0, cache.data(), nullptr, nullptr, src.data(), out.data());
    if (rc < 0 || !fusion) return rc;
    const DimParam d = make_dim_param(b.w, b.h, 3, 8, 8, 3 * b.w, 3 * b.w);
    const int a = wq_adjust_colors(2, 0, method, reinterpret_cast<const TmParam*>(settings.data()),
                                   nullptr, out.data(), d);
    return a < 0 ? a : rc;
}

struct Measure {
    double mean = 0, sd = 0, extremeShare = 0, chroma = 0;  // chroma: mean max-min of a pixel
    // Pixels of some light with a channel at 0: colour clipped away, which
    // turns a warm or green area into a flat, cast patch.
    double channelClipShare = 0;
};

Measure measure(const std::vector<uint8_t>& rgb) {
    Measure m;
    double sum = 0, sq = 0, extreme = 0, chroma = 0;
    const size_t n = rgb.size() / 3;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &rgb[3 * i];
        for (int c = 0; c < 3; ++c) {
            sum += p[c], sq += double(p[c]) * p[c];
            if (p[c] == 0 || p[c] == 255) ++extreme;
        }
        chroma += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        if (std::min({p[0], p[1], p[2]}) == 0 && std::max({p[0], p[1], p[2]}) > 40)
            m.channelClipShare += 1.0 / double(n);
    }
    m.mean = sum / (3.0 * n);
    m.sd = std::sqrt(sq / (3.0 * n) - m.mean * m.mean);
    m.extremeShare = extreme / (3.0 * n);
    m.chroma = chroma / n;
    return m;
}

}  // namespace

namespace {

// The D700 file: a circular fisheye image whose corners hold the black lens
// surround, with the sun on the horizon. Its photographs are not at hand, so
// it is `b` without photographs (the fusion presets are left out).
Bracket d700() {
    Bracket b;
    const auto path = tvtest::shared_testdata() / "hdr" / "radiance_test_D700_hdrgen.hdr";
    int32_t dim[3] = {};
    EXPECT_GE(rgbe_dim(path.c_str(), dim), 0);
    b.w = dim[0], b.h = dim[1];
    b.rgbe.resize(size_t(4) * b.w * b.h);
    EXPECT_EQ(b.h, wq_io_read_rgbe(b.w, b.h, path.c_str(), b.rgbe.data()));
    return b;
}

struct FisheyeMeasure {
    double nearWhiteShare = 0;  // pixels with every channel at 235 or more
    double surroundMean = 0;    // mean grey of the lens surround (the source is black there)
    double surroundNoise = 0;   // its mean absolute high-pass (grain)
};

// The surround is what lies outside the image circle, with a margin.
FisheyeMeasure measure_fisheye(const std::vector<uint8_t>& rgb, int w, int h) {
    FisheyeMeasure f;
    auto grey = [&](int x, int y) {
        const uint8_t* p = &rgb[3 * (size_t(y) * w + x)];
        return (p[0] + p[1] + p[2]) / 3.0;
    };
    long n = 0;
    for (size_t i = 0; i < rgb.size(); i += 3)
        f.nearWhiteShare += rgb[i] >= 235 && rgb[i + 1] >= 235 && rgb[i + 2] >= 235;
    f.nearWhiteShare /= double(size_t(w) * h);
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            if (std::sqrt(dx * dx + dy * dy) < 0.53 * std::min(w, h)) continue;
            const double g = grey(x, y);
            f.surroundMean += g;
            f.surroundNoise += std::abs(
                g - (grey(x - 1, y) + grey(x + 1, y) + grey(x, y - 1) + grey(x, y + 1)) / 4);
            ++n;
        }
    f.surroundMean /= double(n);
    f.surroundNoise /= double(n);
    return f;
}

// Renders every built-in preset on `b` (the fusion presets only when it has
// photographs), checks each result and writes the contact sheet
// build/screens/presets/<sheet>.png.
void render_every_preset(const Bracket& b, const std::string& sheet, bool fisheye = false) {
    ASSERT_FALSE(b.rgbe.empty());

    QVariantList entries = MiscUtilsPresets::factoryPresetsListArr();
    entries += MiscUtilsPresets::additionalFactoryPresets();
    tvtest::TempDir tmp;
    std::vector<std::string> montage = {"montage", "-font", "DejaVu-Sans", "-pointsize", "13"};
    const auto dir = tvtest::build_dir() / "screens" / "presets";
    std::filesystem::create_directories(dir);
    int k = 0;
    for (const QVariant& v : entries) {
        const QVariantMap e = v.toMap();
        const std::string name = e.value("PresetName").toString().toStdString();
        const int method = e.value("PresetMethod").toInt();
        if (method >= 10 && b.count == 0) continue;
        SCOPED_TRACE(name);
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        ASSERT_EQ(240, param.size());
        std::vector<float> s(60);
        std::memcpy(s.data(), param.constData(), 240);
        std::vector<uint8_t> out;
        ASSERT_GE(render(b, method, s, out), 0);

        const Measure m = measure(out);
        EXPECT_GT(m.mean, 35) << "too dark";  // a night scene
        EXPECT_LT(m.mean, 200) << "too bright";
        EXPECT_GT(m.sd, 25) << "flat";
        EXPECT_LT(m.extremeShare, 0.25) << "crushed or blown out";
        EXPECT_LT(m.channelClipShare, 0.08) << "colour clipped away over large areas";
        const bool mono = e.value("PresetCategory").toStringList().contains("Black & White");
        // A quarter of the fisheye image is the black lens surround.
        const double leastChroma = fisheye ? 6.0 : 8.0;
        if (mono)
            EXPECT_LT(m.chroma, 2.0) << "a monochrome preset keeps colour";
        else
            EXPECT_GT(m.chroma, leastChroma) << "a colour preset lost its colour";
        std::printf("%-18s m%-2d mean %5.1f sd %5.1f extreme %.3f chroma %5.1f clip %.3f",
                    name.c_str(), method, m.mean, m.sd, m.extremeShare, m.chroma,
                    m.channelClipShare);
        if (fisheye) {
            const FisheyeMeasure f = measure_fisheye(out, b.w, b.h);
            // The sun and the white clip of the method's defaults cover
            // about 0.4 to 0.6 %.
            EXPECT_LT(f.nearWhiteShare, 0.01) << "a blown-out area round the sun";
            // The smoothest presets lift it evenly to about 35.
            EXPECT_LT(f.surroundMean, 40.0) << "the black lens surround lifted";
            EXPECT_LT(f.surroundNoise, 1.3) << "the black lens surround grainy";
            std::printf(" near-white %.4f surround %4.1f grain %.2f", f.nearWhiteShare,
                        f.surroundMean, f.surroundNoise);
        }
        std::printf("\n");

        char stem[16];
        std::snprintf(stem, sizeof stem, "%02d", ++k);
        const auto ppm = tmp / (std::string(stem) + ".ppm");
        tvtest::write_pnm(ppm, b.w, b.h, 3, out.data());
        montage.insert(montage.end(),
                       {"-label", name + " (" + std::to_string(method) + ")", ppm.string()});
    }
    montage.insert(montage.end(), {"-tile", "6x", "-geometry", "+4+4", "-background", "#303030",
                                   "-fill", "white", (dir / (sheet + ".png")).string()});
    const tvtest::ToolResult r = tvtest::run_tool(montage);
    EXPECT_EQ(0, r.exitCode) << r.err;
}

}  // namespace

TEST(PresetLook, EveryBuiltInPresetRendersTheStLouisNightBracketWell) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("montage");
    render_every_preset(load("stlouis_arch",
                             {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                              "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
                             {1.0f / 30, 1.0f / 4, 2.0f, 15.0f}, 8),
                        "contact_sheet_stlouis");
}

TEST(PresetLook, EveryBuiltInPresetRendersTheVeniceDaylightBracketWell) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("montage");
    render_every_preset(
        load("venice_handheld_aeb", {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"},
             {1.0f / 320, 1.0f / 80, 1.0f / 20}, 4),
        "contact_sheet_venice");
}

TEST(PresetLook, EveryBuiltInPresetRendersTheD700FisheyeSunsetWell) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("montage");
    render_every_preset(d700(), "contact_sheet_d700", true);
}
