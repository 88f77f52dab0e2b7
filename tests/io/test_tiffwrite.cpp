// TIFF writer: the exact layout of a tiny file, every depth and channel count
// read back by libtiff, tiffinfo, tiffdump and ImageMagick, metadata read back
// by exiftool, and failures that must leave no partial file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "byte_order.h"
#include "exiftool.h"
#include "icc_profiles.h"
#include "test_support.h"
#include "wq_metadata.h"
#include "wq_settings.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

using tvtest::le16;
using tvtest::le32;

// One 12-byte directory entry as stored. value is the raw last field: it holds the value itself
// when that fits in 4 bytes, and a file offset when it does not, so a caller has to know from type
// and count which of the two it is reading.
struct Tag {
    uint32_t type, count, value;
    size_t pos;
};

// The first directory of a little-endian TIFF, in file order.
std::vector<std::pair<uint32_t, Tag>> read_ifd(const Bytes& f, uint32_t at) {
    std::vector<std::pair<uint32_t, Tag>> tags;
    // A directory is a 2-byte entry count followed by 12-byte entries, so entry i starts at at + 2
    // + 12 * i. With the directory at 32, entry 1 starts at 46.
    const uint32_t n = le16(f, at);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = at + 2 + 12 * i;
        // The value field is read as 32 bits whatever the type. A single SHORT still comes out
        // right, because in little-endian order it occupies the low two bytes and the expected
        // files have zeros above it.
        tags.push_back({le16(f, e), Tag{le16(f, e + 2), le32(f, e + 4), le32(f, e + 8), e}});
    }
    return tags;
}

// Lookup by tag number; file order is lost, and a repeated tag would keep its last entry. Reading
// an absent tag with operator[] adds a zeroed Tag to the map, so take the map's size, or test with
// count(), before looking up tags that may be missing.
std::map<uint32_t, Tag> ifd_map(const Bytes& f, uint32_t at) {
    std::map<uint32_t, Tag> m;
    for (auto& [t, v] : read_ifd(f, at)) m[t] = v;
    return m;
}

// Repeatable pseudo-random bytes: the same seed gives the same image on each run. The arguments
// are width, height, samples per pixel and bytes per sample, and the rows are packed without
// padding.
Bytes make_pixels(int w, int h, int spp, int bytes, uint32_t seed) {
    Bytes p(size_t(w) * h * spp * bytes);
    for (size_t i = 0; i < p.size(); ++i) {
        // A linear congruential step that relies on unsigned wrap-around. The top byte is taken
        // because the low bits of such a generator repeat quickly. Seed 7 becomes 1025555898,
        // whose top byte, 61, is the first pixel byte.
        seed = seed * 1664525u + 1013904223u;
        p[i] = uint8_t(seed >> 24);
    }
    return p;
}

// Samples without the alpha of 2- and 4-sample pixels.
Bytes drop_alpha(const Bytes& src, int w, int h, int spp, int bytes) {
    // One and three samples carry no alpha, so those pixels pass through unchanged.
    if (spp != 2 && spp != 4) return src;
    // g is the number of samples kept from each pixel. For 4 samples of 2 bytes, a pixel takes 8
    // bytes and the first 6 are copied. The source must be packed, since the offsets leave no room
    // for row padding.
    const int g = spp - 1;
    Bytes out;
    for (size_t p = 0; p < size_t(w) * h; ++p)
        out.insert(out.end(), src.begin() + p * spp * bytes, src.begin() + (p * spp + g) * bytes);
    return out;
}

