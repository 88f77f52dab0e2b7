// The TIFF reader through its two callers, the windowed program
// (ImageDecode::readTiff) and the batch (decodeTiff, and batchrunner end to
// end): strips and tiles, 8 and 16 bits, RGB, grey and YCbCr, uncompressed,
// LZW and JPEG, and JPEG strips and tiles that are cut. The photographs are
// written with libtiff here; libtiff's own tiff2rgba and ImageMagick's pixel
// signature are the references.
#include <tiffio.h>

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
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

namespace {

// Palette: 8-bit indices into a colour map (palette()), read as RGB.
enum class Colour { Rgb, Grey, YCbCr, Palette };
enum class Codec { None, Lzw, Jpeg, PackBits, Deflate };

struct CodecName {
    Codec codec;
    const char* name;  // in file names
    uint16_t compression;
};
const CodecName kCodecs[] = {
    {Codec::None, "none", COMPRESSION_NONE},
    {Codec::Lzw, "lzw", COMPRESSION_LZW},
    {Codec::Jpeg, "jpeg", COMPRESSION_JPEG},
    {Codec::PackBits, "packbits", COMPRESSION_PACKBITS},
    {Codec::Deflate, "deflate", COMPRESSION_ADOBE_DEFLATE},
};
const CodecName& codecName(Codec codec) {
    return *std::find_if(std::begin(kCodecs), std::end(kCodecs),
                         [codec](const CodecName& c) { return c.codec == codec; });
}

// One way a photograph is laid out in a TIFF file.
struct Layout {
    Colour colour;
    int bits;  // 8 or 16
    Codec codec;
    bool tiled;     // 16 x 16 tiles, or strips of 16 rows
    bool separate;  // one plane a sample
    std::string name() const {
        return std::string(colour == Colour::Rgb     ? "rgb"
                           : colour == Colour::Grey  ? "grey"
                           : colour == Colour::YCbCr ? "ycc"
                                                     : "pal") +
               std::to_string(bits) + "_" + codecName(codec).name + (tiled ? "_tiles" : "_strips") +
               (separate ? "_planes" : "");
    }
    // Stored a pixel.
    int samples() const { return colour == Colour::Grey || colour == Colour::Palette ? 1 : 3; }
};

// The samples of the scene as `layout` stores them before any coding: RGB
// or its luma, 16-bit ones with low bytes that differ from the high ones.
std::vector<uint16_t> sceneSamples(int w, int h, const Layout& layout) {
    const std::vector<uint8_t> rgb = scene(w, h);
    const int spp = layout.samples();
    std::vector<uint16_t> out(size_t(w) * h * spp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            for (int c = 0; c < spp; ++c) {
                const int v = spp == 1 ? clamp8(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) : p[c];
                out[(size_t(y) * w + x) * spp + c] =
                    uint16_t(layout.bits == 8 ? v : v * 256 + (x * 37 + y * 11 + c * 5) % 256);
            }
        }
    return out;
}

// The colour map of Colour::Palette: index i is (i, 255 - i, 5i mod 256),
// as libtiff's 16-bit entries.
std::vector<uint16_t> palette(int channel) {
    std::vector<uint16_t> map(256);
    for (int i = 0; i < 256; ++i)
        map[size_t(i)] = uint16_t(257 * (channel == 0   ? i
                                         : channel == 1 ? 255 - i
                                                        : (5 * i) % 256));
    return map;
}

// Writes the scene in `layout` with libtiff; the samples it was given (for
// a palette, the RGB samples its indices stand for).
std::vector<uint16_t> writeLayout(const fs::path& path, int w, int h, const Layout& L) {
    const std::vector<uint16_t> samples = sceneSamples(w, h, L);
    const int spp = L.samples(), bytes = L.bits / 8;
    TIFF* t = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(t, nullptr);
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, L.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, L.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, codecName(L.codec).compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 L.colour == Colour::Rgb     ? PHOTOMETRIC_RGB
                 : L.colour == Colour::Grey  ? PHOTOMETRIC_MINISBLACK
                 : L.colour == Colour::YCbCr ? PHOTOMETRIC_YCBCR
                                             : PHOTOMETRIC_PALETTE);
    std::vector<uint16_t> map[3] = {palette(0), palette(1), palette(2)};
    if (L.colour == Colour::Palette)
        TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    if (L.codec == Codec::Jpeg) {
        // libtiff's codec takes RGB rows and codes them as YCbCr.
        if (L.colour == Colour::YCbCr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
    }
    const int cw = L.tiled ? 16 : w, ch = 16;
    if (L.tiled) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, cw);
        TIFFSetField(t, TIFFTAG_TILELENGTH, ch);
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, ch);
    }
    const int planes = L.separate ? spp : 1, chunkSpp = L.separate ? 1 : spp;
    std::vector<uint8_t> chunk(size_t(cw) * ch * chunkSpp * bytes);
    for (int s = 0; s < planes; ++s)
        for (int y0 = 0; y0 < h; y0 += ch)
            for (int x0 = 0; x0 < w; x0 += cw) {
                std::fill(chunk.begin(), chunk.end(), 0);
                const int rows = L.tiled ? ch : std::min(ch, h - y0);
                for (int y = 0; y < rows && y0 + y < h; ++y)
                    for (int x = 0; x < cw && x0 + x < w; ++x)
                        for (int c = 0; c < chunkSpp; ++c) {
                            const uint16_t v =
                                samples[(size_t(y0 + y) * w + x0 + x) * spp + (L.separate ? s : c)];
                            const size_t at = (size_t(y) * cw + x) * chunkSpp + c;
                            if (bytes == 1)
                                chunk[at] = uint8_t(v);
                            else
                                std::memcpy(&chunk[at * 2], &v, 2);
                        }
                const tmsize_t n = tmsize_t(size_t(rows) * cw * chunkSpp * bytes);
                const tmsize_t wrote =
                    L.tiled ? TIFFWriteEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, uint16_t(s)),
                                                   chunk.data(), n)
                            : TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, uint16_t(s)),
                                                    chunk.data(), n);
                EXPECT_GT(wrote, 0) << L.name();
            }
    TIFFClose(t);
    if (L.colour != Colour::Palette) return samples;
    std::vector<uint16_t> rgb;
    for (const uint16_t index : samples)
        for (const std::vector<uint16_t>& m : map) rgb.push_back(uint16_t(m[index] >> 8));
    return rgb;
}

// The layouts a photograph reaches the readers in.
std::vector<Layout> allLayouts() {
    std::vector<Layout> layouts;
    for (const bool tiled : {false, true}) {
        for (const Colour colour : {Colour::Rgb, Colour::Grey})
            for (const int bits : {8, 16})
                for (const Codec codec : {Codec::None, Codec::Lzw, Codec::Jpeg})
                    if (codec != Codec::Jpeg || bits == 8)
                        layouts.push_back({colour, bits, codec, tiled, false});
        for (const int bits : {8, 16})
            layouts.push_back({Colour::Rgb, bits, Codec::Lzw, tiled, true});
        layouts.push_back({Colour::YCbCr, 8, Codec::Jpeg, tiled, false});
        layouts.push_back({Colour::Palette, 8, Codec::Lzw, tiled, false});
        layouts.push_back({Colour::Rgb, 8, Codec::PackBits, tiled, false});
        layouts.push_back({Colour::Rgb, 16, Codec::Deflate, tiled, false});
    }
    return layouts;
}

