// Camera raw files: identification of every test file against raw-identify
// and exiftool, the full conversion of the Kodak DC50 file against dcraw_emu
// at matching settings, previews, and every broken file ending in its error
// code without touching memory beyond the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libraw/libraw.h>

#include "exiftool.h"
#include "image_files.h"
#include "test_support.h"
#include "wq_libraw.h"
#include "wq_raw.h"
#include "wq_rawconv.h"

namespace fs = std::filesystem;

namespace {

const char* const kFiles[] = {"RAW_KODAK_DC50.KDC",          "exiftool_CanonRaw.cr2",
                              "exiftool_CanonRaw.crw",       "exiftool_DNG.dng",
                              "exiftool_Nikon.nef",          "exiftool_Panasonic.rw2",
                              "exiv2_iphone12pro_pruned.dng"};

fs::path raw_file(const char* name) {
    return tvtest::shared_testdata() / "raw" / name;
}

std::string text_at(const RawInfo& ri, int element, size_t bytes) {
    const char* p = reinterpret_cast<const char*>(&ri.v[element]);
    return std::string(p, strnlen(p, bytes));
}

// "key: value" lines of raw-identify -v (first occurrence wins).
std::map<std::string, std::string> raw_identify(const fs::path& file, bool* decoded) {
    const auto r = tvtest::run_tool({"raw-identify", "-v", file.string()});
    std::map<std::string, std::string> out;
    *decoded = r.out.find("Cannot decode") == std::string::npos &&
               r.err.find("Cannot decode") == std::string::npos;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.empty() || line[0] == '\t') continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.emplace(line.substr(0, colon), value);
    }
    return out;
}

double rational_text(const std::string& s) {
    const size_t slash = s.find('/');
    if (slash == std::string::npos) return std::atof(s.c_str());
    return std::atof(s.substr(0, slash).c_str()) / std::atof(s.substr(slash + 1).c_str());
}

// ctime form "Wed Apr 23 08:00:47 1997" to "1997:04:23 08:00:47".
std::string exif_from_ctime(const std::string& t) {
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const int month = static_cast<int>(std::string(months).find(t.substr(4, 3)) / 3 + 1);
    char buf[32];
    snprintf(buf, sizeof buf, "%s:%02d:%02d %s", t.substr(20, 4).c_str(), month,
             std::atoi(t.substr(8, 2).c_str()), t.substr(11, 8).c_str());
    return buf;
}

TEST(RawIdentify, EveryTestFileAgreesWithRawIdentify) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("raw-identify");
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        bool decoded = false;
        auto ref = raw_identify(raw_file(name), &decoded);
        RawInfo ri{};
        ColorSpaceInfo cs{};
        const int rc = get_raw_info(raw_file(name).c_str(), &cs, &ri);
        if (!decoded) {
            EXPECT_EQ(rc, kRawNotRaw);
            continue;
        }
        ASSERT_EQ(rc, kRawIdentified);
        int w = 0, h = 0;
        ASSERT_EQ(sscanf(ref["Image size"].c_str(), "%d x %d", &w, &h), 2);
        EXPECT_EQ(ri.v[4], w);
        EXPECT_EQ(ri.v[5], h);
        const int flip = std::atoi(ref["Image flip"].c_str());
        EXPECT_EQ(ri.v[18], flip);
        EXPECT_EQ(ri.v[0], flip & 4 ? h : w);
        EXPECT_EQ(ri.v[1], flip & 4 ? w : h);
        EXPECT_EQ(ri.v[2], 3);
        EXPECT_EQ(ri.v[3], 16);
        EXPECT_EQ(ri.v[6], 32);
        EXPECT_EQ(ri.v[9], std::atoi(ref["ISO speed"].c_str()));
        EXPECT_NEAR(ri.v[7] / 1e5, rational_text(ref["Shutter"]),
                    0.001 * rational_text(ref["Shutter"]) + 1e-5);
        EXPECT_NEAR(ri.v[8] / 1e5, std::atof(ref["Aperture"].c_str() + 2), 0.05);
        EXPECT_NEAR(ri.v[11] / 1e5, std::atof(ref["Focal length"].c_str()), 0.05);
        std::string camera = ref["Camera"];
        camera = camera.substr(0, camera.find(" ID:"));
        EXPECT_EQ(text_at(ri, 35, 64), camera.substr(0, 64));
        EXPECT_EQ(text_at(ri, 51, 20), exif_from_ctime(ref["Timestamp"]));
        EXPECT_EQ(reinterpret_cast<const char*>(&ri.v[51])[19], 0) << "zero byte after the date";
    }
}

