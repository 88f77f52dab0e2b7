// The DNG writers: files that raw converters, libtiff and exiftool read, with
// the pixels that were handed in.
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quarnel.h"
#include "image_files.h"
#include "exiftool.h"
#include "test_support.h"

namespace fs = std::filesystem;
using tvtest::run_tool;

namespace {

// A 64 x 48 chart: a grey ramp on the top half, red, green and blue patches
// below. Values are encoded (display-referred) as a result would be.
template <typename T>
std::vector<T> chart(int w, int h, int spp, int maxv) {
    std::vector<T> px(size_t(w) * h * spp, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            T* p = &px[(size_t(y) * w + x) * spp];
            int rgb[3];
            if (y < h / 2) {
                // Dividing by w - 1 puts 0 in the first column and exactly maxv in the last.
                const int g = int(std::lround(double(x) / (w - 1) * maxv));
                rgb[0] = rgb[1] = rgb[2] = g;
            } else {
                // Integer division makes three vertical patches: at w = 64, columns 0 to 21 are
                // red, 22 to 42 green and 43 to 63 blue.
                const int patch = x * 3 / w;
                // At 8 bits the patch's own channel is 191 and the other two are 31.
                for (int c = 0; c < 3; ++c) rgb[c] = c == patch ? maxv * 3 / 4 : maxv / 8;
            }
            if (spp <= 2) {
                p[0] = T(rgb[0]);
            } else {
                for (int c = 0; c < 3; ++c) p[c] = T(rgb[c]);
            }
            // The extra last sample of two- and four-sample pixels is held at its maximum.
            if (spp == 2 || spp == 4) p[spp - 1] = T(maxv);
        }
    return px;
}

// Owns a TIFF handle for one scope, so that a failed ASSERT, which returns from the test at once,
// still closes the file. The handle is null when the open fails, so callers check it before use.
struct Tiff {
    explicit Tiff(const fs::path& p) : t(TIFFOpen(p.c_str(), "r")) {}
    ~Tiff() {
        if (t) TIFFClose(t);
    }
    TIFF* t;
};

// Decodes a finite IEEE half by scaling an integer: exponent 0 means m x 2^-24, otherwise the
// hidden bit 1024 is added and the scale is 2^(e - 25). 0x3C00 has e = 15 and m = 0 and gives 1024
// x 2^-10 = 1; 0x7BFF gives 2047 x 2^5 = 65504.
float half_to_float(uint16_t h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), e - 25);
    return (h & 0x8000) ? -v : v;
}

// Fits only tags that libtiff hands back as one uint16_t, since it writes through the pointer
// unchecked. A tag absent from the file leaves the 0.
uint32_t field16(TIFF* t, ttag_t tag) {
    uint16_t v = 0;
    TIFFGetField(t, tag, &v);
    return v;
}

// The samples of one strip-organised file, as bytes.
std::vector<uint8_t> strip_bytes(TIFF* t) {
    // Only strip 0 is read, so the caller gets the whole image only if all rows lie in one strip.
    const tsize_t n = TIFFStripSize(t);
    std::vector<uint8_t> b(static_cast<size_t>(n));
    EXPECT_EQ(TIFFReadEncodedStrip(t, 0, b.data(), n), n);
    return b;
}

}  // namespace

