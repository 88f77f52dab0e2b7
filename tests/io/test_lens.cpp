// Lens correction against the Debian lensfun database: camera and lens
// lookup, the listing and its serialized form, lens numbering, a distorted
// grid corrected back to straight lines and checked pixel by pixel against
// lensfun's own modifier, exiftool's "Lens ID" line (a stand-in tool and the
// real one), and the status texts and codes of bad input.
#include <gtest/gtest.h>
#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image_files.h"
#include "test_support.h"
#include "wq_lens.h"

namespace fs = std::filesystem;

namespace {

const char kCamera[] = "Canon EOS 5D Mark III";
const char kLensText[] = "Canon EF 24-105mm f/4L IS USM";
const char kLensLabel[] = "Canon / Canon EF 24-105mm f/4L IS USM";

using Strings = std::vector<std::string>;

Strings listing(const char* path, const char* camera, const char* lens, float aperture = 0,
                float focal = 0) {
    return getOrProcessWithMatchingLensesImpl(path, camera, lens, aperture, focal, -1, nullptr,
                                              nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
}

size_t separatorIndex(const Strings& list) {
    return static_cast<size_t>(std::find(list.begin(), list.end(), "-") - list.begin());
}

// Points TV_RESOURCES_DIR at a folder for the life of the object.
class ResourcesDir {
  public:
    explicit ResourcesDir(const fs::path& dir) { setenv("TV_RESOURCES_DIR", dir.c_str(), 1); }
    ~ResourcesDir() { unsetenv("TV_RESOURCES_DIR"); }
};

// A stand-in exiftool that records its arguments and prints a listing whose
// "Lens ID" line is padded before the colon, between other tag lines.
void writeFakeExiftool(const fs::path& resources, const fs::path& argLog,
                       const std::string& lensId) {
    fs::create_directories(resources / "metadata");
    const fs::path tool = resources / "metadata" / "exiftool";
    std::ofstream f(tool);
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argLog.string() << "'\n"
      << "echo 'Camera Model Name               : Canon EOS 5D Mark III'\n"
      << "echo 'Lens Model                      : something else'\n"
      << "echo 'Lens ID                         : " << lensId << "'\n"
      << "echo 'Lens                            : 24.0 - 105.0 mm'\n";
    f.close();
    fs::permissions(tool, fs::perms::owner_all);
}

// lensfun objects for the test's own independent use of the library.
struct Db {
    lfDatabase* db = lf_db_new();
    Db() { lf_db_load(db); }
    ~Db() { lf_db_destroy(db); }
};

// ---------------------------------------------------------------------------
// Text helpers and lookup.

TEST(LensSplit, MakerAndModel) {
    struct Case {
        const char* text;
        const char* maker;
        const char* model;
    } cases[] = {
        {"Canon EOS 5D Mark III", "Canon", "EOS 5D Mark III"},
        {"Sony \t  ILCE-6000", "Sony", "ILCE-6000"},
        {"Canon\tEOS", "Canon", "EOS"},
        {"ILCE-6000", "", "ILCE-6000"},
        {" Canon EOS", "", " Canon EOS"},
        {"\tX", "", "\tX"},
        {"Maker ", "Maker", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string maker = "junk", model = "junk";
        splitMakerModel(c.text, maker, model);
        EXPECT_EQ(maker, c.maker) << "[" << c.text << "]";
        EXPECT_EQ(model, c.model) << "[" << c.text << "]";
    }
    std::string maker = "junk", model = "junk";
    splitMakerModel(nullptr, maker, model);
    EXPECT_EQ(maker, "");
    EXPECT_EQ(model, "");
}

TEST(LensLookup, ExactAndCompatibleListsFromTheDatabase) {
    const Strings list = listing("", kCamera, kLensText, 4.0f, 50.0f);
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0], "OK: Exact match");
    const size_t sep = separatorIndex(list);
    ASSERT_LT(sep, list.size());
    const Strings exact(list.begin() + 1, list.begin() + static_cast<long>(sep));
    const Strings compatible(list.begin() + static_cast<long>(sep) + 1, list.end());
    EXPECT_NE(std::find(exact.begin(), exact.end(), kLensLabel), exact.end());
    ASSERT_FALSE(compatible.empty());
    // No exact entry is repeated among the compatible lenses.
    for (const std::string& e : exact)
        EXPECT_EQ(std::find(compatible.begin(), compatible.end(), e), compatible.end()) << e;
    // Canon EF lenses covering 50 mm at f/4 are compatible; a lens that stops
    // short of 50 mm, one that cannot open to f/4 and one of another mount are not.
    auto has = [&](const char* s) {
        return std::find(compatible.begin(), compatible.end(), s) != compatible.end();
    };
    EXPECT_TRUE(has("Canon / Canon EF 50mm f/1.4 USM"));
    EXPECT_TRUE(has("Canon / Canon EF 24-70mm f/2.8L II USM"));
    EXPECT_FALSE(has("Canon / Canon EF 17-40mm f/4L USM"));
    for (const std::string& c : compatible) {
        EXPECT_EQ(c.find("Nikkor"), std::string::npos) << c;
        EXPECT_EQ(c.find("Canon EF-M"), std::string::npos) << c;
    }

    // Without aperture and focal length every calibrated Canon EF lens fits.
    const Strings all = listing("", kCamera, kLensText);
    EXPECT_GT(all.size(), list.size());
    EXPECT_NE(std::find(all.begin(), all.end(), "Canon / Canon EF 17-40mm f/4L USM"), all.end());
}

// Lenses of the database without a largest f-number fit only at their
// smallest one: "Canon EF 17-40mm f/4L USM" (f/4, no maximum) fits f/4.0 but
// not f/5.6; "Canon EF 16-35mm f/2.8L III USM" (f/2.8, no maximum) fits neither.
TEST(LensLookup, ApertureWithoutMaximumMatchesOnlyTheMinimum) {
    struct Case {
        float aperture;
        const char* lens;
        bool listed;
    } cases[] = {
        {4.0f, "Canon / Canon EF 17-40mm f/4L USM", true},
        {5.6f, "Canon / Canon EF 17-40mm f/4L USM", false},
        {4.0f, "Canon / Canon EF 16-35mm f/2.8L III USM", false},
        {2.8f, "Canon / Canon EF 16-35mm f/2.8L III USM", true},
        {0.0f, "Canon / Canon EF 16-35mm f/2.8L III USM", true},
    };
    for (const Case& c : cases) {
        const Strings list = listing("", kCamera, "", c.aperture, 30.0f);
        EXPECT_EQ(std::find(list.begin(), list.end(), c.lens) != list.end(), c.listed)
            << c.lens << " at f/" << c.aperture;
    }
}

TEST(LensLookup, CameraFoundByMakerAndModelOnTheSecondSearch) {
    Db db;
    // lensfun does not know the whole text as a model ...
    const lfCamera** whole = lf_db_find_cameras_ext(db.db, nullptr, "Sony ILCE-6000", 2);
    EXPECT_EQ(whole, nullptr);
    lf_free(whole);
    // ... but knows maker Sony with model ILCE-6000.
    const Strings list = listing("", "Sony ILCE-6000", "E PZ 16-50mm f/3.5-5.6 OSS");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], "OK: Exact match");
    EXPECT_EQ(list[1], "Sony / E PZ 16-50mm f/3.5-5.6 OSS");
}