// PGM or PPM of the given samples (16-bit written big-endian as PNM wants).
void write_pnm(const fs::path& p, const Bytes& native, int w, int h, int g, int bytes) {
    // The header has to match the samples: P5 is grey and P6 is RGB, and the maximum value tells
    // the reader whether a sample takes one byte or two.
    std::string head = std::string(g == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " +
                       std::to_string(h) + "\n" + (bytes == 1 ? "255" : "65535") + "\n";
    Bytes out(head.begin(), head.end());
    for (size_t i = 0; i < native.size(); i += bytes) {
        if (bytes == 1) {
            out.push_back(native[i]);
        } else {
            // Swaps the two bytes of a little-endian sample: 0x1234 is held as 34 12 and written
            // as 12 34.
            out.push_back(native[i + 1]);
            out.push_back(native[i]);
        }
    }
    tvtest::write_file(p, out);
}

using tvtest::srgb_profile;

// The zero initialisation matters: iccLength, from16Bits and linearRaw start at 0, so a test sets
// just the fields it is about.
ImageInfoRecord info_for(int w, int h, int spp, int depth) {
    ImageInfoRecord i{};
    i.width = w;
    i.height = h;
    i.samplesPerPixel = spp;
    i.bitsPerSample = depth;
    i.xResolution = i.yResolution = 300;
    i.orientation = 1;
    return i;
}

// A file of pixels alone (and an optional profile): no metadata, IPTC,
// settings or XMP.
int32_t write_plain(const void* px, const ImageInfoRecord& info, int32_t stride,
                    const std::string& path, const uint8_t* icc = nullptr) {
    // The result is passed on unchanged: the tests expect the image height on success and a
    // negative code on failure. A profile needs both its pointer here and its length in
    // info.iccLength.
    return buf2tif(px, &info, stride, icc, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                   path.c_str());
}

// Clears both buffers first, so the fields not set below are zero. Numbers are stored as numerator
// and denominator pairs: 56/10 is f/5.6 and 1/250 is the exposure in seconds.
void fill_meta(MetadataBuf& m, GpsBuf& g) {
    m = MetadataBuf{};
    g = GpsBuf{};
    m.v[MB_EXPOSURE_NUM] = 1;
    m.v[MB_EXPOSURE_DEN] = 250;
    m.v[MB_FNUMBER_NUM] = 56;
    m.v[MB_FNUMBER_DEN] = 10;
    m.v[MB_ISO] = 400;
    m.v[MB_FOCAL_NUM] = 50;
    m.v[MB_FOCAL_DEN] = 1;
    strcpy(mb_model(&m), "Canon EOS 5D Mark II");
    strcpy(mb_capture_time(&m), "2024:05:06 07:08:09");
    strcpy(mb_lens(&m), "EF24-105mm f/4L IS USM");
    // Degrees, minutes and seconds, each as a fraction. The latitude is 48 + 51/60 + 24/3600 =
    // 48.856667 and the longitude 2 + 17/60 + 40/3600 = 2.294444, the decimal values the metadata
    // test looks for.
    const int32_t lat[6] = {48, 1, 51, 1, 2400, 100}, lon[6] = {2, 1, 17, 1, 4000, 100};
    memcpy(g.latitude, lat, sizeof lat);
    memcpy(g.longitude, lon, sizeof lon);
    g.altitude[0] = 35;
    g.altitude[1] = 1;
    const int32_t ts[6] = {12, 1, 34, 1, 56, 1};
    memcpy(g.timeStamp, ts, sizeof ts);
    g.latitudeRef = 'N';
    g.longitudeRef = 'E';
    strcpy(g.date, "2024:05:06");
}

std::string exiftool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"exiftool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tvtest::run_tool(argv);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns a string. On failure the caller still gets whatever was printed.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// tiffinfo, identify and exiftool's validation read the file without a
// remark, but for the one a TIFF with GPS data cannot avoid.
void expect_valid(const fs::path& file) {
    tvtest::expect_reads_cleanly(file, {tvtest::kTiffGpsProcessingMethod});
}

// Reads every row with libtiff: the stored samples, as bytes.
Bytes libtiff_read(const fs::path& file, uint16_t* bps, uint16_t* spp, uint16_t* fmt) {
    Bytes out;
    TIFF* t = TIFFOpen(file.c_str(), "r");
    EXPECT_NE(t, nullptr);
    // EXPECT_NE does not stop the function, so this return keeps a null handle away from the
    // libtiff calls. The three outputs then keep the values the caller gave them.
    if (!t) return out;
    uint32_t h = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // The Defaulted calls fill in the standard's default when a tag is absent. Integer files here
    // have no SampleFormat entry, and so report unsigned integer.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, fmt);
    // libtiff gives the size of one stored row, so the result has no padding and can be compared
    // directly with packed pixels.
    Bytes row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(TIFFReadScanline(t, row.data(), y), 1);
        out.insert(out.end(), row.begin(), row.end());
    }
    TIFFClose(t);
    return out;
}

}  // namespace

