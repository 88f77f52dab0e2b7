// PSD/PSB reader: real files checked against ImageMagick's decode, files
// made by ImageMagick checked against their source pixels, and small crafted
// files for the format's corners and for bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exiftool.h"
#include "rgbe_rows.h"
#include "test_exif_builder.h"
#include "test_support.h"
#include "wq_psd.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

using tvtest::put_be;
using tvtest::resource;
using tvtest::rgbe_value;

// A minimal document: header, no colour-mode data, the given resources, an
// empty layer section, then compression and image data as given.
struct PsdSpec {
    int version = 1;
    int channels = 3;
    uint32_t width = 1, height = 1;
    int bits = 8;
    int mode = 3;
    Bytes resources;
    int compression = 0;
    Bytes data;  // after the compression field
};

Bytes make_psd(const PsdSpec& s) {
    Bytes b = {'8', 'B', 'P', 'S'};
    put_be(b, s.version, 2);
    b.insert(b.end(), 6, 0);
    put_be(b, s.channels, 2);
    put_be(b, s.height, 4);
    put_be(b, s.width, 4);
    put_be(b, s.bits, 2);
    put_be(b, s.mode, 2);
    put_be(b, 0, 4);
    put_be(b, s.resources.size(), 4);
    b.insert(b.end(), s.resources.begin(), s.resources.end());
    put_be(b, 0, s.version == 2 ? 8 : 4);
    put_be(b, s.compression, 2);
    b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

void put_be_float(Bytes& b, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    put_be(b, u, 4);
}

fs::path psd_dir() {
    return tvtest::shared_testdata() / "psd";
}

// ImageMagick's decode of the composite (first image of the file), RGB only,
// 16-bit samples little-endian.
Bytes magick_rgb(const fs::path& file, int depth) {
    auto r = tvtest::run_tool({"convert", file.string() + "[0]", "-alpha", "off", "-endian", "LSB",
                               "-depth", std::to_string(depth), "rgb:-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

struct Loaded {
    int32_t rc = 0;
    PsdInfo info{};
    Bytes pixels;
};

Loaded load(const fs::path& file, int order = 1, int rowSamples = 0) {
    Loaded l;
    l.rc = getPsdInfo(file.c_str(), &l.info);
    if (l.rc <= 0) return l;
    const size_t rowBytes =
        size_t(std::max(rowSamples, 3 * l.info.width)) * (l.info.bitsPerChannel / 8);
    l.pixels.assign(l.info.bitsPerChannel == 32 ? size_t(l.info.width) * l.info.height * 4
                                                : rowBytes * l.info.height,
                    0xEE);
    l.rc = load_psd(order, file.c_str(), &l.info, rowSamples, l.pixels.data());
    return l;
}

// Native 16-bit samples as little-endian bytes, the form of magick_rgb.
Bytes as_le(const Bytes& native16) {
    Bytes b(native16.size());
    for (size_t i = 0; i + 1 < native16.size(); i += 2) {
        uint16_t v;
        memcpy(&v, &native16[i], 2);
        b[i] = (unsigned char)v;
        b[i + 1] = (unsigned char)(v >> 8);
    }
    return b;
}

}  // namespace

TEST(PsdInfoTest, RealFilesHeaderAndResources) {
    TV_REQUIRE_TESTDATA();
    struct Case {
        const char* file;
        int32_t rc_sign;  // 1: success, else the exact code
        int w, h, bits, channels;
        bool icc;
    } cases[] = {
        {"16bit5x5.psd", 1, 5, 5, 16, 3, true},
        {"16bit5x5.psb", 1, 5, 5, 16, 3, true},
        {"32bit5x5.psd", 1, 5, 5, 32, 3, true},
        {"1layer.psd", 1, 101, 55, 8, 3, false},
        {"0layers_tblocks.psb", 1, 150, 150, 8, 3, false},
        {"transparentbg-gimp.psd", 1, 40, 40, 8, 4, false},
        {"ag-psd_16bits_rle.psd", 1, 500, 500, 16, 3, true},
        {"4x4_16bit_grayscale.psd", -3, 0, 0, 0, 0, false},
        {"4x4_32bit_grayscale.psd", -3, 0, 0, 0, 0, false},
        {"4x4_8bit_lab.psd", -3, 0, 0, 0, 0, false},
        {"4x4_8bit_index_color.psd", -3, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        PsdInfo info{};
        const int32_t rc = getPsdInfo((psd_dir() / c.file).c_str(), &info);
        if (c.rc_sign != 1) {
            EXPECT_EQ(rc, c.rc_sign);
            continue;
        }
        ASSERT_GT(rc, 0);
        EXPECT_EQ(rc, info.layerSectionPos);
        EXPECT_EQ(info.width, c.w);
        EXPECT_EQ(info.height, c.h);
        EXPECT_EQ(info.bitsPerChannel, c.bits);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.iccLength > 0, c.icc);
        // ICC profile: byte for byte what exiftool extracts.
        if (c.icc && tvtest::have_tool("exiftool")) {
            Bytes icc(size_t(info.iccLength) + 1, 0);
            ASSERT_EQ(psd_profile((psd_dir() / c.file).c_str(), icc.data()), info.iccLength);
            icc.resize(size_t(info.iccLength));
            EXPECT_EQ(tvtest::exiftool_icc_profile(psd_dir() / c.file), icc);
        }
    }
}

TEST(PsdInfoTest, ResolutionAndExifResources) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    PsdInfo info{};
    const fs::path file = psd_dir() / "metadata.psd";
    ASSERT_GT(getPsdInfo(file.c_str(), &info), 0);
    auto r = tvtest::run_tool({"exiftool", "-s3", "-XResolution", "-YResolution", file.string()});
    ASSERT_EQ(r.exitCode, 0);
    int xr = 0, yr = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%d\n%d", &xr, &yr), 2);
    EXPECT_EQ(info.xResolution, xr);
    EXPECT_EQ(info.yResolution, yr);
    // The EXIF resource's data is a TIFF structure.
    ASSERT_GT(info.exifPos, 0);
    Bytes all = tvtest::read_file(file);
    ASSERT_LT(size_t(info.exifPos) + 4, all.size());
    const std::string head(all.begin() + info.exifPos, all.begin() + info.exifPos + 2);
    EXPECT_TRUE(head == "MM" || head == "II") << head;
}

TEST(PsdLoadTest, RealFilesMatchImageMagick) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    // Files whose composite has no alpha: ImageMagick's decode is the plain
    // sample values.
    for (const char* name : {"16bit5x5.psd", "16bit5x5.psb", "1layer.psd", "2layers.psb",
                             "0layers_tblocks.psb", "4x4_8bit_rgb.psd"}) {
        SCOPED_TRACE(name);
        Loaded l = load(psd_dir() / name);
        ASSERT_EQ(l.rc, l.info.height);
        const int depth = l.info.bitsPerChannel;
        Bytes ours = depth == 16 ? as_le(l.pixels) : l.pixels;
        EXPECT_TRUE(ours == magick_rgb(psd_dir() / name, depth));
    }
}

TEST(PsdLoadTest, SixteenBitPackBitsFile) {
    TV_REQUIRE_TESTDATA();
    // Its writer stored no real merged image ("HasRealMergedData: No"): the
    // PackBits composite is all white, which ImageMagick replaces by the
    // layers. Every one of the 500 x 500 x 3 samples must decode to 65535.
    Loaded l = load(psd_dir() / "ag-psd_16bits_rle.psd");
    ASSERT_EQ(l.rc, 500);
    ASSERT_EQ(l.pixels.size(), size_t(500 * 500 * 6));
    for (size_t i = 0; i < l.pixels.size(); ++i) ASSERT_EQ(l.pixels[i], 0xFF) << i;
}

TEST(PsdLoadTest, AlphaFilesDeliverTheirRgbPlanes) {
    TV_REQUIRE_TESTDATA();
    // The merged image of these files has a fourth (alpha) plane; only the
    // first three are delivered. With alpha switched off ImageMagick shows the
    // colour planes matted, so compare where the alpha is opaque.
    TV_REQUIRE_TOOL("convert");
    for (const char* name : {"metadata.psd", "transparentbg-gimp.psd"}) {
        SCOPED_TRACE(name);
        Loaded l = load(psd_dir() / name);
        ASSERT_EQ(l.rc, l.info.height);
        auto r = tvtest::run_tool(
            {"convert", (psd_dir() / name).string() + "[0]", "-depth", "8", "rgba:-"});
        ASSERT_EQ(r.exitCode, 0);
        const size_t n = size_t(l.info.width) * l.info.height;
        ASSERT_EQ(r.out.size(), n * 4);
        size_t opaque = 0;
        for (size_t i = 0; i < n; ++i) {
            if ((unsigned char)r.out[4 * i + 3] != 255) continue;
            ++opaque;
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(l.pixels[3 * i + c], (unsigned char)r.out[4 * i + c]) << i;
        }
        EXPECT_GT(opaque, 0u);
    }
}

TEST(PsdLoadTest, Float32FilesBecomeRgbe) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    // ImageMagick (Q16) reads the PSB; the PSD holds the same picture but
    // ImageMagick stops at its ZIP-compressed layers.
    Loaded psb = load(psd_dir() / "32bit.psb");
    ASSERT_EQ(psb.rc, 150);
    Loaded psd = load(psd_dir() / "32bit.psd");
    ASSERT_EQ(psd.rc, 150);
    Bytes ref = magick_rgb(psd_dir() / "32bit.psb", 16);
    ASSERT_EQ(ref.size(), size_t(100 * 150 * 6));
    for (const Loaded* l : {&psb, &psd})
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 100; ++x)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * 100 + x) * 3 + c;
                    const float want = float(ref[2 * i] | (ref[2 * i + 1] << 8)) / 65535.0f;
                    const float got = std::min(rgbe_value(l->pixels, 100, x, y, c), 1.0f);
                    // RGBE keeps 8 bits of mantissa relative to the brightest channel.
                    ASSERT_NEAR(got, want, 0.01f) << x << "," << y << "," << c;
                }
}