TEST(LensLookup, NoExactMatchListsSeparatorThenCompatibleLenses) {
    const Strings list = listing("", kCamera, "");
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], "OK: No exact matches");
    EXPECT_EQ(list[1], "-");
}

TEST(LensLookup, SerializedListDecodesToTheListAndStopsWhenFull) {
    const Strings list = listing("", kCamera, kLensText, 4.0f, 50.0f);
    size_t need = 1;
    for (const std::string& s : list) need += 2 * s.size() + 1;

    std::vector<char> out(need + 16, 'x');
    int32_t cap = static_cast<int32_t>(out.size());
    EXPECT_TRUE(getMatchingLenses("", kCamera, kLensText, out.data(), &cap, 4.0f, 50.0f));
    EXPECT_EQ(static_cast<size_t>(cap), need);
    Strings decoded;
    size_t p = 0;
    while (out[p] != 0) {
        std::string s;
        for (; out[p] != 0; p += 2) {
            ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(out[p])) &&
                        !std::isupper(static_cast<unsigned char>(out[p])));
            s.push_back(static_cast<char>(std::stoi(std::string(out.data() + p, 2), nullptr, 16)));
        }
        decoded.push_back(s);
        ++p;
    }
    EXPECT_EQ(p + 1, need);
    EXPECT_EQ(decoded, list);
    EXPECT_EQ(out[need], 'x');

    // Room for the first two entries only: the third is replaced by one zero.
    const size_t two = 2 * list[0].size() + 1 + 2 * list[1].size() + 1;
    std::fill(out.begin(), out.end(), 'x');
    cap = static_cast<int32_t>(two + 2 * list[2].size() + 2);  // 2 x len + 2 >= remaining
    EXPECT_FALSE(getMatchingLenses("", kCamera, kLensText, out.data(), &cap, 4.0f, 50.0f));
    EXPECT_EQ(static_cast<size_t>(cap), two + 1);
    EXPECT_EQ(out[two], 0);
    EXPECT_EQ(out[two + 1], 'x');

    // Capacity 2 or less: cleared, nothing serialized.
    std::fill(out.begin(), out.end(), 'x');
    cap = 2;
    EXPECT_FALSE(getMatchingLenses("", kCamera, kLensText, out.data(), &cap, 0, 0));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 'x');
    EXPECT_FALSE(getMatchingLenses("", kCamera, kLensText, nullptr, &cap, 0, 0));
    EXPECT_FALSE(getMatchingLenses("", kCamera, kLensText, out.data(), nullptr, 0, 0));
}