TEST(TiffWriteTest, TinyRgbFileExactLayout) {
    // 4 x 2 RGB 8-bit without metadata: 14 entries, 24 data bytes, the
    // directory at 32, BitsPerSample values at 206, 228 bytes in all.
    tvtest::TempDir dir;
    const Bytes px = make_pixels(4, 2, 3, 1, 7);
    ImageInfoRecord info = info_for(4, 2, 3, 8);
    // 72 instead of the helper's 300, so that the rationals checked below are 72000/1000.
    info.xResolution = 72;
    const fs::path p = dir / "tiny.tif";
    // The stride is 4 pixels * 3 bytes = 12, so the rows have no padding; the result is the
    // height, 2.
    ASSERT_EQ(write_plain(px.data(), info, 12, p), 2);
    const Bytes f = tvtest::read_file(p);
    // 8 header bytes + 24 of pixels = 32; the directory takes 2 + 14 * 12 + 4 = 174 and ends at
    // 206; then 6 bytes of BitsPerSample, and two resolutions of 8 bytes each, end at 228.
    ASSERT_EQ(f.size(), 228u);
    EXPECT_EQ(f[0], 'I');
    EXPECT_EQ(f[1], 'I');
    EXPECT_EQ(le16(f, 2), 42u);
    EXPECT_EQ(le32(f, 4), 32u);
    EXPECT_TRUE(Bytes(f.begin() + 8, f.begin() + 32) == px);
    const auto ifd = read_ifd(f, 32);
    ASSERT_EQ(ifd.size(), 14u);
    EXPECT_EQ(le32(f, 32 + 2 + 168), 0u);  // no next directory
    // TIFF requires entries in ascending tag order. The strict comparison also rules out a tag
    // that appears twice.
    for (size_t i = 1; i < ifd.size(); ++i)
        EXPECT_LT(ifd[i - 1].first, ifd[i].first) << "entries sorted";
    // The value column holds offsets where the data exceeds 4 bytes: three SHORTs for tag 258 lie
    // at 206, and the two rationals at 212 and 220. Tag 273 is itself an offset, the 8 where the
    // pixels start, and 279 is their byte count.
    struct Want {
        uint32_t tag, type, count, value;
    } want[] = {{256, 3, 1, 4}, {257, 3, 1, 2},  {258, 3, 3, 206}, {259, 3, 1, 1},
                {262, 3, 1, 2}, {273, 4, 1, 8},  {274, 3, 1, 1},   {277, 3, 1, 3},
                {278, 3, 1, 2}, {279, 4, 1, 24}, {282, 5, 1, 212}, {283, 5, 1, 220},
                {284, 3, 1, 1}, {296, 3, 1, 2}};
    auto m = ifd_map(f, 32);
    for (const auto& w : want) {
        SCOPED_TRACE(w.tag);
        // Checked before the lookups, which would otherwise add a zeroed entry for a missing tag
        // and report three misleading differences.
        ASSERT_TRUE(m.count(w.tag));
        EXPECT_EQ(m[w.tag].type, w.type);
        EXPECT_EQ(m[w.tag].count, w.count);
        EXPECT_EQ(m[w.tag].value, w.value);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le16(f, 206 + 2 * i), 8u);
    // Each resolution is stored in thousandths, so 72 becomes 72000 over 1000.
    EXPECT_EQ(le32(f, 212), 72000u);
    EXPECT_EQ(le32(f, 216), 1000u);
    EXPECT_EQ(le32(f, 220), 72000u);
    EXPECT_EQ(le32(f, 224), 1000u);

    // The byte checks above come first because they need no outside tool.
    TV_REQUIRE_TOOL("tiffdump");
    auto r = tvtest::run_tool({"tiffdump", p.string()});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Directory 0: offset 32 (0x20) next 0 (0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BitsPerSample (258) SHORT (3) 3<8 8 8>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("XResolution (282) RATIONAL (5) 1<72>"), std::string::npos) << r.out;
    expect_valid(p);
}

TEST(TiffWriteTest, EveryDepthAndChannelCount) {
    TV_REQUIRE_TOOL("tiffinfo");
    TV_REQUIRE_TOOL("compare");
    tvtest::TempDir dir;
    const int w = 19, h = 7;
    // 3216 is the depth code for 16-bit floats: two bytes per sample, stored with BitsPerSample 16
    // and the IEEE floating-point sample format.
    for (int depth : {8, 16, 32, 3216})
        for (int spp : {1, 2, 3, 4}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " spp " + std::to_string(spp));
            const int S = depth == 3216 ? 2 : depth / 8;
            const int g = spp == 4 ? 3 : spp == 2 ? 1 : spp;
            // The seed differs for each combination, so a file left from the previous round, which
            // has the same name, would not pass for the new one.
            Bytes px = make_pixels(w, h, spp, S, uint32_t(depth * 10 + spp));
            // Random bits could form NaN or infinity. The first byte of each group of four is
            // turned into a float from 0 to 1 and written over the whole group.
            if (depth == 32)  // finite floats in 0..1
                for (size_t i = 0; i < px.size(); i += 4) {
                    const float v = float(px[i]) / 255.0f;
                    memcpy(&px[i], &v, 4);
                }
            if (depth == 3216)  // finite halves (exponent field below 31)
                for (size_t i = 1; i < px.size(); i += 2) px[i] &= 0x7B;
            // Rows padded by 5 bytes: the stride is honoured.
            const int stride = w * spp * S + 5;
            // The padding is filled with 0xAB, so a writer that ignored the stride would carry it
            // into the image and fail the pixel comparison.
            Bytes padded(size_t(stride) * h, 0xAB);
            for (int y = 0; y < h; ++y)
                memcpy(&padded[size_t(y) * stride], &px[size_t(y) * w * spp * S],
                       size_t(w) * spp * S);
            ImageInfoRecord info = info_for(w, h, spp, depth);
            const fs::path p = dir / "out.tif";
            ASSERT_EQ(write_plain(padded.data(), info, stride, p), h);
            const Bytes want = drop_alpha(px, w, h, spp, S);
            // An odd strip is followed by a pad byte, so that the directory
            // starts on a word boundary; the 31-byte Software text by one
            // before the SampleFormat values.
            EXPECT_EQ(fs::file_size(p), 8 + want.size() + (want.size() & 1) + 2 +
                                            12 * (14 + (S == 4 || depth == 3216 ? 2 : 0)) + 4 +
                                            (g == 3 ? 6 : 0) + 16 + (depth >= 32 ? 32 + 6 : 0));
            expect_valid(p);
            uint16_t bps = 0, sppRead = 0, fmt = 0;
            const Bytes got = libtiff_read(p, &bps, &sppRead, &fmt);
            EXPECT_EQ(bps, depth == 3216 ? 16 : depth);
            EXPECT_EQ(sppRead, g);
            EXPECT_EQ(fmt, depth >= 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
            EXPECT_TRUE(got == want);
            // The PNM reference holds integer samples, so float files are checked through libtiff
            // alone.
            if (depth <= 16) {
                write_pnm(dir / "ref.pnm", want, w, h, g, S);
                auto r = tvtest::run_tool(
                    {"compare", "-metric", "AE", p.string(), (dir / "ref.pnm").string(), "null:"});
                EXPECT_EQ(r.exitCode, 0) << r.err;
                // The AE metric counts differing pixels, and compare prints it on stderr;
                // identical images give exactly "0".
                EXPECT_EQ(r.err, "0");
            }
        }
}