TEST(Quarnel, IntegerResultsReadByRawConverters) {
    TV_REQUIRE_TOOL("raw-identify");
    TV_REQUIRE_TOOL("dcraw_emu");
    tvtest::TempDir dir;
    const int w = 64, h = 48;
    struct Case {
        int bits, spp, space;
    };
    for (const Case c : {Case{8, 3, 0}, Case{8, 4, 1}, Case{16, 3, 2}, Case{16, 4, 0}}) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " spp " + std::to_string(c.spp) +
                     " space " + std::to_string(c.space));
        const fs::path out = dir / ("r" + std::to_string(c.bits) + "_" + std::to_string(c.spp) +
                                    "_" + std::to_string(c.space) + ".dng");
        int32_t r;
        if (c.bits == 8) {
            auto px = chart<uint8_t>(w, h, c.spp, 255);
            // The stride counts samples, not bytes: the 16-bit call below passes the same w * spp.
            r = wq_write_int8_dng(out.c_str(), w, h, c.spp, w * c.spp, c.space, px.data());
        } else {
            auto px = chart<uint16_t>(w, h, c.spp, 65535);
            r = wq_write_int16_dng(out.c_str(), w, h, c.spp, w * c.spp, c.space, px.data());
        }
        ASSERT_EQ(r, h);

        // libtiff, ImageMagick and exiftool read it without a remark (the
        // 16-bit LinearizationTable stays within the 65535 values libtiff
        // takes).
        tvtest::expect_reads_cleanly(out);
        {
            // The inner block closes the file before the command-line tools open it.
            Tiff t(out);
            ASSERT_TRUE(t.t);
            uint16_t count = 0;
            uint16_t* table = nullptr;
            // The table belongs to libtiff and is valid only while the file is open.
            ASSERT_EQ(TIFFGetField(t.t, TIFFTAG_LINEARIZATIONTABLE, &count, &table), 1);
            // The count is a uint16_t and cannot hold 65536, so the 16-bit table ends at index
            // 65534; a DNG reader maps sample 65535, past the end, to the last entry.
            EXPECT_EQ(count, c.bits == 8 ? 256 : 65535);
            EXPECT_EQ(table[0], 0);
            EXPECT_EQ(table[count - 1], 65535);  // the top value reads as white
            // Catches a table that reaches its top halfway and stays flat.
            EXPECT_LT(table[count / 2], table[count - 2]);
        }
        const auto id = run_tool({"raw-identify", "-v", out.string()});
        ASSERT_EQ(id.exitCode, 0) << id.err;
        EXPECT_NE(id.out.find("Image size:    64 x 48"), std::string::npos) << id.out;
        EXPECT_NE(id.out.find("DNG Version: 1.4.0.0"), std::string::npos) << id.out;

        // sRGB output without auto-brightness: the grey ramp comes back
        // neutral and rising, the patches keep their hue.
        const fs::path ppm = fs::path(out.string() + ".ppm");
        const auto conv = run_tool({"dcraw_emu", "-o", "1", "-W", out.string()});
        ASSERT_EQ(conv.exitCode, 0) << conv.err;
        const tvtest::Image8 img = tvtest::read_pnm(ppm);
        ASSERT_EQ(img.width, w);
        ASSERT_EQ(img.height, h);
        ASSERT_EQ(img.spp, 3);
        auto at = [&](int x, int y, int c) {
            return double(img.px[(size_t(y) * img.width + x) * 3 + c]);
        };
        // Starts below any code, so that a black first sample still counts as rising.
        double last = -1;
        for (int x = 4; x < w; x += 8) {
            const double g = at(x, h / 4, 1);
            EXPECT_GT(g, last);
            last = g;
            for (int ch : {0, 2}) EXPECT_NEAR(at(x, h / 4, ch), g, 6.0);
        }
        for (int patch = 0; patch < 3; ++patch) {
            // The patch centres, x = 10, 31 and 52 at y = 36, lie clear of the borders between
            // patches.
            const int x = patch * w / 3 + w / 6, y = 3 * h / 4;
            for (int ch = 0; ch < 3; ++ch)
                if (ch != patch) {
                    EXPECT_GT(at(x, y, patch), 2 * at(x, y, ch)) << "patch " << patch;
                }
        }
    }
}