// ---------------------------------------------------------------------------
// Correction of a synthetic distorted grid.

constexpr int kW = 960, kH = 640, kGrid = 80;
constexpr float kFocal = 24.0f, kAperture = 4.0f;

struct Lensfun {
    Db db;
    const lfCamera** cams = nullptr;
    const lfLens** lenses = nullptr;
    const lfCamera* camera = nullptr;
    const lfLens* lens = nullptr;
    Lensfun() {
        cams = lf_db_find_cameras_ext(db.db, nullptr, kCamera, 2);
        if (cams) camera = cams[0];
        if (camera) lenses = lf_db_find_lenses_hd(db.db, camera, nullptr, kLensText, 2);
        for (int i = 0; lenses && lenses[i]; ++i)
            if (std::string(lenses[i]->Maker) + " / " + lenses[i]->Model == kLensLabel) {
                lens = lenses[i];
                break;
            }
    }
    ~Lensfun() {
        lf_free(lenses);
        lf_free(cams);
    }
    // Source coordinates of every pixel; reverse: the distortion itself.
    std::vector<float> coords(bool reverse, float scale) const {
        lfModifier* m = lf_modifier_new(lens, camera->CropFactor, kW, kH);
        lf_modifier_initialize(m, lens, LF_PF_U8, kFocal, kAperture, 0.0f, scale, lens->Type,
                               LF_MODIFY_DISTORTION | LF_MODIFY_GEOMETRY, reverse);
        std::vector<float> c(2 * size_t(kW) * kH);
        // Row by row: lensfun's vector path for whole blocks rounds a few
        // coordinates differently in the last float bits.
        for (int y = 0; y < kH; ++y)
            lf_modifier_apply_geometry_distortion(m, 0, float(y), kW, 1, &c[2 * size_t(y) * kW]);
        lf_modifier_destroy(m);
        return c;
    }
};

// Red: straight grid lines (2 px) every kGrid pixels in undistorted space;
// green and blue: gradients, so the resampling is checked on smooth values too.
std::vector<uint8_t> distortedGrid(const Lensfun& lf) {
    const std::vector<float> c = lf.coords(true, 1.0f);
    std::vector<uint8_t> img(3 * size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const float ux = c[2 * (size_t(y) * kW + x)], uy = c[2 * (size_t(y) * kW + x) + 1];
            const float dx = std::fabs(std::remainder(ux - kW / 2.0f, float(kGrid)));
            const float dy = std::fabs(std::remainder(uy - kH / 2.0f, float(kGrid)));
            uint8_t* p = &img[3 * (size_t(y) * kW + x)];
            // Anti-aliased lines about 2 px wide, so their centres can be
            // measured to a fraction of a pixel.
            const float ink = std::clamp(1.5f - std::min(dx, dy), 0.0f, 1.0f);
            p[0] = static_cast<uint8_t>(255.0f - 255.0f * ink + 0.5f);
            p[1] = static_cast<uint8_t>(std::clamp(ux * 255.0f / kW, 0.0f, 255.0f));
            p[2] = static_cast<uint8_t>(std::clamp(uy * 255.0f / kH, 0.0f, 255.0f));
        }
    return img;
}

// Centre of the red line near `y0` in every column (darkness-weighted over
// a window of +-5 rows), followed from the middle outwards; columns
// where a crossing line darkens the window's ends are skipped. Returns
// max - min of the centres (the bow of the line, in pixels).
double lineBow(const std::vector<uint8_t>& img, int w, int h, int rowLen, double y0) {
    auto ink = [&](int x, int y) { return 255.0 - img[size_t(y) * rowLen + 3 * size_t(x)]; };
    double lo = 1e9, hi = -1e9;
    const int margin = w / 20;
    // Start on the darkest row near y0 in a column between two crossing
    // lines (they lie every kGrid pixels from the centre).
    const int xs = w / 2 + 20;
    double start = y0;
    for (int y = std::max(0, int(y0) - 15), best = -1; y <= std::min(h - 1, int(y0) + 15); ++y)
        if (ink(xs, y) > best) {
            best = static_cast<int>(ink(xs, y));
            start = y;
        }
    for (int dir : {1, -1}) {
        double ref = start;
        for (int x = xs; x >= margin && x < w - margin; x += dir) {
            const int r = static_cast<int>(std::lround(ref));
            if (r - 5 < 0 || r + 5 >= h) return 1e9;
            if (ink(x, r - 5) > 20 || ink(x, r + 5) > 20) continue;
            double sum = 0, sumY = 0;
            for (int y = r - 5; y <= r + 5; ++y) {
                sum += ink(x, y);
                sumY += ink(x, y) * y;
            }
            if (sum < 255) return 1e9;  // lost the line
            ref = sumY / sum;
            lo = std::min(lo, ref);
            hi = std::max(hi, ref);
        }
    }
    return hi - lo;
}