TEST(RawIdentify, EveryTestFileAgreesWithExiftool) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    // Raw decoders and exiftool differ in small ways that are not ours: the
    // decoders crop sensor margins (sizes within 2 %) and Canon's APEX values
    // are rounded differently (exposure within 7 %, f-number within 2 %).
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        RawInfo ri{};
        ColorSpaceInfo cs{};
        if (get_raw_info(raw_file(name).c_str(), &cs, &ri) != kRawIdentified) continue;
        const auto r =
            tvtest::run_tool({"exiftool", "-n", "-j", "-ImageWidth", "-ImageHeight",
                              "-ExposureTime", "-ISO", "-FNumber", "-FocalLength", "-Make",
                              "-Model", "-FocalPlaneXResolution", raw_file(name).string()});
        auto tags = tvtest::parse_exiftool_json(r.out);
        auto num = [&](const char* k) { return std::atof(tags[k].c_str()); };
        EXPECT_NEAR(ri.v[4], num("ImageWidth"), 0.02 * num("ImageWidth"));
        EXPECT_NEAR(ri.v[5], num("ImageHeight"), 0.02 * num("ImageHeight"));
        EXPECT_NEAR(ri.v[7] / 1e5, num("ExposureTime"), 0.07 * num("ExposureTime") + 1e-5);
        EXPECT_NEAR(ri.v[8] / 1e5, num("FNumber"), 0.02 * num("FNumber"));
        EXPECT_NEAR(ri.v[11] / 1e5, num("FocalLength"), 0.01 * num("FocalLength"));
        if (!tags["ISO"].empty()) {
            EXPECT_EQ(ri.v[9], std::atoi(tags["ISO"].c_str()));
        }
        if (!tags["FocalPlaneXResolution"].empty()) {
            EXPECT_NEAR(ri.v[13] / 1e5, num("FocalPlaneXResolution"), 0.001);
        }
        // The decoder shortens makers' names ("Nikon" for "NIKON CORPORATION").
        std::string make = text_at(ri, 35, 64);
        make = make.substr(0, make.find(' '));
        std::string exif_make = tags["Make"];
        auto lower = [](std::string s) {
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        EXPECT_NE(lower(exif_make).find(lower(make)), std::string::npos) << exif_make;
    }
}

TEST(RawIdentify, LensCameraMatrixAndThumbnailOfTheIphoneDng) {
    TV_REQUIRE_TESTDATA();
    RawInfo ri{};
    ColorSpaceInfo cs{};
    cs.v[0] = 2.0f;
    ASSERT_EQ(get_raw_info(raw_file("exiv2_iphone12pro_pruned.dng").c_str(), &cs, &ri), 16);
    EXPECT_EQ(text_at(ri, 56, 64), "iPhone 12 Pro back triple camera 4.2mm f/1.6");
    EXPECT_EQ(ri.v[12], 26);
    EXPECT_EQ(ri.v[18], 6);  // portrait: sizes exchanged
    EXPECT_EQ(ri.v[0], 3024);
    EXPECT_EQ(ri.v[1], 4032);
    EXPECT_FLOAT_EQ(cs.v[9], 0.9643f);
    EXPECT_FLOAT_EQ(cs.v[11], 0.8251f);
    // The DNG of a 350D carries a colour matrix; the DC50 has none.
    RawInfo dng{}, kdc{};
    ColorSpaceInfo c2{};
    ASSERT_EQ(get_raw_info(raw_file("exiftool_DNG.dng").c_str(), &c2, &dng), 16);
    EXPECT_EQ(dng.v[10], 1);
    EXPECT_EQ(dng.v[14], 2);  // focal-plane unit: inches
    ASSERT_EQ(get_raw_info(raw_file("RAW_KODAK_DC50.KDC").c_str(), &c2, &kdc), 16);
    EXPECT_EQ(kdc.v[10], 0);
    // Compression 32867 (Kodak), 8 bits, 1 sample.
    EXPECT_EQ(static_cast<uint32_t>(kdc.v[15]), (32867u << 16) | (8u << 8) | 1u);
}

