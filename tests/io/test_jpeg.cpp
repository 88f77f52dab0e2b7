// JPEG reading and writing: real photographs decoded against djpeg, headers
// and profiles against exiftool, our files checked marker by marker and by
// djpeg and exiftool, ICC chunk assembly corners, thumbnail trimming, and
// damaged data that must end in the error code on any thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exiftool.h"
#include "icc_profiles.h"
#include "jpeg_decode.h"
#include "crafted_jpeg.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_jpeg.h"
extern "C" {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}
#include "wq_jpeg_scan.h"
#include "wq_limits.h"
#include "wq_metadata.h"
#include "wq_settings.h"

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

struct Marker {
    int code;
    size_t payload;  // offset of the payload in the file
    size_t length;   // payload bytes
};

// Markers from SOI up to the first SOS.
std::vector<Marker> markers(const Bytes& f) {
    std::vector<Marker> m;
    size_t p = 2;
    while (p + 4 <= f.size() && f[p] == 0xFF) {
        const int code = f[p + 1];
        const size_t len = (size_t(f[p + 2]) << 8) | f[p + 3];
        m.push_back({code, p + 4, len - 2});
        if (code == 0xDA) break;
        p += 2 + len;
    }
    return m;
}

using tvtest::srgb_profile;

// A valid sRGB profile grown to n bytes (header size field updated, the
// extra bytes unreferenced).
Bytes profile_of_size(size_t n) {
    Bytes b = srgb_profile();
    b.resize(n, 0);
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(n >> (24 - 8 * i));
    return b;
}

ImageInfoRecord info_for(int w, int h, int spp) {
    ImageInfoRecord i{};
    i.width = w;
    i.height = h;
    i.samplesPerPixel = spp;
    i.xResolution = 240;
    i.yResolution = 240;
    i.orientation = 1;
    return i;
}

Bytes gradient(int w, int h, int spp) {
    Bytes p(size_t(w) * h * spp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < spp; ++c)
                p[(size_t(y) * w + x) * spp + c] = uint8_t((x * 3 + y * 2 + c * 40) & 0xFF);
    return p;
}

int32_t write_plain(const fs::path& p, const Bytes& px, const ImageInfoRecord& info,
                    int quality = 90, const uint8_t* icc = nullptr) {
    return WQwritejpg(p.c_str(), quality, &info, info.width * info.samplesPerPixel, icc, nullptr,
                      nullptr, 0, nullptr, 0, nullptr, px.data());
}

// djpeg's decode as raw samples (PNM payload), with its width, height and
// components.
Bytes djpeg(const fs::path& file, int* w, int* h, int* comps, bool warned = false) {
    auto r = tvtest::run_tool({"djpeg", "-pnm", file.string()});
    // 2: done, with a warning (where one may come, none may too)
    EXPECT_TRUE(r.exitCode == 0 || (warned && r.exitCode == 2)) << r.err;
    int maxval = 0, consumed = 0;
    char kind[3] = {};
    if (sscanf(r.out.c_str(), "%2s %d %d %d%n", kind, w, h, &maxval, &consumed) != 4) return {};
    *comps = kind[1] == '6' ? 3 : 1;
    return Bytes(r.out.begin() + consumed + 1, r.out.end());
}

int32_t decode(const Bytes& data, int mode, int32_t* w, int32_t* h, int32_t* c, Bytes& out,
               int32_t* row = nullptr) {
    int32_t ww = 0, hh = 0, cc = 0;
    if (wqread_jpg_thumbnail(data.data(), int32_t(data.size()), 1, &ww, &hh, &cc, nullptr,
                             nullptr) <= 0)
        return -99;
    const int64_t rowBytes = std::max<int64_t>(int64_t(ww) * cc, row && *row > 0 ? *row : 0);
    out.assign(size_t(rowBytes * hh), 0);
    *w = ww;
    *h = hh;
    *c = cc;
    return wqread_jpg_thumbnail(data.data(), int32_t(data.size()), mode, w, h, c, row, out.data());
}

// Splices extra APP2 markers right after the APP0 marker of a file.
Bytes with_app2(const Bytes& base, const std::vector<Bytes>& payloads) {
    const auto m = markers(base);
    const size_t at = m[0].payload + m[0].length;  // end of APP0
    Bytes out(base.begin(), base.begin() + at);
    for (const Bytes& p : payloads) {
        out.push_back(0xFF);
        out.push_back(0xE2);
        out.push_back(uint8_t((p.size() + 2) >> 8));
        out.push_back(uint8_t(p.size() + 2));
        out.insert(out.end(), p.begin(), p.end());
    }
    out.insert(out.end(), base.begin() + at, base.end());
    return out;
}

Bytes icc_chunk(int seq, int count, const Bytes& data) {
    Bytes b = {'I', 'C', 'C', '_', 'P', 'R',          'O',
               'F', 'I', 'L', 'E', 0,   uint8_t(seq), uint8_t(count)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

fs::path jpeg_dir() {
    return tvtest::shared_testdata() / "jpeg";
}

// The bytes of a JPEG with the size in its frame header (any SOFn, Huffman
// or arithmetic) replaced.
Bytes with_any_frame_size(Bytes jpeg, uint16_t w, uint16_t h) {
    for (const Marker& m : markers(jpeg))
        if (m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 &&
            m.code != 0xCC) {
            jpeg[m.payload + 1] = uint8_t(h >> 8), jpeg[m.payload + 2] = uint8_t(h);
            jpeg[m.payload + 3] = uint8_t(w >> 8), jpeg[m.payload + 4] = uint8_t(w);
        }
    return jpeg;
}

// Where each scan header of a JPEG begins, in file order.
std::vector<size_t> scan_starts(const Bytes& f) {
    std::vector<size_t> at;
    for (size_t i = 2; i + 1 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA) at.push_back(i);
    return at;
}

Bytes comment_segments(size_t bytes) {
    Bytes out;
    while (bytes > 0) {
        const size_t n = std::min<size_t>(bytes, 0xFFFF - 2);
        out.insert(out.end(), {0xFF, 0xFE, uint8_t((n + 2) >> 8), uint8_t(n + 2)});
        out.insert(out.end(), n, 'c');
        bytes -= n;
    }
    return out;
}

}  // namespace

TEST(JpegReadTest, RealPhotographsHeaderProfileAndPixels) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("exiftool");
    int files = 0;
    for (const auto& entry : fs::directory_iterator(jpeg_dir())) {
        if (entry.path().extension() != ".jpg") continue;
        ++files;
        const fs::path p = entry.path();
        SCOPED_TRACE(p.filename().string());
        ImageInfoRecord info{};
        ASSERT_EQ(infojpg(p.c_str(), &info), 8);
        EXPECT_EQ(info.bitsPerSample, 8);

        // Profile: what exiftool extracts, byte for byte (or nothing).
        const Bytes want = tvtest::exiftool_icc_profile(p);
        EXPECT_EQ(size_t(info.iccLength), want.size());
        Bytes icc(std::max<size_t>(want.size(), size_t(info.iccLength)) + 1, 0);
        EXPECT_EQ(jpg_profile(p.c_str(), icc.data()), int32_t(want.size()));
        icc.resize(want.size());
        EXPECT_TRUE(icc == want);

        // Pixels: our in-memory decoder against djpeg, sample for sample.
        int dw = 0, dh = 0, dc = 0;
        const Bytes ref = djpeg(p, &dw, &dh, &dc);
        EXPECT_EQ(info.width, dw);
        EXPECT_EQ(info.height, dh);
        EXPECT_EQ(info.samplesPerPixel, dc);
        const Bytes data = tvtest::read_file(p);
        int32_t w, h, c;
        Bytes out;
        ASSERT_EQ(decode(data, 0, &w, &h, &c, out), int32_t(dw) * dh * dc);
        EXPECT_EQ(h, dh);
        EXPECT_TRUE(out == ref);
    }
    EXPECT_GT(files, 10);
}