std::vector<uint8_t> transposed(const std::vector<uint8_t>& img, int w, int h, int rowLen) {
    std::vector<uint8_t> t(3 * size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(&t[3 * (size_t(x) * h + y)], &img[size_t(y) * rowLen + 3 * size_t(x)], 3);
    return t;
}

TEST(LensCorrection, DistortedGridComesOutStraightAndMatchesLensfun) {
    Lensfun lf;
    ASSERT_NE(lf.lens, nullptr) << "lens missing from /usr/share/lensfun";
    const std::vector<uint8_t> src = distortedGrid(lf);

    // Lines near the top and the bottom, left and right edges bow in the source.
    const double yTop = kH / 2.0 - 3 * kGrid, yBottom = kH / 2.0 + 3 * kGrid;
    const double xLeft = kW / 2.0 - 5 * kGrid, xRight = kW / 2.0 + 5 * kGrid;
    const std::vector<uint8_t> srcT = transposed(src, kW, kH, 3 * kW);
    const double bowBefore = std::max(
        {lineBow(src, kW, kH, 3 * kW, yTop - 1), lineBow(src, kW, kH, 3 * kW, yBottom + 1),
         lineBow(srcT, kH, kW, 3 * kH, xLeft - 1), lineBow(srcT, kH, kW, 3 * kH, xRight + 1)});
    EXPECT_GT(bowBefore, 5.0);   // about 8 px with this lens at 24 mm
    EXPECT_LT(bowBefore, 50.0);  // and every line was followed

    std::vector<uint8_t> dst(src.size(), 7);
    int32_t w = kW, h = kH, rl = 3 * kW;
    ASSERT_EQ(processImage(lf.camera, lf.lens, &w, &h, &rl, 0, kAperture, kFocal, 3, 8, src.data(),
                           dst.data()),
              1);
    ASSERT_GT(w, kW / 2);
    ASSERT_GT(h, kH / 2);
    EXPECT_EQ(rl, 3 * w);

    // Straight within 1 pixel (measured about 0.7: the source grid is drawn
    // through lensfun's reverse model, which inverts the forward one only
    // approximately, and lines are resampled twice).
    // The correction zooms in slightly, so the lines are searched near the
    // scaled positions.
    const std::vector<float> fwd = lf.coords(false, 0.0f);
    const double zoom = (fwd[2 * (size_t(kH / 2) * kW + kW - 1)] - kW / 2.0) / (kW - 1 - kW / 2.0);
    auto scaled = [&](double v, double centre) { return centre + (v - centre) / zoom; };
    const std::vector<uint8_t> dstT = transposed(dst, w, h, rl);
    const int offX = (kW - w) / 2, offY = (kH - h) / 2;
    const double bowAfter = std::max({lineBow(dst, w, h, rl, scaled(yTop, kH / 2.0) - offY),
                                      lineBow(dst, w, h, rl, scaled(yBottom, kH / 2.0) - offY),
                                      lineBow(dstT, h, w, 3 * h, scaled(xLeft, kW / 2.0) - offX),
                                      lineBow(dstT, h, w, 3 * h, scaled(xRight, kW / 2.0) - offX)});
    EXPECT_LE(bowAfter, 1.0) << "before " << bowBefore;

    // Pixel by pixel against lensfun's modifier applied here: bilinear at the
    // coordinates lensfun gives, within 1 for rounding.
    // The crop is found as the offset at which the result fits best (the
    // white border removed is at most a few pixels here).
    auto mismatches = [&](int ox, int oy) {
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t k = 2 * (size_t(y + oy) * kW + x + ox);
                const float sx = fwd[k], sy = fwd[k + 1];
                if (!(sx >= 0 && sy >= 0 && sx < kW - 1 && sy < kH - 1)) continue;
                const int ix = int(sx), iy = int(sy);
                const double fx = sx - ix, fy = sy - iy;
                for (int c = 0; c < 3; ++c) {
                    auto at = [&](int xx, int yy) {
                        return double(src[3 * (size_t(yy) * kW + xx) + c]);
                    };
                    const double v = (1 - fx) * (1 - fy) * at(ix, iy) +
                                     fx * (1 - fy) * at(ix + 1, iy) +
                                     (1 - fx) * fy * at(ix, iy + 1) + fx * fy * at(ix + 1, iy + 1);
                    if (std::fabs(v - dst[size_t(y) * rl + 3 * size_t(x) + c]) > 1.0) ++bad;
                }
            }
        return bad;
    };
    ASSERT_LE(kW - w, 8);
    ASSERT_LE(kH - h, 8);
    int best = std::numeric_limits<int>::max();
    for (int oy = 0; oy <= kH - h; ++oy)
        for (int ox = 0; ox <= kW - w; ++ox) best = std::min(best, mismatches(ox, oy));
    EXPECT_EQ(best, 0);

    // Before and after side by side for a look.
    tvtest::TempDir tmp;
    std::vector<uint8_t> pair(3 * size_t(2 * kW + 8) * kH, 128);
    for (int y = 0; y < kH; ++y) {
        std::memcpy(&pair[3 * size_t(y) * (2 * kW + 8)], &src[3 * size_t(y) * kW], 3 * size_t(kW));
        if (y < h)
            std::memcpy(&pair[3 * (size_t(y) * (2 * kW + 8) + kW + 8)], &dst[size_t(y) * rl],
                        3 * size_t(w));
    }
    const fs::path png =
        tvtest::save_png("lens_grid_before_after", 2 * kW + 8, kH, 3, pair.data(), tmp);
    EXPECT_FALSE(png.empty());

    // 16-bit: the same image scaled to 16 bits gives the 8-bit result scaled,
    // and padding rounds the row length up to a multiple of 4.
    std::vector<uint16_t> src16(src.size()), dst16(src.size());
    for (size_t i = 0; i < src.size(); ++i) src16[i] = static_cast<uint16_t>(src[i] * 257);
    int32_t w16 = kW - 1, h16 = kH, rl16 = 3 * kW;  // row length with slack
    ASSERT_EQ(processImage(lf.camera, lf.lens, &w16, &h16, &rl16, 1, kAperture, kFocal, 3, 16,
                           reinterpret_cast<const uint8_t*>(src16.data()),
                           reinterpret_cast<uint8_t*>(dst16.data())),
              1);
    EXPECT_EQ(rl16 % 4, 0);
    EXPECT_LE(rl16, 3 * kW);
    EXPECT_GE(rl16, 3 * w16);
}

