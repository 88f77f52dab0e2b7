// Real HDR images through every operator at the method's defaults: 8- and
// 16-bit TIFF with the settings XMP checked by tiffinfo and exiftool, and
// PNG copies under build/looks/tonemap to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "tm_test_util.h"
#include "wq_hdr_merge.h"
#include "wq_radiance.h"
#include "wq_tiffwrite.h"

namespace fs = std::filesystem;

namespace {

struct HdrImage {
    std::string name;
    int w = 0, h = 0;
    std::vector<uint8_t> rgbe;
};

// Every Radiance file of the shared data that the reader accepts.
std::vector<HdrImage> radiance_files() {
    std::vector<HdrImage> out;
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(tvtest::shared_testdata() / "hdr"))
        if (e.path().extension() == ".hdr") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        int32_t dim[3] = {};
        if (rgbe_dim(p.c_str(), dim) < 0) continue;
        HdrImage img;
        img.name = p.stem().string();
        img.w = dim[0], img.h = dim[1];
        img.rgbe.resize(size_t(4) * img.w * img.h);
        const int32_t size[2] = {img.w, img.h};
        if (decomp_rle(p.c_str(), size, img.rgbe.data()) != img.h) continue;
        // Halved above 512 pixels, so that the sanitizer build stays quick.
        if (std::max(img.w, img.h) > 512) {
            const int nw = img.w / 2, nh = img.h / 2;
            std::vector<uint8_t> half(size_t(4) * nw * nh);
            if (wq_downsample(img.w, img.h, img.w * 3, nw, nh, nw * 3, 3, 32, img.rgbe.data(),
                              half.data()) <= 0)
                continue;
            img.w = nw, img.h = nh, img.rgbe.swap(half);
        }
        out.push_back(std::move(img));
    }
    return out;
}

// The St. Louis bracket merged at an eighth of its size.
HdrImage stlouis_merge() {
    HdrImage img;
    std::vector<uint8_t> src;
    const std::string err =
        tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "stlouis_arch",
                               {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
                                "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
                               8, src, img.w, img.h);
    if (!err.empty()) return img;
    std::vector<float> lut(256);
    std::vector<float> times = {1.0f / 30, 1.0f / 4, 2.0f, 15.0f};
    HdrMergeStats stats{};
    img.rgbe.resize(size_t(4) * img.w * img.h);
    if (wq_hdr_merge(nullptr, 0, 4, img.w, img.h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                     src.data(), &stats, img.rgbe.data()) != img.h)
        img.rgbe.clear();
    img.name = "stlouis_merge";
    return img;
}

struct Look {
    long clippedWhite = 0;  // pixels with all three samples at 255
    long crushed = 0;       // pixels with all three at 0 although the source is not black
    long greyPixels = 0;    // source pixels of equal channels with some light
    long greyOff = 0;       // of those, output channels more than 2 apart
    double mean = 0;
};

Look look_at(const HdrImage& img, const std::vector<uint8_t>& out8) {
    Look l;
    const int64_t w = img.w, n = w * img.h;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* p = &out8[3 * i];
        sum += p[0] + p[1] + p[2];
        if (p[0] == 255 && p[1] == 255 && p[2] == 255) ++l.clippedWhite;
        const int64_t y = i / w, x = i % w;
        const uint8_t* row = img.rgbe.data() + 4 * w * y;
        const bool black = row[3 * w + x] == 0;
        if (!black && p[0] == 0 && p[1] == 0 && p[2] == 0) ++l.crushed;
        if (!black && row[x] == row[w + x] && row[x] == row[2 * w + x] && row[x] > 16) {
            ++l.greyPixels;
            if (std::abs(p[0] - p[1]) > 2 || std::abs(p[1] - p[2]) > 2) ++l.greyOff;
        }
    }
    l.mean = sum / (3.0 * double(n));
    return l;
}