TEST(TiffWriteTest, SixteenToEightKeepsTheHighByte) {
    tvtest::TempDir dir;
    // 3 x 1 RGBA 16-bit, rows of 14 samples (2 padding): written as 8-bit RGB.
    std::vector<uint16_t> px = {0x12FF, 0x3400, 0x56AB, 0xFFFF, 0x7801, 0x9A02, 0xBC03,
                                0x1111, 0xDE04, 0xF005, 0x0106, 0x2222, 0xEEEE, 0xEEEE};
    // Depth 8 describes the output; from16Bits says that the input samples are 16-bit.
    ImageInfoRecord info = info_for(3, 1, 4, 8);
    info.from16Bits = 1;
    const fs::path p = dir / "n.tif";
    // The stride passed is 14, the row length in 16-bit samples including padding, not its 28
    // bytes.
    ASSERT_EQ(write_plain(px.data(), info, 14, p), 1);
    const Bytes f = tvtest::read_file(p);
    // The low bytes are chosen to tell truncation from rounding: 0x12FF must give 0x12, not 0x13.
    // The alpha samples 0xFFFF, 0x1111 and 0x2222 must not appear.
    EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 17),
              (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01}));
}

TEST(TiffWriteTest, GreyFloatAndLayoutDetails) {
    tvtest::TempDir dir;
    // Grey: BitsPerSample in the entry, Photometric 1, no values in the data
    // area, so the resolutions come first; float adds Software then
    // SampleFormat after them, each on a word boundary (a pad byte follows
    // the 31-byte text).
    const float px[2] = {0.25f, 4.0f};
    ImageInfoRecord info = info_for(2, 1, 1, 32);
    info.orientation = 9;  // outside 1..8: written as 1
    const fs::path p = dir / "g.tif";
    ASSERT_EQ(write_plain(px, info, 8, p), 1);
    const Bytes f = tvtest::read_file(p);
    const uint32_t P = le32(f, 4);
    // 8 header bytes plus two 4-byte samples put the directory at 16.
    EXPECT_EQ(P, 16u);
    auto m = ifd_map(f, P);
    // Asserted before the lookups below, since operator[] would enlarge the map. Software (305)
    // and SampleFormat (339) bring the usual 14 entries to 16.
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(m[258].value, 32u);
    EXPECT_EQ(m[262].value, 1u);
    EXPECT_EQ(m[274].value, 1u);
    // The data area starts just after the directory, at 16 + 2 + 192 + 4 = 214. The resolutions
    // fill 214 to 229, Software starts at 230, and its 31 bytes plus a pad put SampleFormat at
    // 262.
    const uint32_t area = P + 2 + 12 * 16 + 4;
    EXPECT_EQ(m[282].value, area);
    EXPECT_EQ(m[305].value, area + 16);
    EXPECT_EQ(m[305].count, 31u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[area + 16])),
              "Tonvantara Merge To 32-bit HDR");
    EXPECT_EQ(m[339].value, area + 16 + 32);
    EXPECT_EQ(m[339].count, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le16(f, area + 48 + 2 * i), 3u);
}