// A lens with an off-centre distortion leaves white borders that automatic
// scaling does not cover: the result is the corrected image with those
// columns and rows cut away, rows packed at the new row length. The
// expectation is built here from lensfun's coordinates: white outside the
// source, the border limits, then the crop.
TEST(LensCorrection, WhiteBordersAreCroppedAndRowsPacked) {
    Lensfun lf;
    ASSERT_NE(lf.camera, nullptr);
    struct Case {
        float centre, k1;
        int bps, pad, slack;
    } cases[] = {
        {0.1f, -0.05f, 8, 0, 0}, {0.1f, -0.05f, 8, 1, 0}, {0.1f, -0.05f, 16, 1, 5},
        {0.1f, 0.05f, 8, 1, 0},  {0.1f, 0.05f, 16, 0, 3}, {-0.05f, -0.2f, 8, 0, 2},
    };
    const int W = 402, H = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "centre " << c.centre << " k1 " << c.k1 << " bps "
                                        << c.bps << " pad " << c.pad << " slack " << c.slack);
        lfLens* lens = lf_lens_new();
        lens->MinFocal = lens->MaxFocal = 50.0f;
        lens->CropFactor = 1.0f;
        lens->Type = LF_RECTILINEAR;
        lens->CenterX = lens->CenterY = c.centre;
        lfLensCalibDistortion d{};
        d.Model = LF_DIST_MODEL_POLY3;
        d.Focal = 50.0f;
        d.Terms[0] = c.k1;
        lf_lens_add_calib_distortion(lens, &d);

        const int rl = 3 * W + c.slack;
        const double maxV = c.bps == 8 ? 255 : 65535;
        std::vector<uint16_t> src(size_t(rl) * H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 3 * W; ++x)
                src[size_t(y) * rl + x] = static_cast<uint16_t>((x * 7 + y * 13) % int(maxV + 1));
        std::vector<uint8_t> src8(src.begin(), src.end());
        if (c.bps == 8)
            for (auto& v : src8) v = static_cast<uint8_t>(v & 255);

        // Expected, full size.
        lfModifier* m = lf_modifier_new(lens, lf.camera->CropFactor, W, H);
        lf_modifier_initialize(m, lens, LF_PF_U8, 50.0f, 0.0f, 0.0f, 0.0f, lens->Type,
                               LF_MODIFY_DISTORTION | LF_MODIFY_GEOMETRY, false);
        std::vector<double> want(size_t(3) * W * H);
        std::vector<float> row(2 * W);
        int left = -1, right = W, top = -1, bottom = H;
        for (int y = 0; y < H; ++y) {
            lf_modifier_apply_geometry_distortion(m, 0, float(y), W, 1, row.data());
            for (int x = 0; x < W; ++x) {
                const float sx = row[2 * x], sy = row[2 * x + 1];
                const bool outX = !(sx > -1 && sx < W - 1), outY = !(sy > -1 && sy < H - 1);
                double* o = &want[3 * (size_t(y) * W + x)];
                if (outX || outY) {
                    o[0] = o[1] = o[2] = maxV;
                    if (outX && x < W / 2) left = std::max(left, x);
                    if (outX && x > W / 2) right = std::min(right, x);
                    if (outY && y < H / 2) top = std::max(top, y);
                    if (outY && y > H / 2) bottom = std::min(bottom, y);
                    continue;
                }
                const int ix = int(sx), iy = int(sy);
                const double fx = std::max(0.0, double(sx) - ix),
                             fy = std::max(0.0, double(sy) - iy);
                for (int k = 0; k < 3; ++k) {
                    auto at = [&](int xx, int yy) {
                        const size_t i = size_t(yy) * rl + 3 * size_t(xx) + k;
                        return c.bps == 8 ? double(src8[i]) : double(src[i]);
                    };
                    o[k] = (1 - fx) * (1 - fy) * at(ix, iy) + fx * (1 - fy) * at(ix + 1, iy) +
                           (1 - fx) * fy * at(ix, iy + 1) + fx * fy * at(ix + 1, iy + 1);
                }
            }
        }
        lf_modifier_destroy(m);
        ASSERT_TRUE(left >= 0 || top >= 0 || right < W || bottom < H) << "no border to crop";

        // Exactly sized buffers, so a read or write past them shows under
        // AddressSanitizer.
        const size_t bytes = size_t(rl) * H * (c.bps / 8);
        std::vector<uint8_t> in(bytes), out(bytes);
        std::memcpy(in.data(),
                    c.bps == 8 ? static_cast<const void*>(src8.data())
                               : static_cast<const void*>(src.data()),
                    bytes);
        int32_t w = W, h = H, r = rl;
        ASSERT_EQ(processImage(lf.camera, lens, &w, &h, &r, c.pad, 0.0f, 50.0f, 3, c.bps, in.data(),
                               out.data()),
                  1);
        lf_lens_destroy(lens);
        EXPECT_EQ(w, right - left - 1);
        EXPECT_EQ(h, bottom - top - 1);
        int wantRl = 3 * w;
        if (c.pad) wantRl = (wantRl + 3) / 4 * 4;
        EXPECT_EQ(r, std::min(rl, wantRl));
        int bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x) {
                const size_t i = size_t(y) * r + x;
                const double got =
                    c.bps == 8 ? out[i] : reinterpret_cast<const uint16_t*>(out.data())[i];
                const double e = want[3 * (size_t(y + top + 1) * W + left + 1) + x];
                // 16-bit values are truncated from float sums, a little
                // coarser than the double reference.
                if (std::fabs(got - e) > (c.bps == 8 ? 1.0 : 1.5)) ++bad;
            }
        EXPECT_EQ(bad, 0);
    }
}