TEST(PsdLoadTest, ImageMagickFilesAllDepthsAndCompressions) {
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    const int w = 37, h = 23;
    for (int bits : {8, 16})
        for (const char* compress : {"None", "RLE"})
            for (bool alpha : {false, true}) {
                SCOPED_TRACE(std::to_string(bits) + compress + (alpha ? " alpha" : ""));
                const int spp = alpha ? 4 : 3, bytes = bits / 8;
                // Runs and literals both: blocks of flat colour with noise.
                Bytes src(size_t(w) * h * spp * bytes);
                uint32_t seed = 12345;
                for (size_t i = 0; i < src.size(); ++i) {
                    seed = seed * 1103515245u + 12345u;
                    src[i] =
                        (i / 40) % 3 == 0 ? (unsigned char)(i / 97) : (unsigned char)(seed >> 16);
                }
                if (alpha)  // opaque-ish alpha so no encoder mats the colours
                    for (size_t p = 0; p < size_t(w) * h; ++p)
                        for (int k = 0; k < bytes; ++k) src[(p * 4 + 3) * bytes + k] = 0xFF;
                std::string pam = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " +
                                  std::to_string(h) + "\nDEPTH " + std::to_string(spp) +
                                  "\nMAXVAL " + (bits == 8 ? "255" : "65535") + "\nTUPLTYPE " +
                                  (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
                Bytes file(pam.begin(), pam.end());
                file.insert(file.end(), src.begin(), src.end());
                tvtest::write_file(dir / "src.pam", file);
                const fs::path psd = dir / "out.psd";
                auto r = tvtest::run_tool(
                    {"convert", (dir / "src.pam").string(), "-compress", compress, psd.string()});
                ASSERT_EQ(r.exitCode, 0) << r.err;
                Loaded l = load(psd);
                ASSERT_EQ(l.rc, h);
                ASSERT_EQ(l.info.channels, spp);
                for (size_t p = 0; p < size_t(w) * h; ++p)
                    for (int c = 0; c < 3; ++c) {
                        uint32_t want = src[(p * spp + c) * bytes];
                        uint32_t got = l.pixels[(p * 3 + c) * bytes];
                        if (bits == 16) {
                            want = (want << 8) | src[(p * spp + c) * 2 + 1];  // PAM is big-endian
                            uint16_t v;
                            memcpy(&v, &l.pixels[(p * 3 + c) * 2], 2);
                            got = v;
                        }
                        ASSERT_EQ(got, want) << "pixel " << p << " channel " << c;
                    }
            }
}

TEST(PsdLoadTest, OrderAndRowPadding) {
    // 2 x 2 raw 8-bit: planes R = 1..4, G = 11..14, B = 21..24.
    PsdSpec s;
    s.width = 2;
    s.height = 2;
    s.data = {1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24};
    tvtest::TempDir dir;
    tvtest::write_file(dir / "a.psd", make_psd(s));
    Loaded rgb = load(dir / "a.psd", 1, 0);
    ASSERT_EQ(rgb.rc, 2);
    EXPECT_EQ(rgb.pixels, (Bytes{1, 11, 21, 2, 12, 22, 3, 13, 23, 4, 14, 24}));
    Loaded bgr = load(dir / "a.psd", 0, 8);  // rows of 8 samples: 2 padding samples left alone
    ASSERT_EQ(bgr.rc, 2);
    EXPECT_EQ(bgr.pixels,
              (Bytes{21, 11, 1, 22, 12, 2, 0xEE, 0xEE, 23, 13, 3, 24, 14, 4, 0xEE, 0xEE}));
}

TEST(PsdLoadTest, PackBitsRunsLiteralsAndNoOp) {
    // Each plane 6 x 1: 0x02 a b c, 0xFE d, 0x80 gives a b c d d d.
    PsdSpec s;
    s.width = 6;
    s.compression = 1;
    put_be(s.data, 0, 6);  // row-length table: 1 row x 3 channels x 2 bytes (not used)
    for (unsigned char base : {10, 20, 30}) {
        Bytes plane = {0x02,
                       base,
                       (unsigned char)(base + 1),
                       (unsigned char)(base + 2),
                       0xFE,
                       (unsigned char)(base + 3),
                       0x80};
        s.data.insert(s.data.end(), plane.begin(), plane.end());
    }
    tvtest::TempDir dir;
    tvtest::write_file(dir / "p.psd", make_psd(s));
    Loaded l = load(dir / "p.psd");
    ASSERT_EQ(l.rc, 1);
    for (int c = 0; c < 3; ++c) {
        const int b = 10 * (c + 1);
        const int want[6] = {b, b + 1, b + 2, b + 3, b + 3, b + 3};
        for (int x = 0; x < 6; ++x) EXPECT_EQ(l.pixels[3 * x + c], want[x]) << c << "," << x;
    }
}

TEST(PsdLoadTest, PsbDecidedByHeaderNotName) {
    // A PSB (8-byte section length, 4-byte row lengths) named .psd, and a PSD
    // named .psb, both read right.
    tvtest::TempDir dir;
    for (int version : {1, 2}) {
        PsdSpec s;
        s.version = version;
        s.width = 3;
        s.compression = 1;
        s.data.insert(s.data.end(), size_t(3 * (version == 2 ? 4 : 2)), 0);  // row lengths
        for (unsigned char v : {7, 8, 9}) s.data.insert(s.data.end(), {0xFE, v});
        const fs::path p = dir / (version == 2 ? "big.psd" : "small.psb");
        tvtest::write_file(p, make_psd(s));
        Loaded l = load(p);
        ASSERT_EQ(l.rc, 1) << version;
        EXPECT_EQ(l.pixels, (Bytes{7, 8, 9, 7, 8, 9, 7, 8, 9})) << version;
    }
}

TEST(PsdLoadTest, SixteenBitSamplesAreBigEndianInTheFile) {
    PsdSpec s;
    s.bits = 16;
    s.data = {0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF};
    tvtest::TempDir dir;
    tvtest::write_file(dir / "s.psd", make_psd(s));
    Loaded l = load(dir / "s.psd");
    ASSERT_EQ(l.rc, 1);
    uint16_t px[3];
    memcpy(px, l.pixels.data(), 6);
    EXPECT_EQ(px[0], 0x1234);
    EXPECT_EQ(px[1], 0xABCD);
    EXPECT_EQ(px[2], 0x00FF);
}

TEST(PsdLoadTest, Float32PixelsToRgbe) {
    // Pixels (1.0, 0.5, 0.25), (0, 0, 0), and the samples we sanitize:
    // NaN and negatives count as 0, +inf as the picture's largest finite
    // value (blue's 3e38, held at 1e38), a finite 3e38 as 1e38 (exponent
    // 127).
    PsdSpec s;
    s.bits = 32;
    s.width = 4;
    const float planes[3][4] = {
        {1.0f, 0.0f, NAN, -2.0f}, {0.5f, 0.0f, 1.0f, INFINITY}, {0.25f, 0.0f, 0.0f, 3e38f}};
    for (const auto& p : planes)
        for (float v : p) put_be_float(s.data, v);
    tvtest::TempDir dir;
    tvtest::write_file(dir / "f.psd", make_psd(s));
    Loaded l = load(dir / "f.psd");
    ASSERT_EQ(l.rc, 1);
    // Row-planar: R R R R G G G G B B B B E E E E.
    EXPECT_EQ(l.pixels[0], 128);
    EXPECT_EQ(l.pixels[4], 64);
    EXPECT_EQ(l.pixels[8], 32);
    EXPECT_EQ(l.pixels[12], 129);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(l.pixels[4 * c + 1], 0);
    EXPECT_EQ(l.pixels[2], 0);     // NaN red
    EXPECT_EQ(l.pixels[6], 128);   // green 1.0
    EXPECT_EQ(l.pixels[3], 0);     // negative red
    EXPECT_EQ(l.pixels[7], 150);   // +inf green: the picture's 1e38
    EXPECT_EQ(l.pixels[11], 150);  // 1e38 = 0.5877 x 2^127
    EXPECT_EQ(l.pixels[15], 255);
}

// A sun stored as +inf in all three channels reads neutral, at the largest
// finite value of the picture over its channels (red's 8, beside green's 4
// and blue's 0.5), as the same file with that value stored.
TEST(PsdLoadTest, Float32InfinityReadsAsThePicturesLargestFiniteValue) {
    const float I = INFINITY;
    const float stored[3][3] = {{2.0f, I, 8.0f}, {1.0f, I, 4.0f}, {0.5f, I, NAN}};
    const float read[3][3] = {{2.0f, 8.0f, 8.0f}, {1.0f, 8.0f, 4.0f}, {0.5f, 8.0f, 0.0f}};
    tvtest::TempDir dir;
    std::vector<uint8_t> pixels[2];
    int k = 0;
    for (const auto& planes : {stored, read}) {
        PsdSpec s;
        s.bits = 32;
        s.width = 3;
        for (int c = 0; c < 3; ++c)
            for (float v : planes[c]) put_be_float(s.data, v);
        tvtest::write_file(dir / "sun.psd", make_psd(s));
        Loaded l = load(dir / "sun.psd");
        ASSERT_EQ(l.rc, 1);
        pixels[k++] = std::vector<uint8_t>(l.pixels.begin(), l.pixels.begin() + 12);
    }
    EXPECT_EQ(pixels[0], pixels[1]);
    // Row-planar: the sun (8, 8, 8) is 128 in each channel under exponent 132.
    EXPECT_EQ(pixels[0][1], 128);
    EXPECT_EQ(pixels[0][4], 128);
    EXPECT_EQ(pixels[0][7], 128);
    EXPECT_EQ(pixels[0][10], 132);
}

TEST(PsdLoadTest, UnsupportedCompressions) {
    tvtest::TempDir dir;
    struct Case {
        int bits, compression;
    } cases[] = {{32, 1}, {32, 2}, {8, 2}, {16, 3}};
    for (const auto& c : cases) {
        PsdSpec s;
        s.bits = c.bits;
        s.compression = c.compression;
        s.data.assign(64, 0);
        tvtest::write_file(dir / "z.psd", make_psd(s));
        testing::internal::CaptureStderr();
        Loaded l = load(dir / "z.psd");
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.rc, -2) << c.bits << "/" << c.compression;
        if (c.bits == 32) {
            EXPECT_EQ(err, "load_psd rle " + std::to_string(c.compression) +
                               " not supported for 32-bit PSD\n");
        }
    }
}