TEST(Quarnel, FloatHdrFilesKeepTheirValues) {
    TV_REQUIRE_TOOL("tiffinfo");
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    // Each row holds 111 samples and 7 floats of padding left at -1; a writer that took the rows
    // as packed would shift every row after the first.
    const int w = 37, h = 5, stride = w * 3 + 7;
    // The samples set below run from 2^-8 to 7 x 2^10 = 7168, with small whole multiples of powers
    // of two, so a half holds them without overflow or loss.
    std::vector<float> px(size_t(stride) * h, -1.0f);
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < w * 3; ++i)
            px[size_t(y) * stride + i] = std::ldexp(1.0f + i % 7, y * 4 - 8 + i % 3);
    px[0] = NAN;
    px[1] = -3.0f;
    px[2] = INFINITY;
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const fs::path out = dir / ("hdr" + std::to_string(bits) + ".dng");
        ASSERT_EQ(wq_write_float_dng(out.c_str(), w, h, 3, bits, stride, 2, px.data()), h);

        const auto info = run_tool({"tiffinfo", out.string()});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("Bits/Sample: " + std::to_string(bits)), std::string::npos);
        EXPECT_NE(info.out.find("Sample Format: IEEE floating point"), std::string::npos);

        tvtest::expect_reads_cleanly(out);

        Tiff t(out);
        ASSERT_TRUE(t.t);
        EXPECT_EQ(field16(t.t, TIFFTAG_PHOTOMETRIC), 34892u);
        const auto b = strip_bytes(t.t);
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < w * 3; ++i) {
                // Rows in the file are packed, 111 samples each, while the source steps by stride.
                const size_t k = size_t(y) * w * 3 + i;
                float got;
                if (bits == 32) {
                    memcpy(&got, &b[4 * k], 4);
                } else {
                    uint16_t hv;
                    memcpy(&hv, &b[2 * k], 2);
                    got = half_to_float(hv);
                }
                float want = px[size_t(y) * stride + i];
                // Negated so that NaN, which fails every ordered comparison, becomes 0 along with
                // the negatives.
                if (!(want > 0)) want = 0;
                // Infinity is expected as the largest finite value of the stored format.
                if (std::isinf(want)) want = bits == 16 ? 65504.0f : 3.4028235e38f;
                // A half keeps 11 significant bits, so rounding stays within about 0.0005 of the
                // value; 32-bit samples and zeros must match exactly.
                EXPECT_NEAR(got, want, std::abs(want) * (bits == 16 ? 1e-3 : 0)) << y << "," << i;
            }
    }
}

TEST(Quarnel, RefusesBadArgumentsAndKeepsEarlierFile) {
    tvtest::TempDir dir;
    const fs::path out = dir / "keep.dng";
    tvtest::write_file(out, "earlier", 7);
    std::vector<uint8_t> px(30 * 3, 100);
    std::vector<float> fp(30 * 3, 1.0f);
    struct Case {
        const char* what;
        int32_t result;
    };
    // The calls run while this array is built; the loop below only compares results. The
    // 70000-wide case passes just 90 bytes of pixels, so it must be refused before they are read.
    // A missing folder has its own code, -2, mapped to -1 here to share the comparison.
    const Case cases[] = {
        {"null path", wq_write_int8_dng(nullptr, 10, 3, 3, 30, 0, px.data())},
        {"null pixels", wq_write_int8_dng(out.c_str(), 10, 3, 3, 30, 0, nullptr)},
        {"zero width", wq_write_int8_dng(out.c_str(), 0, 3, 3, 30, 0, px.data())},
        {"short rows", wq_write_int8_dng(out.c_str(), 10, 3, 3, 29, 0, px.data())},
        {"five samples", wq_write_int8_dng(out.c_str(), 6, 3, 5, 30, 0, px.data())},
        {"colour space 3", wq_write_int8_dng(out.c_str(), 10, 3, 3, 30, 3, px.data())},
        {"too wide", wq_write_int8_dng(out.c_str(), 70000, 1, 1, 70000, 0, px.data())},
        {"float bits 8", wq_write_float_dng(out.c_str(), 10, 3, 3, 8, 30, 0, fp.data())},
        {"float grey", wq_write_float_dng(out.c_str(), 10, 3, 1, 32, 30, 0, fp.data())},
        {"missing folder",
         wq_write_int8_dng((dir / "no" / "x.dng").c_str(), 10, 3, 3, 30, 0, px.data()) == -2 ? -1
                                                                                             : 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, -1) << c.what;
    // Still the seven bytes written at the start, so no refused call truncated the file.
    EXPECT_EQ(tvtest::read_file(out).size(), 7u);
    // One entry means that no temporary or partial file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