// Lens numbering of the correction follows the listing: exact matches, the
// separator, then the compatible lenses.
TEST(LensCorrection, LensNumbersFollowTheListing) {
    const Strings list = listing("", kCamera, kLensText, kAperture, kFocal);
    const int32_t sep = static_cast<int32_t>(separatorIndex(list)) - 1;  // E
    ASSERT_GE(sep, 1);
    const int32_t count = static_cast<int32_t>(list.size()) - 1;  // entries after the status

    std::vector<uint8_t> src(3 * 64 * 48, 200), dst(src.size());
    auto run = [&](int32_t n) {
        int32_t w = 64, h = 48, rl = 3 * 64;
        return getOrProcessWithMatchingLensesImpl("", kCamera, kLensText, kAperture, kFocal, n, &w,
                                                  &h, &rl, 0, 3, 8, src.data(), dst.data());
    };
    EXPECT_EQ(run(0), Strings{"OK: Processed image"});
    EXPECT_EQ(run(sep), Strings{"ERR: -102 Lens requested was the separator"});
    EXPECT_EQ(run(sep + 1), Strings{"OK"});
    EXPECT_EQ(run(count - 1), Strings{"OK"});
    EXPECT_EQ(
        run(count),
        Strings{"ERR: -105 Requested lens number greater than the number of matching lenses"});

    // Without exact matches number 0 is the separator and 1 the first compatible lens.
    int32_t w = 64, h = 48, rl = 3 * 64;
    EXPECT_EQ(getOrProcessWithMatchingLensesImpl("", kCamera, "", 0, 0, 0, &w, &h, &rl, 0, 3, 8,
                                                 src.data(), dst.data()),
              Strings{"ERR: -102 Lens requested was the separator"});
    EXPECT_EQ(getOrProcessWithMatchingLensesImpl("", kCamera, "", 0, 0, 1, &w, &h, &rl, 0, 3, 8,
                                                 src.data(), dst.data()),
              Strings{"OK"});

    // The C entry point writes the corrected geometry back.
    int32_t g[3] = {64, 48, 3 * 64};
    EXPECT_EQ(lensCorrectionWithLens("", kCamera, kLensText, 0, g, 0, kAperture, kFocal, 3, 8,
                                     src.data(), dst.data()),
              1);
    EXPECT_GT(g[0], 0);
    EXPECT_LE(g[0], 64);
    EXPECT_EQ(g[2], 3 * g[0]);
}