TEST(PsdLoadTest, BadHeadersAndArguments) {
    tvtest::TempDir dir;
    PsdInfo info{};
    EXPECT_EQ(getPsdInfo((dir / "missing.psd").c_str(), &info), -1);
    EXPECT_EQ(getPsdInfo(nullptr, &info), -1);
    tvtest::write_file(dir / "short.psd", Bytes{'8', 'B'});
    EXPECT_EQ(getPsdInfo((dir / "short.psd").c_str(), &info), -1);
    tvtest::write_file(dir / "png.psd", Bytes{0x89, 'P', 'N', 'G', 0, 0, 0, 0});
    EXPECT_EQ(getPsdInfo((dir / "png.psd").c_str(), &info), -2);
    uint8_t icc[4];
    EXPECT_EQ(psd_profile((dir / "png.psd").c_str(), icc), -2);

    struct Case {
        int channels, mode;
        uint32_t w, h;
        int32_t want;
    } cases[] = {
        {1, 3, 4, 4, -3},            // grey
        {4, 4, 4, 4, -3},            // CMYK
        {3, 3, 0, 4, -3},            // no width
        {3, 3, 0x80000000u, 4, -4},  // beyond int32
        {3, 3, 2000000, 4, -4},      // a side beyond the limit
        {3, 3, 30000, 30000, -4},    // more pixels than the limit
    };
    for (const auto& c : cases) {
        PsdSpec s;
        s.channels = c.channels;
        s.mode = c.mode;
        s.width = c.w;
        s.height = c.h;
        tvtest::write_file(dir / "h.psd", make_psd(s));
        PsdInfo i{};
        EXPECT_EQ(getPsdInfo((dir / "h.psd").c_str(), &i), c.want)
            << c.channels << " " << c.mode << " " << c.w;
    }

    // load_psd refuses bit depths it does not know before opening anything.
    PsdInfo bad{};
    bad.width = bad.height = 1;
    bad.channels = 3;
    bad.bitsPerChannel = 1;
    bad.layerSectionPos = 30;
    uint8_t out[16];
    EXPECT_EQ(load_psd(1, "/nonexistent", &bad, 0, out), -1);
    bad.bitsPerChannel = 8;
    EXPECT_EQ(load_psd(1, "/nonexistent", &bad, 0, out), -1);
    EXPECT_EQ(load_psd(1, "/nonexistent", &bad, 0, nullptr), -1);
}