// Writes a TIFF of the result with the method's settings XMP and checks it
// with tiffinfo and exiftool.
void check_tiff(const std::vector<uint8_t>& px, int w, int h, int bits, int method,
                const std::vector<float>& settings, const std::string& name) {
    tvtest::TempDir tmp;
    const fs::path path = tmp / (name + ".tif");
    ImageInfoRecord info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsPerSample = bits;
    info.xResolution = info.yResolution = 72;
    info.orientation = 1;
    TmParam block;
    std::copy(settings.begin(), settings.begin() + 60, block.slot);
    ASSERT_EQ(buf2tif(px.data(), &info, w * 3 * (bits / 8), nullptr, nullptr, nullptr, 0, nullptr,
                      method, &block, 0, nullptr, path.c_str()),
              h)
        << name;
    if (tvtest::have_tool("tiffinfo")) {
        const tvtest::ToolResult r = tvtest::run_tool({"tiffinfo", path.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(
            r.out.find("Image Width: " + std::to_string(w) + " Image Length: " + std::to_string(h)),
            std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Bits/Sample: " + std::to_string(bits)), std::string::npos) << r.out;
    }
    if (tvtest::have_tool("exiftool")) {
        const tvtest::ToolResult r = tvtest::run_tool({"exiftool", "-XMP-wqtm:all", path.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(method_name(method)), std::string::npos) << r.out;
    }
}

// What every operator's rendering of a real image must show: the 8-bit look
// saved, both depths written as TIFF and checked, a mean between 20 and 250
// and grey staying grey. Returns the look for the operator's own checks.
Look check_rendering(const HdrImage& img, const std::vector<uint8_t>& o8,
                     const std::vector<uint8_t>& o16, int method,
                     const std::vector<float>& settings, const std::string& prefix) {
    tmtest::save_look(prefix + "_" + img.name, img.w, img.h, o8.data());
    check_tiff(o8, img.w, img.h, 8, method, settings, prefix + "8_" + img.name);
    check_tiff(o16, img.w, img.h, 16, method, settings, prefix + "16_" + img.name);
    const Look l = look_at(img, o8);
    EXPECT_GT(l.mean, 20.0);
    EXPECT_LT(l.mean, 250.0);
    EXPECT_EQ(l.greyOff, 0);
    return l;
}

// The 16-bit rendering agrees with the 8-bit one within a code on all but
// a thousandth of the samples.
void expect_depths_agree(const HdrImage& img, const std::vector<uint8_t>& o8,
                         const std::vector<uint8_t>& o16) {
    const std::vector<uint8_t> hi = tmtest::to8(o16);
    long far = 0;
    for (size_t i = 0; i < hi.size(); ++i) far += std::abs(hi[i] - o8[i]) > 1;
    EXPECT_LT(double(far), 0.001 * double(img.w) * img.h);
}

class RealImages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (tvtest::shared_testdata().empty()) return;
        images_ = new std::vector<HdrImage>(radiance_files());
        HdrImage m = stlouis_merge();
        if (!m.rgbe.empty()) images_->push_back(std::move(m));
    }
    static void TearDownTestSuite() {
        delete images_;
        images_ = nullptr;
    }
    static std::vector<HdrImage>* images_;
};
std::vector<HdrImage>* RealImages::images_ = nullptr;

TEST_F(RealImages, ReaderAcceptsAllButTheRefusedFiles) {
    TV_REQUIRE_TESTDATA();
    // Nine Radiance files, three refused by the reader by design, and the merge.
    EXPECT_EQ(images_->size(), 7u);
}

TEST_F(RealImages, ZodeZidezivava) {
    TV_REQUIRE_TESTDATA();
    for (const HdrImage& img : *images_) {
        SCOPED_TRACE(img.name);
        int rc = 0;
        const std::vector<float> s = tmtest::defaults(2);
        const std::vector<uint8_t> o8 = tmtest::zode(img.rgbe, img.w, img.h, 8, 4, s, &rc);
        ASSERT_GE(rc, 0);
        const std::vector<uint8_t> o16 = tmtest::zode(img.rgbe, img.w, img.h, 16, 4, s, &rc);
        ASSERT_GE(rc, 0);
        check_rendering(img, o8, o16, 2, s, "zode");
        expect_depths_agree(img, o8, o16);
    }
}

TEST_F(RealImages, DevarezeRivudorid) {
    TV_REQUIRE_TESTDATA();
    for (const HdrImage& img : *images_) {
        SCOPED_TRACE(img.name);
        int rc = 0;
        std::vector<float> after;
        const std::vector<uint8_t> o8 = tmtest::rivudorid(
            img.rgbe, img.w, img.h, 8, 4, tmtest::defaults(3), &rc, nullptr, &after);
        ASSERT_GE(rc, 0);
        const std::vector<uint8_t> o16 =
            tmtest::rivudorid(img.rgbe, img.w, img.h, 16, 4, tmtest::defaults(3), &rc);
        ASSERT_GE(rc, 0);
        const Look l = check_rendering(img, o8, o16, 3, after, "rivudorid");
        // WhiteClip 0.6 % and BlackClip 0.25 %: about that many pixels clip.
        EXPECT_LT(double(l.clippedWhite), 0.02 * double(img.w) * img.h);
        expect_depths_agree(img, o8, o16);
    }
}

TEST_F(RealImages, RavuRadedovo) {
    TV_REQUIRE_TESTDATA();
    for (const HdrImage& img : *images_) {
        SCOPED_TRACE(img.name);
        int rc = 0;
        std::vector<float> after;
        const std::vector<uint8_t> o8 = tmtest::radedovo(
            img.rgbe, img.w, img.h, 8, 4, tmtest::defaults(4), &rc, 0, nullptr, &after);
        ASSERT_EQ(rc, 1);
        // The measured black and white points are kept in slots 17 and 18.
        EXPECT_LE(after[17], after[18]);
        const std::vector<uint8_t> o16 =
            tmtest::radedovo(img.rgbe, img.w, img.h, 16, 4, tmtest::defaults(4), &rc);
        ASSERT_EQ(rc, 1);
        check_rendering(img, o8, o16, 4, after, "radedovo");
    }
}

}  // namespace