// Every real JPEG: the thumbnail whose place the capture metadata reader
// records is the one exiftool extracts (the EXIF thumbnail, or a Photoshop
// thumbnail resource, which the reader meets later), byte for byte, and it
// decodes from memory to djpeg's pixels; its header alone gives djpeg's
// size and leaves out untouched; the dark-band mode decodes it too.
// A photograph without a thumbnail has no place recorded.
TEST(JpegReadTest, ExifThumbnailsFromMemory) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir dir;
    int found = 0, files = 0;
    for (const auto& entry : fs::directory_iterator(jpeg_dir())) {
        if (entry.path().extension() != ".jpg") continue;
        ++files;
        const fs::path p = entry.path();
        SCOPED_TRACE(p.filename().string());
        ExifInfo info{};
        getExifData(p.c_str(), EXIF_KIND_JPEG, &info);
        const Bytes file = tvtest::read_file(p);
        Bytes thumb;
        if (info.thumbOffset > 0 && info.thumbLength > 0 &&
            size_t(info.thumbOffset) + size_t(info.thumbLength) <= file.size())
            thumb.assign(file.begin() + info.thumbOffset,
                         file.begin() + info.thumbOffset + info.thumbLength);
        auto extract = [&](const char* tag) {
            const auto r = tvtest::run_tool({"exiftool", "-b", tag, p.string()});
            return Bytes(r.out.begin(), r.out.end());
        };
        Bytes want = extract("-ThumbnailImage");
        if (thumb != want) want = extract("-PhotoshopThumbnail");
        if (want.empty()) {
            EXPECT_EQ(info.thumbLength, 0);
            continue;
        }
        ++found;
        ASSERT_TRUE(thumb == want);
        tvtest::write_file(dir / "t.jpg", thumb);
        int dw, dh, dc;
        const Bytes ref = djpeg(dir / "t.jpg", &dw, &dh, &dc);
        int32_t w = 0, h = 0, c = 0;
        Bytes untouched(4, 0x5A);
        EXPECT_EQ(wqread_jpg_thumbnail(thumb.data(), int32_t(thumb.size()), 1, &w, &h, &c, nullptr,
                                       untouched.data()),
                  dh);
        EXPECT_EQ(untouched, Bytes(4, 0x5A));
        EXPECT_EQ(w, dw);
        EXPECT_EQ(c, dc);
        Bytes out;
        EXPECT_EQ(decode(thumb, 0, &w, &h, &c, out), dw * dh * dc);
        EXPECT_TRUE(out == ref);
        EXPECT_EQ(decode(thumb, 2, &w, &h, &c, out), dw * dh * dc);
    }
    EXPECT_GE(files, 15);
    EXPECT_GE(found, 9);
}

TEST(JpegReadTest, IccChunkAssembly) {
    tvtest::TempDir dir;
    const fs::path base = dir / "base.jpg";
    ASSERT_EQ(write_plain(base, gradient(16, 16, 3), info_for(16, 16, 3)), 16);
    const Bytes plain = tvtest::read_file(base);
    const Bytes A = {1, 2, 3, 4, 5}, B = {6, 7, 8};
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        Bytes want;  // empty: no profile
    } cases[] = {
        {"none", {}, {}},
        {"one chunk numbered 0", {icc_chunk(0, 1, A)}, A},
        {"in order", {icc_chunk(1, 2, A), icc_chunk(2, 2, B)}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"out of order", {icc_chunk(2, 2, B), icc_chunk(1, 2, A)}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"repeated number", {icc_chunk(1, 2, A), icc_chunk(1, 2, B)}, {}},
        {"mixed counts", {icc_chunk(1, 2, A), icc_chunk(2, 3, B)}, {}},
        {"missing chunk", {icc_chunk(1, 2, A)}, {}},
        {"number beyond count", {icc_chunk(3, 2, A)}, {}},
        {"zero with two chunks", {icc_chunk(0, 2, A), icc_chunk(1, 2, B)}, {}},
        {"empty payloads", {icc_chunk(1, 1, {})}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / "icc.jpg";
        tvtest::write_file(p, with_app2(plain, c.chunks));
        ImageInfoRecord info{};
        info.iccLength = 77;  // left alone when there is no profile
        ASSERT_EQ(infojpg(p.c_str(), &info), 8);
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.iccLength, c.want.empty() ? 77 : int32_t(c.want.size()));
        Bytes got(16, 0);
        EXPECT_EQ(jpg_profile(p.c_str(), got.data()), int32_t(c.want.size()));
        got.resize(c.want.size());
        EXPECT_EQ(got, c.want);
    }
}

TEST(JpegWriteTest, MarkersMetadataAndOutsideReaders) {
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    MetadataBuf meta{};
    GpsBuf gps{};
    meta.v[MB_EXPOSURE_NUM] = 1;
    meta.v[MB_EXPOSURE_DEN] = 100;
    meta.v[MB_FNUMBER_NUM] = 8;
    meta.v[MB_FNUMBER_DEN] = 1;
    meta.v[MB_ISO] = 200;
    strcpy(mb_model(&meta), "NIKON D850");
    strcpy(mb_capture_time(&meta), "2023:01:02 03:04:05");
    strcpy(mb_lens(&meta), "24.0-70.0 mm f/2.8");
    const int32_t lat[6] = {10, 1, 20, 1, 30, 1};
    memcpy(gps.latitude, lat, sizeof lat);
    gps.latitudeRef = 'S';
    const std::string kw = "HDR";
    Bytes iptc(kw.size() + 12);
    const int32_t iptcLen = int32_t(kw.size()) + 12;
    ASSERT_EQ(add_iptc_keyword(0, nullptr, int32_t(kw.size()),
                               reinterpret_cast<const uint8_t*>(kw.data()), iptc.data()),
              7);
    TmParam settings{};
    def_param(10, settings.slot);
    const Bytes icc = srgb_profile();

    for (int spp : {1, 3})
        for (int from16 : {0, 1}) {
            SCOPED_TRACE("spp " + std::to_string(spp) + " 16-bit " + std::to_string(from16));
            const int w = 40, h = 24;
            const Bytes px8 = gradient(w, h, spp);
            std::vector<uint16_t> px16(px8.size());
            for (size_t i = 0; i < px8.size(); ++i) px16[i] = uint16_t(px8[i] << 8 | 0xA5);
            ImageInfoRecord info = info_for(w, h, spp);
            info.from16Bits = from16;
            info.iccLength = int32_t(icc.size());
            info.orientation = 8;
            const fs::path p = dir / "w.jpg";
            // 8-bit rows padded by 3 bytes; 16-bit rows without padding.
            Bytes padded(size_t(w * spp + 3) * h, 0);
            for (int y = 0; y < h; ++y)
                memcpy(&padded[size_t(y) * (w * spp + 3)], &px8[size_t(y) * w * spp],
                       size_t(w) * spp);
            const void* pixels = from16 ? static_cast<const void*>(px16.data()) : padded.data();
            ASSERT_EQ(WQwritejpg(p.c_str(), 97, &info, from16 ? w * spp : w * spp + 3, icc.data(),
                                 &meta, &gps, iptcLen, iptc.data(), 10, &settings, pixels),
                      h);
            const Bytes f = tvtest::read_file(p);
            const auto m = markers(f);
            ASSERT_GE(m.size(), 6u);
            EXPECT_EQ(m[0].code, 0xE0);
            EXPECT_EQ(m[1].code, 0xE1);
            EXPECT_EQ(std::string(f.begin() + m[1].payload, f.begin() + m[1].payload + 6),
                      std::string("Exif\0\0", 6));
            EXPECT_EQ(m[2].code, 0xED);
            EXPECT_EQ(m[2].length, 26u + iptcLen + (iptcLen & 1));
            EXPECT_EQ(m[3].code, 0xE1);
            EXPECT_EQ(std::string(f.begin() + m[3].payload, f.begin() + m[3].payload + 29),
                      std::string("http://ns.adobe.com/xap/1.0/\0", 29));
            EXPECT_EQ(m[4].code, 0xE2);
            EXPECT_EQ(m[4].length, 14 + icc.size());
            EXPECT_EQ(f[m[4].payload + 12], 1);
            EXPECT_EQ(f[m[4].payload + 13], 1);

            ImageInfoRecord back{};
            ASSERT_EQ(infojpg(p.c_str(), &back), 8);
            EXPECT_EQ(back.width, w);
            EXPECT_EQ(back.height, h);
            EXPECT_EQ(back.samplesPerPixel, spp);
            EXPECT_EQ(back.xResolution, 240);
            EXPECT_EQ(back.iccLength, int32_t(icc.size()));

            // djpeg decodes it, close to the source.
            int dw, dh, dc;
            const Bytes dec = djpeg(p, &dw, &dh, &dc);
            ASSERT_EQ(dec.size(), px8.size());
            double err = 0;
            for (size_t i = 0; i < dec.size(); ++i) err += std::abs(int(dec[i]) - int(px8[i]));
            EXPECT_LT(err / double(dec.size()), 3.0);

            // identify and exiftool's validation take it without a remark.
            tvtest::expect_reads_cleanly(p);
            const std::string out =
                tvtest::run_tool({"exiftool", "-a", "-n", "-s", "-G1", p.string()}).out;
            tvtest::expect_all_found(
                out, {"[IFD0]          Make                            : NIKON CORPORATION",
                      "[IFD0]          Orientation                     : 8",
                      "[ExifIFD]       ExposureTime                    : 0.01",
                      "[ExifIFD]       ISO                             : 200",
                      "[GPS]           GPSLatitudeRef                  : S",
                      "[IPTC]          Keywords                        : HDR",
                      "[XMP-aux]       Lens                            : 24.0-70.0 mm f/2.8",
                      "[XMP-wqtm]      Method                          : Fusion/Natural",
                      "[JFIF]          XResolution                     : 240"});
            // What EXIF asks of every JPEG: resolution, chroma siting,
            // versions, components, colour space (the profile says it) and
            // the pixel size, as LONG.
            tvtest::expect_all_found(out,
                                     {"[IFD0]          XResolution                     : 240",
                                      "[IFD0]          ResolutionUnit                  : 2",
                                      "[IFD0]          YCbCrPositioning                : 1",
                                      "[ExifIFD]       ExifVersion                     : 0230",
                                      "[ExifIFD]       FlashpixVersion                 : 0100",
                                      "[ExifIFD]       ColorSpace                      : 65535",
                                      "[ExifIFD]       ExifImageWidth                  : 40",
                                      "[ExifIFD]       ExifImageHeight                 : 24"});
            EXPECT_NE(out.find(spp == 1 ? "ComponentsConfiguration         : 1 0 0 0"
                                        : "ComponentsConfiguration         : 1 2 3 0"),
                      std::string::npos)
                << out;
            const std::string types =
                tvtest::run_tool({"exiftool", "-v3", "-ExifImageWidth", p.string()}).out;
            const size_t width = types.find("ExifImageWidth = 40");
            ASSERT_NE(width, std::string::npos) << types;
            EXPECT_NE(types.find("Tag 0xa002 (4 bytes, int32u[1])", width), std::string::npos)
                << types;
            EXPECT_TRUE(tvtest::exiftool_icc_profile(p) == icc);
        }
}