TEST(PsdLoadTest, HeadersTheFileCannotBackAreRefused) {
    // The composite's three planes must fit the bytes after the compression
    // field: raw at full size, PackBits at its row table plus a 2-byte
    // packet per 128 bytes of a row, deflate at 1032 to 1. A crafted header
    // claiming a large image in a small file is refused by getPsdInfo, so
    // no caller sizes a buffer from it.
    struct Case {
        const char* name;
        int version, compression;
        uint32_t w, h;
        size_t dataBytes;
        bool accepted;
    } cases[] = {
        {"raw, whole", 1, 0, 100, 100, 30000, true},
        {"raw, one byte short", 1, 0, 100, 100, 29999, false},
        {"PackBits, shortest rows", 1, 1, 128, 2, 12 + 12, true},
        {"PackBits, one byte short", 1, 1, 128, 2, 12 + 11, false},
        {"PackBits PSB, table of 4-byte entries", 2, 1, 128, 2, 24 + 12, true},
        {"PackBits PSB, table cut", 2, 1, 128, 2, 23, false},
        {"PackBits, 20000 x 20000 in a small file", 1, 1, 20000, 20000, 4096, false},
        {"deflate, at its best ratio", 1, 2, 1032, 1, 3, true},
        {"deflate, one byte short", 1, 2, 1032, 1, 2, false},
        {"deflate, beyond it", 1, 2, 20000, 20000, 4096, false},
    };
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        PsdSpec s;
        s.version = c.version;
        s.compression = c.compression;
        s.width = c.w;
        s.height = c.h;
        s.data.assign(c.dataBytes, 0x80);  // PackBits no-ops, never packets
        tvtest::write_file(dir / "c.psd", make_psd(s));
        PsdInfo info{};
        const int32_t rc = getPsdInfo((dir / "c.psd").c_str(), &info);
        if (c.accepted) {
            EXPECT_GT(rc, 0) << c.name;
        } else {
            EXPECT_EQ(rc, -4) << c.name;
        }
    }
}