// batchrunner tone maps one photograph with a fixed preset.
class BatchRunner {
  public:
    BatchRunner() {
        const tvtest::ToolResult r = tvtest::run_tool({TV_MAKE_PRESET, preset_.string(), "2"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    tvtest::ToolResult run(const fs::path& photo, const fs::path& result) const {
        return tvtest::run_tool({"env", "HOME=" + home_.string(), TV_BATCHRUNNER, "-i1",
                                 photo.string(), "-x", preset_.string(), "-o", result.string(),
                                 "-s", "tif"});
    }
    // ImageMagick's signature of the result's pixels; empty when the run
    // failed.
    std::string signature(const fs::path& photo, const fs::path& result) const {
        const tvtest::ToolResult r = run(photo, result);
        EXPECT_EQ(r.exitCode, 0) << photo << "\n" << r.err;
        if (r.exitCode != 0) return "";
        return tvtest::run_tool({"identify", "-format", "%#", result.string()}).out;
    }

  private:
    tvtest::TempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path preset_ = dir_ / "zode.xmp";
};

// job(0) .. job(n - 1), four at a time on threads of their own (each one a
// batchrunner run).
template <typename Job>
void fourAtATime(size_t n, Job&& job) {
    for (size_t first = 0; first < n; first += 4) {
        std::vector<std::thread> threads;
        for (size_t i = first; i < std::min(n, first + 4); ++i) threads.emplace_back(job, i);
        for (std::thread& t : threads) t.join();
    }
}

// ImageMagick's decoding of `path`: `spp` samples (grey or RGB) of `bits`
// bits a pixel.
std::vector<uint16_t> magickSamples(const fs::path& path, int spp, int bits) {
    const tvtest::ToolResult r =
        tvtest::run_tool({"convert", path.string(), "-depth", std::to_string(bits), "-endian",
                          "LSB", spp == 1 ? "gray:-" : "rgb:-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<uint16_t> samples(r.out.size() / (bits / 8));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = bits == 8 ? uint8_t(r.out[i])
                               : uint16_t(uint8_t(r.out[2 * i]) | uint8_t(r.out[2 * i + 1]) << 8);
    return samples;
}

}  // namespace

// Every layout decodes through both callers to the samples written (a
// lossless codec) and to ImageMagick's decoding (all of them; libtiff's
// own RGBA reading misplaces 16-bit grey tiles), and batchrunner renders it
// exactly as the same pixels in plain strips.
TEST(TiffDecode, StripsAndTilesOfEveryLayoutReadThroughBothCallers) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 72, h = 40;  // tiles and strips cut off at the right and bottom
    // batchrunner's runs: each layout beside the plain strips of its pixels.
    std::vector<std::pair<fs::path, fs::path>> photoAndPlain;
    for (const Layout& L : allLayouts()) {
        SCOPED_TRACE(L.name());
        const fs::path path = tmp / (L.name() + ".tif");
        const std::vector<uint16_t> written = writeLayout(path, w, h, L);
        ASSERT_FALSE(written.empty());
        const int spp = L.colour == Colour::Grey ? 1 : 3;  // a palette is read as RGB
        const int bits = L.colour == Colour::YCbCr ? 8 : L.bits;
        const std::vector<uint16_t> reference = magickSamples(path, spp, bits);
        ASSERT_EQ(reference.size(), size_t(w) * h * spp);
        const bool lossless = L.codec != Codec::Jpeg;
        for (const NamedReader& r : kReaders) {
            SCOPED_TRACE(r.name);
            QString why;
            const auto bmp = r.read(q(path), &why);
            ASSERT_NE(bmp, nullptr) << why.toStdString();
            ASSERT_EQ(bmp->width, w);
            ASSERT_EQ(bmp->height, h);
            ASSERT_EQ(bmp->samplesPerPixel, spp);
            ASSERT_EQ(bmp->bitsPerSample, bits);
            int worstWritten = 0, worstMagick = 0;
            for (int y = 0; y < h; ++y)
                for (size_t i = 0; i < size_t(w) * spp; ++i) {
                    const int v = bits == 8 ? bmp->row(y)[i]
                                            : reinterpret_cast<const uint16_t*>(bmp->row(y))[i];
                    const size_t at = size_t(y) * w * spp + i;
                    if (lossless) worstWritten = std::max(worstWritten, std::abs(v - written[at]));
                    worstMagick = std::max(worstMagick, std::abs(v - reference[at]));
                }
            EXPECT_EQ(worstWritten, 0);
            EXPECT_LE(worstMagick, lossless ? 0 : 1);
        }
        // The same pixels in plain strips: the samples written, or
        // libtiff's RGB of the JPEG data or the palette.
        const Layout plainLayout{L.colour == Colour::YCbCr ? Colour::Rgb : L.colour, L.bits,
                                 Codec::None, false, false};
        fs::path plain = tmp / ("plain_" + plainLayout.name() + ".tif");
        if (!lossless || L.colour == Colour::Palette) {
            TV_REQUIRE_TOOL("tiff2rgba");
            plain = tmp / (path.stem().string() + "_tiff2rgba.tif");
            ASSERT_EQ(libtiffRgb(path, tmp, w, h).size(), size_t(w) * h * 3);
        } else if (!fs::exists(plain)) {
            writeLayout(plain, w, h, plainLayout);
        }
        photoAndPlain.emplace_back(path, plain);
    }
    std::vector<fs::path> photos;
    for (const auto& [photo, plain] : photoAndPlain)
        for (const fs::path& p : {photo, plain})
            if (std::find(photos.begin(), photos.end(), p) == photos.end()) photos.push_back(p);
    std::vector<std::string> signatures(photos.size());
    fourAtATime(photos.size(), [&](size_t i) {
        signatures[i] =
            batch.signature(photos[i], tmp / ("r_" + photos[i].stem().string() + ".tif"));
    });
    const auto signatureOf = [&](const fs::path& p) {
        return signatures[size_t(std::find(photos.begin(), photos.end(), p) - photos.begin())];
    };
    for (const auto& [photo, plain] : photoAndPlain) {
        SCOPED_TRACE("batchrunner on " + photo.filename().string());
        EXPECT_FALSE(signatureOf(plain).empty());
        EXPECT_EQ(signatureOf(photo), signatureOf(plain));
    }
}

namespace {

// What comes first in a damaged JPEG chunk: a warning libjpeg gives and the
// readers once let through, so that libjpeg passed on nothing after it.
enum class First { Nothing, StrayBeforeScan, StrayBeforeFrame, JfifRevision, AdobeTransform };
// How the chunk's scan ends.
enum class End { CutClosed, Cut, PaddedWhole };

// Rewrites chunk `index` (a strip or tile) of a JPEG-compressed TIFF: `first`
// put before its scan, then its scan cut at half (closed with an end marker
// or not), or left whole with four padding bytes before its end marker. The
// new chunk goes to the end of the file.
void damageJpegChunk(const fs::path& path, uint32_t index, First first, End end) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    const bool tiled = TIFFIsTiled(t) != 0;
    const int offsetsTag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const int countsTag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    uint64_t *offsets = nullptr, *counts = nullptr;
    ASSERT_TRUE(TIFFGetField(t, offsetsTag, &offsets));
    ASSERT_TRUE(TIFFGetField(t, countsTag, &counts));
    ASSERT_LT(index, tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
    const size_t offset = size_t(offsets[index]), count = size_t(counts[index]);
    const size_t dir = size_t(TIFFCurrentDirOffset(t));
    TIFFClose(t);
    std::vector<unsigned char> file = tvtest::read_file(path);
    ASSERT_EQ(file[0], 'I');  // libtiff writes the host's order
    std::vector<unsigned char> chunk(file.begin() + long(offset),
                                     file.begin() + long(offset + count));
    ASSERT_TRUE(chunk[0] == 0xFF && chunk[1] == 0xD8 && chunk[2] == 0xFF);
    const auto findScan = [&chunk] {
        for (size_t i = 2; i + 3 < chunk.size(); ++i)
            if (chunk[i] == 0xFF && chunk[i + 1] == 0xDA) return i;
        return size_t(0);
    };
    using Bytes = std::vector<unsigned char>;
    const Bytes stray = {0x00, 0x5A, 0x00};
    const Bytes jfif = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                        0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};  // revision 3.01
    const Bytes adobe = {0xFF, 0xEE, 0x00, 0x0E, 'A',  'd',  'o',  'b',
                         'e',  0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x05};  // transform 5
    const size_t sos = findScan();
    ASSERT_NE(sos, 0u) << "no start of scan in the chunk";
    const std::map<First, std::pair<size_t, Bytes>> inserts = {
        {First::StrayBeforeScan, {sos, stray}},
        {First::StrayBeforeFrame, {2, stray}},
        {First::JfifRevision, {2, jfif}},
        {First::AdobeTransform, {2, adobe}},
    };
    if (const auto it = inserts.find(first); it != inserts.end())
        chunk.insert(chunk.begin() + long(it->second.first), it->second.second.begin(),
                     it->second.second.end());
    const size_t scanHeader = findScan();
    const size_t scan =
        scanHeader + 2 + (size_t(chunk[scanHeader + 2]) << 8 | chunk[scanHeader + 3]);
    ASSERT_TRUE(chunk[chunk.size() - 2] == 0xFF && chunk.back() == 0xD9);
    if (end == End::PaddedWhole) {
        chunk.insert(chunk.end() - 2, {0x00, 0x00, 0x00, 0x00});
    } else {
        size_t cut = scan + (chunk.size() - scan) / 2;
        if (chunk[cut - 1] == 0xFF) --cut;  // not inside a stuffed byte
        chunk.resize(cut);
        if (end == End::CutClosed) chunk.insert(chunk.end(), {0xFF, 0xD9});
    }
    const size_t moved = file.size() + (file.size() & 1);
    file.resize(moved, 0);
    file.insert(file.end(), chunk.begin(), chunk.end());
    patchStripEntry(file, dir, offsetsTag, index, uint32_t(moved));
    patchStripEntry(file, dir, countsTag, index, uint32_t(chunk.size()));
    tvtest::write_file(path, file);
}

}  // namespace

// libjpeg passes on only the first warning of a strip or tile: whatever the
// readers let through first must not hide a cut after it. Each warning the
// readers once let through, put before a scan cut at half (closed with an
// end marker or not), in strips and tiles, RGB and YCbCr: refused by the
// program's reader, the batch's and batchrunner, with the chunk named.
// Padding before the end marker of a whole chunk still reads as the
// undamaged photograph.
TEST(TiffDecode, WarningBeforeACutJpegChunkDoesNotHideIt) {
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 96, h = 48;
    struct Damage {
        const char* name;
        First first;
        End end;
    };
    std::vector<Damage> damages;
    const std::pair<const char*, First> firsts[] = {
        {"cut", First::Nothing},
        {"stray_before_scan", First::StrayBeforeScan},
        {"stray_before_frame", First::StrayBeforeFrame},
        {"jfif_revision", First::JfifRevision},
        {"adobe_transform", First::AdobeTransform},
    };
    for (const auto& [name, first] : firsts) {
        damages.push_back({name, first, End::CutClosed});
        damages.push_back({name, first, End::Cut});
    }
    damages.push_back({"padded_whole", First::Nothing, End::PaddedWhole});
    // batchrunner's runs: the photograph, and the reason it must give, or
    // the photograph whose rendering it must give.
    struct Run {
        fs::path photo;
        std::string why;
        fs::path same;
    };
    std::vector<Run> runs;
    for (const bool tiled : {false, true})
        for (const Colour colour : {Colour::Rgb, Colour::YCbCr}) {
            const Layout L{colour, 8, Codec::Jpeg, tiled, false};
            const fs::path good = tmp / (L.name() + ".tif");
            writeLayout(good, w, h, L);
            QString why;
            const auto whole = ImageDecode::readTiff(q(good), &why);
            ASSERT_NE(whole, nullptr) << why.toStdString();
            for (const Damage& d : damages) {
                const bool closed = d.end == End::CutClosed;
                const std::string name = L.name() + "_" + d.name + (closed ? "_closed" : "");
                SCOPED_TRACE(name);
                const fs::path damaged = tmp / (name + ".tif");
                fs::copy_file(good, damaged);
                damageJpegChunk(damaged, 1, d.first, d.end);
                const std::string chunk = tiled ? "tile 1" : "strip 1";
                std::string programWhy;
                for (const NamedReader& r : kReaders) {
                    SCOPED_TRACE(r.name);
                    why.clear();
                    const auto read = r.read(q(damaged), &why);
                    if (d.end == End::PaddedWhole) {
                        ASSERT_NE(read, nullptr) << why.toStdString();
                        EXPECT_EQ(largestDifference(*read, *whole), 0);
                        continue;
                    }
                    EXPECT_EQ(read, nullptr);
                    EXPECT_EQ(why.toStdString().rfind(
                                  chunk + " of the JPEG-compressed image is damaged (", 0),
                              0u)
                        << why.toStdString();
                    programWhy = why.toStdString();
                }
                if (d.end == End::PaddedWhole)
                    runs.push_back({damaged, "", good});
                else
                    runs.push_back({damaged, programWhy, {}});
            }
        }
    fourAtATime(runs.size(), [&](size_t i) {
        const Run& run = runs[i];
        SCOPED_TRACE("batchrunner on " + run.photo.filename().string());
        const fs::path result = tmp / ("r_" + run.photo.stem().string() + ".tif");
        if (!run.same.empty()) {
            const fs::path wholeResult = tmp / ("r_" + run.photo.stem().string() + "_whole.tif");
            const std::string whole = batch.signature(run.same, wholeResult);
            EXPECT_FALSE(whole.empty());
            EXPECT_EQ(batch.signature(run.photo, result), whole);
            return;
        }
        const tvtest::ToolResult r = batch.run(run.photo, result);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("## Error found when loading " + run.photo.string() + " - " + run.why),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(result));
    });
}

namespace {

// One entry of a hand-made directory: SHORT or LONG values.
struct Tag {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
};

void put(std::vector<unsigned char>& out, uint32_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(uint8_t(v >> (8 * k)));
}

// A little-endian TIFF of one directory holding `tags` (sorted here) and
// one strip, `data`: StripOffsets, when listed, is set to where the strip
// lies, after the directory and the values that do not fit in it.
std::vector<unsigned char> handMadeTiff(std::vector<Tag> tags, const std::vector<uint8_t>& data) {
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });
    const auto bytesOf = [](const Tag& t) {
        return t.values.size() * (t.type == TIFF_SHORT ? 2 : 4);
    };
    size_t outside = 0;
    for (const Tag& t : tags)
        if (bytesOf(t) > 4) outside += bytesOf(t);
    const size_t directory = 2 + 12 * tags.size() + 4, at = 8 + directory + outside;
    for (Tag& t : tags)
        if (t.tag == TIFFTAG_STRIPOFFSETS) t.values = {uint32_t(at)};
    std::vector<unsigned char> out = {'I', 'I', 42, 0};
    put(out, 8, 4);
    put(out, uint32_t(tags.size()), 2);
    size_t next = 8 + directory;
    for (const Tag& t : tags) {
        put(out, t.tag, 2);
        put(out, t.type, 2);
        put(out, uint32_t(t.values.size()), 4);
        const int unit = t.type == TIFF_SHORT ? 2 : 4;
        if (bytesOf(t) > 4) {
            put(out, uint32_t(next), 4);
            next += bytesOf(t);
            continue;
        }
        for (const uint32_t v : t.values) put(out, v, unit);
        for (size_t k = bytesOf(t); k < 4; ++k) out.push_back(0);
    }
    put(out, 0, 4);  // no next directory
    for (const Tag& t : tags)
        if (bytesOf(t) > 4)
            for (const uint32_t v : t.values) put(out, v, t.type == TIFF_SHORT ? 2 : 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace

// A TIFF whose directory libtiff cannot read, or that lacks what libtiff
// needs, is refused with libtiff's reason by the program's reader, the
// batch's and batchrunner, whose header pass gives the same reason.
TEST(TiffDecode, UnopenableTiffGivesLibtiffsReasonInBothCallers) {
    tvtest::TempDir tmp;
    const BatchRunner batch;
    // 4 x 4 grey, 8 bits, one uncompressed strip of 16 bytes.
    std::vector<Tag> grey = {
        {256, TIFF_SHORT, {4}}, {257, TIFF_SHORT, {4}}, {258, TIFF_SHORT, {8}},
        {259, TIFF_SHORT, {1}}, {262, TIFF_SHORT, {1}}, {273, TIFF_LONG, {0}},
        {277, TIFF_SHORT, {1}}, {278, TIFF_LONG, {4}},  {279, TIFF_LONG, {16}}};
    std::vector<Tag> noOffsets = grey;
    noOffsets.erase(std::find_if(noOffsets.begin(), noOffsets.end(),
                                 [](const Tag& t) { return t.tag == TIFFTAG_STRIPOFFSETS; }));
    using Bytes = std::vector<unsigned char>;
    // A directory of 20 entries of which the file holds one and a half.
    Bytes cutDirectory = {'I', 'I', 42, 0, 8, 0, 0, 0, 20, 0};
    cutDirectory.insert(cutDirectory.end(), 18, 0x01);
    // A BigTIFF libtiff reads: the profile and metadata walks read classic
    // TIFF only, so the shared reader refuses it for every caller.
    tvtest::write_file(tmp / "classic.tif", handMadeTiff(grey, std::vector<uint8_t>(16, 0x80)));
    ASSERT_EQ(tvtest::run_tool(
                  {"tiffcp", "-8", (tmp / "classic.tif").string(), (tmp / "big.tif").string()})
                  .exitCode,
              0);
    const struct {
        const char* name;
        Bytes file;
        const char* names;  // what libtiff's reason names
    } cases[] = {
        {"bigtiff", tvtest::read_file(tmp / "big.tif"), "BigTIFF files are not read"},
        {"no_offsets", handMadeTiff(noOffsets, std::vector<uint8_t>(16, 0x80)), "StripOffsets"},
        // The directory's offset is the text's first four bytes: far past
        // the end of the file.
        {"garbage", {'I', 'I', 42, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'}, "directory"},
        {"cut_directory", cutDirectory, "directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = tmp / (std::string(c.name) + ".tif");
        tvtest::write_file(path, c.file);
        QString why;
        EXPECT_EQ(ImageDecode::readTiff(q(path), &why), nullptr);
        EXPECT_NE(why.toStdString().find(c.names), std::string::npos) << why.toStdString();
        QString batchWhy;
        EXPECT_EQ(decodeTiff(q(path), &batchWhy), nullptr);
        EXPECT_EQ(batchWhy, why);
        const tvtest::ToolResult r = batch.run(path, tmp / "r.tif");
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(
            r.err.find("## Error found when loading " + path.string() + " - " + why.toStdString()),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(tmp / "r.tif"));
    }
}

// A float TIFF leaving out SamplesPerPixel or Photometric has libtiff's one
// grey sample in the batch's header pass, as in the program's (which opens
// it): batchrunner names its depth as for the complete file, never "0
// channels" or an unreadable header.
TEST(TiffDecode, FloatTiffWithTagsLeftOutIsNamedByItsDepth) {
    tvtest::TempDir tmp;
    const BatchRunner batch;
    std::vector<uint8_t> data;
    for (int i = 0; i < 16; ++i) {
        const float v = 0.1f + 0.05f * float(i);
        uint8_t bytes[4];
        std::memcpy(bytes, &v, 4);
        data.insert(data.end(), bytes, bytes + 4);
    }
    const std::vector<Tag> grey = {
        {256, TIFF_SHORT, {4}},  {257, TIFF_SHORT, {4}},
        {258, TIFF_SHORT, {32}}, {259, TIFF_SHORT, {1}},
        {262, TIFF_SHORT, {1}},  {273, TIFF_LONG, {0}},
        {277, TIFF_SHORT, {1}},  {278, TIFF_LONG, {4}},
        {279, TIFF_LONG, {64}},  {339, TIFF_SHORT, {SAMPLEFORMAT_IEEEFP}}};
    ImageDecode::TiffReadOptions floats;
    floats.floats = true;
    for (const uint16_t left : {uint16_t(0), uint16_t(277), uint16_t(262)}) {
        const std::string name = "float_without_" + std::to_string(left) + ".tif";
        SCOPED_TRACE(name);
        std::vector<Tag> tags;
        for (const Tag& t : grey)
            if (t.tag != left) tags.push_back(t);
        const fs::path path = tmp / name;
        tvtest::write_file(path, handMadeTiff(tags, data));
        ImageDecode::TiffHeader program, batchHeader;
        ASSERT_TRUE(ImageDecode::readTiffHeader(q(path), &program, nullptr, floats));
        ASSERT_TRUE(decodeTiffHeader(q(path), &batchHeader));
        for (const ImageDecode::TiffHeader& h : {program, batchHeader}) {
            EXPECT_EQ(h.samplesPerPixel, 1);
            EXPECT_EQ(h.bitsPerSample, 32);
            EXPECT_EQ(h.width, 4);
        }
        const tvtest::ToolResult r = batch.run(path, tmp / "r.tif");
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("## Unsupported Bit Depth - Source bracketed photo " + name +
                             "  has  32 Bits/Channel"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(tmp / "r.tif"));
    }
}

// Every depth batchrunner does not merge is named by the same line, whatever
// its sample format: 24-bit and 32-bit integers (unsigned and signed) as
// 32-bit floats. The batch's reader gives those integers as a bitmap of the
// depth without pixels, which the single-photo run names too; the
// program's reader refuses them with its reason.
TEST(TiffDecode, DepthsTheMergeDoesNotTakeAreNamedByOneLine) {
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const struct {
        const char* name;
        uint32_t bits, format;
        const char* program;  // the program's reason; empty: it reads floats
    } cases[] = {
        {"uint24", 24, SAMPLEFORMAT_UINT, "24-bit samples are not read here"},
        {"uint32", 32, SAMPLEFORMAT_UINT, "32-bit samples are not read here"},
        {"int32", 32, SAMPLEFORMAT_INT, "32-bit signed samples are not read here"},
        {"float32", 32, SAMPLEFORMAT_IEEEFP, "32-bit floating-point samples are not read here"},
    };
    std::vector<fs::path> photos;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data(size_t(4) * 4 * (c.bits / 8), 0x3E);
        const std::vector<Tag> tags = {{256, TIFF_SHORT, {4}},
                                       {257, TIFF_SHORT, {4}},
                                       {258, TIFF_SHORT, {c.bits}},
                                       {259, TIFF_SHORT, {1}},
                                       {262, TIFF_SHORT, {1}},
                                       {273, TIFF_LONG, {0}},
                                       {277, TIFF_SHORT, {1}},
                                       {278, TIFF_LONG, {4}},
                                       {279, TIFF_LONG, {uint32_t(data.size())}},
                                       {339, TIFF_SHORT, {c.format}}};
        photos.push_back(tmp / (std::string(c.name) + ".tif"));
        tvtest::write_file(photos.back(), handMadeTiff(tags, data));
        QString why;
        EXPECT_EQ(ImageDecode::readTiff(q(photos.back()), &why), nullptr);
        EXPECT_EQ(why.toStdString(), c.program);
        const auto read = decodeTiff(q(photos.back()), &why);
        ASSERT_NE(read, nullptr) << why.toStdString();
        EXPECT_EQ(read->bitsPerSample, int(c.bits));
        EXPECT_EQ(read->pixels.empty(), c.format != SAMPLEFORMAT_IEEEFP);
        ImageDecode::TiffHeader header;
        EXPECT_TRUE(decodeTiffHeader(q(photos.back()), &header));
        EXPECT_EQ(header.bitsPerSample, int(c.bits));
    }
    std::vector<tvtest::ToolResult> results(photos.size());
    fourAtATime(photos.size(), [&](size_t i) {
        results[i] = batch.run(photos[i], tmp / ("r" + std::to_string(i) + ".tif"));
    });
    for (size_t i = 0; i < photos.size(); ++i) {
        SCOPED_TRACE(photos[i].filename().string());
        EXPECT_NE(results[i].exitCode, 0);
        EXPECT_NE(results[i].err.find("## Unsupported Bit Depth - Source bracketed photo " +
                                      photos[i].filename().string() + "  has  " +
                                      std::to_string(cases[i].bits) + " Bits/Channel"),
                  std::string::npos)
            << results[i].err;
        EXPECT_EQ(results[i].err.find("are not read here"), std::string::npos) << results[i].err;
    }
}

// A tag libtiff gives a default for may be left out: the batch's header
// pass and the readers take libtiff's value, so the photograph reads, and
// batchrunner renders it, as the one with every tag written. Where
// libtiff's default does not fit the samples, all three refuse the file for
// the same reason: RGB of one sample a pixel (SamplesPerPixel left out), or
// 1-bit samples (BitsPerSample left out; the batch names the depth). Each
// case leaves one tag out of a complete photograph.
TEST(TiffDecode, TagsLeftOutTakeLibtiffsDefaultsInEveryCaller) {
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 72, h = 40;
    struct Base {
        const char* name;
        Layout layout;
        int spp;
        std::vector<Tag> extra;  // beyond the ones every base has
    };
    const Base bases[] = {
        {"grey16", {Colour::Grey, 16, Codec::None, false, false}, 1, {}},
        {"grey8", {Colour::Grey, 8, Codec::None, false, false}, 1, {}},
        {"rgb8", {Colour::Rgb, 8, Codec::None, false, false}, 3, {}},
        {"rgba8", {Colour::Rgb, 8, Codec::None, false, false}, 4, {{338, TIFF_SHORT, {2}}}},
    };
    const char* const rgbOfOneSample = "Sorry, can not handle RGB image with Color channels=1";
    const struct {
        const char* base;
        uint16_t tag;
        const char* name;
    } cases[] = {
        {"grey16", 277, "SamplesPerPixel"}, {"grey8", 277, "SamplesPerPixel"},
        {"rgb8", 277, "SamplesPerPixel"},   {"grey16", 259, "Compression"},
        {"rgb8", 284, "PlanarConfig"},      {"grey16", 278, "RowsPerStrip"},
        {"rgb8", 266, "FillOrder"},         {"grey16", 274, "Orientation"},
        {"rgb8", 339, "SampleFormat"},      {"grey16", 262, "Photometric"},
        {"rgb8", 262, "Photometric"},       {"grey8", 279, "StripByteCounts"},
        {"rgba8", 338, "ExtraSamples"},     {"grey8", 258, "BitsPerSample"},
    };
    std::map<std::string, std::vector<Tag>> tagsOf;
    std::map<std::string, std::vector<uint8_t>> dataOf;
    std::vector<fs::path> photos;
    for (const Base& b : bases) {
        std::vector<uint16_t> samples = sceneSamples(w, h, b.layout);
        std::vector<uint8_t> data;
        const int bytes = b.layout.bits / 8;
        for (size_t i = 0; i < samples.size(); ++i) {
            put(reinterpret_cast<std::vector<unsigned char>&>(data), samples[i], bytes);
            if (b.spp == 4 && i % 3 == 2) data.push_back(uint8_t(255 - i % 200));  // alpha
        }
        std::vector<Tag> tags = {
            {256, TIFF_SHORT, {uint32_t(w)}},
            {257, TIFF_SHORT, {uint32_t(h)}},
            {258, TIFF_SHORT, std::vector<uint32_t>(size_t(b.spp), uint32_t(b.layout.bits))},
            {259, TIFF_SHORT, {COMPRESSION_NONE}},
            {262, TIFF_SHORT, {b.spp >= 3 ? 2u : 1u}},
            {266, TIFF_SHORT, {FILLORDER_MSB2LSB}},
            {273, TIFF_LONG, {0}},
            {274, TIFF_SHORT, {ORIENTATION_TOPLEFT}},
            {277, TIFF_SHORT, {uint32_t(b.spp)}},
            {278, TIFF_LONG, {uint32_t(h)}},
            {279, TIFF_LONG, {uint32_t(data.size())}},
            {284, TIFF_SHORT, {PLANARCONFIG_CONTIG}},
            {339, TIFF_SHORT, std::vector<uint32_t>(size_t(b.spp), SAMPLEFORMAT_UINT)},
        };
        tags.insert(tags.end(), b.extra.begin(), b.extra.end());
        tagsOf[b.name] = tags;
        dataOf[b.name] = data;
        photos.push_back(tmp / (std::string(b.name) + ".tif"));
        tvtest::write_file(photos.back(), handMadeTiff(tags, data));
    }
    for (const auto& c : cases) {
        const std::string name = std::string(c.base) + "_without_" + c.name;
        SCOPED_TRACE(name);
        std::vector<Tag> tags = tagsOf[c.base];
        tags.erase(
            std::remove_if(tags.begin(), tags.end(), [&c](const Tag& t) { return t.tag == c.tag; }),
            tags.end());
        photos.push_back(tmp / (name + ".tif"));
        tvtest::write_file(photos.back(), handMadeTiff(tags, dataOf[c.base]));
        const fs::path complete = tmp / (std::string(c.base) + ".tif");
        for (const NamedReader& r : kReaders) {
            SCOPED_TRACE(r.name);
            QString why;
            const auto whole = r.read(q(complete), &why);
            ASSERT_NE(whole, nullptr) << why.toStdString();
            why.clear();
            const auto read = r.read(q(photos.back()), &why);
            if (name == "rgb8_without_SamplesPerPixel") {
                EXPECT_EQ(read, nullptr);
                EXPECT_EQ(why.toStdString(), rgbOfOneSample);
                continue;
            }
            if (c.tag == TIFFTAG_BITSPERSAMPLE) {
                // The program refuses the depth; the batch's reader gives
                // it for its own report.
                if (read) {
                    EXPECT_EQ(read->bitsPerSample, 1);
                    EXPECT_TRUE(read->pixels.empty());
                } else {
                    EXPECT_EQ(why.toStdString(), "1-bit samples are not read here");
                }
                continue;
            }
            ASSERT_NE(read, nullptr) << why.toStdString() << " " << name;
            EXPECT_EQ(read->bitsPerSample, whole->bitsPerSample);
            EXPECT_EQ(read->hasAlpha, whole->hasAlpha);
            EXPECT_EQ(largestDifference(*read, *whole), 0);
        }
    }
    std::vector<tvtest::ToolResult> results(photos.size());
    std::vector<std::string> signatures(photos.size());
    fourAtATime(photos.size(), [&](size_t i) {
        const fs::path result = tmp / ("r_" + photos[i].stem().string() + ".tif");
        results[i] = batch.run(photos[i], result);
        if (results[i].exitCode == 0)
            signatures[i] = tvtest::run_tool({"identify", "-format", "%#", result.string()}).out;
    });
    for (size_t i = 0; i < photos.size(); ++i) {
        const std::string name = photos[i].stem().string();
        SCOPED_TRACE("batchrunner on " + name);
        if (name.find("BitsPerSample") != std::string::npos) {
            EXPECT_NE(results[i].exitCode, 0);
            EXPECT_NE(results[i].err.find("## Unsupported Bit Depth - Source bracketed photo " +
                                          photos[i].filename().string() + "  has  1 Bits/Channel"),
                      std::string::npos)
                << results[i].err;
            continue;
        }
        if (name == "rgb8_without_SamplesPerPixel") {
            EXPECT_NE(results[i].err.find("## Error found when loading " + photos[i].string() +
                                          " - " + rgbOfOneSample),
                      std::string::npos)
                << results[i].err;
            continue;
        }
        const std::string base = name.substr(0, name.find("_without_"));
        const size_t complete =
            size_t(std::find(photos.begin(), photos.end(), tmp / (base + ".tif")) - photos.begin());
        EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
        EXPECT_FALSE(signatures[i].empty());
        EXPECT_EQ(signatures[i], signatures[complete]);
    }
}

// Every TIFF of the shared test data reads alike through the program's
// reader and batchrunner: both read it, or both refuse it for the same
// reason. batchrunner merges 8 and 16-bit photographs only; a depth the
// batch's reader gives but the merge does not take is named as that depth.
TEST(TiffDecode, SharedTestDataReadsAlikeInEveryCaller) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    const BatchRunner batch;
    std::vector<fs::path> photos;
    for (const auto& e : fs::recursive_directory_iterator(tvtest::shared_testdata())) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (e.is_regular_file() && (ext == ".tif" || ext == ".tiff")) photos.push_back(e.path());
    }
    std::sort(photos.begin(), photos.end());
    ASSERT_FALSE(photos.empty());
    fourAtATime(photos.size(), [&](size_t i) {
        const fs::path& photo = photos[i];
        SCOPED_TRACE(photo.string());
        QString why, batchWhy;
        const auto read = ImageDecode::readTiff(q(photo), &why);
        const auto batchRead = decodeTiff(q(photo), &batchWhy);
        const fs::path result = tmp / ("r" + std::to_string(i) + ".tif");
        const tvtest::ToolResult r = batch.run(photo, result);
        const std::string loading = "## Error found when loading " + photo.string();
        const std::string depth =
            "## Unsupported Bit Depth - Source bracketed photo " + photo.filename().string();
        if (read) {
            ASSERT_NE(batchRead, nullptr) << batchWhy.toStdString();
            EXPECT_EQ(largestDifference(*batchRead, *read), 0);
            // It may still fail to render (a tiny or flat picture), but
            // not to load.
            for (const std::string& line : {loading, depth, std::string("## Inconsistent")})
                EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
        } else if (batchRead) {
            EXPECT_NE(batchRead->bitsPerSample, 8);
            EXPECT_NE(batchRead->bitsPerSample, 16);
            EXPECT_NE(r.err.find(depth + "  has  " + std::to_string(batchRead->bitsPerSample) +
                                 " Bits/Channel"),
                      std::string::npos)
                << r.err;
        } else {
            EXPECT_EQ(batchWhy, why);
            EXPECT_NE(r.err.find(loading + " - " + why.toStdString()), std::string::npos) << r.err;
        }
    });
}

namespace {

// How a chunk's coded bytes are damaged.
enum class Harm { SecondHalfFF, CutAtHalf, SecondHalfScrambled, PastTheEnd };

// Damages chunk `index` (a strip or tile) of a TIFF in place: the second
// half of its bytes set to 0xFF or scrambled, its byte count halved, or its
// offset moved past the end of the file.
void harmChunk(const fs::path& path, uint32_t index, Harm harm) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    const bool tiled = TIFFIsTiled(t) != 0;
    uint64_t *offsets = nullptr, *counts = nullptr;
    ASSERT_TRUE(TIFFGetField(t, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets));
    ASSERT_TRUE(TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts));
    ASSERT_LT(index, tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t));
    const size_t offset = size_t(offsets[index]), count = size_t(counts[index]);
    const size_t dir = size_t(TIFFCurrentDirOffset(t));
    TIFFClose(t);
    std::vector<unsigned char> file = tvtest::read_file(path);
    ASSERT_EQ(file[0], 'I');  // libtiff writes the host's order
    ASSERT_GE(count, 8u);
    if (harm == Harm::CutAtHalf) {
        patchStripEntry(file, dir, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, index,
                        uint32_t(count / 2));
    } else if (harm == Harm::PastTheEnd) {
        patchStripEntry(file, dir, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, index,
                        uint32_t(file.size() + 4096));
    } else {
        uint32_t state = 12345;
        for (size_t i = offset + count / 2; i < offset + count; ++i) {
            state = state * 1103515245u + 12345u;
            file[i] = harm == Harm::SecondHalfFF ? 0xFF : uint8_t(state >> 16);
        }
    }
    tvtest::write_file(path, file);
}

}  // namespace