TEST(JpegWriteTest, IccProfilesAcrossTheChunkBoundary) {
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    for (size_t size : {size_t(65519), size_t(65520), size_t(3 * 65519 + 7)}) {
        SCOPED_TRACE(size);
        const Bytes icc = profile_of_size(size);
        ImageInfoRecord info = info_for(8, 8, 3);
        info.iccLength = int32_t(icc.size());
        const fs::path p = dir / "icc.jpg";
        ASSERT_EQ(write_plain(p, gradient(8, 8, 3), info, 80, icc.data()), 8);
        const Bytes f = tvtest::read_file(p);
        std::vector<Marker> app2;
        for (const auto& m : markers(f))
            if (m.code == 0xE2) app2.push_back(m);
        const size_t chunks = (size + 65518) / 65519;
        ASSERT_EQ(app2.size(), chunks);
        for (size_t i = 0; i < chunks; ++i) {
            EXPECT_EQ(app2[i].length, 14 + std::min<size_t>(65519, size - i * 65519));
            EXPECT_EQ(f[app2[i].payload + 12], i + 1);
            EXPECT_EQ(f[app2[i].payload + 13], chunks);
        }
        ImageInfoRecord back{};
        ASSERT_EQ(infojpg(p.c_str(), &back), 8);
        EXPECT_EQ(back.iccLength, int32_t(size));
        Bytes got(size + 1, 0);
        EXPECT_EQ(jpg_profile(p.c_str(), got.data()), int32_t(size));
        got.resize(size);
        EXPECT_TRUE(got == icc);
        EXPECT_TRUE(tvtest::exiftool_icc_profile(p) == icc);
    }
}

TEST(JpegWriteTest, MarkersOnlyWhenThereIsSomethingToSay) {
    tvtest::TempDir dir;
    const fs::path p = dir / "m.jpg";
    // Empty metadata, method 0, no lens, no profile: SOI, APP0, then tables.
    ImageInfoRecord info = info_for(8, 8, 3);
    MetadataBuf meta{};
    GpsBuf gps{};
    ASSERT_EQ(WQwritejpg(p.c_str(), 75, &info, 24, nullptr, &meta, &gps, 0, nullptr, 0, nullptr,
                         gradient(8, 8, 3).data()),
              8);
    auto m = markers(tvtest::read_file(p));
    EXPECT_EQ(m[0].code, 0xE0);
    for (const auto& k : m) EXPECT_TRUE(k.code < 0xE1 || k.code > 0xEF) << std::hex << k.code;
    // An IPTC length that is not positive means no IPTC block, not a failure.
    const uint8_t unused[4] = {0x1C, 2, 0, 0};
    ASSERT_EQ(WQwritejpg(p.c_str(), 75, &info, 24, nullptr, &meta, &gps, -4, unused, 0, nullptr,
                         gradient(8, 8, 3).data()),
              8);
    m = markers(tvtest::read_file(p));
    for (const auto& k : m) EXPECT_NE(k.code, 0xED);

    // IPTC of 5 bytes: payload 32, length field 5, one pad byte. A lens
    // alone brings an XMP packet.
    strcpy(mb_lens(&meta), "Lens X");
    const uint8_t iptc[5] = {0x1C, 2, 0, 0, 0};
    ASSERT_EQ(WQwritejpg(p.c_str(), 75, &info, 24, nullptr, &meta, &gps, 5, iptc, 0, nullptr,
                         gradient(8, 8, 3).data()),
              8);
    const Bytes f = tvtest::read_file(p);
    m = markers(f);
    ASSERT_EQ(m[1].code, 0xED);
    EXPECT_EQ(m[1].length, 32u);
    EXPECT_EQ(Bytes(f.begin() + m[1].payload, f.begin() + m[1].payload + 32),
              (Bytes{'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3',  '.', '0', 0, '8', 'B',
                     'I', 'M', 4,   4,   0,   0,   0,   0,   0,   5,   0x1C, 2,   0,   0, 0,   0}));
    ASSERT_EQ(m[2].code, 0xE1);
    EXPECT_NE(std::string(f.begin() + m[2].payload, f.begin() + m[2].payload + m[2].length)
                  .find("Lens X"),
              std::string::npos);
}

TEST(JpegWriteTest, SixteenBitInputKeepsTheHighByte) {
    tvtest::TempDir dir;
    const fs::path p = dir / "g.jpg";
    std::vector<uint16_t> px(16 * 16, 0x12AB);
    ImageInfoRecord info = info_for(16, 16, 1);
    info.from16Bits = 1;
    ASSERT_EQ(WQwritejpg(p.c_str(), 100, &info, 16, nullptr, nullptr, nullptr, 0, nullptr, 0,
                         nullptr, px.data()),
              16);
    int32_t w, h, c;
    Bytes out;
    ASSERT_EQ(decode(tvtest::read_file(p), 0, &w, &h, &c, out), 256);
    EXPECT_EQ(c, 1);
    for (uint8_t v : out) ASSERT_EQ(v, 0x12);
}

