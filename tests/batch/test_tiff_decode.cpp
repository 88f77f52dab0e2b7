// The two TIFF readers, the windowed program's (ImageDecode::readTiff) and
// the batch's (decodeTiff), on the layouts cameras write that are not plain
// RGB rows: uncompressed YCbCr with subsampled chroma, and JPEG-compressed
// strips. The photographs are written with libtiff here; libtiff's own
// tiff2rgba is the reference for the decoded pixels.
#include <tiffio.h>

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BatchDecode.h"
#include "BracketedRun.h"
#include "ImageDecode.h"
#include "UserDefaults.h"
#include "image_files.h"
#include "test_support.h"

using namespace tvbatch;
namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// A daylight scene in miniature: a sky gradient, a red wall with a sharp
// vertical edge, green foliage and fine stripes, so that chroma changes
// between neighbouring pixels and the upsampling shows.
std::vector<uint8_t> scene(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            const double fy = double(y) / h, fx = double(x) / w;
            if (fy < 0.35) {
                p[0] = uint8_t(90 + 80 * fy), p[1] = uint8_t(150 + 60 * fy), p[2] = 235;
            } else if (fx < 0.45) {
                const bool brick = ((y / 3) + (x / 7)) % 2 == 0;
                p[0] = brick ? 190 : 150, p[1] = brick ? 60 : 45, p[2] = brick ? 50 : 40;
            } else {
                const bool leaf = (x + y) % 3 == 0;
                p[0] = uint8_t(40 + 60 * fx), p[1] = leaf ? 200 : 120, p[2] = uint8_t(30 + 40 * fy);
            }
            if (x % 11 == 5) p[0] = p[1] = p[2] = 250;  // one-pixel white posts
        }
    return rgb;
}

uint8_t clamp8(double v) {
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// An uncompressed YCbCr TIFF as a camera writes it: blocks of hs x vs luma
// samples followed by one Cb and one Cr (the average over the block), rows
// of blocks padded at the right and bottom edges, 16 pixel rows (times vs)
// a strip. `strips` < 0 writes every strip; otherwise only that many, the
// file then lacking the rest.
void writeYCbCr(const fs::path& path, int w, int h, int hs, int vs, int strips = -1) {
    const std::vector<uint8_t> rgb = scene(w, h);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, hs, vs);
    float refBlackWhite[6] = {0, 255, 128, 255, 128, 255};
    TIFFSetField(t, TIFFTAG_REFERENCEBLACKWHITE, refBlackWhite);
    const int rowsPerStrip = 16 * vs;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    const int across = (w + hs - 1) / hs, down = (h + vs - 1) / vs, blockBytes = hs * vs + 2;
    std::vector<uint8_t> data(size_t(across) * down * blockBytes);
    for (int by = 0; by < down; ++by)
        for (int bx = 0; bx < across; ++bx) {
            uint8_t* o = &data[(size_t(by) * across + bx) * blockBytes];
            double cb = 0, cr = 0;
            for (int j = 0; j < vs; ++j)
                for (int i = 0; i < hs; ++i) {
                    const int x = std::min(bx * hs + i, w - 1), y = std::min(by * vs + j, h - 1);
                    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                    const double luma = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
                    *o++ = clamp8(luma);
                    cb += (p[2] - luma) / 1.772;
                    cr += (p[0] - luma) / 1.402;
                }
            *o++ = clamp8(cb / (hs * vs) + 128);
            *o++ = clamp8(cr / (hs * vs) + 128);
        }
    const size_t blockRowBytes = size_t(across) * blockBytes;
    const int total = (h + rowsPerStrip - 1) / rowsPerStrip;
    for (int s = 0; s < (strips < 0 ? total : strips); ++s) {
        const int first = s * rowsPerStrip / vs;
        const int last = std::min(down, (s + 1) * rowsPerStrip / vs);
        ASSERT_GT(TIFFWriteRawStrip(t, uint32_t(s), &data[first * blockRowBytes],
                                    tmsize_t((last - first) * blockRowBytes)),
                  0);
    }
    TIFFClose(t);
}