namespace {

// libtiff's first message on decoding `path`, as its own tiffcp prints it,
// without the module's name or "Warning, " and the closing full stop; empty
// when libtiff says nothing (tiffcp's own "Error, can't read" aside).
std::string libtiffsFirstMessage(const fs::path& path, const fs::path& copy) {
    const tvtest::ToolResult r =
        tvtest::run_tool({"tiffcp", "-c", "none", path.string(), copy.string()});
    std::string line = r.err.substr(0, r.err.find('\n'));
    if (line.find(": Error, can't read ") != std::string::npos) return "";
    if (const size_t colon = line.find(": "); colon != std::string::npos)
        line = line.substr(colon + 2);
    if (line.rfind("Warning, ", 0) == 0) line = line.substr(9);
    if (!line.empty() && line.back() == '.') line.pop_back();
    return line;
}

}  // namespace

// A codec that meets damaged data may only warn and go on (PackBits drops
// what would overrun the chunk, libjpeg pads with grey) or fail with a
// reason of its own: either way the chunk is refused, and the refusal names
// the chunk, the codec and libtiff's first message, as libtiff's tiffcp
// prints it. Every codec, in strips and tiles, read sample by sample and
// through libtiff's RGBA reading (palette, JPEG-coded YCbCr), by the
// program's reader, the batch's and batchrunner.
TEST(TiffDecode, DamagedChunkOfEveryCodecIsRefusedWithLibtiffsMessage) {
    TV_REQUIRE_TOOL("tiffcp");
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 96, h = 48;
    struct Case {
        const char* name;
        Codec codec;
        Harm harm;
        const char* message;  // how libtiff's first message starts
    } cases[] = {
        {"offset_past_end", Codec::None, Harm::PastTheEnd, "Read error"},
        {"cut", Codec::PackBits, Harm::CutAtHalf, "Not enough data for scanline"},
        {"scrambled", Codec::PackBits, Harm::SecondHalfScrambled, "Discarding "},
        {"offset_past_end", Codec::PackBits, Harm::PastTheEnd, "Read error"},
        {"ff", Codec::Lzw, Harm::SecondHalfFF, "Using code not yet in table"},
        {"cut", Codec::Lzw, Harm::CutAtHalf, "LZWDecode: Strip "},
        {"ff", Codec::Deflate, Harm::SecondHalfFF, "Decoding error at scanline"},
        {"cut", Codec::Deflate, Harm::CutAtHalf, "Decoding error at scanline"},
        {"ff", Codec::Jpeg, Harm::SecondHalfFF, "Premature end of JPEG file"},
        {"scrambled", Codec::Jpeg, Harm::SecondHalfScrambled, "Corrupt JPEG data: "},
    };
    struct Run {
        fs::path photo;
        std::string why;
    };
    std::vector<Run> runs;
    for (const Case& c : cases)
        for (const bool tiled : {false, true})
            for (const bool rgba : {false, true}) {
                const Colour colour = !rgba                    ? Colour::Rgb
                                      : c.codec == Codec::Jpeg ? Colour::YCbCr
                                                               : Colour::Palette;
                const Layout L{colour, 8, c.codec, tiled, false};
                const std::string name = L.name() + "_" + c.name;
                SCOPED_TRACE(name);
                const fs::path path = tmp / (name + ".tif");
                ASSERT_FALSE(writeLayout(path, w, h, L).empty());
                harmChunk(path, 1, c.harm);
                const std::string message = libtiffsFirstMessage(path, tmp / "copy.tif");
                // libtiff fails a tile that lies past the end without a
                // word: the readers then give their own.
                const bool silent = tiled && c.harm == Harm::PastTheEnd;
                ASSERT_EQ(message.rfind(silent ? "" : c.message, 0), 0u) << message;
                ASSERT_EQ(message.empty(), silent) << message;
                // libtiff's RGBA reading names no chunk whose bytes it
                // cannot load; its message does.
                const bool unnamed = rgba && c.harm == Harm::PastTheEnd;
                const std::string image =
                    c.codec == Codec::None
                        ? "uncompressed"
                        : std::string(TIFFFindCODEC(codecName(c.codec).compression)->name) +
                              "-compressed";
                const std::string chunk = std::string(unnamed ? "a " : "") +
                                          (tiled ? "tile" : "strip") + (unnamed ? "" : " 1");
                const std::string why =
                    silent ? (rgba ? "unreadable image data" : "truncated or corrupt image data")
                           : chunk + " of the " + image + " image is damaged (" + message + ")";
                for (const NamedReader& r : kReaders) {
                    SCOPED_TRACE(r.name);
                    QString reason;
                    EXPECT_EQ(r.read(q(path), &reason), nullptr);
                    EXPECT_EQ(reason.toStdString(), why);
                }
                runs.push_back({path, why});
            }
    fourAtATime(runs.size(), [&](size_t i) {
        const Run& run = runs[i];
        SCOPED_TRACE("batchrunner on " + run.photo.filename().string());
        const fs::path result = tmp / ("r_" + run.photo.stem().string() + ".tif");
        const tvtest::ToolResult r = batch.run(run.photo, result);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("## Error found when loading " + run.photo.string() + " - " + run.why),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(result));
    });
}