TEST(PsdLoadTest, ResourcesOverrunningTheirSectionAreIgnored) {
    // An ICC resource claiming 1000 bytes inside a 30-byte section.
    Bytes res = {'8', 'B', 'I', 'M', 0x04, 0x0F, 0, 0};
    put_be(res, 1000, 4);
    res.resize(30, 0);
    PsdSpec s;
    s.resources = res;
    s.data = {1, 2, 3};
    tvtest::TempDir dir;
    tvtest::write_file(dir / "r.psd", make_psd(s));
    PsdInfo info{};
    ASSERT_GT(getPsdInfo((dir / "r.psd").c_str(), &info), 0);
    EXPECT_EQ(info.iccLength, 0);
    uint8_t icc[8];
    EXPECT_EQ(psd_profile((dir / "r.psd").c_str(), icc), 0);

    // A well-formed profile resource with an odd size is copied, then the walk
    // goes on past its pad byte to the resolution resource.
    Bytes good = resource(1039, {1, 2, 3, 4, 5});
    Bytes resolution = {0, 72, 0, 0, 0, 1, 0, 1, 0, 96, 0, 0, 0, 1, 0, 1};
    Bytes r2 = resource(1005, resolution);
    good.insert(good.end(), r2.begin(), r2.end());
    s.resources = good;
    tvtest::write_file(dir / "r2.psd", make_psd(s));
    PsdInfo i2{};
    ASSERT_GT(getPsdInfo((dir / "r2.psd").c_str(), &i2), 0);
    EXPECT_EQ(i2.iccLength, 5);
    EXPECT_EQ(i2.xResolution, 72);
    EXPECT_EQ(i2.yResolution, 96);
    uint8_t buf[6] = {};
    EXPECT_EQ(psd_profile((dir / "r2.psd").c_str(), buf), 5);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{1, 2, 3, 4, 5}));
    Loaded l = load(dir / "r2.psd");
    EXPECT_EQ(l.rc, 1);
    EXPECT_EQ(l.pixels, (Bytes{1, 2, 3}));

    // Two profile resources, the second smaller: the length reported is that
    // of the profile psd_profile copies, so a buffer of that length holds it.
    Bytes first(40);
    for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(100 + i);
    Bytes twice = resource(1039, first);
    const Bytes second = resource(1039, {7, 8, 9});
    twice.insert(twice.end(), second.begin(), second.end());
    s.resources = twice;
    tvtest::write_file(dir / "r3.psd", make_psd(s));
    PsdInfo i3{};
    ASSERT_GT(getPsdInfo((dir / "r3.psd").c_str(), &i3), 0);
    ASSERT_EQ(i3.iccLength, 40);
    Bytes icc3(size_t(std::max(i3.iccLength, 0)) + 1, 0);
    EXPECT_EQ(psd_profile((dir / "r3.psd").c_str(), icc3.data()), 40);
    EXPECT_EQ(Bytes(icc3.begin(), icc3.begin() + 40), first);
}