// ---------------------------------------------------------------------------
// exiftool's lens identification.

TEST(LensExiftool, LensIdLineFromTheToolGivesTheExactMatch) {
    tvtest::TempDir tmp;
    const fs::path log = tmp / "args.txt";
    writeFakeExiftool(tmp / "res", log, "EF24-105mm f/4L IS USM");
    // A name with a blank, an apostrophe and shell characters reaches the tool
    // unchanged as one argument.
    const fs::path photo = tmp / "my photo's $(touch x);`x`.jpg";
    tvtest::write_file(photo, "x", 1);
    ResourcesDir res(tmp / "res");

    const Strings list = listing(photo.c_str(), kCamera, "no such lens");
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], "OK: Exact match");
    EXPECT_NE(std::find(list.begin(), list.end(), kLensLabel), list.end());
    std::ifstream in(log);
    std::string arg, extra;
    ASSERT_TRUE(std::getline(in, arg));
    EXPECT_EQ(arg, photo.string());
    EXPECT_FALSE(std::getline(in, extra)) << "one argument only";
    EXPECT_FALSE(fs::exists(tmp / "x"));

    // A lens text that already names a calibrated lens does not ask the tool.
    fs::remove(log);
    EXPECT_EQ(listing(photo.c_str(), kCamera, kLensText)[0], "OK: Exact match");
    EXPECT_FALSE(fs::exists(log));

    // A path starting with a dash is not taken for an option.
    lensIdFromExiftool(lensExiftoolPath(), "-ver");
    std::ifstream in2(log);
    ASSERT_TRUE(std::getline(in2, arg));
    EXPECT_EQ(arg, "./-ver");
}

TEST(LensExiftool, MissingToolOrLineListsNoExactMatches) {
    tvtest::TempDir tmp;
    {
        ResourcesDir res(tmp / "empty");  // no metadata/exiftool there
        EXPECT_EQ(lensExiftoolPath(), "");
        EXPECT_EQ(listing("/nonexistent.jpg", kCamera, "")[0], "OK: No exact matches");
    }
    writeFakeExiftool(tmp / "res", tmp / "log", "");
    ResourcesDir res(tmp / "res");
    EXPECT_EQ(lensIdFromExiftool(lensExiftoolPath(), "/nonexistent.jpg"), "");
    EXPECT_EQ(listing("/nonexistent.jpg", kCamera, "")[0], "OK: No exact matches");
}

TEST(LensExiftool, RealToolOnPhotographs) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    unsetenv("TV_RESOURCES_DIR");
    ASSERT_FALSE(lensExiftoolPath().empty());

    // A JPEG tagged with exiftool itself.
    tvtest::TempDir tmp;
    const fs::path jpg = tmp / "tagged.jpg";
    ASSERT_EQ(tvtest::run_tool({"convert", "-size", "16x16", "xc:gray", jpg.string()}).exitCode, 0);
    ASSERT_EQ(tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-Make=Canon",
                                "-Model=Canon EOS 5D Mark III", "-LensModel=EF24-105mm f/4L IS USM",
                                jpg.string()})
                  .exitCode,
              0);
    EXPECT_EQ(lensIdFromExiftool(lensExiftoolPath(), jpg.string()), "EF24-105mm f/4L IS USM");
    const Strings list = listing(jpg.c_str(), kCamera, "");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0], "OK: Exact match");
    EXPECT_NE(std::find(list.begin(), list.end(), kLensLabel), list.end());

    // A real camera file whose metadata carries the lens only in exiftool's reading.
    TV_REQUIRE_TESTDATA();
    const fs::path sony = tvtest::shared_testdata() / "jpeg" / "sony-alpha-6000.jpg";
    const Strings s = listing(sony.c_str(), "ILCE-6000", "", 0, 16.0f);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0], "OK: Exact match");
    EXPECT_EQ(s[1], "Sony / E PZ 16-50mm f/3.5-5.6 OSS");
}