// libtiff's notices of a chunk it reads whole do not refuse it: a last JPEG
// strip coded at the full strip height (as some writers code it; libtiff
// keeps the image's rows) reads as the rows of the taller photograph, in
// the program's reader, the batch's and batchrunner.
TEST(TiffDecode, LastJpegStripCodedAtFullHeightReads) {
    TV_REQUIRE_TOOL("tiffcp");
    TV_REQUIRE_TOOL("tiff2rgba");
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 96, tall = 48, h = 40;  // strips of 16 rows: the last one holds 8
    for (const Colour colour : {Colour::Rgb, Colour::YCbCr}) {
        const Layout L{colour, 8, Codec::Jpeg, false, false};
        SCOPED_TRACE(L.name());
        const fs::path taller = tmp / (L.name() + "_tall.tif"), path = tmp / (L.name() + ".tif");
        ASSERT_FALSE(writeLayout(taller, w, tall, L).empty());
        TIFF* t = TIFFOpen(taller.c_str(), "r");
        ASSERT_NE(t, nullptr);
        const size_t dir = size_t(TIFFCurrentDirOffset(t));
        TIFFClose(t);
        std::vector<unsigned char> file = tvtest::read_file(taller);
        patchStripEntry(file, dir, TIFFTAG_IMAGELENGTH, 0, h);
        tvtest::write_file(path, file);
        ASSERT_EQ(libtiffsFirstMessage(path, tmp / "copy.tif")
                      .rfind("JPEG strip size exceeds expected dimensions", 0),
                  0u);
        for (const NamedReader& r : kReaders) {
            SCOPED_TRACE(r.name);
            QString why;
            const auto whole = r.read(q(taller), &why);
            ASSERT_NE(whole, nullptr) << why.toStdString();
            const auto read = r.read(q(path), &why);
            ASSERT_NE(read, nullptr) << why.toStdString();
            ASSERT_EQ(read->height, h);
            int worst = 0;
            for (int y = 0; y < h; ++y)
                for (int i = 0; i < w * 3; ++i)
                    worst = std::max(worst, std::abs(int(read->row(y)[i]) - int(whole->row(y)[i])));
            EXPECT_EQ(worst, 0);
        }
        ASSERT_EQ(libtiffRgb(path, tmp, w, h).size(), size_t(w) * h * 3);
        const std::string plain =
            batch.signature(tmp / (path.stem().string() + "_tiff2rgba.tif"), tmp / "r_plain.tif");
        EXPECT_FALSE(plain.empty());
        EXPECT_EQ(batch.signature(path, tmp / "r.tif"), plain);
    }
}