TEST(PsdLoadTest, TruncatedFilesStayInBounds) {
    TV_REQUIRE_TESTDATA();
    // Cut a PackBits file and a raw file at many points: every call returns a
    // code or the height, and never reads or writes outside its buffers
    // (the AddressSanitizer build checks the latter).
    for (const char* name : {"1layer.psd", "2layers.psb", "16bit5x5.psd", "32bit5x5.psd"}) {
        SCOPED_TRACE(name);
        const Bytes full = tvtest::read_file(psd_dir() / name);
        PsdInfo ref{};
        ASSERT_GT(getPsdInfo((psd_dir() / name).c_str(), &ref), 0);
        tvtest::TempDir dir;
        const fs::path p = dir / name;
        for (size_t len = 0; len < full.size(); len += 1 + len / 16) {
            tvtest::write_file(p, full.data(), len);
            PsdInfo info{};
            const int32_t rc = getPsdInfo(p.c_str(), &info);
            if (rc <= 0) continue;
            Bytes out(size_t(ref.width) * ref.height * 4 * 2, 0);
            testing::internal::CaptureStderr();
            const int32_t lr = load_psd(1, p.c_str(), &info, 0, out.data());
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(lr == info.height || lr == -1 || lr == -3) << len << " -> " << lr;
        }
    }
}