TEST(RawIdentify, ColourSpaceTable) {
    struct Case {
        float selector;
        float m0, m8, wx, wz;
    } cases[] = {{0.0f, 0.412453f, 0.950227f, 0.9504f, 1.08896f},
                 {-3.0f, 0.412453f, 0.950227f, 0.9504f, 1.08896f},
                 {1.0f, 0.5767f, 0.991248f, 0.9504f, 1.08896f},
                 {1.9f, 0.5767f, 0.991248f, 0.9504f, 1.08896f},
                 {4.0f, 0.5767f, 0.991248f, 0.9504f, 1.08896f},
                 {2.0f, 0.797675f, 0.82521f, 0.9643f, 0.8251f},
                 {3.0f, 0.797675f, 0.82521f, 12.0f, 12.0f}};
    for (const Case& c : cases) {
        ColorSpaceInfo cs{};
        cs.v[0] = c.selector;
        raw_fill_color_space(&cs);
        EXPECT_FLOAT_EQ(cs.v[0], c.m0) << c.selector;
        EXPECT_FLOAT_EQ(cs.v[8], c.m8) << c.selector;
        EXPECT_FLOAT_EQ(cs.v[9], c.wx) << c.selector;
        EXPECT_FLOAT_EQ(cs.v[10], 1.0f) << c.selector;
        EXPECT_FLOAT_EQ(cs.v[11], c.wz) << c.selector;
    }
}

TEST(RawIdentify, OrientationCodesAndDateText) {
    const int cases[][2] = {{0, 0},   {3, 3},   {5, 5},   {6, 6},  {90, 6},
                            {180, 3}, {270, 5}, {-90, 5}, {450, 6}};
    for (const auto& c : cases) EXPECT_EQ(tv::raw_orientation_code(c[0]), c[1]) << c[0];
    struct tm t {};
    t.tm_year = 119;
    t.tm_mon = 6;
    t.tm_mday = 4;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_isdst = -1;
    char out[20];
    tv::raw_exif_date(static_cast<int64_t>(mktime(&t)), out);
    EXPECT_STREQ(out, "2019:07:04 09:05:00");
}

// ---------------------------------------------------------------------------
// Conversion

struct Converted {
    int rc = 0;
    RawInfo info{};
    std::vector<uint16_t> px;  // 16-bit samples, or bytes packed for previews
    std::vector<uint8_t> bytes;
};

constexpr size_t kGuard = 4096;

// Converts into a buffer of exactly the documented size followed by a guard
// band that must stay untouched.
Converted convert(const fs::path& file, RawConvParams p, int threads, int rowLength = 0,
                  int swap = 0, int previewW = 0, int previewH = 0) {
    Converted c;
    ColorSpaceInfo cs{};
    EXPECT_EQ(get_raw_info(file.c_str(), &cs, &c.info), 16);
    size_t bytes;
    if (p.v[0] == 2) {
        c.info.v[2] = previewW;
        c.info.v[3] = previewH;
        bytes = size_t(previewW) * previewH * 3;
    } else {
        bytes = std::max(size_t(c.info.v[0]) * c.info.v[1], size_t(c.info.v[4]) * c.info.v[5]) * 8;
    }
    std::vector<uint8_t> buf(bytes + kGuard, 0xA5);
    c.rc = raw_convert(threads, file.c_str(), &p, &c.info, rowLength, swap, buf.data());
    for (size_t i = bytes; i < buf.size(); ++i)
        if (buf[i] != 0xA5) {
            ADD_FAILURE() << "written beyond the buffer at " << i - bytes;
            break;
        }
    buf.resize(bytes);
    c.bytes = buf;
    c.px.resize(bytes / 2);
    if (!c.px.empty()) std::memcpy(c.px.data(), buf.data(), c.px.size() * 2);
    return c;
}

// 16-bit binary PPM (big-endian samples) as dcraw_emu writes it.
std::vector<uint16_t> read_ppm16(const fs::path& p, int* w, int* h) {
    const auto b = tvtest::read_file(p);
    int maxval = 0, used = 0;
    if (sscanf(reinterpret_cast<const char*>(b.data()), "P6 %d %d %d%n", w, h, &maxval, &used) != 3)
        return {};
    const size_t start = size_t(used) + 1, n = size_t(*w) * *h * 3;
    if (maxval != 65535 || b.size() < start + 2 * n) return {};
    std::vector<uint16_t> px(n);
    for (size_t i = 0; i < n; ++i) px[i] = uint16_t(b[start + 2 * i] << 8 | b[start + 2 * i + 1]);
    return px;
}

// dcraw_emu's output for the Kodak file; the input is copied to a temporary
// folder because dcraw_emu writes beside its input.
std::vector<uint16_t> dcraw_emu(const std::vector<std::string>& options, int* w, int* h) {
    tvtest::TempDir tmp;
    const fs::path in = tmp / "dc50.kdc";
    fs::copy_file(raw_file("RAW_KODAK_DC50.KDC"), in);
    std::vector<std::string> argv = {"dcraw_emu"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(in.string());
    const auto r = tvtest::run_tool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return read_ppm16(tmp / "dc50.kdc.ppm", w, h);
}

struct DiffStats {
    int max = 0;
    double mean = 0;
};

DiffStats diff(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, size_t n) {
    DiffStats s;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        s.max = std::max(s.max, d);
        sum += d;
    }
    s.mean = sum / double(n);
    return s;
}

