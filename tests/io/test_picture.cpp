// A finished picture made what its file holds: every source (8 or 16 bits,
// grey or colour, with or without alpha, padded rows) written as JPEG, 8-bit
// and 16-bit TIFF, read back by ImageMagick and djpeg; descriptions no writer
// takes, and rows that never come, leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "test_support.h"
#include "wq_jpeg.h"
#include "wq_picture.h"

namespace fs = std::filesystem;

namespace {

// A picture whose every sample differs from its neighbours' and whose high
// and low bytes differ: a row read at the wrong length, a sample read at the
// wrong width or an alpha taken for a colour shows.
struct Source {
    int w, h, spp, bits;
    int64_t rowBytes;
    std::vector<uint8_t> px;
};

Source makeSource(int w, int h, int spp, int bits, int pad) {
    Source s{w, h, spp, bits, int64_t(w) * spp * (bits / 8) + pad, {}};
    s.px.assign(size_t(s.rowBytes) * size_t(h), 0xEE);  // padding never read
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c) {
                const size_t i = size_t(x) * size_t(spp) + size_t(c);
                const bool alpha = (spp == 2 || spp == 4) && c == spp - 1;
                const unsigned v16 = alpha ? 0x8000u : (x * 2111u + y * 977u + c * 20011u) & 0xFFFF;
                uint8_t* row = s.px.data() + y * s.rowBytes;
                if (bits == 16) {
                    const uint16_t v = uint16_t(v16);
                    std::memcpy(row + 2 * i, &v, 2);
                } else {
                    row[i] = uint8_t(v16 >> 8);
                }
            }
    // The last row ends without its padding: a writer reading past its
    // samples reads past the buffer (seen under AddressSanitizer).
    s.px.resize(size_t(s.rowBytes) * size_t(h - 1) + size_t(w) * size_t(spp) * size_t(bits / 8));
    s.px.shrink_to_fit();
    return s;
}

tv::PictureRows rowsOf(const Source& s) {
    return {s.px.data(), s.w, s.h, s.spp, s.bits, s.rowBytes};
}

// The samples the file must hold: alpha dropped for a JPEG (and by the TIFF
// writer), 16 bits to 8 by the high byte, 8 to 16 by x 257; little-endian.
std::vector<uint8_t> expected(const Source& s, int outBits) {
    const int keep = s.spp == 2 ? 1 : s.spp == 4 ? 3 : s.spp;
    std::vector<uint8_t> out;
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
            for (int c = 0; c < keep; ++c) {
                const size_t i = size_t(x) * size_t(s.spp) + size_t(c);
                const uint8_t* row = s.px.data() + y * s.rowBytes;
                uint16_t v;
                if (s.bits == 16)
                    std::memcpy(&v, row + 2 * i, 2);
                else
                    v = uint16_t(row[i] * 257);
                if (outBits == 16) {
                    out.push_back(uint8_t(v & 0xFF));
                    out.push_back(uint8_t(v >> 8));
                } else {
                    out.push_back(uint8_t(v >> 8));
                }
            }
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return {s.begin(), s.end()};
}

