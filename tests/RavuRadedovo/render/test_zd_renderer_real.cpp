// Real Radiance files rendered end to end at the method's default settings:
// read with the engine's reader, filled into the XYZ bitmap, rendered, and
// written as TIFF with the engine's writer. tiffinfo checks each TIFF; a PNG
// of each is kept under build/looks/radedovo/ for looking at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "render_util.h"
#include "test_support.h"
#include "wq_radiance.h"
#include "wq_tiffwrite.h"

using namespace ZiDezavo;
namespace fs = std::filesystem;

namespace {

struct Rendered {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // top row first, red first
};

// The reader's result (an RgbeImage) as linear sRGB (mantissa x 2^(E - 136);
// exponent 0 is black), rendered as the driver does at the method's defaults.
bool RenderRadiance(const fs::path& path, Rendered& out, std::string& why) {
    int32_t dim[3];
    if (rgbe_dim(path.c_str(), dim) < 0) {
        why = "rgbe_dim refused it";
        return false;
    }
    const int w = dim[0], h = dim[1];
    std::vector<uint8_t> rgbe(size_t(4) * w * h);
    const int32_t rc = wq_io_read_rgbe(w, h, path.c_str(), rgbe.data());
    if (rc != h) {
        why = "wq_io_read_rgbe returned " + std::to_string(rc);
        return false;
    }
    auto decode = [&](int x, int y, int c) {
        // Row-planar: w reds, w greens, w blues, then w exponents.
        const uint8_t* row = &rgbe[size_t(y) * w * 4];
        const int e = row[3 * w + x];
        return e == 0 ? 0.0f : std::ldexp(float(row[c * w + x]), e - 136);
    };
    // Images above 600 pixels are reduced by an integer factor (box
    // average) to keep the sanitizer run short.
    const int f = std::max(1, (std::max(w, h) + 599) / 600);
    const int rw = w / f, rh = h / f;
    auto xyz = zdtest::MakeXYZ(rw, rh, [&](int x, int y, float* p) {
        for (int c = 0; c < 3; ++c) {
            float sum = 0.0f;
            for (int j = 0; j < f; ++j)
                for (int i = 0; i < f; ++i) sum += decode(x * f + i, y * f + j, c);
            p[c] = sum / float(f * f);
        }
    });
    cBitmapBGR8 bgr(rw, rh, eColorSpaceID(0));
    cTmRenderer r;
    r.SetInput(xyz.get());
    r.SetOutput(&bgr);
    zdtest::Params{}.ApplyTo(r);
    r.Render();
    out.w = rw;
    out.h = rh;
    out.rgb.resize(size_t(3) * rw * rh);
    for (int y = 0; y < rh; ++y) {
        const uint8_t* row = bgr.GetBitmapArray() + size_t(bgr.GetStride()) * y;
        uint8_t* o = &out.rgb[size_t(3) * rw * y];
        for (int x = 0; x < rw; ++x) {
            o[3 * x] = row[3 * x + 2];
            o[3 * x + 1] = row[3 * x + 1];
            o[3 * x + 2] = row[3 * x];
        }
    }
    return true;
}

}  // namespace

TEST(ZdRendererReal, RadianceFilesRenderToPlausibleTiffs) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("tiffinfo");
    const fs::path dir = tvtest::shared_testdata() / "hdr";
    ASSERT_TRUE(fs::is_directory(dir));
    const fs::path looks = tvtest::build_dir() / "looks" / "radedovo";
    fs::create_directories(looks);
    tvtest::TempDir tmp;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".hdr") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    int rendered = 0, refused = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.filename().string());
        Rendered img;
        std::string why;
        if (!RenderRadiance(f, img, why)) {
            // The reader refuses a few files by design; that is its business.
            std::printf("not read by the engine's reader: %s (%s)\n", f.filename().c_str(),
                        why.c_str());
            ++refused;
            continue;
        }
        ++rendered;
        ImageInfoRecord info{};
        info.width = img.w;
        info.height = img.h;
        info.samplesPerPixel = 3;
        info.bitsPerSample = 8;
        info.xResolution = 72;
        info.yResolution = 72;
        info.orientation = 1;
        const fs::path tif = tmp / (f.stem().string() + ".tif");
        ASSERT_EQ(buf2tif(img.rgb.data(), &info, 3 * img.w, nullptr, nullptr, nullptr, 0, nullptr,
                          0, nullptr, 0, nullptr, tif.c_str()),
                  img.h);
        const tvtest::ToolResult ti = tvtest::run_tool({"tiffinfo", tif.string()});
        EXPECT_EQ(ti.exitCode, 0) << ti.err;
        EXPECT_NE(ti.out.find("Image Width: " + std::to_string(img.w) +
                              " Image Length: " + std::to_string(img.h)),
                  std::string::npos)
            << ti.out;
        EXPECT_NE(ti.out.find("Bits/Sample: 8"), std::string::npos);
        EXPECT_EQ(ti.err.find("Error"), std::string::npos) << ti.err;

        // Plausible: the image uses most of the range, neither black nor white.
        double mean = 0;
        int lo = 255, hi = 0;
        for (uint8_t v : img.rgb) {
            mean += v;
            lo = std::min<int>(lo, v);
            hi = std::max<int>(hi, v);
        }
        mean /= double(img.rgb.size());
        EXPECT_GT(mean, 25.0);
        EXPECT_LT(mean, 250.0);  // rgb_32x32 is a white field with coloured dots
        EXPECT_GT(hi - lo, 100);

        const fs::path ppm = tmp / (f.stem().string() + ".ppm");
        tvtest::write_pnm(ppm, img.w, img.h, 3, img.rgb.data());
        if (tvtest::have_tool("convert"))
            tvtest::run_tool(
                {"convert", ppm.string(), (looks / (f.stem().string() + ".png")).string()});
    }
    std::printf("rendered %d Radiance files, %d not read\n", rendered, refused);
    EXPECT_GE(rendered, 5);
}