// The difference of two w x h RGB images right of the Kodak file's first
// six columns: its first two are mended (see KodakLeftEdgeHasNoColourCast)
// and the demosaic carries them four columns further.
DiffStats diff_past_mended_edge(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b,
                                int w, int h) {
    constexpr int kMended = 6;
    std::vector<uint16_t> ra, rb;
    for (int y = 0; y < h; ++y) {
        const long from = (long(y) * w + kMended) * 3, to = (long(y) + 1) * w * 3;
        ra.insert(ra.end(), a.begin() + from, a.begin() + to);
        rb.insert(rb.end(), b.begin() + from, b.begin() + to);
    }
    return diff(ra, rb, ra.size());
}

TEST(RawConvert, KodakLinearMatchesDcrawEmu) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("dcraw_emu");
    // Type 1: PPG (-q 2), camera white balance (-w), sRGB (-o 1), linear
    // 16-bit without brightening (-4). Our curve maps v to v * 65536 / 65535
    // truncated, so samples may differ by one.
    const Converted ours = convert(raw_file("RAW_KODAK_DC50.KDC"), RawConvParams{{1, 0, 0, 0}}, 1);
    ASSERT_EQ(ours.rc, 512);
    ASSERT_EQ(ours.info.v[0], 768);
    ASSERT_EQ(ours.info.v[1], 512);
    int w = 0, h = 0;
    const auto ref = dcraw_emu({"-q", "2", "-w", "-o", "1", "-4"}, &w, &h);
    ASSERT_EQ(w, 768);
    ASSERT_EQ(h, 512);
    const DiffStats d = diff_past_mended_edge(ours.px, ref, w, h);
    EXPECT_LE(d.max, 1);
    EXPECT_LT(d.mean, 0.5);
}

// The first two columns of this camera's data are dim in every colour,
// blue the most (libraw and dcraw_emu show them as a yellow edge): they come
// out with the balance of the columns next to them.
TEST(RawConvert, KodakLeftEdgeHasNoColourCast) {
    TV_REQUIRE_TESTDATA();
    for (int type : {1, 0, 2}) {
        SCOPED_TRACE(type);
        const Converted ours = convert(raw_file("RAW_KODAK_DC50.KDC"),
                                       RawConvParams{{type, 0, 0, 0}}, 1, 0, 0, 768, 512);
        ASSERT_EQ(ours.rc, 512);
        // Red and blue against green, summed down a column.
        auto balance = [&](int x) {
            double sum[3] = {};
            for (int y = 0; y < 512; ++y)
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * 768 + size_t(x)) * 3 + size_t(c);
                    sum[c] += type == 2 ? ours.bytes[i] : ours.px[i];
                }
            return std::pair<double, double>(sum[0] / sum[1], sum[2] / sum[1]);
        };
        const auto inside = balance(8);
        for (int x : {0, 1}) {
            const auto edge = balance(x);
            EXPECT_NEAR(edge.first / inside.first, 1.0, 0.2) << "red, column " << x;
            EXPECT_NEAR(edge.second / inside.second, 1.0, 0.2) << "blue, column " << x;
        }
    }
}

TEST(RawConvert, KodakRec709MatchesDcrawEmu) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("dcraw_emu");
    // Type 0 against dcraw_emu's BT.709 curve (-g 2.222 4.5) without
    // brightening (-W): the two evaluate the same curve by different
    // formulas, so a few levels apart in the dark part.
    const Converted ours = convert(raw_file("RAW_KODAK_DC50.KDC"), RawConvParams{{0, 0, 0, 0}}, 1);
    ASSERT_EQ(ours.rc, 512);
    int w = 0, h = 0;
    const auto ref =
        dcraw_emu({"-q", "2", "-w", "-o", "1", "-6", "-W", "-g", "2.222", "4.5"}, &w, &h);
    ASSERT_EQ(size_t(w) * h * 3, size_t(768) * 512 * 3);
    const DiffStats d = diff_past_mended_edge(ours.px, ref, w, h);
    EXPECT_LT(d.mean, 64.0) << "max " << d.max;
    EXPECT_LT(d.max, 512) << "mean " << d.mean;

    // Something worth looking at: the 8-bit high bytes as PNG.
    std::vector<uint8_t> px8(size_t(768) * 512 * 3);
    for (size_t i = 0; i < px8.size(); ++i) px8[i] = uint8_t(ours.px[i] >> 8);
    tvtest::TempDir tmp;
    EXPECT_FALSE(tvtest::save_png("raw_kodak_dc50", 768, 512, 3, px8.data(), tmp).empty());
}