// The file's samples as ImageMagick reads them, grey or RGB, little-endian.
std::vector<uint8_t> readBack(const fs::path& file, int spp, int bits) {
    const auto r =
        tvtest::run_tool({"convert", file.string(), "-depth", std::to_string(bits), "-endian",
                          "LSB", std::string(spp <= 2 ? "gray:" : "rgb:") + "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return bytesOf(r.out);
}

std::string djpeg(const fs::path& file) {
    const auto r = tvtest::run_tool({"djpeg", "-pnm", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

}  // namespace

TEST(WritePicture, EverySourceBecomesWhatItsFileHolds) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir tmp;
    const struct {
        int spp, bits, pad;
    } sources[] = {{3, 8, 0},  {3, 16, 0}, {3, 16, 10}, {1, 8, 3},
                   {1, 16, 0}, {2, 16, 0}, {4, 8, 0},   {4, 16, 6}};
    const struct {
        tv::PictureFormat format;
        const char* name;
        int bits;
    } formats[] = {{tv::PictureFormat::Jpeg, "jpg", 8},
                   {tv::PictureFormat::Tiff8, "tif", 8},
                   {tv::PictureFormat::Tiff16, "tif", 16}};
    const int w = 37, h = 11;
    for (const auto& src : sources) {
        const Source s = makeSource(w, h, src.spp, src.bits, src.pad);
        const int keep = s.spp == 2 ? 1 : s.spp == 4 ? 3 : s.spp;
        for (const auto& f : formats) {
            const std::string tag = std::to_string(s.spp) + "x" + std::to_string(s.bits) + "+" +
                                    std::to_string(src.pad) + "_" + std::to_string(f.bits) + "." +
                                    f.name;
            SCOPED_TRACE(tag);
            const fs::path out = tmp / ("p" + tag);
            ASSERT_EQ(tv::write_picture(out.c_str(), f.format, rowsOf(s), tv::PictureExtras{}), h);
            const auto id =
                tvtest::run_tool({"identify", "-format", "%m %w %h %z %[channels]", out.string()});
            const std::string colours = keep == 1 ? "gray" : "srgb";
            EXPECT_EQ(id.out, std::string(f.format == tv::PictureFormat::Jpeg ? "JPEG" : "TIFF") +
                                  " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                  std::to_string(f.bits) + " " + colours)
                << id.err;
            const std::vector<uint8_t> want = expected(s, f.bits);
            if (f.format != tv::PictureFormat::Jpeg) {
                EXPECT_EQ(readBack(out, keep, f.bits), want);
                continue;
            }
            // Lossy: the same as the plain writer makes of the samples the
            // JPEG must hold.
            const fs::path ref = tmp / ("ref" + tag);
            ImageInfoRecord rec{};
            rec.width = w;
            rec.height = h;
            rec.samplesPerPixel = keep;
            rec.bitsPerSample = 8;
            rec.xResolution = rec.yResolution = 300;
            rec.orientation = 1;
            ASSERT_EQ(WQwritejpg(ref.c_str(), 100, &rec, w * keep, nullptr, nullptr, nullptr, 0,
                                 nullptr, 0, nullptr, want.data()),
                      h);
            EXPECT_EQ(djpeg(out), djpeg(ref));
        }
    }
}

// A 16-bit picture of a smooth ramp as JPEG, copied to a PNG to look at: a
// scrambled save shows as stripes and a repeated left half.
TEST(WritePicture, SixteenBitRampAsJpegLooksLikeTheRamp) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir tmp;
    const int w = 256, h = 64;
    std::vector<uint16_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint16_t* p = &px[(size_t(y) * w + x) * 3];
            p[0] = uint16_t(x * 257);
            p[1] = uint16_t(y * 1040);
            p[2] = uint16_t((w - 1 - x) * 257);
        }
    const fs::path out = tmp / "ramp.jpg";
    ASSERT_EQ(tv::write_picture(out.c_str(), tv::PictureFormat::Jpeg,
                                {px.data(), w, h, 3, 16, int64_t(w) * 6}, tv::PictureExtras{}),
              h);
    const fs::path png = tvtest::visual_dir() / "picture_ramp16_as_jpeg.png";
    ASSERT_EQ(tvtest::run_tool({"convert", out.string(), png.string()}).exitCode, 0);
    // Red rises and blue falls along each row, within the JPEG's loss.
    const auto r = tvtest::run_tool({"convert", out.string(), "-depth", "8", "rgb:-"});
    ASSERT_EQ(r.out.size(), size_t(w) * h * 3);
    for (int y = 0; y < h; y += 9)
        for (int x = 0; x < w; x += 5) {
            const auto* p =
                reinterpret_cast<const uint8_t*>(r.out.data()) + (size_t(y) * w + x) * 3;
            EXPECT_NEAR(p[0], x, 6) << x << "," << y;
            EXPECT_NEAR(p[2], w - 1 - x, 6) << x << "," << y;
        }
}

TEST(WritePicture, RefusesWhatNoWriterTakesAndLeavesNothing) {
    tvtest::TempDir tmp;
    const Source s = makeSource(8, 4, 3, 16, 0);
    const tv::PictureRows good = rowsOf(s);
    const struct {
        const char* name;
        tv::PictureRows rows;
        bool nullPath;
    } cases[] = {
        {"no pixels", {nullptr, 8, 4, 3, 16, 48}, false},
        {"no path", good, true},
        {"no width", {good.pixels, 0, 4, 3, 16, 48}, false},
        {"no height", {good.pixels, 8, 0, 3, 16, 48}, false},
        {"five samples", {good.pixels, 8, 4, 5, 16, 80}, false},
        {"no samples", {good.pixels, 8, 4, 0, 16, 48}, false},
        {"12 bits", {good.pixels, 8, 4, 3, 12, 48}, false},
        {"short rows", {good.pixels, 8, 4, 3, 16, 47}, false},
        {"odd 16-bit rows", {good.pixels, 7, 4, 3, 16, 47}, false},
        {"rows past the writers' count", {good.pixels, 8, 4, 3, 8, int64_t(1) << 32}, false},
    };
    for (const auto& c : cases)
        for (tv::PictureFormat f :
             {tv::PictureFormat::Jpeg, tv::PictureFormat::Tiff8, tv::PictureFormat::Tiff16}) {
            SCOPED_TRACE(c.name);
            const fs::path out = tmp / "refused";
            EXPECT_EQ(tv::write_picture(c.nullPath ? nullptr : out.c_str(), f, c.rows,
                                        tv::PictureExtras{}),
                      -1);
            EXPECT_TRUE(fs::is_empty(tmp.path()));
        }
}

// Rows still being made: a picture the JPEG writer takes as it is is coded
// as the rows come; one converted first waits for all of them, and rows that
// never come leave no file.
TEST(WritePicture, GatedRowsAreWaitedForAndRowsThatNeverComeLeaveNothing) {
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir tmp;
    struct Gate {
        int32_t give;  // rows that ever come
        int32_t asked = 0;
        static int32_t wait(void* ctx, int32_t rows) {
            auto* g = static_cast<Gate*>(ctx);
            g->asked = std::max(g->asked, rows);
            return rows <= g->give ? rows : g->give;
        }
    };
    for (int spp : {3, 4}) {
        SCOPED_TRACE(spp);
        const Source s = makeSource(16, 8, spp, 16, 0);
        Gate all{8};
        const JpegRowGate open{&Gate::wait, &all};
        tv::PictureExtras extras;
        extras.gate = &open;
        const fs::path out = tmp / "gated.jpg";
        EXPECT_EQ(tv::write_picture(out.c_str(), tv::PictureFormat::Jpeg, rowsOf(s), extras), 8);
        EXPECT_EQ(all.asked, 8);
        const fs::path ref = tmp / "whole.jpg";
        EXPECT_EQ(
            tv::write_picture(ref.c_str(), tv::PictureFormat::Jpeg, rowsOf(s), tv::PictureExtras{}),
            8);
        EXPECT_EQ(djpeg(out), djpeg(ref));
        fs::remove(out);
        fs::remove(ref);

        Gate cut{5};
        const JpegRowGate shut{&Gate::wait, &cut};
        extras.gate = &shut;
        EXPECT_EQ(tv::write_picture(out.c_str(), tv::PictureFormat::Jpeg, rowsOf(s), extras), -3);
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}