TEST(PsdLoadTest, TruncatedPackBitsDecodesWhatIsThere) {
    // 16 x 8, each row a literal of 8 bytes then a run of 8: cut at every
    // length past the header, a sample is either its full-file value or 0.
    PsdSpec s;
    s.width = 16;
    s.height = 8;
    s.compression = 1;
    s.data.insert(s.data.end(), size_t(8 * 3 * 2), 0);
    for (int k = 0; k < 3; ++k)
        for (int y = 0; y < 8; ++y) {
            s.data.push_back(7);
            for (int x = 0; x < 8; ++x) s.data.push_back(uint8_t(1 + k * 80 + y * 9 + x));
            s.data.push_back(uint8_t(-7));
            s.data.push_back(uint8_t(200 + k * 10 + y));
        }
    const Bytes full = make_psd(s);
    tvtest::TempDir dir;
    const fs::path p = dir / "t.psd";
    tvtest::write_file(p, full);
    const Loaded ref = load(p);
    ASSERT_EQ(ref.rc, 8);
    PsdInfo info{};
    ASSERT_GT(getPsdInfo(p.c_str(), &info), 0);
    const size_t dataStart = full.size() - s.data.size() + 8 * 3 * 2;
    for (size_t len = dataStart - 8 * 3 * 2 - 2; len < full.size(); ++len) {
        tvtest::write_file(p, full.data(), len);
        Bytes out(ref.pixels.size(), 0xEE);
        const int32_t rc = load_psd(1, p.c_str(), &info, 0, out.data());
        if (len < dataStart - 8 * 3 * 2) {
            EXPECT_EQ(rc, -1) << len;  // the compression field is cut
            continue;
        }
        if (len < dataStart) {
            EXPECT_EQ(rc, -3) << len;  // the row-length table is cut
            continue;
        }
        ASSERT_EQ(rc, 8) << len;
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(out[i] == ref.pixels[i] || out[i] == 0) << len << " sample " << i;
        if (len == dataStart) {
            EXPECT_EQ(out, Bytes(out.size(), 0));
        }
    }
}