TEST(RawConvert, ThreadCountSwapAndPaddedRows) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    const Converted one = convert(kdc, RawConvParams{{0, 1, 0, 1}}, 1);
    const Converted eight = convert(kdc, RawConvParams{{0, 1, 0, 1}}, 8);
    ASSERT_EQ(one.rc, 512);
    EXPECT_TRUE(one.bytes == eight.bytes);
    EXPECT_EQ(one.info.v[19], eight.info.v[19]);

    const Converted swapped = convert(kdc, RawConvParams{{0, 1, 0, 1}}, 1, 0, 1);
    ASSERT_EQ(swapped.rc, 512);
    for (size_t i = 0; i < size_t(768) * 512; ++i) {
        ASSERT_EQ(swapped.px[3 * i], one.px[3 * i + 2]);
        ASSERT_EQ(swapped.px[3 * i + 1], one.px[3 * i + 1]);
        ASSERT_EQ(swapped.px[3 * i + 2], one.px[3 * i]);
    }
    // Rows of 2400 samples (given row length): each row at its own offset.
    const Converted wide = convert(kdc, RawConvParams{{0, 1, 0, 1}}, 1, 2400);
    ASSERT_EQ(wide.rc, 512);
    for (int y : {0, 1, 255, 511})
        EXPECT_EQ(0, std::memcmp(&wide.px[size_t(y) * 2400], &one.px[size_t(y) * 2304], 2304 * 2))
            << y;
    // 768 x 3 is already a multiple of 4: -4 keeps the rows and sets v[4].
    const Converted padded = convert(kdc, RawConvParams{{0, 1, 0, 1}}, 1, -4);
    EXPECT_TRUE(padded.bytes == one.bytes);
    EXPECT_EQ(padded.info.v[4], 2304);
}

TEST(RawConvert, HighlightStatistic) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    // Without the flag, or for the preview types, v[19] is left as it was.
    for (int type : {0, 2, 22}) {
        const Converted c =
            convert(kdc, RawConvParams{{type, 0, 0, type == 0 ? 0 : 1}}, 1, 0, 0, 64, 64);
        EXPECT_EQ(c.info.v[19], 0) << type;
    }
    const Converted c = convert(kdc, RawConvParams{{0, 0, 0, 1}}, 1);
    EXPECT_NE(c.info.v[19], 0);
    EXPECT_GE(std::abs(c.info.v[19]), 1000);  // largest / smallest multiplier x 1000
}

TEST(RawConvert, WhiteBalancePreviewSamplesTheBilinearImage) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    const Converted full = convert(kdc, RawConvParams{{10, 0, 0, 0}}, 1);
    ASSERT_EQ(full.rc, 512);
    struct Case {
        int w, h, want_w, want_h;
    } cases[] = {{192, 128, 192, 128}, {100, 77, 100, 77}, {2000, 1000, 768, 512}, {50, 0, 50, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
        const Converted p = convert(kdc, RawConvParams{{2, 0, 5000, 1}}, 1, 0, 0, k.w, k.h);
        EXPECT_EQ(p.rc, k.want_h);
        EXPECT_EQ(p.info.v[2], k.want_w);
        EXPECT_EQ(p.info.v[3], k.want_h);
        const float sx = 768.0f / k.want_w, sy = k.want_h > 0 ? 512.0f / k.want_h : 0;
        for (int i = 0; i < k.want_h; ++i)
            for (int j = 0; j < k.want_w; ++j) {
                const size_t src = (size_t(std::min(int(i * sy), 511)) * 768 + size_t(j * sx)) * 3;
                const size_t dst = (size_t(i) * k.want_w + j) * 3;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(p.bytes[dst + c], full.px[src + c] >> 8) << i << "," << j;
            }
    }
}