// ---------------------------------------------------------------------------
// Bad input.

TEST(LensErrors, StatusTextsAndCodes) {
    const std::string noCamera = "ERR: -104 Cannot find a matching camera in database";
    struct ListCase {
        const char* camera;
        const char* lens;
        const char* status;
    } lists[] = {
        {"No Such Camera 9000", kLensText, noCamera.c_str()},
        {"", kLensText, noCamera.c_str()},
        {nullptr, nullptr, noCamera.c_str()},
        {"   ", "", noCamera.c_str()},
        {kCamera, nullptr, "OK: No exact matches"},
        {kCamera, "", "OK: No exact matches"},
    };
    for (const ListCase& c : lists)
        EXPECT_EQ(listing(nullptr, c.camera, c.lens)[0], c.status)
            << (c.camera ? c.camera : "(null)");

    std::vector<uint8_t> src(3 * 40 * 30, 100), dst(src.size() + 64);
    struct Case {
        const char* name;
        const char* camera;
        int32_t lensNumber;
        int32_t w, h, rl, spp, bps;
        float focal;
        bool nullGeometry, nullSource;
        int32_t code;
    } cases[] = {
        {"no camera", "No Such Camera 9000", 0, 40, 30, 120, 3, 8, 0, false, false, -104},
        {"empty camera", "", 0, 40, 30, 120, 3, 8, 0, false, false, -104},
        {"separator", kCamera, 2, 40, 30, 120, 3, 8, 0, false, false, -102},
        {"beyond the list", kCamera, 100000, 40, 30, 120, 3, 8, 0, false, false, -105},
        {"negative lens number", kCamera, -1, 40, 30, 120, 3, 8, 0, false, false, -1},
        {"spp 4", kCamera, 0, 40, 30, 160, 4, 8, 0, false, false, -101},
        {"spp 1", kCamera, 0, 40, 30, 40, 1, 8, 0, false, false, -101},
        {"bps 12", kCamera, 0, 40, 30, 120, 3, 12, 0, false, false, -2},
        {"width 0", kCamera, 0, 0, 30, 120, 3, 8, 0, false, false, -1},
        {"height 0", kCamera, 0, 40, 0, 120, 3, 8, 0, false, false, -1},
        {"negative width", kCamera, 0, -40, 30, 120, 3, 8, 0, false, false, -1},
        {"row length short", kCamera, 0, 40, 30, 119, 3, 8, 0, false, false, -1},
        {"null geometry", kCamera, 0, 40, 30, 120, 3, 8, 0, true, false, -1},
        {"null source", kCamera, 0, 40, 30, 120, 3, 8, 0, false, true, -1},
    };
    for (const Case& c : cases) {
        int32_t g[3] = {c.w, c.h, c.rl};
        const int32_t rc = lensCorrectionWithLens(
            "", c.camera, kLensText, c.lensNumber, c.nullGeometry ? nullptr : g, 0, 0, c.focal,
            c.spp, c.bps, c.nullSource ? nullptr : src.data(), dst.data());
        EXPECT_EQ(rc, c.code) << c.name;
        if (!c.nullGeometry) {
            EXPECT_EQ(g[0], c.w) << c.name << ": geometry kept on failure";
            EXPECT_EQ(g[1], c.h) << c.name;
        }
    }
    EXPECT_EQ(
        processImage(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 3, 8, nullptr, nullptr),
        -1);
}

// Absurd focal lengths and apertures: the result stays inside the image and
// its geometry is sane.
TEST(LensErrors, AbsurdFocalLengthsNeverCrash) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<uint8_t> src(3 * 40 * 30, 100), dst(src.size());
    for (float f : {1e30f, -5.0f, 0.001f, 1e6f, nan, inf, -inf}) {
        int32_t g[3] = {40, 30, 120};
        const int32_t rc = lensCorrectionWithLens("", kCamera, kLensText, 0, g, 1, f, f, 3, 8,
                                                  src.data(), dst.data());
        EXPECT_EQ(rc, 1) << f;
        EXPECT_GE(g[0], 1) << f;
        EXPECT_LE(g[0], 40) << f;
        EXPECT_GE(g[1], 1) << f;
        EXPECT_LE(g[1], 30) << f;
        EXPECT_GE(g[2], 3 * g[0]) << f;
        EXPECT_LE(g[2], 120) << f;
        // Listing with the same values answers with a status too.
        EXPECT_EQ(listing("", kCamera, kLensText, f, f)[0], "OK: Exact match") << f;
    }
}

}  // namespace