// A JPEG-compressed TIFF of the scene, libtiff's JPEG codec coding 16 rows
// a strip: as YCbCr (libtiff converts the RGB rows given) or as RGB.
void writeJpegTiff(const fs::path& path, int w, int h, bool ycbcr) {
    const std::vector<uint8_t> rgb = scene(w, h);
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
    if (ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(TIFFWriteScanline(t, const_cast<uint8_t*>(&rgb[size_t(y) * w * 3]), uint32_t(y)),
                  1);
    TIFFClose(t);
}

uint32_t get32(const std::vector<unsigned char>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Patches entry `tag` (an array of SHORT or LONG values) of the first
// directory: value `index` becomes `v`.
void patchStripEntry(std::vector<unsigned char>& file, size_t dir, int tag, uint32_t index,
                     uint32_t v) {
    const size_t entries = size_t(file[dir]) | size_t(file[dir + 1]) << 8;
    bool patched = false;
    for (size_t e = 0; e < entries; ++e) {
        const size_t at = dir + 2 + 12 * e;
        if ((file[at] | file[at + 1] << 8) != tag) continue;
        const int type = file[at + 2] | file[at + 3] << 8;
        const uint32_t n = get32(file, at + 4);
        const size_t unit = type == TIFF_SHORT ? 2 : 4;
        const size_t values = n * unit <= 4 ? at + 8 : get32(file, at + 8);
        const size_t slot = values + index * unit;
        ASSERT_TRUE(type == TIFF_SHORT || type == TIFF_LONG);
        for (size_t k = 0; k < unit; ++k) file[slot + k] = uint8_t(v >> (8 * k));
        patched = true;
    }
    ASSERT_TRUE(patched);
}

enum class StripDamage { CutWithEndMarker, Cut, PaddedBeforeEndMarker };

// Damages strip `strip` of a JPEG-compressed TIFF: its scan cut at half
// (closed with an end marker or not), or left whole with a few padding bytes
// before its end marker, as some writers leave them (that copy of the strip
// goes to the end of the file).
void damageJpegStrip(const fs::path& path, uint32_t strip, StripDamage damage) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint64_t *offsets = nullptr, *counts = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
    ASSERT_LT(strip, TIFFNumberOfStrips(t));
    const size_t offset = size_t(offsets[strip]), count = size_t(counts[strip]);
    const size_t dir = size_t(TIFFCurrentDirOffset(t));
    TIFFClose(t);
    std::vector<unsigned char> file = tvtest::read_file(path);
    ASSERT_EQ(file[0], 'I');  // libtiff writes the host's order
    if (damage == StripDamage::PaddedBeforeEndMarker) {
        ASSERT_TRUE(file[offset + count - 2] == 0xFF && file[offset + count - 1] == 0xD9);
        std::vector<unsigned char> padded(file.begin() + long(offset),
                                          file.begin() + long(offset + count - 2));
        padded.insert(padded.end(), {0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9});
        const size_t moved = file.size() + (file.size() & 1);
        file.resize(moved, 0);
        file.insert(file.end(), padded.begin(), padded.end());
        patchStripEntry(file, dir, TIFFTAG_STRIPOFFSETS, strip, uint32_t(moved));
        patchStripEntry(file, dir, TIFFTAG_STRIPBYTECOUNTS, strip, uint32_t(padded.size()));
        tvtest::write_file(path, file);
        return;
    }
    size_t sos = 0;
    for (size_t i = offset; i + 3 < offset + count && !sos; ++i)
        if (file[i] == 0xFF && file[i + 1] == 0xDA) sos = i;
    ASSERT_NE(sos, 0u) << "no start of scan in the strip";
    const size_t scan = sos + 2 + (size_t(file[sos + 2]) << 8 | file[sos + 3]);
    size_t cut = scan + (offset + count - scan) / 2;
    if (file[cut - 1] == 0xFF) --cut;  // not inside a stuffed byte
    if (damage == StripDamage::CutWithEndMarker) {
        file[cut] = 0xFF;
        file[cut + 1] = 0xD9;
        cut += 2;
    }
    patchStripEntry(file, dir, TIFFTAG_STRIPBYTECOUNTS, strip, uint32_t(cut - offset));
    tvtest::write_file(path, file);
}

// libtiff's RGBA decoding of `path` through tiff2rgba, as packed RGB.
std::vector<uint8_t> libtiffRgb(const fs::path& path, const tvtest::TempDir& tmp, int w, int h) {
    const fs::path out = tmp / (path.stem().string() + "_tiff2rgba.tif");
    const tvtest::ToolResult r =
        tvtest::run_tool({"tiff2rgba", "-n", "-c", "none", path.string(), out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<uint8_t> rgb;
    TIFF* t = TIFFOpen(out.c_str(), "r");
    if (!t) return rgb;
    uint16_t spp = 0;
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (spp == 3 && TIFFScanlineSize(t) == w * 3) {
        rgb.resize(size_t(w) * h * 3);
        for (int y = 0; y < h; ++y)
            if (TIFFReadScanline(t, &rgb[size_t(y) * w * 3], uint32_t(y), 0) < 0) rgb.clear();
    }
    TIFFClose(t);
    return rgb;
}

// The largest difference between a decoded bitmap and packed RGB.
int largestDifference(const WQBitmap& bmp, const std::vector<uint8_t>& rgb) {
    int worst = 0;
    for (int y = 0; y < bmp.height; ++y)
        for (int i = 0; i < bmp.width * 3; ++i)
            worst = std::max(worst, std::abs(int(bmp.row(y)[i]) -
                                             int(rgb[(size_t(y) * bmp.width * 3) + size_t(i)])));
    return worst;
}

int largestDifference(const WQBitmap& a, const WQBitmap& b) {
    if (a.width != b.width || a.height != b.height || a.samplesPerPixel != b.samplesPerPixel)
        return 256;
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
        for (int i = 0; i < a.width * a.samplesPerPixel; ++i)
            worst = std::max(worst, std::abs(int(a.row(y)[i]) - int(b.row(y)[i])));
    return worst;
}

using Reader = std::function<std::unique_ptr<WQBitmap>(const QString&, QString*)>;
struct NamedReader {
    const char* name;
    Reader read;
};
const NamedReader kReaders[] = {
    {"program", [](const QString& p, QString* why) { return ImageDecode::readTiff(p, why); }},
    {"batch", [](const QString& p, QString* why) { return decodeTiff(p, why); }},
};

}  // namespace

TEST(TiffDecode, YCbCrPhotographsDecodeAsLibtiffDoes) {
    TV_REQUIRE_TOOL("tiff2rgba");
    tvtest::TempDir tmp;
    struct Case {
        const char* name;
        int w, h, hs, vs;
    } cases[] = {
        {"camera_2x1", 640, 480, 2, 1},  // 614,400 bytes of samples for 921,600 of pixels
        {"odd_2x1", 63, 37, 2, 1},       // a last block half outside the image
        {"odd_2x2", 63, 37, 2, 2},      {"4x2", 64, 48, 4, 2}, {"full_1x1", 31, 20, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmp / (std::string(c.name) + ".tif");
        writeYCbCr(path, c.w, c.h, c.hs, c.vs);
        const std::vector<uint8_t> reference = libtiffRgb(path, tmp, c.w, c.h);
        ASSERT_EQ(reference.size(), size_t(c.w) * c.h * 3);
        for (const NamedReader& r : kReaders) {
            SCOPED_TRACE(r.name);
            QString why;
            const auto bmp = r.read(q(path), &why);
            ASSERT_NE(bmp, nullptr) << why.toStdString();
            EXPECT_EQ(bmp->width, c.w);
            EXPECT_EQ(bmp->height, c.h);
            EXPECT_EQ(bmp->samplesPerPixel, 3);
            EXPECT_EQ(bmp->bitsPerSample, 8);
            EXPECT_FALSE(bmp->hasAlpha);
            EXPECT_LE(largestDifference(*bmp, reference), 1);
            if (c.w == 640 && std::string(r.name) == "batch") {
                std::vector<uint8_t> packed(size_t(c.w) * c.h * 3);
                for (int y = 0; y < c.h; ++y)
                    std::memcpy(&packed[size_t(y) * c.w * 3], bmp->row(y), size_t(c.w) * 3);
                tvtest::save_png("tiff_decode_ycbcr_2x1", c.w, c.h, 3, packed.data(), tmp);
            }
        }
    }
    // Subsampled samples still have to be in the file: one whose last strips
    // are missing is refused before anything is decoded.
    const fs::path cut = tmp / "missing_strips.tif";
    writeYCbCr(cut, 640, 480, 2, 1, 20);
    for (const NamedReader& r : kReaders) {
        SCOPED_TRACE(r.name);
        QString why;
        EXPECT_EQ(r.read(q(cut), &why), nullptr);
        EXPECT_EQ(why.toStdString(), "truncated image data");
    }
}

// libjpeg fills a strip whose data ends early with flat grey and only warns;
// the photograph must be refused, with libjpeg's words in the reason. Padding
// before a strip's end marker only draws a warning about extraneous bytes:
// the strip decodes whole and the photograph opens.
TEST(TiffDecode, CutJpegStripIsRefusedWithTheReason) {
    tvtest::TempDir tmp;
    struct Case {
        const char* name;
        bool ycbcr;
        StripDamage damage;
        std::string why;  // empty: the photograph decodes like the undamaged one
    } cases[] = {
        {"ycbcr_marker", true, StripDamage::CutWithEndMarker,
         "strip 1 of the JPEG-compressed image is damaged (Corrupt JPEG data: premature end of "
         "data segment)"},
        {"rgb_marker", false, StripDamage::CutWithEndMarker,
         "strip 1 of the JPEG-compressed image is damaged (Corrupt JPEG data: premature end of "
         "data segment)"},
        {"rgb_no_marker", false, StripDamage::Cut,
         "strip 1 of the JPEG-compressed image is damaged (Premature end of JPEG file)"},
        {"ycbcr_padded", true, StripDamage::PaddedBeforeEndMarker, ""},
        {"rgb_padded", false, StripDamage::PaddedBeforeEndMarker, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path good = tmp / (std::string(c.name) + "_good.tif");
        const fs::path damaged = tmp / (std::string(c.name) + "_damaged.tif");
        writeJpegTiff(good, 96, 48, c.ycbcr);
        writeJpegTiff(damaged, 96, 48, c.ycbcr);
        damageJpegStrip(damaged, 1, c.damage);
        for (const NamedReader& r : kReaders) {
            SCOPED_TRACE(r.name);
            QString why;
            const auto whole = r.read(q(good), &why);
            ASSERT_NE(whole, nullptr) << why.toStdString();
            EXPECT_EQ(whole->samplesPerPixel, 3);
            why.clear();
            const auto read = r.read(q(damaged), &why);
            if (c.why.empty()) {
                ASSERT_NE(read, nullptr) << why.toStdString();
                EXPECT_EQ(largestDifference(*read, *whole), 0);
            } else {
                EXPECT_EQ(read, nullptr);
                EXPECT_EQ(why.toStdString(), c.why);
            }
        }
    }
}

// The batch's set loading: a YCbCr bracket fills the set buffer with
// libtiff's pixels; a cut JPEG TIFF in the set is named with the reason.
TEST(TiffDecode, BracketedSetOfYCbCrAndCutJpegTiffs) {
    TV_REQUIRE_TOOL("tiff2rgba");
    tvtest::TempDir tmp;
    UserDefaults::useFileForTesting(q(tmp / "defaults.ini"));
    const int w = 64, h = 40;
    QStringList paths;
    std::vector<uint8_t> expected;
    for (int k = 0; k < 3; ++k) {
        const fs::path p = tmp / ("ycc" + std::to_string(k) + ".tif");
        writeYCbCr(p, w, h, 2, 1);
        const std::vector<uint8_t> rgb = libtiffRgb(p, tmp, w, h);
        ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
        expected.insert(expected.end(), rgb.begin(), rgb.end());
        paths << q(p);
    }
    BracketedRun b;
    b.lists.filteredPathList = paths;
    ASSERT_EQ(b.loadImagesBufData(3, 0, 1, 1, -1, nullptr), 0) << b.report.text().toStdString();
    ASSERT_GE(b.imagesBufData.size(), expected.size());
    int worst = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(int(b.imagesBufData[i]) - int(expected[i])));
    EXPECT_LE(worst, 1);

    const fs::path cut = tmp / "cut.tif";
    writeJpegTiff(cut, w, h, true);
    damageJpegStrip(cut, 1, StripDamage::CutWithEndMarker);
    BracketedRun c;
    c.lists.filteredPathList = {paths[0], q(cut), paths[2]};
    // The sizes agree (the header is whole): the decoding names the file.
    EXPECT_GE(c.loadImagesBufData(3, 0, 1, 1, -1, nullptr), 1);
    EXPECT_EQ(c.report.text().toStdString(),
              "## Error found when loading " + cut.string() +
                  " - strip 1 of the JPEG-compressed image is damaged (Corrupt JPEG data: "
                  "premature end of data segment)\r\n");
}