TEST(RawConvert, TemperatureChangesTheBalanceOnlyWithACameraMatrix) {
    TV_REQUIRE_TESTDATA();
    // The DC50 has no XYZ matrix: a temperature keeps the camera balance.
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    const Converted cam = convert(kdc, RawConvParams{{2, 0, 0, 0}}, 1, 0, 0, 96, 64);
    const Converted warm = convert(kdc, RawConvParams{{2, 0, 3000, 0}}, 1, 0, 0, 96, 64);
    EXPECT_TRUE(cam.bytes == warm.bytes);
    // With a camera matrix (the 350D DNG) the temperature sets the red and
    // blue multipliers: a lower temperature needs more blue gain, less red.
    WQLibRaw raw;
    ASSERT_EQ(raw.open_file(raw_file("exiftool_DNG.dng").c_str()), LIBRAW_SUCCESS);
    float r3 = 0, b3 = 0, r8 = 0, b8 = 0;
    ASSERT_TRUE(WQLibRaw::temperature_multipliers(raw.imgdata.color.cam_xyz, 3000, &r3, &b3));
    ASSERT_TRUE(WQLibRaw::temperature_multipliers(raw.imgdata.color.cam_xyz, 8000, &r8, &b8));
    EXPECT_GT(b3, b8);
    EXPECT_LT(r3, r8);
    // Around daylight the multipliers come near the camera's own D65 ones.
    float r65 = 0, b65 = 0;
    ASSERT_TRUE(WQLibRaw::temperature_multipliers(raw.imgdata.color.cam_xyz, 6500, &r65, &b65));
    const float* d65 = raw.imgdata.color.pre_mul;
    EXPECT_NEAR(r65, d65[0] / d65[1], 0.15 * d65[0] / d65[1]);
    EXPECT_NEAR(b65, d65[2] / d65[1], 0.15 * d65[2] / d65[1]);
}

TEST(RawConvert, OutputCurve) {
    std::vector<uint16_t> curve(65536);
    srgb_curve(curve.data(), 0, "Kodak DC50");
    EXPECT_EQ(curve[0], 0);
    EXPECT_EQ(curve[65535], 65535);
    // Linear toe below 0.018: 4.5 x.
    EXPECT_EQ(curve[655], int(4.5 * (655.0f / 65535.0f) * 65536));
    for (int v = 1; v < 65536; ++v) ASSERT_GE(curve[v], curve[v - 1]) << v;
    srgb_curve(curve.data(), 1, "Kodak DC50");
    EXPECT_EQ(curve[32768], 32768);
    EXPECT_EQ(curve[1000], 1000);
    // "D2X" reaches full scale at 64000.
    srgb_curve(curve.data(), 1, "D2X");
    EXPECT_EQ(curve[64000], 65535);
    EXPECT_EQ(curve[32000], 32768);
}

TEST(RawConvert, PaddedRowsForAnOddWidth) {
    TV_REQUIRE_TESTDATA();
    // The stripped NEF decodes 3039 pixels wide: rows of 9117 samples padded
    // to 9120 when the rows fit in the caller's buffer.
    const fs::path nef = raw_file("exiftool_Nikon.nef");
    const Converted plain = convert(nef, RawConvParams{{1, 0, 0, 0}}, 1);
    const Converted padded = convert(nef, RawConvParams{{1, 0, 0, 0}}, 1, -4);
    ASSERT_EQ(plain.rc, 2014);
    ASSERT_EQ(padded.rc, 2014);
    EXPECT_EQ(plain.info.v[4], 3039);
    EXPECT_EQ(padded.info.v[4], 9120);
    for (int y : {0, 1, 1000, 2013})
        EXPECT_EQ(0,
                  std::memcmp(&padded.px[size_t(y) * 9120], &plain.px[size_t(y) * 9117], 9117 * 2))
            << y;
}

TEST(RawConvert, ConversionsOnSeveralThreadsAtOnce) {
    TV_REQUIRE_TESTDATA();
    // Each call has a processor of its own: four at once give what one gives.
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    const Converted ref = convert(kdc, RawConvParams{{2, 0, 0, 0}}, 1, 0, 0, 192, 128);
    std::vector<Converted> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            got[i] = convert(kdc, RawConvParams{{2, 0, 0, 0}}, 1, 0, 0, 192, 128);
        });
    for (auto& t : threads) t.join();
    for (const Converted& c : got) {
        EXPECT_EQ(c.rc, 128);
        EXPECT_TRUE(c.bytes == ref.bytes);
    }
}