TEST(JpegWriteTest, FailuresLeaveNoFile) {
    tvtest::TempDir dir;
    const Bytes px = gradient(8, 8, 4);
    const fs::path p = dir / "bad.jpg";
    // What libjpeg refuses is reported with its line; rows too short for the
    // image are refused before libjpeg could read past them.
    const std::string jpeglibLine = "jpeglib call from WQwritejpg returned an error\n";
    struct Case {
        int w, spp, from16, rowLength;
        bool libjpegLine;
    } cases[] = {{8, 4, 0, 32, true},
                 {8, 2, 0, 16, true},
                 {8, 3, 2, 24, true},
                 {0, 3, 0, 24, true},
                 {8, 3, 0, 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " " + std::to_string(c.spp) + " " +
                     std::to_string(c.from16) + " " + std::to_string(c.rowLength));
        ImageInfoRecord info = info_for(c.w, 8, c.spp);
        info.from16Bits = c.from16;
        testing::internal::CaptureStderr();
        EXPECT_EQ(WQwritejpg(p.c_str(), 90, &info, c.rowLength, nullptr, nullptr, nullptr, 0,
                             nullptr, 0, nullptr, px.data()),
                  -3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err == jpeglibLine, c.libjpegLine) << err;
    }
    ImageInfoRecord info = info_for(8, 8, 3);
    EXPECT_EQ(WQwritejpg(nullptr, 90, &info, 24, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr,
                         px.data()),
              -1);

    // An IPTC block too large for one marker: libjpeg refuses it part-way;
    // an existing file of that name survives and no temporary is left.
    tvtest::write_file(p, Bytes{'k', 'e', 'e', 'p'});
    const Bytes big(70000, 0x1C);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WQwritejpg(p.c_str(), 90, &info, 24, nullptr, nullptr, nullptr, int32_t(big.size()),
                         big.data(), 0, nullptr, px.data()),
              -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "jpeglib call from WQwritejpg returned an error\n");
    EXPECT_EQ(tvtest::read_file(p), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    testing::internal::CaptureStderr();
    const std::string missing = (dir / "none" / "x.jpg").string();
    EXPECT_EQ(WQwritejpg(missing.c_str(), 90, &info, 24, nullptr, nullptr, nullptr, 0, nullptr, 0,
                         nullptr, px.data()),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't open " + missing + "\n");
}

TEST(JpegWriteTest, GatedRowsGiveTheSameFileOrNone) {
    // Rows made by another thread a band at a time and handed over through
    // the gate give the bytes of the whole image written at once; a gate
    // that says the rows will never come leaves an existing file as it was,
    // no temporary and no line.
    tvtest::TempDir dir;
    const int w = 64, h = 97;
    const Bytes px = gradient(w, h, 3);
    const ImageInfoRecord info = info_for(w, h, 3);
    const fs::path whole = dir / "whole.jpg", gated = dir / "gated.jpg";
    ASSERT_EQ(WQwritejpg(whole.c_str(), 100, &info, 3 * w, nullptr, nullptr, nullptr, 0, nullptr, 0,
                         nullptr, px.data()),
              h);
    struct Rows {
        std::mutex m;
        std::condition_variable cv;
        int ready = 0, giveUpAt = -1;
        bool closed = false;
    };
    auto wait = [](void* p, int32_t rows) -> int32_t {
        auto* r = static_cast<Rows*>(p);
        std::unique_lock lock(r->m);
        r->cv.wait(lock, [&] { return r->ready >= rows || r->closed; });
        return r->ready;
    };
    for (int band : {1, 7, 200}) {
        Bytes made(px.size(), 0);
        Rows rows;
        const JpegRowGate gate{wait, &rows};
        std::thread maker([&] {
            for (int y0 = 0; y0 < h; y0 += band) {
                const int y1 = std::min(h, y0 + band);
                std::copy(px.begin() + 3 * w * y0, px.begin() + 3 * w * y1,
                          made.begin() + 3 * w * y0);
                const std::lock_guard lock(rows.m);
                rows.ready = y1;
                rows.cv.notify_all();
            }
        });
        EXPECT_EQ(WQwritejpg_gated(gated.c_str(), 100, &info, 3 * w, nullptr, nullptr, nullptr, 0,
                                   nullptr, 0, nullptr, made.data(), &gate),
                  h);
        maker.join();
        EXPECT_EQ(tvtest::read_file(gated), tvtest::read_file(whole)) << band;
    }

    tvtest::write_file(gated, Bytes{'k', 'e', 'e', 'p'});
    Rows rows;
    rows.ready = 40;
    rows.closed = true;  // the rest never comes
    const JpegRowGate gate{wait, &rows};
    testing::internal::CaptureStderr();
    EXPECT_EQ(WQwritejpg_gated(gated.c_str(), 100, &info, 3 * w, nullptr, nullptr, nullptr, 0,
                               nullptr, 0, nullptr, px.data(), &gate),
              -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tvtest::read_file(gated), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(JpegReadTest, DarkBandTrimming) {
    tvtest::TempDir dir;
    const int w = 24, H = 100;
    // The bottom band counts only the last top + 2 rows: 3 dark rows at the
    // top and 10 at the bottom trim 3 and 5.
    struct Case {
        int top, bottom;
        int32_t wantHeight;
    } cases[] = {{3, 3, 94}, {13, 13, 100}, {0, 5, 100}, {4, 0, 96}, {5, 1, 94}, {3, 10, 92}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.top) + "/" + std::to_string(c.bottom));
        // Grey rows: dark bands 0, the rest 120 + row / 2 so rows can be told apart.
        Bytes px(size_t(w) * H);
        for (int y = 0; y < H; ++y)
            memset(&px[size_t(y) * w], (y < c.top || y >= H - c.bottom) ? 0 : 120 + y / 2,
                   size_t(w));
        const fs::path p = dir / "d.jpg";
        ASSERT_EQ(write_plain(p, px, info_for(w, H, 1), 100), H);
        const Bytes data = tvtest::read_file(p);
        int32_t ww, hh, cc;
        Bytes out;
        ASSERT_EQ(decode(data, 2, &ww, &hh, &cc, out), w * H);
        EXPECT_EQ(hh, c.wantHeight);
        const int shift = c.wantHeight == H ? 0 : c.top;
        EXPECT_NEAR(out[0], (shift < c.top || shift >= H - c.bottom) ? 0 : 120 + shift / 2, 2);
    }
}

TEST(JpegReadTest, RowLengthExchangesComponents) {
    tvtest::TempDir dir;
    const fs::path p = dir / "c.jpg";
    ASSERT_EQ(write_plain(p, gradient(10, 6, 3), info_for(10, 6, 3), 90), 6);
    const Bytes data = tvtest::read_file(p);
    int32_t w, h, c;
    Bytes rgb, bgr;
    ASSERT_EQ(decode(data, 0, &w, &h, &c, rgb), 180);
    int32_t row = 34;
    ASSERT_EQ(decode(data, 0, &w, &h, &c, bgr, &row), 34 * 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(bgr[size_t(y) * 34 + 3 * x + k], rgb[size_t(y) * 30 + 3 * x + 2 - k]);
}

TEST(JpegReadTest, DamagedDataEndsInTheErrorCode) {
    tvtest::TempDir dir;
    const fs::path good = dir / "g.jpg";
    ASSERT_EQ(write_plain(good, gradient(64, 48, 3), info_for(64, 48, 3)), 48);
    const Bytes data = tvtest::read_file(good);

    ImageInfoRecord info{};
    EXPECT_EQ(infojpg((dir / "missing.jpg").c_str(), &info), -1);
    Bytes icc(8);
    EXPECT_EQ(jpg_profile((dir / "missing.jpg").c_str(), icc.data()), -1);
    tvtest::write_file(dir / "text.jpg", Bytes{'h', 'e', 'l', 'l', 'o'});
    testing::internal::CaptureStderr();
    EXPECT_EQ(infojpg((dir / "text.jpg").c_str(), &info), -3);
    EXPECT_EQ(jpg_profile((dir / "text.jpg").c_str(), icc.data()), -3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("jpeglib call from infojpg returned an error\n"), std::string::npos) << err;
    EXPECT_NE(err.find("jpeglib call from jpg_profile returned an error\n"), std::string::npos)
        << err;

    // Every cut of the file: the header readers and the memory decoder give
    // a result or -3, never a crash (and, under AddressSanitizer, no leak).
    std::vector<Bytes> cuts;
    for (size_t len = 1; len < data.size(); len += 1 + len / 8)
        cuts.emplace_back(data.begin(), data.begin() + len);
    testing::internal::CaptureStderr();
    for (const Bytes& cut : cuts) {
        tvtest::write_file(dir / "cut.jpg", cut);
        ImageInfoRecord i{};
        const int32_t rc = infojpg((dir / "cut.jpg").c_str(), &i);
        EXPECT_TRUE(rc == 8 || rc == -3) << cut.size();
        int32_t w = 0, h = 0, c = 0;
        Bytes out(64 * 48 * 3);
        const int32_t d = wqread_jpg_thumbnail(cut.data(), int32_t(cut.size()), 0, &w, &h, &c,
                                               nullptr, out.data());
        EXPECT_EQ(d, -3) << cut.size();
    }
    testing::internal::GetCapturedStderr();
    int32_t w, h, c;
    EXPECT_EQ(wqread_jpg_thumbnail(nullptr, 10, 1, &w, &h, &c, nullptr, nullptr), -1);
    EXPECT_EQ(
        wqread_jpg_thumbnail(data.data(), int32_t(data.size()), 0, &w, &h, &c, nullptr, nullptr),
        -1);
}

TEST(JpegReadTest, FrameCheckBoundsTheClaimBeforeAnythingIsSized) {
    // The data after the scan header holds at most tv::kJpegPixelsPerByte
    // pixels a byte, whatever the coding.
    struct Case {
        int64_t w, h;
        bool arithmetic;
        int64_t bytes;
        int32_t want;
    } cases[] = {
        {100, 100, false, 10, 0},            // 10,000 pixels in 10 bytes
        {102, 102, false, 10, -4},           // 10,404: beyond 10,240
        {30000, 30000, false, 1 << 30, -4},  // beyond the pixel limit whatever the data
        {20000, 20000, true, 1, -4},         // arithmetic: bounded as well
        {100, 100, true, 10, 0},
        {30000, 30000, true, 1 << 30, -4},
        {tv::kMaxImageSide + 1, 1, false, 1 << 20, -4},
        {0, 5, false, 100, -4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tv::jpeg_frame_check(c.w, c.h, c.arithmetic, c.bytes), c.want)
            << c.w << " x " << c.h << " in " << c.bytes;

    // A real file whose frame header claims far more than its data holds:
    // the header readers refuse it (filling the record all the same).
    tvtest::TempDir dir;
    ASSERT_EQ(write_plain(dir / "g.jpg", gradient(64, 48, 3), info_for(64, 48, 3)), 48);
    const Bytes good = tvtest::read_file(dir / "g.jpg");
    for (uint16_t side : {uint16_t(10000), uint16_t(30000)}) {
        SCOPED_TRACE(side);
        Bytes bad = good;
        for (const Marker& m : markers(bad))
            if (m.code == 0xC0) {
                bad[m.payload + 1] = bad[m.payload + 3] = uint8_t(side >> 8);
                bad[m.payload + 2] = bad[m.payload + 4] = uint8_t(side);
            }
        tvtest::write_file(dir / "b.jpg", bad);
        ImageInfoRecord info{};
        EXPECT_EQ(infojpg((dir / "b.jpg").c_str(), &info), -4);
        EXPECT_EQ(info.width, side);
        int32_t w = 0, h = 0, c = 0;
        EXPECT_EQ(
            wqread_jpg_thumbnail(bad.data(), int32_t(bad.size()), 1, &w, &h, &c, nullptr, nullptr),
            -4);
        Bytes out(16);
        EXPECT_EQ(wqread_jpg_thumbnail(bad.data(), int32_t(bad.size()), 0, &w, &h, &c, nullptr,
                                       out.data()),
                  -4);
    }
    ImageInfoRecord info{};
    EXPECT_EQ(infojpg((dir / "g.jpg").c_str(), &info), 8);
}

// Codings the writer never makes, and scans that end before their image: a
// cut scan closed with an end marker, an empty scan under a huge frame
// (arithmetic coding decodes it silently as grey), and comment padding that
// makes a file look large enough for its frame.
TEST(JpegReadTest, ScansThatEndBeforeTheirImageAreRefused) {
    const int w = 96, h = 80;
    const Bytes px = gradient(w, h, 3);
    tvtest::TempDir dir;
    auto thumb = [](const Bytes& data, int mode, Bytes* pixels = nullptr) {
        int32_t ww = 0, hh = 0, cc = 0;
        Bytes out(size_t(w) * h * 3);
        const int32_t rc = wqread_jpg_thumbnail(data.data(), int32_t(data.size()), mode, &ww, &hh,
                                                &cc, nullptr, out.data());
        if (pixels) *pixels = out;
        return rc;
    };
    for (bool arithmetic : {false, true})
        for (bool progressive : {false, true}) {
            SCOPED_TRACE(std::string(arithmetic ? "arithmetic" : "Huffman") +
                         (progressive ? ", progressive" : ", sequential"));
            const Bytes good = tvtest::encode_jpeg(px, w, h, arithmetic, progressive);
            ASSERT_FALSE(good.empty());
            // The whole file decodes as djpeg decodes it.
            tvtest::write_file(dir / "good.jpg", good);
            int dw = 0, dh = 0, dc = 0;
            const Bytes ref = djpeg(dir / "good.jpg", &dw, &dh, &dc);
            Bytes ours;
            EXPECT_EQ(thumb(good, 0, &ours), w * h * 3);
            EXPECT_EQ(ours, ref);
            ImageInfoRecord info{};
            EXPECT_EQ(infojpg((dir / "good.jpg").c_str(), &info), 8);

            const Bytes head = tvtest::jpeg_up_to_scan(good);
            ASSERT_FALSE(head.empty());
            testing::internal::CaptureStderr();
            // The first half of the (first) scan, closed with an end marker:
            // refused in Huffman coding; in arithmetic coding it cannot be
            // told from a scan whose trailing zeros were left out, and is read.
            if (!progressive) {
                Bytes cut(good.begin(),
                          good.begin() + long(head.size() + (good.size() - head.size()) / 2));
                cut.insert(cut.end(), {0xFF, 0xD9});
                EXPECT_EQ(thumb(cut, 0), arithmetic ? w * h * 3 : -3);
            }
            // A progressive Huffman file whose first scan stops halfway, the
            // later scans kept. (Arithmetic scans of valid files often end
            // well before their last row, so there nothing tells such a cut.)
            if (progressive && !arithmetic) {
                const std::vector<size_t> scans = scan_starts(good);
                ASSERT_GT(scans.size(), size_t(1));
                Bytes cut(good.begin(),
                          good.begin() + long(head.size() + (scans[1] - head.size()) / 2));
                cut.insert(cut.end(), good.begin() + long(scans[1]), good.end());
                EXPECT_EQ(thumb(cut, 0), -3);
            }
            // An empty scan under a frame of 8000 x 8000 and of the real size:
            // refused by what the data holds before anything is decoded.
            for (uint16_t side : {uint16_t(8000), uint16_t(0)}) {
                Bytes empty = side ? tvtest::with_frame_size(head, side, side) : head;
                empty.insert(empty.end(), {0xFF, 0xD9});
                EXPECT_EQ(thumb(empty, 1), -4) << side;
                EXPECT_EQ(thumb(empty, 0), -4) << side;
                tvtest::write_file(dir / "empty.jpg", empty);
                EXPECT_EQ(infojpg((dir / "empty.jpg").c_str(), &info), -4) << side;
            }
            testing::internal::GetCapturedStderr();
        }

    // 64 KB of comments before the frame made a file with an empty scan look
    // large enough for 2000 x 2000 pixels.
    const Bytes good = tvtest::encode_jpeg(px, w, h, false, false);
    Bytes padded(good.begin(), good.begin() + 2);
    for (int k = 0; k < 2; ++k) {
        padded.insert(padded.end(), {0xFF, 0xFE, 0xFF, 0xFF});
        padded.insert(padded.end(), 0xFFFF - 2, 'c');
    }
    const Bytes head = tvtest::with_frame_size(tvtest::jpeg_up_to_scan(good), 2000, 2000);
    padded.insert(padded.end(), head.begin() + 2, head.end());
    padded.insert(padded.end(), {0xFF, 0xD9});
    ASSERT_GT(int64_t(padded.size()) * tv::kJpegPixelsPerByte, 2000 * 2000);
    EXPECT_EQ(thumb(padded, 1), -4);
    tvtest::write_file(dir / "padded.jpg", padded);
    ImageInfoRecord info{};
    EXPECT_EQ(infojpg((dir / "padded.jpg").c_str(), &info), -4);
}

// Padded bombs: a frame of 8192 or 16384 pixels square over as many padded
// bytes as it would need, in every coding. The header reader and the memory
// decoder refuse each from the data the decoder reads, before the caller
// sizes a buffer from the header, within 30 s and 1 GB.
TEST(JpegReadTest, PaddedBombsAreRefusedBeforeTheFrameIsMade) {
    tvtest::TempDir dir;
    for (const tvtest::PaddedJpeg& bomb : tvtest::all_padded_jpegs()) {
        SCOPED_TRACE(bomb.name);
        const Bytes& b = bomb.bytes;
        // As a caller does: the header, then a buffer of its size.
        const int status = tvtest::run_bounded([&] {
            int32_t w = 0, h = 0, c = 0;
            const int32_t rc =
                wqread_jpg_thumbnail(b.data(), int32_t(b.size()), 1, &w, &h, &c, nullptr, nullptr);
            if (rc < 0) return rc == -4 ? 4 : 3;
            std::vector<uint8_t> out(size_t(w) * size_t(h) * size_t(c));
            return wqread_jpg_thumbnail(b.data(), int32_t(b.size()), 0, &w, &h, &c, nullptr,
                                        out.data()) < 0
                       ? 2
                       : 0;
        });
        EXPECT_TRUE(status == 3 || status == 4) << status;
        // Without a cap: refused for the data, never after the frame's
        // buffers were made.
        long peakKb = 0;
        const int uncapped = tvtest::run_bounded(
            [&] {
                int32_t w = 0, h = 0, c = 0;
                const int32_t rc = wqread_jpg_thumbnail(b.data(), int32_t(b.size()), 1, &w, &h, &c,
                                                        nullptr, nullptr);
                return rc < 0 ? -rc : 0;
            },
            -1, tvtest::kBoundedSeconds, &peakKb);
        EXPECT_TRUE(uncapped == 3 || uncapped == 4) << uncapped;
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer's shadow and quarantine add their own hundreds of
        // megabytes: the bound is the plain build's.
        EXPECT_LT(peakKb, 300 * 1024) << "kB";
#endif
        tvtest::write_file(dir / "bomb.jpg", b);
        const int header = tvtest::run_bounded([&] {
            ImageInfoRecord info{};
            return -infojpg((dir / "bomb.jpg").c_str(), &info);
        });
        EXPECT_TRUE(header == 3 || header == 4) << "infojpg gave " << -header;
    }
}

TEST(JpegReadTest, EntropyBytesLeaveMarkerSegmentsOut) {
    struct Case {
        const char* what;
        Bytes data;
        int64_t enough;
        int64_t want;
    } cases[] = {
        {"a stuffed 0xFF is one byte", {0x12, 0x34, 0xFF, 0x00, 0x56}, INT64_MAX, 4},
        {"restart markers and their fill",
         {0x12, 0xFF, 0xD0, 0x34, 0xFF, 0xFF, 0xD1, 0x56},
         INT64_MAX,
         3},
        {"a comment between scans, then the next scan",
         {0x12, 0xFF, 0xFE, 0x00, 0x04, 0xAA, 0xBB, 0xFF, 0xDA, 0x00, 0x03, 0x00, 0x34, 0x56},
         INT64_MAX,
         3},
        {"stray bytes between segments",
         {0x12, 0xFF, 0xE1, 0x00, 0x02, 0x77, 0x77, 0xFF, 0xFF, 0xDA, 0x00, 0x02, 0x34},
         INT64_MAX,
         2},
        {"nothing after the end marker", {0x12, 0xFF, 0xD9, 0x34, 0x56}, INT64_MAX, 1},
        {"a segment longer than the data", {0x12, 0xFF, 0xFE, 0x10, 0x00, 0x34}, INT64_MAX, 1},
        {"counting stops at enough", Bytes(10, 0x42), 4, 4},
        {"an empty scan", {0xFF, 0xFE, 0x00, 0x04, 0x01, 0x02, 0xFF, 0xD9}, INT64_MAX, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tv::jpeg_entropy_bytes(c.data.data(), c.data.size(), false, c.enough), c.want)
            << c.what;
    EXPECT_EQ(tv::jpeg_frame_check(100, 100, false, nullptr, 0), -4);
}

// A frame of 2048 x 2048 over a scan with no data (or the 96 x 80 pixels'
// first scan), made to look large enough by comment and application segments
// after the scan, then an end marker: what the file holds is far from what
// its frame claims, whatever the coding.
TEST(JpegReadTest, PaddingAfterTheScanDoesNotPassForData) {
    const int w = 96, h = 80;
    const uint16_t side = 2048;
    const Bytes px = gradient(w, h, 3);
    tvtest::TempDir dir;
    Bytes app = {0xFF, 0xE9, 0x10, 0x02};
    app.insert(app.end(), 0x1000, 'a');
    const size_t padding = size_t(side) * side / tv::kJpegPixelsPerByte + 4096;
    testing::internal::CaptureStderr();
    for (bool arithmetic : {false, true})
        for (bool progressive : {false, true})
            for (bool firstScanKept : {false, true}) {
                SCOPED_TRACE(std::string(arithmetic ? "arithmetic" : "Huffman") +
                             (progressive ? ", progressive" : ", sequential") +
                             (firstScanKept ? ", first scan kept" : ", empty scan"));
                const Bytes good = tvtest::encode_jpeg(px, w, h, arithmetic, progressive);
                ASSERT_FALSE(good.empty());
                const std::vector<size_t> scans = scan_starts(good);
                ASSERT_EQ(scans.size(), progressive ? size_t(10) : size_t(1));
                Bytes bomb = with_any_frame_size(tvtest::jpeg_up_to_scan(good), side, side);
                if (firstScanKept)
                    bomb.insert(bomb.end(), good.begin() + long(bomb.size()),
                                good.begin() + long(scans.size() > 1 ? scans[1] : good.size() - 2));
                bomb.insert(bomb.end(), app.begin(), app.end());
                const Bytes comments = comment_segments(padding);
                bomb.insert(bomb.end(), comments.begin(), comments.end());
                bomb.insert(bomb.end(), {0xFF, 0xD9});
                ASSERT_GT(int64_t(bomb.size()) * tv::kJpegPixelsPerByte, int64_t(side) * side);

                int32_t ww = 0, hh = 0, cc = 0;
                EXPECT_EQ(wqread_jpg_thumbnail(bomb.data(), int32_t(bomb.size()), 1, &ww, &hh, &cc,
                                               nullptr, nullptr),
                          -4);
                Bytes out(16);
                EXPECT_EQ(wqread_jpg_thumbnail(bomb.data(), int32_t(bomb.size()), 0, &ww, &hh, &cc,
                                               nullptr, out.data()),
                          -4);
                tvtest::write_file(dir / "bomb.jpg", bomb);
                ImageInfoRecord info{};
                EXPECT_EQ(infojpg((dir / "bomb.jpg").c_str(), &info), -4);
                EXPECT_EQ(info.width, side);

                // The same padding in a file whose frame its data does fill
                // changes nothing.
                Bytes padded = good;
                const size_t at = scans.size() > 1 ? scans[1] : good.size() - 2;
                padded.insert(padded.begin() + long(at), comments.begin(), comments.end());
                Bytes pixels(size_t(w) * h * 3);
                EXPECT_EQ(wqread_jpg_thumbnail(padded.data(), int32_t(padded.size()), 0, &ww, &hh,
                                               &cc, nullptr, pixels.data()),
                          w * h * 3);
                Bytes ref(pixels.size());
                wqread_jpg_thumbnail(good.data(), int32_t(good.size()), 0, &ww, &hh, &cc, nullptr,
                                     ref.data());
                EXPECT_EQ(pixels, ref);
                tvtest::write_file(dir / "padded.jpg", padded);
                EXPECT_EQ(infojpg((dir / "padded.jpg").c_str(), &info), 8);
            }
    testing::internal::GetCapturedStderr();
}

// Files coded in a way that ends scans early decode as djpeg decodes them:
// a real photograph carried losslessly into progressive arithmetic coding,
// whose scans' data meet the next marker well before their last row of
// blocks (the coder leaves trailing zero bytes out), and pictures whose flat
// bottom leaves the same out.
TEST(JpegReadTest, EarlyEndingScansOfValidFilesAreRead) {
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir dir;

    auto expect_as_djpeg = [&](const Bytes& file) {
        tvtest::write_file(dir / "case.jpg", file);
        int dw = 0, dh = 0, dc = 0;
        const Bytes ref = djpeg(dir / "case.jpg", &dw, &dh, &dc);
        int32_t ww = 0, hh = 0, cc = 0;
        Bytes ours;
        EXPECT_EQ(decode(file, 0, &ww, &hh, &cc, ours), dw * dh * dc);
        EXPECT_TRUE(ours == ref);
        ImageInfoRecord info{};
        EXPECT_EQ(infojpg((dir / "case.jpg").c_str(), &info), 8);
    };

    // A picture whose bottom half is black, carried into arithmetic coding,
    // sequential and progressive: its scans end rows before the image does.
    for (bool progressive : {false, true})
        if (tvtest::write_black_bottom_arithmetic(dir / "black.jpg", progressive)) {
            SCOPED_TRACE(progressive ? "black bottom, progressive" : "black bottom, sequential");
            expect_as_djpeg(tvtest::read_file(dir / "black.jpg"));
        }

    if (!fs::exists(jpeg_dir() / "nokia_n70_iptc.jpg") || !tvtest::have_tool("jpegtran")) {
        GTEST_SKIP() << "needs ../shared/testdata and jpegtran for the real photograph";
    }
    ASSERT_EQ(tvtest::run_tool({"jpegtran", "-arithmetic", "-progressive", "-outfile",
                                (dir / "real.jpg").string(),
                                (jpeg_dir() / "nokia_n70_iptc.jpg").string()})
                  .exitCode,
              0);
    expect_as_djpeg(tvtest::read_file(dir / "real.jpg"));
}

// Stray bytes between segments (after a comment, before the end marker)
// were never counted as data, so skipping them takes nothing off it: a flat
// picture, whose arithmetic-coded data is a byte or two, reads as djpeg
// reads it behind stray zero bytes and others alike, in every coding, while
// a frame its data cannot hold stays refused behind the same stray bytes.
TEST(JpegReadTest, StrayBytesBetweenSegmentsAreNotTakenOffTheData) {
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir dir;
    const int w = 64, h = 48;
    const Bytes flat(size_t(w) * h * 3, 0);
    const Bytes comment = {0xFF, 0xFE, 0x00, 0x02};
    for (bool arithmetic : {false, true})
        for (bool progressive : {false, true})
            for (uint8_t stray : {uint8_t(0x00), uint8_t(0x01)}) {
                SCOPED_TRACE(std::string(arithmetic ? "arithmetic" : "Huffman") +
                             (progressive ? ", progressive" : ", sequential") +
                             (stray ? ", stray ones" : ", stray zeros"));
                const Bytes good = tvtest::encode_jpeg(flat, w, h, arithmetic, progressive);
                ASSERT_FALSE(good.empty());
                Bytes file(good.begin(), good.end() - 2);
                file.insert(file.end(), comment.begin(), comment.end());
                file.insert(file.end(), 423, stray);
                file.insert(file.end(), {0xFF, 0xD9});
                tvtest::write_file(dir / "case.jpg", file);
                int dw = 0, dh = 0, dc = 0;
                const Bytes ref = djpeg(dir / "case.jpg", &dw, &dh, &dc, true);
                int32_t ww = 0, hh = 0, cc = 0;
                Bytes ours;
                testing::internal::CaptureStderr();
                EXPECT_EQ(decode(file, 0, &ww, &hh, &cc, ours), dw * dh * dc);
                testing::internal::GetCapturedStderr();
                EXPECT_TRUE(ours == ref);
                ImageInfoRecord info{};
                EXPECT_EQ(infojpg((dir / "case.jpg").c_str(), &info), 8);

                // The frame made 4096 x 4096 over its first scan header:
                // the stray bytes are no data for it.
                Bytes bomb = with_any_frame_size(tvtest::jpeg_up_to_scan(good), 4096, 4096);
                bomb.insert(bomb.end(), comment.begin(), comment.end());
                bomb.insert(bomb.end(), 40000, uint8_t(stray + 0x11));
                bomb.insert(bomb.end(), {0xFF, 0xD9});
                testing::internal::CaptureStderr();
                EXPECT_EQ(decode(bomb, 0, &ww, &hh, &cc, ours), -99);
                testing::internal::GetCapturedStderr();
            }
}

// A file cut after a scan and closed with an end marker is read by libjpeg
// without a warning, grey where a component had no scan and flat where
// coefficients never got their last bit. Every cut of a file of one scan a
// component and of the default progressive script, in both codings, the end
// marker right behind the scan or behind stray bytes, is refused before
// anything is sized (the header call too), with the reason in the log; the
// whole files behind the same stray bytes read as djpeg reads them.
TEST(JpegReadTest, ScansThatDoNotCoverTheFrameAreRefused) {
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("jpegtran");
    tvtest::TempDir dir;
    const std::vector<tvtest::ScanCutJpeg> cases = tvtest::scan_cut_jpegs(dir.path());
    ASSERT_FALSE(cases.empty()) << "jpegtran failed";
    int cuts = 0;
    for (const tvtest::ScanCutJpeg& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tv::jpeg_scan_plan(c.bytes.data(), c.bytes.size()).covered, c.whole);
        tvtest::write_file(dir / "case.jpg", c.bytes);
        if (c.whole) {
            int dw = 0, dh = 0, dc = 0;
            const Bytes ref = djpeg(dir / "case.jpg", &dw, &dh, &dc, true);
            int32_t w = 0, h = 0, comps = 0;
            Bytes ours;
            EXPECT_EQ(decode(c.bytes, 0, &w, &h, &comps, ours), dw * dh * dc);
            EXPECT_TRUE(ours == ref);
            continue;
        }
        ++cuts;
        testing::internal::CaptureStderr();
        int32_t w = 0, h = 0, comps = 0;
        EXPECT_EQ(wqread_jpg_thumbnail(c.bytes.data(), int32_t(c.bytes.size()), 1, &w, &h, &comps,
                                       nullptr, nullptr),
                  -3);
        Bytes out(64 * 48 * 3);
        EXPECT_EQ(wqread_jpg_thumbnail(c.bytes.data(), int32_t(c.bytes.size()), 0, &w, &h, &comps,
                                       nullptr, out.data()),
                  -3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("incomplete JPEG data: its scans do not cover the frame"),
                  std::string::npos)
            << err;
    }
    EXPECT_EQ(cuts, 2 * 2 * (2 + 9));  // both codings; both endings; 2 and 9 cut points

    // A frame naming one component id twice: libjpeg (djpeg too) reads
    // it, the second component flat (a warning at most, where a scan is
    // read with the other component's tables). Refused before anything is
    // sized, whether or not every component had a scan.
    const std::vector<tvtest::ScanCutJpeg> twice = tvtest::duplicate_id_jpegs(dir.path());
    ASSERT_FALSE(twice.empty()) << "jpegtran failed";
    for (const tvtest::ScanCutJpeg& c : twice) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(tv::jpeg_scan_plan(c.bytes.data(), c.bytes.size()).distinctIds);
        tvtest::write_file(dir / "case.jpg", c.bytes);
        EXPECT_NE(tvtest::run_tool({"djpeg", "-outfile", (dir / "case.ppm").string(),
                                    (dir / "case.jpg").string()})
                      .exitCode,
                  1);
        testing::internal::CaptureStderr();
        int32_t w = 0, h = 0, comps = 0;
        EXPECT_EQ(wqread_jpg_thumbnail(c.bytes.data(), int32_t(c.bytes.size()), 1, &w, &h, &comps,
                                       nullptr, nullptr),
                  -3);
        Bytes out(64 * 48 * 3);
        EXPECT_EQ(wqread_jpg_thumbnail(c.bytes.data(), int32_t(c.bytes.size()), 0, &w, &h, &comps,
                                       nullptr, out.data()),
                  -3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("invalid JPEG frame: a component id is named twice"), std::string::npos)
            << err;
    }
}

// Every scan makes the decoder go over the frame again: a file of more than
// tv::kJpegMaxScans scans is refused before it is decoded, one of exactly
// that many reads as djpeg reads it.
TEST(JpegReadTest, FilesOfMoreScansThanTheLimitAreRefused) {
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir dir;
    for (int scans : {tv::kJpegMaxScans, tv::kJpegMaxScans + 1, 2648}) {
        SCOPED_TRACE(std::to_string(scans) + " scans");
        const Bytes file = tvtest::many_scan_jpeg(scans);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(tv::jpeg_scan_plan(file.data(), file.size()).scans,
                  std::min(scans, tv::kJpegMaxScans + 1));
        int32_t w = 0, h = 0, comps = 0;
        Bytes ours;
        testing::internal::CaptureStderr();
        const int32_t rc = decode(file, 0, &w, &h, &comps, ours);
        const std::string err = testing::internal::GetCapturedStderr();
        if (scans <= tv::kJpegMaxScans) {
            tvtest::write_file(dir / "case.jpg", file);
            int dw = 0, dh = 0, dc = 0;
            const Bytes ref = djpeg(dir / "case.jpg", &dw, &dh, &dc);
            EXPECT_EQ(rc, dw * dh * dc);
            EXPECT_TRUE(ours == ref);
        } else {
            EXPECT_EQ(rc, -99);  // refused at the header call
            EXPECT_NE(err.find("too many JPEG scans (more than 500)"), std::string::npos) << err;
        }
    }
}

// Stray bytes before any marker (a table, application data, the frame, a
// scan header, the end marker), ahead of the first scan or behind any scan's
// data, are skipped as djpeg skips them, with the same warning: one rule for
// sequential and progressive files, the picture djpeg's. A 12-bit or a
// lossless file is refused as unsupported, not as damaged.
TEST(JpegReadTest, StrayBytesBeforeAnyMarkerReadAsDjpegReadsThemAndUnsupportedCoding) {
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir dir;
    const int w = 64, h = 48;
    for (const bool progressive : {false, true}) {
        const Bytes good = tvtest::encode_jpeg(gradient(w, h, 3), w, h, false, progressive);
        ASSERT_FALSE(good.empty());
        const std::vector<size_t> scans = scan_starts(good);
        ASSERT_EQ(scans.size() > 2, progressive);
        // Every marker ahead of the first scan (its header included), then
        // the first after the first scan's data, every later scan header
        // and the end marker.
        std::vector<size_t> places;
        for (const Marker& m : markers(good)) places.push_back(m.payload - 4);
        places.push_back(tvtest::scan_ends(good)[0]);
        places.insert(places.end(), scans.begin() + 1, scans.end());
        places.push_back(good.size() - 2);
        for (const size_t at : places) {
            for (const Bytes& stray : {Bytes{0x00}, Bytes{0x12, 0x34, 0x56}, Bytes(16, 0x5A)}) {
                SCOPED_TRACE(std::string(progressive ? "progressive" : "sequential") +
                             ", stray bytes before the marker at " + std::to_string(at) + ", " +
                             std::to_string(stray.size()));
                Bytes f = good;
                f.insert(f.begin() + long(at), stray.begin(), stray.end());
                int32_t ww = 0, hh = 0, cc = 0;
                Bytes ours;
                testing::internal::CaptureStderr();
                const int32_t rc = decode(f, 0, &ww, &hh, &cc, ours);
                testing::internal::GetCapturedStderr();
                tvtest::write_file(dir / "case.jpg", f);
                int dw = 0, dh = 0, dc = 0;
                const Bytes ref = djpeg(dir / "case.jpg", &dw, &dh, &dc, true);
                EXPECT_EQ(rc, dw * dh * dc);
                EXPECT_TRUE(ours == ref);
            }
        }
    }

    const Bytes baseline = tvtest::encode_jpeg(gradient(w, h, 3), w, h, false, false);
    for (const Marker& m : markers(baseline)) {
        if (m.code != 0xC0) continue;
        Bytes twelve = baseline, lossless = baseline;
        twelve[m.payload] = 12;          // the frame's sample precision
        lossless[m.payload - 3] = 0xC3;  // SOF3
        for (const Bytes* f : {&twelve, &lossless}) {
            testing::internal::CaptureStderr();
            int32_t ww = 0, hh = 0, cc = 0;
            EXPECT_EQ(wqread_jpg_thumbnail(f->data(), int32_t(f->size()), 1, &ww, &hh, &cc, nullptr,
                                           nullptr),
                      -3);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(f == &twelve ? "unsupported JPEG: samples of other than 8 bits"
                                            : "unsupported JPEG: lossless or hierarchical coding"),
                      std::string::npos)
                << err;
        }
    }
}

// Progressive files of smooth pictures hold few bytes for their frame, so
// the reader decodes every scan once before it sizes anything, refinement
// scans over one bit a coefficient: what it reads there must be what the
// whole decode reads, or a valid file would be refused. Huffman and
// arithmetic, the default script (AC refinements) and a script refining
// every band in two steps; each reads as djpeg reads it.
TEST(JpegReadTest, FilesProbedThroughTheirRefinementScansRead) {
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("jpegtran");
    tvtest::TempDir dir;
    const int w = 1536, h = 1024;
    Bytes px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                px[(size_t(y) * w + x) * 3 + c] = uint8_t(60 + (x + 2 * y) * 120 / (w + 2 * h) +
                                                          20 * c + ((x / 37 + y / 29) % 5));
    ASSERT_EQ(tvtest::write_rgb_jpeg(dir / "smooth.jpg", px, w, h, 60), h);
    const std::string script =
        "0,1,2: 0-0, 0, 2;\n0,1,2: 0-0, 2, 1;\n0,1,2: 0-0, 1, 0;\n"
        "0: 1-9, 0, 3;\n1: 1-63, 0, 2;\n2: 1-63, 0, 2;\n0: 10-63, 0, 3;\n"
        "0: 1-63, 3, 2;\n0: 1-63, 2, 1;\n1: 1-63, 2, 1;\n2: 1-63, 2, 1;\n"
        "0: 1-63, 1, 0;\n1: 1-63, 1, 0;\n2: 1-63, 1, 0;\n";
    tvtest::write_file(dir / "script.txt", script.data(), script.size());
    for (bool arithmetic : {false, true})
        for (bool twoStep : {false, true}) {
            SCOPED_TRACE(std::string(arithmetic ? "arithmetic" : "Huffman") +
                         (twoStep ? ", bands refined in steps" : ", default script"));
            std::vector<std::string> argv = {"jpegtran"};
            if (twoStep)
                argv.insert(argv.end(), {"-scans", (dir / "script.txt").string()});
            else
                argv.push_back("-progressive");
            if (arithmetic) argv.push_back("-arithmetic");
            argv.insert(argv.end(),
                        {"-outfile", (dir / "p.jpg").string(), (dir / "smooth.jpg").string()});
            ASSERT_EQ(tvtest::run_tool(argv).exitCode, 0);
            const Bytes file = tvtest::read_file(dir / "p.jpg");
            ASSERT_TRUE(tv::jpeg_scan_plan(file.data(), file.size()).acRefinement);
            const size_t head = tvtest::jpeg_up_to_scan(file).size();
            // Under 16 times what the frame needs: probed before it is sized.
            ASSERT_LT(tv::jpeg_entropy_bytes(file.data() + head, file.size() - head, arithmetic),
                      16 * (int64_t(w) * h / tv::kJpegPixelsPerByte + 1));
            EXPECT_EQ(tv::jpeg_probe_data(file.data(), file.size()), 0);
            int dw = 0, dh = 0, dc = 0;
            const Bytes ref = djpeg(dir / "p.jpg", &dw, &dh, &dc);
            int32_t ww = 0, hh = 0, cc = 0;
            Bytes ours;
            EXPECT_EQ(decode(file, 0, &ww, &hh, &cc, ours), dw * dh * dc);
            EXPECT_TRUE(ours == ref);
        }
}

// Every real JPEG of the test data, photographs and brackets alike, reads
// whole: none is refused by the checks of its scans and data.
TEST(JpegReadTest, EveryRealJpegReads) {
    TV_REQUIRE_TESTDATA();
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tvtest::shared_testdata())) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (!entry.is_regular_file() || (ext != ".jpg" && ext != ".jpeg")) continue;
        ++files;
        SCOPED_TRACE(entry.path().string());
        const Bytes data = tvtest::read_file(entry.path());
        const tv::JpegScanPlan plan = tv::jpeg_scan_plan(data.data(), data.size());
        EXPECT_TRUE(plan.covered);
        EXPECT_LE(plan.scans, tv::kJpegMaxScans);
        int32_t w = 0, h = 0, c = 0;
        Bytes out;
        EXPECT_GT(decode(data, 0, &w, &h, &c, out), 0);
    }
    EXPECT_GT(files, 20);
}

TEST(JpegReadTest, CallsOnSeveralThreadsKeepTheirOwnErrors) {
    // Good and damaged data decoded at once on four threads: each call's
    // error jump lands in its own call.
    tvtest::TempDir dir;
    ASSERT_EQ(write_plain(dir / "t.jpg", gradient(96, 64, 3), info_for(96, 64, 3)), 64);
    const Bytes good = tvtest::read_file(dir / "t.jpg");
    const Bytes bad(good.begin(), good.begin() + good.size() / 2);
    int32_t w, h, c;
    Bytes ref;
    ASSERT_GT(decode(good, 0, &w, &h, &c, ref), 0);
    std::atomic<int> wrong{0};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Bytes out(ref.size());
            for (int i = 0; i < 40; ++i) {
                int32_t ww, hh, cc;
                const bool useBad = (i + t) % 2 == 1;
                const Bytes& in = useBad ? bad : good;
                const int32_t rc = wqread_jpg_thumbnail(in.data(), int32_t(in.size()), 0, &ww, &hh,
                                                        &cc, nullptr, out.data());
                if (useBad ? rc != -3 : (rc != int32_t(ref.size()) || out != ref)) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(wrong.load(), 0);
}