TEST(TiffWriteTest, MetadataReadBackByExiftool) {
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    MetadataBuf meta;
    GpsBuf gps;
    fill_meta(meta, gps);
    const Bytes icc = srgb_profile();
    const std::string kw = "Tonvantara";
    // 10 bytes of keyword plus 12 for the IPTC framing around it make 22. The whole buffer is
    // later passed to buf2tif as the IPTC block.
    Bytes iptc(kw.size() + 12);
    ASSERT_EQ(add_iptc_keyword(0, nullptr, int32_t(kw.size()),
                               reinterpret_cast<const uint8_t*>(kw.data()), iptc.data()),
              7);
    TmParam settings{};
    // Fills the default settings for method 1 before one slot is changed. The order matters,
    // because filling the defaults afterwards could overwrite the 12.5.
    def_param(1, settings.slot);
    settings.slot[2] = 12.5f;  // Saturation

    for (int depth : {8, 16, 32}) {
        SCOPED_TRACE(depth);
        const int S = depth / 8;
        Bytes px = make_pixels(8, 6, 3, S, 3);
        if (depth == 32)
            for (size_t i = 0; i < px.size(); i += 4) {
                const float v = float(px[i]) / 255.0f;
                memcpy(&px[i], &v, 4);
            }
        ImageInfoRecord info = info_for(8, 6, 3, depth);
        // The profile's length travels in the image record, apart from its pointer, so both must
        // describe the same buffer.
        info.iccLength = int32_t(icc.size());
        info.orientation = 6;
        const fs::path p = dir / ("meta" + std::to_string(depth) + ".tif");
        ASSERT_EQ(buf2tif(px.data(), &info, 8 * 3 * S, icc.data(), &meta, &gps,
                          int32_t(iptc.size()), iptc.data(), 1, &settings, 0, nullptr, p.c_str()),
                  6);
        expect_valid(p);
        // -n prints plain numbers, which is why the exposure reads 0.004 rather than 1/250. -G1
        // names the exact group, so a value found in the wrong directory does not match.
        const std::string out = exiftool({"-n", "-s", "-G1", "-a", p.string()});
        // Make is expected although fill_meta sets only the model. The lens is looked for in XMP,
        // and the two wqtm lines show that the method and its settings went into the packet as
        // well.
        tvtest::expect_all_found(
            out, {"[IFD0]          Make                            : Canon",
                  "[IFD0]          Model                           : Canon EOS 5D Mark II",
                  "[IFD0]          Orientation                     : 6",
                  "[ExifIFD]       ExposureTime                    : 0.004",
                  "[ExifIFD]       FNumber                         : 5.6",
                  "[ExifIFD]       ISO                             : 400",
                  "[ExifIFD]       DateTimeOriginal                : 2024:05:06 07:08:09",
                  "[ExifIFD]       FocalLength                     : 50",
                  "[GPS]           GPSVersionID                    : 2 2 0 0",
                  "[GPS]           GPSLatitudeRef                  : N",
                  "[GPS]           GPSLatitude                     : 48.8566666666667",
                  "[GPS]           GPSLongitude                    : 2.29444444444444",
                  "[GPS]           GPSAltitude                     : 35",
                  "[GPS]           GPSTimeStamp                    : 12:34:56",
                  "[GPS]           GPSDateStamp                    : 2024:05:06",
                  "[IPTC]          Keywords                        : Tonvantara",
                  "[XMP-aux]       Lens                            : EF24-105mm f/4L IS USM",
                  "[XMP-wqtm]      Method                          : Zizudir Evoziviz",
                  "[XMP-wqtm]      Saturation                      : 12.5"});
        // Compares the whole extracted profile byte for byte, not just its presence.
        EXPECT_TRUE(tvtest::exiftool_icc_profile(p) == icc);
    }
}

TEST(TiffWriteTest, IptcPaddingAndXmpChoices) {
    tvtest::TempDir dir;
    const Bytes px = make_pixels(2, 2, 3, 1, 1);
    ImageInfoRecord info = info_for(2, 2, 3, 8);
    // Writes the same 2 x 2 image with the given IPTC, method, settings and packet, and returns
    // the file's bytes. Each call overwrites x.tif. An empty IPTC vector is passed as a null
    // pointer with length 0.
    auto write = [&](const Bytes& iptc, int method, const TmParam* s, const std::string& xmp) {
        const fs::path p = dir / "x.tif";
        EXPECT_EQ(buf2tif(px.data(), &info, 6, nullptr, nullptr, nullptr, int32_t(iptc.size()),
                          iptc.empty() ? nullptr : iptc.data(), method, s, int32_t(xmp.size()),
                          reinterpret_cast<const uint8_t*>(xmp.data()), p.c_str()),
                  2);
        return tvtest::read_file(p);
    };
    // IPTC of 10 bytes: count 3 LONGs, two zero bytes of padding.
    const Bytes iptc = {0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 25};
    Bytes f = write(iptc, 0, nullptr, "");
    auto m = ifd_map(f, le32(f, 4));
    ASSERT_TRUE(m.count(33723));
    EXPECT_EQ(m[33723].type, 4u);
    // The entry counts 4-byte LONGs, so 10 bytes round up to 3 units, or 12 bytes.
    EXPECT_EQ(m[33723].count, 3u);
    EXPECT_TRUE(Bytes(f.begin() + m[33723].value, f.begin() + m[33723].value + 12) ==
                (Bytes{0x1C, 2, 0, 0, 2, 0, 2, 0x1C, 2, 25, 0, 0}));
    EXPECT_FALSE(m.count(700));

    // Lengths below 0 mean no IPTC block and no caller packet, as 0 does.
    const fs::path neg = dir / "neg.tif";
    // Both pointers are valid here, so it is the negative length alone that has to suppress the
    // blocks. 14 entries is the count of a plain RGB file.
    ASSERT_EQ(buf2tif(px.data(), &info, 6, nullptr, nullptr, nullptr, -10, iptc.data(), 0, nullptr,
                      -5, iptc.data(), neg.c_str()),
              2);
    f = tvtest::read_file(neg);
    m = ifd_map(f, le32(f, 4));
    EXPECT_EQ(m.size(), 14u);
    EXPECT_FALSE(m.count(33723));
    EXPECT_FALSE(m.count(700));

    // Every packet is embedded between xpacket lines; one that has its own
    // is written exactly as given.
    const std::string begin = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n",
                      end = "<?xpacket end='w'?>";
    auto xmp_of = [](const Bytes& file) {
        auto dir = ifd_map(file, le32(file, 4));
        // Without an XMP entry the result is an empty string. Otherwise value is an offset and
        // count a length in bytes, as a packet is far longer than the 4 bytes an entry can hold.
        if (!dir.count(700)) return std::string();
        return std::string(file.begin() + dir[700].value,
                           file.begin() + dir[700].value + dir[700].count);
    };

    // A caller's packet holding a "Zode Zidezivava" block stays unchanged
    // even when the method asked for is 11.
    TmParam zz{};
    def_param(2, zz.slot);
    // Two passes: with 0 first and no buffer, embed_xmp returns the size needed; with 1 it fills a
    // buffer of that size and must return the same number.
    const int32_t n = embed_xmp(0, 2, zz.slot, 0, nullptr, nullptr);
    std::string packet(size_t(n), '\0');
    ASSERT_EQ(embed_xmp(1, 2, zz.slot, 0, nullptr, packet.data()), n);
    TmParam fi{};
    def_param(11, fi.slot);
    f = write({}, 11, &fi, packet + '\0');
    EXPECT_EQ(xmp_of(f), begin + packet + end);  // the terminating NUL left out

    // A packet without settings is replaced when a method is given.
    const std::string plain = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF/></x:xmpmeta>";
    f = write({}, 11, &fi, plain);
    const int32_t n11 = embed_xmp(0, 11, fi.slot, 0, nullptr, nullptr);
    std::string built(size_t(n11), '\0');
    ASSERT_EQ(embed_xmp(1, 11, fi.slot, 0, nullptr, built.data()), n11);
    // The embedded packet must equal what embed_xmp builds by itself for the same method and
    // settings, which ties the writer to that function.
    EXPECT_EQ(xmp_of(f), begin + built + end);
    EXPECT_NE(built.find("Fusion/Intensive"), std::string::npos);
    // ... and kept when no method is given.
    f = write({}, 0, nullptr, plain);
    // plain does not end in a line break, so one is expected before the closing line.
    EXPECT_EQ(xmp_of(f), begin + plain + "\n" + end);
    // The extra spaces and line break before the closing line would be lost if the packet were
    // taken apart and wrapped again.
    const std::string wrapped = begin + plain + "\n  \n" + end;
    f = write({}, 0, nullptr, wrapped);
    EXPECT_EQ(xmp_of(f), wrapped);
}