// A conversion under any limit on the address space either gives the very
// image of the conversion without a limit or refuses for memory
// (kRawConvertNoMemory, before libraw starts its threads): never an end of
// the program because a thread of libraw's could not start, never a crash.
// The room the need names is enough. Each conversion runs in a child; the
// entry test_io_raw_limits runs this in a process that converted nothing
// before, since libraw's threads kept for a thread that converted would not
// be there in the children.
TEST(RawConvert, EveryLimitConvertsOrRefusesForMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    if (!std::getenv("TV_RAW_LIMITS")) GTEST_SKIP() << "run by test_io_raw_limits";
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    RawInfo info{};
    ColorSpaceInfo cs{};
    ASSERT_EQ(get_raw_info(kdc.c_str(), &cs, &info), 16);
    const size_t bytes = std::max(size_t(info.v[0]) * info.v[1], size_t(info.v[4]) * info.v[5]) * 8;
    // The caller's buffer is had before the limit, as the callers have it.
    std::vector<uint8_t> out(bytes, 0);
    tvtest::TempDir dir;
    const fs::path file = dir.path() / "unlimited";
    const auto convertInto = [&] {
        RawInfo i = info;
        RawConvParams p{{0, 0, 0, 0}};
        return raw_convert(0, kdc.c_str(), &p, &i, 0, 0, out.data());
    };
    ASSERT_EQ(tvtest::run_with_room(int64_t(1) << 40,
                                    [&] {
                                        if (convertInto() != 512) return 1;
                                        FILE* f = std::fopen(file.c_str(), "wb");
                                        const bool ok =
                                            f && std::fwrite(out.data(), 1, bytes, f) == bytes;
                                        if (f) std::fclose(f);
                                        return ok ? 0 : 2;
                                    }),
              0);
    const std::vector<unsigned char> unlimited = tvtest::read_file(file);
    ASSERT_EQ(unlimited.size(), bytes);
    enum { kSame = 0, kRefused = 2, kOtherError = 3, kOtherImage = 4 };
    const auto answerAt = [&](int64_t room) {
        return tvtest::run_with_room(room, [&] {
            const int rc = convertInto();
            if (rc == kRawConvertNoMemory) return int(kRefused);
            if (rc != 512) return int(kOtherError);
            return std::memcmp(out.data(), unlimited.data(), bytes) == 0 ? int(kSame)
                                                                         : int(kOtherImage);
        });
    };
    const int64_t need = raw_convert_need(info.v[4], info.v[5]);
    EXPECT_EQ(answerAt(need + (int64_t(4) << 20)), kSame) << "needs " << need;
    std::map<int, int> seen;
    for (int64_t room = 0; room <= need + (int64_t(8) << 20); room += int64_t(2) << 20) {
        const int answer = answerAt(room);
        EXPECT_TRUE(answer == kSame || answer == kRefused)
            << "room " << room << ", needs " << need << ": answer " << answer
            << " (-1: a signal; 1: the program ended)";
        ++seen[answer];
    }
    EXPECT_GT(seen[kSame], 0);
    EXPECT_GT(seen[kRefused], 0);
}

// ---------------------------------------------------------------------------
// Broken files