TEST(PsdLoadTest, HostilePackBitsRunsAreCutAtThePlane) {
    // Runs of 128 and literals of 128 for a 3 x 1 image: each plane must take
    // only its 3 bytes, and the decoder must not leave its buffers.
    PsdSpec s;
    s.width = 3;
    s.compression = 1;
    put_be(s.data, 0, 6);
    s.data.insert(s.data.end(), {0x81, 0x55});            // run of 128 for plane R
    s.data.push_back(0x7F);                               // literal of 128 for plane G...
    for (int i = 0; i < 40; ++i) s.data.push_back(0x66);  // ...of which only 40 bytes exist
    tvtest::TempDir dir;
    tvtest::write_file(dir / "h.psd", make_psd(s));
    Loaded l = load(dir / "h.psd");
    ASSERT_EQ(l.rc, 1);
    EXPECT_EQ(l.pixels, (Bytes{0x55, 0x66, 0, 0x55, 0x66, 0, 0x55, 0x66, 0}));
}

TEST(PsdHelpersTest, BigEndianReadersAndNarrowing) {
    tvtest::TempDir dir;
    tvtest::write_file(dir / "n.bin",
                       Bytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    FILE* f = fopen((dir / "n.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fget2m(f), 0x1234u);
    EXPECT_EQ(fget4m(f), 0x89ABCDEFu);
    EXPECT_EQ(fget8m(f), 0x0102030405060708ull);
    EXPECT_EQ(fget2m(f), 0x0900u);  // one byte left: the missing one counts as 0
    EXPECT_TRUE(feof(f));
    fclose(f);

    // Two rows of 3 bytes (rounded up to 4 in, 2 out): high bytes of native LE samples.
    uint8_t buf[8] = {0x11, 0xA1, 0x22, 0xA2, 0x33, 0xB1, 0x44, 0xB2};
    EXPECT_EQ(from16to8(2, 3, buf), 2);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xA1, 0xA2, 0xB1, 0xB2}));
    EXPECT_EQ(from16to8(0, 3, buf), 0);
}