TEST(TiffWriteTest, ProfilesOtherThanRgbAreDropped) {
    tvtest::TempDir dir;
    const Bytes labIcc = tvtest::save_profile(cmsCreateLab4Profile(nullptr));
    const Bytes px = make_pixels(2, 2, 3, 1, 1);
    ImageInfoRecord info = info_for(2, 2, 3, 8);
    info.iccLength = int32_t(labIcc.size());
    const fs::path p = dir / "lab.tif";
    // A Lab profile is not an error: the write still returns its 2 rows, and the file just has no
    // profile entry (34675), leaving the plain 14.
    ASSERT_EQ(write_plain(px.data(), info, 6, p, labIcc.data()), 2);
    const Bytes f = tvtest::read_file(p);
    auto m = ifd_map(f, le32(f, 4));
    EXPECT_EQ(m.size(), 14u);
    EXPECT_FALSE(m.count(34675));
}

TEST(TiffWriteTest, LinearRawDngTags) {
    TV_REQUIRE_TOOL("tiffdump");
    tvtest::TempDir dir;
    for (int depth : {16, 32}) {
        SCOPED_TRACE(depth);
        const Bytes px = make_pixels(4, 3, 3, depth / 8, 5);
        ImageInfoRecord info = info_for(4, 3, 3, depth);
        info.linearRaw = 1;
        const fs::path p = dir / "lin.dng";
        ASSERT_EQ(write_plain(px.data(), info, 4 * 3 * depth / 8, p), 3);
        const Bytes f = tvtest::read_file(p);
        auto m = ifd_map(f, le32(f, 4));
        // The float file has two entries more than the integer one, the same difference as between
        // plain float and integer files.
        EXPECT_EQ(m.size(), depth == 32 ? 23u : 21u);
        EXPECT_EQ(m[254].value, 0u);
        EXPECT_EQ(m[262].value, 34892u);
        EXPECT_EQ(m[50706].type, 1u);
        EXPECT_EQ(m[50706].value, 0x401u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[m[50708].value])), "JPEG");
        EXPECT_EQ(m[50714].count, 3u);
        EXPECT_EQ(m[50717].type, depth == 32 ? 4u : 3u);
        // Checks the third of three white levels: LONGs put it 8 bytes in, SHORTs 4 bytes in.
        EXPECT_EQ(depth == 32 ? le32(f, m[50717].value + 8) : le16(f, m[50717].value + 4),
                  depth == 32 ? 32768u : 65535u);
        // Signed rationals take 8 bytes each, so offset 8 is the numerator of the second matrix
        // element. The cast restores the sign, and exiftool shows the same element as -0.565.
        EXPECT_EQ(int32_t(le32(f, m[50721].value + 8)), -565);
        EXPECT_EQ(le32(f, m[50729].value), 312u);
        if (depth == 32) {
            // The text is 29 characters, so two NULs fill the 31 bytes. The string comparison
            // stops at the first, and the check of sw[30] covers the second.
            const Bytes sw(f.begin() + m[305].value, f.begin() + m[305].value + 31);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(sw.data())),
                      "Tonvantara Pro 5 Merge To HDR");
            EXPECT_EQ(sw[30], 0);
        }
        // The 31-byte Software field of the float variant, its text and two
        // NULs as the layout fixes it, is the one thing libtiff remarks on.
        tvtest::expect_reads_cleanly(p, {"Software\" contains null byte"});
        auto t = tvtest::run_tool({"tiffinfo", p.string()});
        EXPECT_EQ(t.exitCode, 0);
        EXPECT_NE(t.out.find(depth == 32 ? "Software: Tonvantara Pro 5 Merge To HDR"
                                         : "Photometric Interpretation: 34892"),
                  std::string::npos)
            << t.out;
        auto r = tvtest::run_tool({"tiffdump", p.string()});
        EXPECT_NE(r.out.find("50721"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("SRATIONAL (10) 9<"), std::string::npos) << r.out;
        if (tvtest::have_tool("exiftool")) {
            const std::string out =
                exiftool({"-s", "-ColorMatrix1", "-AsShotWhiteXY", "-DNGVersion", p.string()});
            EXPECT_NE(out.find("ColorMatrix1                    : 2.041 -0.565 -0.344 -0.969 1.875 "
                               "0.041 0.013 -0.118 1.015"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("DNGVersion                      : 1.4.0.0"), std::string::npos)
                << out;
        }
    }
}