TEST(RawBroken, EveryBrokenFileEndsInItsErrorCode) {
    TV_REQUIRE_TESTDATA();
    struct Case {
        const char* name;
        int identify;
        int convert;  // 0: not converted (not identified)
    } cases[] = {
        {"exiftool_CanonRaw.cr2", kRawNotRaw, 0},
        {"exiftool_CanonRaw.crw", kRawIdentified, LIBRAW_IO_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawInfo ri{};
        ColorSpaceInfo cs{};
        EXPECT_EQ(get_raw_info(raw_file(c.name).c_str(), &cs, &ri), c.identify);
        if (c.identify == kRawIdentified) {
            const Converted r = convert(raw_file(c.name), RawConvParams{{0, 0, 0, 0}}, 1);
            EXPECT_EQ(r.rc, c.convert);
        }
    }
    // Not readable: -1 without touching the records; not raw: only v[15].
    RawInfo ri;
    std::memset(&ri, 0x5A, sizeof ri);
    ColorSpaceInfo cs{};
    EXPECT_EQ(get_raw_info("/nonexistent/file.nef", &cs, &ri), kRawCannotOpen);
    EXPECT_EQ(ri.v[0], 0x5A5A5A5A);
    EXPECT_EQ(get_raw_info(nullptr, &cs, &ri), kRawCannotOpen);
    tvtest::TempDir tmp;
    tvtest::write_file(tmp / "empty.nef", nullptr, 0);
    const std::string text(8192, 'x');
    tvtest::write_file(tmp / "text.cr2", text.data(), text.size());
    for (const char* n : {"empty.nef", "text.cr2"}) {
        std::memset(&ri, 0x5A, sizeof ri);
        EXPECT_EQ(get_raw_info((tmp / n).c_str(), &cs, &ri), kRawNotRaw) << n;
        EXPECT_EQ(ri.v[0], 0x5A5A5A5A) << n;
    }
    std::vector<uint8_t> out(64);
    RawConvParams p{{0, 0, 0, 0}};
    RawInfo small{};
    EXPECT_EQ(raw_convert(1, "/nonexistent/file.nef", &p, &small, 0, 0, out.data()),
              LIBRAW_IO_ERROR);
    EXPECT_EQ(raw_convert(1, (tmp / "text.cr2").c_str(), &p, &small, 0, 0, out.data()),
              LIBRAW_FILE_UNSUPPORTED);
    EXPECT_EQ(
        raw_convert(1, raw_file("exiftool_CanonRaw.cr2").c_str(), &p, &small, 0, 0, out.data()),
        LIBRAW_FILE_UNSUPPORTED);
    EXPECT_EQ(raw_convert(1, nullptr, &p, &small, 0, 0, out.data()), -1);
    EXPECT_EQ(raw_convert(1, (tmp / "text.cr2").c_str(), nullptr, &small, 0, 0, out.data()), -1);
}

TEST(RawBroken, TruncatedKodakFilesNeverCrashOrOverrun) {
    TV_REQUIRE_TESTDATA();
    const auto whole = tvtest::read_file(raw_file("RAW_KODAK_DC50.KDC"));
    tvtest::TempDir tmp;
    for (size_t len : {size_t(8), size_t(300), size_t(2000), size_t(20000), size_t(60000),
                       whole.size() - 1000}) {
        SCOPED_TRACE(len);
        const fs::path p = tmp / ("cut" + std::to_string(len) + ".kdc");
        tvtest::write_file(p, whole.data(), len);
        RawInfo ri{};
        ColorSpaceInfo cs{};
        const int id = get_raw_info(p.c_str(), &cs, &ri);
        EXPECT_TRUE(id == kRawIdentified || id == kRawNotRaw) << id;
        if (id != kRawIdentified) continue;
        const Converted c = convert(p, RawConvParams{{0, 0, 0, 1}}, 1);
        EXPECT_TRUE(c.rc == 512 || c.rc < 0) << c.rc;
    }
}

TEST(RawBroken, MetadataOnlyFilesConvertWithinTheCallersBuffer) {
    TV_REQUIRE_TESTDATA();
    // The stripped NEF, RW2 and DNGs identify and decode to whatever data is
    // left (libraw reports the damage only as a warning); the guard band
    // after the documented buffer must stay untouched.
    for (const char* name : {"exiftool_Nikon.nef", "exiftool_Panasonic.rw2", "exiftool_DNG.dng",
                             "exiv2_iphone12pro_pruned.dng"}) {
        SCOPED_TRACE(name);
        const Converted c = convert(raw_file(name), RawConvParams{{0, 2, 0, 1}}, 1);
        EXPECT_TRUE(c.rc > 0 || c.rc < 0);
        if (c.rc > 0) {
            EXPECT_EQ(c.rc, c.info.v[1]);
        }
    }
}

TEST(RawBroken, ATruncatedPanasonicFileDecodesTheSameEveryTime) {
    TV_REQUIRE_TESTDATA();
    // The decoder's read buffer is only partly filled from a stripped file;
    // what is left must not be leftovers of earlier allocations.
    const fs::path rw2 = raw_file("exiftool_Panasonic.rw2");
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    const Converted first = convert(rw2, RawConvParams{{1, 0, 0, 0}}, 1);
    ASSERT_EQ(first.rc, 2754);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(convert(kdc, RawConvParams{{0, 0, 0, 0}}, 1).rc, 512);
        const Converted again = convert(rw2, RawConvParams{{1, 0, 0, 0}}, 1);
        EXPECT_EQ(again.rc, 2754);
        EXPECT_TRUE(again.bytes == first.bytes);
    }
}

TEST(RawBroken, ACallerRecordSmallerThanTheImageIsNeverOverrun) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = raw_file("RAW_KODAK_DC50.KDC");
    ColorSpaceInfo cs{};
    RawInfo ri{};
    ASSERT_EQ(get_raw_info(kdc.c_str(), &cs, &ri), 16);
    // A stale record from a smaller file: capacity 300 x 200.
    ri.v[0] = ri.v[4] = 300;
    ri.v[1] = ri.v[5] = 200;
    const size_t bytes = size_t(300) * 200 * 8;
    std::vector<uint8_t> buf(bytes + kGuard, 0xA5);
    RawConvParams p{{0, 0, 0, 0}};
    const int rc = raw_convert(1, kdc.c_str(), &p, &ri, 0, 0, buf.data());
    EXPECT_EQ(rc, ri.v[1]);
    EXPECT_LE(int64_t(ri.v[0]) * ri.v[1] * 6, int64_t(bytes));
    for (size_t i = bytes; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
    // A row length that cannot fit every row is refused.
    std::vector<uint8_t> buf2(bytes + kGuard, 0xA5);
    ri.v[0] = ri.v[4] = 300;
    ri.v[1] = ri.v[5] = 200;
    EXPECT_EQ(raw_convert(1, kdc.c_str(), &p, &ri, 1 << 20, 0, buf2.data()), -1);
    for (size_t i = 0; i < buf2.size(); ++i) ASSERT_EQ(buf2[i], 0xA5) << i;
}

}  // namespace