namespace {

// Shortens entry `tag` (SHORT or LONG values) of the directory at `dir` to
// its first `count` values, which move into the entry when they fit there.
void shortenEntry(std::vector<unsigned char>& file, size_t dir, int tag, uint32_t count) {
    const size_t entries = size_t(file[dir]) | size_t(file[dir + 1]) << 8;
    for (size_t e = 0; e < entries; ++e) {
        const size_t at = dir + 2 + 12 * e;
        if ((file[at] | file[at + 1] << 8) != tag) continue;
        const int type = file[at + 2] | file[at + 3] << 8;
        ASSERT_TRUE(type == TIFF_SHORT || type == TIFF_LONG);
        const size_t unit = type == TIFF_SHORT ? 2 : 4;
        const uint32_t n = get32(file, at + 4);
        ASSERT_LT(count, n);
        if (n * unit > 4 && count * unit <= 4) {
            const size_t values = get32(file, at + 8);
            for (size_t k = 0; k < 4; ++k)
                file[at + 8 + k] = k < count * unit ? file[values + k] : 0;
        }
        for (size_t k = 0; k < 4; ++k) file[at + 4 + k] = uint8_t(count >> (8 * k));
        return;
    }
    FAIL() << "no tag " << tag;
}

}  // namespace

// An offsets or byte counts tag with fewer values than there are strips or
// tiles draws only a warning from libtiff, which then reads the chunks it no
// longer places from the start of the file, or not at all: every reader
// refuses such a file with libtiff's words (as tiffinfo prints them), before
// anything is decoded, the header pass included. Each tag, short by one
// value and by all but one, in strips, tiles and planes, uncompressed,
// PackBits and LZW; the same files whole read.
TEST(TiffDecode, OffsetsTagCutShortIsRefusedWithLibtiffsWords) {
    TV_REQUIRE_TOOL("tiffinfo");
    tvtest::TempDir tmp;
    const BatchRunner batch;
    const int w = 96, h = 48;  // 3 strips, 18 tiles, 9 planar strips
    struct Run {
        fs::path photo;
        std::string why;
    };
    std::vector<Run> runs;
    for (const Codec codec : {Codec::None, Codec::PackBits, Codec::Lzw})
        for (const char* form : {"strips", "tiles", "planes"}) {
            const Layout L{Colour::Rgb, 8, codec, std::strcmp(form, "tiles") == 0,
                           std::strcmp(form, "planes") == 0};
            const fs::path whole = tmp / (L.name() + ".tif");
            ASSERT_FALSE(writeLayout(whole, w, h, L).empty());
            for (const NamedReader& r : kReaders) {
                QString why;
                ASSERT_NE(r.read(q(whole), &why), nullptr) << L.name() << " " << why.toStdString();
            }
            TIFF* t = TIFFOpen(whole.c_str(), "r");
            ASSERT_NE(t, nullptr);
            const size_t dir = size_t(TIFFCurrentDirOffset(t));
            const uint32_t chunks = L.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
            TIFFClose(t);
            ASSERT_GE(chunks, 3u);
            const std::pair<int, const char*> tags[] = {
                {L.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS,
                 L.tiled ? "TileOffsets" : "StripOffsets"},
                {L.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS,
                 L.tiled ? "TileByteCounts" : "StripByteCounts"}};
            for (const auto& [tag, tagName] : tags)
                for (const uint32_t count : {chunks - 1, 1u}) {
                    const std::string name = L.name() + "_" + tagName + "_" +
                                             std::to_string(count) + "_of_" +
                                             std::to_string(chunks);
                    SCOPED_TRACE(name);
                    std::vector<unsigned char> file = tvtest::read_file(whole);
                    shortenEntry(file, dir, tag, count);
                    const fs::path path = tmp / (name + ".tif");
                    tvtest::write_file(path, file);
                    const std::string libtiffSays =
                        tvtest::run_tool({"tiffinfo", path.string()}).err;
                    const std::string words =
                        std::string("Incorrect count for \"") + tagName + "\"; tag ignored";
                    ASSERT_NE(libtiffSays.find(words), std::string::npos) << libtiffSays;
                    for (const NamedReader& r : kReaders) {
                        SCOPED_TRACE(r.name);
                        QString why;
                        EXPECT_EQ(r.read(q(path), &why), nullptr);
                        const std::string reason = why.toStdString();
                        // "module: words", as tiffinfo prints the warning
                        const size_t colon = reason.find(": ");
                        ASSERT_NE(colon, std::string::npos) << reason;
                        EXPECT_EQ(reason.substr(colon + 2), words);
                        EXPECT_NE(libtiffSays.find(reason.substr(0, colon) + ": Warning, " + words),
                                  std::string::npos)
                            << reason << "\n"
                            << libtiffSays;
                    }
                    QString headerWhy;
                    ImageDecode::TiffHeader header;
                    EXPECT_FALSE(decodeTiffHeader(q(path), &header, &headerWhy));
                    QString why;
                    decodeTiff(q(path), &why);
                    EXPECT_EQ(headerWhy, why);
                    runs.push_back({path, why.toStdString()});
                }
        }
    fourAtATime(runs.size(), [&](size_t i) {
        const Run& run = runs[i];
        SCOPED_TRACE("batchrunner on " + run.photo.filename().string());
        const fs::path result = tmp / ("r_" + run.photo.stem().string() + ".tif");
        const tvtest::ToolResult r = batch.run(run.photo, result);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("## Error found when loading " + run.photo.string() + " - " + run.why),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(result));
    });
}