TEST(TiffWriteTest, BadArguments) {
    tvtest::TempDir dir;
    // Just 192 bytes, far fewer than the 70000-pixel case describes, so bad arguments must be
    // refused before any pixel is read.
    const Bytes px(64 * 3, 1);
    const std::string p = (dir / "bad.tif").string();
    struct Case {
        int w, h, spp, depth, from16, stride;
    } cases[] = {
        {0, 1, 3, 8, 0, 3},  {70000, 1, 3, 8, 0, 210000}, {1, 1, 5, 8, 0, 5}, {1, 1, 3, 12, 0, 3},
        {1, 1, 3, 16, 1, 3}, {2, 1, 3, 8, 0, 5},          {1, 1, 3, 8, 2, 3},
    };
    for (const auto& c : cases) {
        ImageInfoRecord info = info_for(c.w, c.h, c.spp, c.depth);
        info.from16Bits = c.from16;
        EXPECT_EQ(write_plain(px.data(), info, c.stride, p), -1)
            << c.w << " " << c.spp << " " << c.depth;
    }
    ImageInfoRecord info = info_for(1, 1, 3, 8);
    EXPECT_EQ(write_plain(nullptr, info, 3, p), -1);
    // Method 1 is requested without a settings pointer, which must be refused rather than
    // followed.
    EXPECT_EQ(buf2tif(px.data(), &info, 3, nullptr, nullptr, nullptr, 0, nullptr, 1, nullptr, 0,
                      nullptr, p.c_str()),
              -1);
    // All the refusals above used this path, so its absence shows that none of them created the
    // file.
    EXPECT_FALSE(fs::exists(p));

    testing::internal::CaptureStderr();
    const std::string missing = (dir / "no" / "such" / "x.tif").string();
    // These arguments are valid, so the missing directory is what makes the call fail, and the
    // message must name the full path.
    EXPECT_EQ(write_plain(px.data(), info, 3, missing), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Could not open for writing file:  " + missing + "\n");
}

TEST(TiffWriteTest, ReplacesAtomicallyKeepingTheModeOrGivingTheUsualOne) {
    tvtest::TempDir dir;
    const fs::path p = dir / "r.tif";
    tvtest::write_file(p, Bytes{'o', 'l', 'd'});
    const Bytes px = make_pixels(300, 200, 3, 2, 9);
    ImageInfoRecord info = info_for(300, 200, 3, 16);

    // A child process limited to 4096-byte files: the write fails part-way
    // and the old file must still be there, with no temporary left over.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exceeding the limit raises SIGXFSZ, which would kill the child. Once it is ignored, the
        // write fails with an error that the writer has to handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        // The image needs 300 * 200 * 6 = 360000 bytes, so the 4096-byte limit is reached early in
        // the pixels.
        const int rc = write_plain(px.data(), info, 300 * 6, p);
        // Exit codes are not negative, so the error is sent with its sign removed; 100 stands for
        // an unexpected success. _exit leaves out the exit handlers and stream flushing inherited
        // from the parent.
        _exit(rc < 0 ? -rc : 100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The accepted results are -3 and -12 from buf2tif.
    EXPECT_TRUE(WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 12) << WEXITSTATUS(status);
    EXPECT_EQ(tvtest::read_file(p), (Bytes{'o', 'l', 'd'}));
    // One directory entry means that only r.tif itself is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Unlimited: the file is replaced and keeps the mode the user gave the
    // old one; a new name gets the mode a new file gets.
    ASSERT_EQ(chmod(p.c_str(), 0604), 0);
    const fs::path fresh = dir / "new.tif";
    // The mask tells the two rules apart: a new file gets 0666 & ~027 = 0640, while the old file's
    // 0604 would drop to 0600 if the mask were applied to it.
    const mode_t old = umask(027);
    ASSERT_EQ(write_plain(px.data(), info, 300 * 6, p), 200);
    ASSERT_EQ(write_plain(px.data(), info, 300 * 6, fresh), 200);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_GT(st.st_size, 300 * 200 * 6);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // r.tif and new.tif, with no temporary file beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(TiffWriteTest, UpdateProfileAndFindTag) {
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    const Bytes px = make_pixels(3, 2, 3, 1, 2);
    Bytes icc = srgb_profile();
    ImageInfoRecord info = info_for(3, 2, 3, 8);
    info.iccLength = int32_t(icc.size());
    const fs::path p = dir / "u.tif";
    ASSERT_EQ(write_plain(px.data(), info, 9, p, icc.data()), 2);

    FILE* f = fopen(p.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    int32_t count = 0, value = 0;
    // A positive result means that the tag was found, and -1 that it was not. The stream stays
    // open and belongs to the caller; successive calls on it must work wherever the previous one
    // left the file position.
    EXPECT_GT(get_tif_tag(f, 34675, &count, &value), 0);
    EXPECT_EQ(count, int32_t(icc.size()));
    EXPECT_GT(get_tif_tag(f, 256, &count, &value), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(get_tif_tag(f, 700, &count, &value), -1);
    fclose(f);

    // Another RGB profile (the D50 linear one lcms makes), read back whole.
    cmsToneCurve* lin = cmsBuildGamma(nullptr, 1.0);
    cmsToneCurve* curves[3] = {lin, lin, lin};
    cmsCIExyYTRIPLE prim = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    cmsHPROFILE h = cmsCreateRGBProfile(cmsD50_xyY(), &prim, curves);
    // One curve serves all three channels, so it is freed once. The profile holds its own copies,
    // which is why this can come before it is saved.
    cmsFreeToneCurve(lin);
    const Bytes other = tvtest::save_profile(h);
    const auto before = fs::file_size(p);
    EXPECT_EQ(update_tif_profile(int32_t(other.size()), other.data(), p.c_str()),
              int32_t(other.size()));
    // Growth by the full length of the new profile shows that it is added to the file while the
    // bytes of the old one stay.
    EXPECT_EQ(fs::file_size(p), before + other.size());
    EXPECT_TRUE(tvtest::exiftool_icc_profile(p) == other);
    expect_valid(p);

    // A file of odd length: the new profile still starts on a word boundary.
    {
        FILE* a = fopen(p.c_str(), "ab");
        ASSERT_NE(a, nullptr);
        fputc(0x5A, a);
        fclose(a);
    }
    const auto odd = fs::file_size(p);
    ASSERT_EQ(odd % 2, 1u);
    EXPECT_EQ(update_tif_profile(int32_t(icc.size()), icc.data(), p.c_str()), int32_t(icc.size()));
    // One pad byte comes before the profile: the odd length plus 1 gives an even start.
    EXPECT_EQ(fs::file_size(p), odd + 1 + icc.size());
    EXPECT_TRUE(tvtest::exiftool_icc_profile(p) == icc);
    expect_valid(p);

    // No ICC entry: 0 and the file untouched. Not a TIFF: -2. Missing: -1.
    info.iccLength = 0;
    const fs::path q = dir / "noicc.tif";
    ASSERT_EQ(write_plain(px.data(), info, 9, q), 2);
    const Bytes qb = tvtest::read_file(q);
    EXPECT_EQ(update_tif_profile(int32_t(other.size()), other.data(), q.c_str()), 0);
    EXPECT_EQ(tvtest::read_file(q), qb);
    tvtest::write_file(dir / "mm.tif", Bytes{'M', 'M', 0, 42, 0, 0, 0, 8});
    f = fopen((dir / "mm.tif").c_str(), "rb");
    // An MM header means big-endian TIFF, which is refused even though the rest of the header is
    // well formed.
    EXPECT_EQ(get_tif_tag(f, 256, &count, &value), -2);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_tif_profile(4, other.data(), (dir / "none.tif").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can not open input file for reading\n");

    // A directory chain that points back at itself ends instead of looping.
    Bytes loop = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x01, 0x01, 3,
                  0,   1,   0,  0, 0, 5, 0, 0, 0, 8, 0,    0,    0};
    tvtest::write_file(dir / "loop.tif", loop);
    f = fopen((dir / "loop.tif").c_str(), "rb");
    EXPECT_EQ(get_tif_tag(f, 700, &count, &value), -1);
    // A tag inside the looping directory must still be found, so the loop check may not reject the
    // file outright.
    EXPECT_GT(get_tif_tag(f, 257, &count, &value), 0);
    EXPECT_EQ(value, 5);
    fclose(f);
}
