// The outside programs: the OpenEXR converter wq_exr2 (round trip, every
// real EXR file, variants of channels, layers and ranges, the exchange file) and the metadata
// copier over exiftool.
#include "AppPaths.h"
#include "FileUtils.h"
#include "exiftool.h"
#include "image_files.h"
#include "test_support.h"
#include "wq_jpeg.h"
#include "wq_metadata.h"
#include "wq_rgbe.h"
#include "wq_tiffwrite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <ImfChannelList.h>
#include <ImfDeepFrameBuffer.h>
#include <ImfDeepScanLineOutputPart.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfMultiPartOutputFile.h>
#include <ImfOutputFile.h>
#include <ImfOutputPart.h>
#include <ImfPartType.h>
#include <ImfRgbaFile.h>
#include <ImfRgbaYca.h>
#include <ImfTiledOutputFile.h>
#include <half.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

namespace {

QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// Points the system temporary folder at a folder of the test's own.
class TmpDirScope {
  public:
    explicit TmpDirScope(const std::filesystem::path& p) {
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        had_ = old != nullptr;
        setenv("TMPDIR", p.c_str(), 1);
    }
    ~TmpDirScope() {
        if (had_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

  private:
    std::string old_;
    bool had_ = false;
};

std::vector<float> decode(const QByteArray& rgbe, int w, int h) {
    float table[256];
    exp_lut(table, -8);
    std::vector<float> out(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            rgbe2float(reinterpret_cast<const uint8_t*>(rgbe.constData()) + size_t(y) * 4 * w,
                       table, w, 2 * w, 3 * w, x, &out[(size_t(y) * w + x) * 3]);
    return out;
}

// A test image spanning a wide range: a ramp over 16 stops plus noise.
QByteArray testRgbe(int w, int h) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.5f, 1.5f);
    std::vector<float> f(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                f[(size_t(y) * w + x) * 3 + c] = std::ldexp(1.0f, (x * 16) / w - 8) * u(rng) *
                                                 (c == 1 ? 1.0f : 0.5f + y / float(h));
    QByteArray rgbe(4 * w * h, '\0');
    float mn, mx, mean;
    fbuf2rgbe(w, h, 3, &mn, &mx, &mean, f.data(), reinterpret_cast<uint8_t*>(rgbe.data()));
    return rgbe;
}

TEST(Exr, RgbeToExrToRgbeWithinHalfPrecisionAndReadByOutsideTools) {
    TV_REQUIRE_TOOL("exrheader");
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    const int w = 97, h = 31;
    const QByteArray src = testRgbe(w, h);
    const auto exr = dir / "out.exr";
    ASSERT_EQ(FileUtils::saveAsExr(src, w, h, q(exr)), 0);

    const tvtest::ToolResult hdr = tvtest::run_tool({"exrheader", exr.string()});
    ASSERT_EQ(hdr.exitCode, 0) << hdr.err;
    tvtest::expect_reads_cleanly(exr);
    for (const char* want : {"R, 16-bit floating-point", "G, 16-bit floating-point",
                             "B, 16-bit floating-point", "dataWindow (type box2i): (0 0) - (96 30)",
                             "displayWindow (type box2i): (0 0) - (96 30)"})
        EXPECT_NE(hdr.out.find(want), std::string::npos) << want << "\n" << hdr.out;

    const std::vector<float> a = decode(src, w, h);
    // An independent reader: pfsin reads the EXR, pfsout writes a PFM.
    if (tvtest::have_tool("pfsin") && tvtest::have_tool("pfsout")) {
        ASSERT_EQ(tvtest::run_redirected({"pfsin", exr.string()}, {}, dir / "s.pfs"), 0);
        ASSERT_EQ(tvtest::run_redirected({"pfsout", (dir / "r.pfm").string()}, dir / "s.pfs", {}),
                  0);
        tvtest::FloatImage pfm;
        ASSERT_TRUE(tvtest::read_pfm(dir / "r.pfm", pfm));
        ASSERT_EQ(pfm.w, w);
        ASSERT_EQ(pfm.h, h);
        // pfstools may carry the values through a colour conversion: compare
        // within a loose tolerance there, the exact one below.
        for (size_t i = 0; i < a.size(); i += 37)
            EXPECT_NEAR(pfm.rgb[i], a[i], std::abs(a[i]) * 2e-3 + 1e-6) << i;
    }

    int rw = 0, rh = 0;
    const QByteArray back = FileUtils::loadExr(q(exr), &rw, &rh);
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    ASSERT_EQ(back.size(), src.size());
    const std::vector<float> b = decode(back, w, h);
    for (size_t i = 0; i < a.size(); ++i) {
        // Half precision (11 significant bits) and the 8-bit RGBE mantissa
        // of the re-encoding, relative to the pixel's largest channel.
        const size_t p = i / 3 * 3;
        const float big = std::max({a[p], a[p + 1], a[p + 2]});
        ASSERT_NEAR(b[i], a[i], big / 128.0f + big * 1e-3f) << i;
    }
    // Nothing is left in the temporary folder but the EXR and pfs files.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find("com.kelvory"), std::string::npos) << e.path();
}

// The converter writes each sample as the half of its RgbeImage value (held
// at the largest half, 65504, past the half range: never +inf), a band
// of rows at a time and with the line blocks compressed on a pool of threads.
// Sizes around the 16-row blocks and the 1024-row bands, every byte value in
// every plane (black, the smallest exponents, values past the half range);
// written with the pool through the application's route and without it (a
// limit on the address space below the room the pool keeps beside its
// threads keeps it from starting): the same bytes, each
// pixel read back by the OpenEXR library equal to its reference.
TEST(Exr, SaveWritesEverySampleAsItsHalfAcrossBandsWithAndWithoutThePool) {
    TV_REQUIRE_TOOL("exrheader");
    const QString tool = AppPaths::toolPath("wq_exr2");
    ASSERT_FALSE(tool.isEmpty());
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    float table[256];
    exp_lut(table, -8);
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {13, 16}, {13, 17}, {7, 1023}, {5, 1025}, {3, 2049}, {300, 40}};
    std::mt19937 rng(9);
    for (const auto& s : sizes) {
        const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h);
        SCOPED_TRACE(name);
        QByteArray src(4 * s.w * s.h, '\0');
        for (char& b : src) b = char(rng());
        src[3] = char(255);  // at least one sample past the half range
        src[2 * s.w] = 0;

        const auto pooled = dir / (name + ".exr");
        ASSERT_EQ(FileUtils::saveExrViaIlm(src, q(pooled), s.w, s.h), 0);
        const auto exchange = dir / (name + ".rgbe");
        tvtest::write_file(exchange, src.constData(), size_t(src.size()));
        const auto single = dir / (name + "-single.exr");
        const tvtest::ToolResult r =
            tvtest::run_tool({"sh", "-c", "ulimit -v 200000 && exec \"$0\" \"$@\"",
                              tool.toStdString(), "-i", exchange.string(), "-o", single.string(),
                              "-w", std::to_string(s.w), "-h", std::to_string(s.h), "save"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(tvtest::read_file(pooled), tvtest::read_file(single));

        const tvtest::ToolResult hdr = tvtest::run_tool({"exrheader", pooled.string()});
        ASSERT_EQ(hdr.exitCode, 0) << hdr.err;
        const std::string window = "dataWindow (type box2i): (0 0) - (" + std::to_string(s.w - 1) +
                                   " " + std::to_string(s.h - 1) + ")";
        EXPECT_NE(hdr.out.find(window), std::string::npos) << hdr.out;

        Imf::InputFile in(pooled.c_str());
        std::vector<half> px(size_t(s.w) * s.h * 3);
        Imf::FrameBuffer fb;
        const size_t xs = 3 * sizeof(half), ys = xs * size_t(s.w);
        for (int c = 0; c < 3; ++c)
            fb.insert(c == 0   ? "R"
                      : c == 1 ? "G"
                               : "B",
                      Imf::Slice(Imf::HALF, reinterpret_cast<char*>(px.data() + c), xs, ys));
        in.setFrameBuffer(fb);
        in.readPixels(0, s.h - 1);
        int64_t wrong = 0;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                float rgb[3];
                rgbe2float(reinterpret_cast<const uint8_t*>(src.constData()) + size_t(y) * 4 * s.w,
                           table, s.w, 2 * s.w, 3 * s.w, x, rgb);
                for (int c = 0; c < 3; ++c) {
                    const half want(std::min(rgb[c], 65504.0f));
                    const half got = px[(size_t(y) * s.w + x) * 3 + c];
                    if ((got.bits() != want.bits() || !got.isFinite()) && wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": "
                                      << float(got) << " for " << float(want);
                }
            }
        EXPECT_EQ(wrong, 0);
    }
}

// A picture holding the largest half, values past it and a value far past
// it, saved as the program and batchrunner's "-h exr" save (both through
// saveExrViaIlm): the OpenEXR library reads every sample back finite, none
// above 65504, and the program's own read of the file gives the same.
TEST(Exr, SaveHoldsValuesPastTheHalfRangeAtTheLargestHalf) {
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    const int w = 4, h = 1;
    const float f[12] = {65504.0f, 1.0f, 0.5f, 70000.0f, 70000.0f, 70000.0f,
                         1e30f,    2.0f, 1.0f, 0.25f,    1e30f,    3.0f};
    QByteArray src(4 * w * h, '\0');
    float mn, mx, mean;
    ASSERT_EQ(fbuf2rgbe(w, h, 3, &mn, &mx, &mean, f, reinterpret_cast<uint8_t*>(src.data())), h);
    const auto exr = dir / "bright.exr";
    ASSERT_EQ(FileUtils::saveExrViaIlm(src, q(exr), w, h), 0);

    Imf::InputFile in(exr.c_str());
    std::vector<float> px(size_t(w) * h * 3);
    Imf::FrameBuffer fb;
    const char* names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data() + c),
                                       3 * sizeof(float), 3 * sizeof(float) * size_t(w)));
    in.setFrameBuffer(fb);
    in.readPixels(0, h - 1);
    for (size_t i = 0; i < px.size(); ++i) {
        EXPECT_TRUE(std::isfinite(px[i])) << i << ": " << px[i];
        EXPECT_LE(px[i], 65504.0f) << i;
    }
    // 70000 and 1e30 are held at the top; 65504 itself comes through
    // RGBE's 8-bit mantissa as 65280.
    EXPECT_EQ(px[3], 65504.0f);
    EXPECT_EQ(px[6], 65504.0f);
    EXPECT_EQ(px[10], 65504.0f);
    EXPECT_NEAR(px[0], 65504.0f, 65504.0f / 128.0f);

    int rw = 0, rh = 0;
    const std::vector<float> back = decode(FileUtils::loadExr(q(exr), &rw, &rh), w, h);
    ASSERT_EQ(rw, w);
    for (size_t i = 0; i < back.size(); ++i) EXPECT_NEAR(back[i], px[i], px[i] / 100.0f) << i;
}

struct ExrCase {
    const char* file;
    int w, h;
    const char* outcome;
};

// What each real file gives through the RGBA interface.
const ExrCase kExrCases[] = {
    {"Cannon.exr", 780, 566, "colour"},
    {"Carrots.exr", 600, 400, "colour"},  // alpha dropped
    {"GammaChart.exr", 800, 800, "colour"},
    {"Garden.exr", 874, 493, "grey"},                 // luminance only: R = G = B
    {"ColorCodedLevels.exr", 512, 512, "grey"},       // tiled mip-map: the full level (grey;
                                                      // the coloured ones are smaller)
    {"DisplayWindow_t08.exr", 501, 401, "window"},    // data (30,40)-(429,339) inside
    {"BrightRingsNanInf.exr", 800, 800, "nan-inf"},   // NaN and +inf -> 0
    {"WideFloatRange.exr", 500, 500, "green-only"},   // one FLOAT G channel: R = B = 0
    {"blender_world_city.exr", 1024, 512, "colour"},  // 32-bit float, DWAB
};

TEST(Exr, EveryRealFileGivesItsStatedOutcome) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    for (const ExrCase& c : kExrCases) {
        SCOPED_TRACE(c.file);
        int w = 0, h = 0;
        const QByteArray d =
            FileUtils::loadExr(q(tvtest::shared_testdata() / "exr" / c.file), &w, &h);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        ASSERT_EQ(d.size(), 4 * w * h);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(d.constData());
        int64_t lit = 0, grey = 0, maxed = 0, redOrBlue = 0;
        float greenPeak = 0.0f;
        float peakTable[256];
        exp_lut(peakTable, -8);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* row = p + size_t(y) * 4 * w;
                const uint8_t r = row[x], g = row[w + x], b = row[2 * w + x], e = row[3 * w + x];
                if (e == 0) continue;
                ++lit;
                grey += (r == g && g == b);
                maxed += (r == 255 && g == 255 && b == 255 && e == 255);
                redOrBlue += (r != 0 || b != 0);
                greenPeak = std::max(greenPeak, g * peakTable[e]);
                if (std::string(c.outcome) == "window") {
                    EXPECT_TRUE(x >= 30 && x <= 429 && y >= 40 && y <= 339) << x << "," << y;
                }
            }
        EXPECT_GT(lit, int64_t(w) * h / 10);
        {
            // A preview to look at, exposed for the median of the lit
            // pixels' green (the mean would follow the infinities).
            std::vector<float> greens;
            float table[256];
            exp_lut(table, -8);
            for (int64_t i = 0; i < int64_t(w) * h; ++i) {
                const uint8_t* row = p + (i / w) * 4 * w;
                const int x = int(i % w);
                if (row[3 * w + x]) greens.push_back(row[w + x] * table[row[3 * w + x]]);
            }
            std::nth_element(greens.begin(), greens.begin() + greens.size() / 2, greens.end());
            const float median = greens.empty() ? 0.0f : greens[greens.size() / 2];
            std::vector<uint8_t> ldr(size_t(w) * h * 3);
            convert_hdr_to_ldr8(w, h, 3, p, ldr.data(), median > 0 ? 0.2f / median : 1.0f);
            tvtest::TempDir pngTmp;
            tvtest::save_png(std::string("app_exr_") + c.file, w, h, 3, ldr.data(), pngTmp);
        }
        const std::string o = c.outcome;
        if (o == "grey") {
            EXPECT_EQ(grey, lit);
        }
        if (o == "colour") {
            EXPECT_LT(grey, lit);
        }
        // No sample becomes the largest RGBE value: an infinity stands for
        // its channel's largest finite value, and FLOAT values beyond the
        // half range keep their size.
        EXPECT_EQ(maxed, 0);
        if (o == "green-only") {
            EXPECT_EQ(redOrBlue, 0);
            EXPECT_GT(greenPeak, 65504.0f);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

enum class Lead { Depth, Deep };

// An EXR variant made with the OpenEXR library: its channels in list
// order, each HALF or FLOAT, and which of them the picture's red, green and
// blue must be read from (-1: black). Sample k of pixel i is
// scale x (k + 1) x (i + 1) / pixels, as the file stores it.
struct ExrVariant {
    const char* name;
    std::vector<std::pair<std::string, Imf::PixelType>> channels;
    float scale;
    std::array<int, 3> from;  // all -1: refused
    bool tiled = false;
    bool nonFinite = false;  // pixels 0..2 hold +inf, NaN and -inf
    bool sun = false;        // a 2 x 2 block holds +inf in every channel
    // Parts before the colour part of a multi-part file: depth alone, or deep
    // data (R, G, B and Z without alpha, as a flat picture the library cannot
    // composite). None: a single-part file.
    std::vector<Lead> before = {};
    // A luminance/chroma picture: its channels Y, RY and BY, the chroma
    // stored every second pixel and line: RY and BY, then RY and BY in the
    // sun; `from` is not used.
    std::optional<std::array<float, 4>> chroma = {};
    // What the sun's every channel (a luminance/chroma picture's luminance)
    // holds: +inf, or a finite level.
    float sunLevel = INFINITY;
    // One chroma sample of a luminance/chroma picture holding `value`: the
    // one stored for pixel (x, y), both even.
    struct Sample {
        const char* channel;
        float value;
        int x, y;
    };
    std::optional<Sample> badChroma = {};
};

bool isChroma(const std::string& channel) {
    return channel == "RY" || channel == "BY";
}

bool inSun(size_t i, int w) {
    return (i / size_t(w) == 2 || i / size_t(w) == 3) && (i % size_t(w) == 4 || i % size_t(w) == 5);
}

// `sunValue`: what the sun holds, the variant's level but for a twin
// without +inf.
void writeExrVariant(const std::filesystem::path& path, const ExrVariant& v, int w, int h,
                     std::vector<float>& stored, std::optional<float> sunValue = {}) {
    const size_t n = v.channels.size();
    stored.assign(size_t(w) * h * n, 0.0f);
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (size_t k = 0; k < n; ++k) {
            float x = v.scale * float(k + 1) * float(i + 1) / float(w * h);
            if (v.nonFinite && i < 3 && k == i) x = i == 0 ? INFINITY : i == 1 ? NAN : -INFINITY;
            if (v.chroma && isChroma(v.channels[k].first))
                x = (*v.chroma)[(v.channels[k].first == "RY" ? 0 : 1) +
                                (v.sun && inSun(i, w) ? 2 : 0)];
            else if (v.sun && inSun(i, w))
                x = sunValue.value_or(v.sunLevel);
            if (v.badChroma && v.channels[k].first == v.badChroma->channel &&
                i == size_t(v.badChroma->y) * size_t(w) + size_t(v.badChroma->x))
                x = v.badChroma->value;
            stored[i * n + k] = v.channels[k].second == Imf::HALF ? float(half(x)) : x;
        }
    Imf::Header header(w, h);
    header.compression() = Imf::ZIP_COMPRESSION;
    const auto sampling = [](const std::string& name) { return isChroma(name) ? 2 : 1; };
    for (const auto& [name, type] : v.channels)
        header.channels().insert(name, Imf::Channel(type, sampling(name), sampling(name)));
    // The library writes a channel only from a slice of its own type.
    std::vector<half> halves(stored.begin(), stored.end());
    Imf::FrameBuffer fb;
    for (size_t k = 0; k < n; ++k) {
        const bool isHalf = v.channels[k].second == Imf::HALF;
        char* base = isHalf ? reinterpret_cast<char*>(halves.data() + k)
                            : reinterpret_cast<char*>(stored.data() + k);
        const size_t size = isHalf ? sizeof(half) : sizeof(float);
        // A subsampled channel takes the samples of every second pixel and line.
        const int step = sampling(v.channels[k].first);
        fb.insert(v.channels[k].first,
                  Imf::Slice(v.channels[k].second, base, n * size * size_t(step),
                             n * size * size_t(w) * size_t(step), step, step));
    }
    if (!v.before.empty()) {
        std::vector<Imf::Header> headers;
        for (size_t p = 0; p < v.before.size(); ++p) {
            Imf::Header lead(w, h);
            lead.setName("lead" + std::to_string(p));
            if (v.before[p] == Lead::Depth) {
                lead.compression() = Imf::ZIP_COMPRESSION;
                lead.channels().insert("Z", Imf::Channel(Imf::FLOAT));
                lead.setType(Imf::SCANLINEIMAGE);
            } else {
                lead.compression() = Imf::ZIPS_COMPRESSION;
                for (const char* c : {"R", "G", "B", "Z"})
                    lead.channels().insert(c, Imf::Channel(Imf::FLOAT));
                lead.setType(Imf::DEEPSCANLINE);
            }
            headers.push_back(lead);
        }
        header.setName("colour");
        header.setType(Imf::SCANLINEIMAGE);
        headers.push_back(header);
        Imf::MultiPartOutputFile file(path.c_str(), headers.data(), int(headers.size()));
        // Depth and deep samples of 7: a read of the wrong part shows.
        std::vector<float> z(size_t(w) * h, 7.0f);
        const size_t fs = sizeof(float);
        for (size_t p = 0; p < v.before.size(); ++p) {
            if (v.before[p] == Lead::Depth) {
                Imf::FrameBuffer zfb;
                zfb.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(z.data()), fs,
                                           fs * size_t(w)));
                Imf::OutputPart part(file, int(p));
                part.setFrameBuffer(zfb);
                part.writePixels(h);
                continue;
            }
            // One sample a pixel.
            std::vector<unsigned> counts(size_t(w) * h, 1);
            std::vector<float*> samples(size_t(w) * h);
            for (size_t i = 0; i < samples.size(); ++i) samples[i] = &z[i];
            Imf::DeepFrameBuffer dfb;
            dfb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char*>(counts.data()),
                                                  sizeof(unsigned), sizeof(unsigned) * size_t(w)));
            for (const char* c : {"R", "G", "B", "Z"})
                dfb.insert(c, Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char*>(samples.data()),
                                             sizeof(float*), sizeof(float*) * size_t(w), fs));
            Imf::DeepScanLineOutputPart part(file, int(p));
            part.setFrameBuffer(dfb);
            part.writePixels(h);
        }
        Imf::OutputPart colour(file, int(v.before.size()));
        colour.setFrameBuffer(fb);
        colour.writePixels(h);
    } else if (v.tiled) {
        header.setTileDescription(Imf::TileDescription(4, 4, Imf::ONE_LEVEL));
        Imf::TiledOutputFile file(path.c_str(), header);
        file.setFrameBuffer(fb);
        file.writeTiles(0, file.numXTiles() - 1, 0, file.numYTiles() - 1);
    } else {
        Imf::OutputFile file(path.c_str(), header);
        file.setFrameBuffer(fb);
        file.writePixels(h);
    }
}

// Every variant is read equal to what the file stores (within RGBE's
// precision) or refused: FLOAT values past the half range keep their size,
// colour held only in a layer is read from the first layer by name, a
// luminance channel gives grey, luminance with subsampled chroma the colour
// the library's RGBA interface gives (FLOAT ones in float), +inf (a sun of
// it too, in HALF and FLOAT, beside unequal channel maxima, and as luminance
// of warm chroma or of grey chroma amid warm) and a colour passing the half
// range (a finite bright sun of luminance and chroma)
// give the largest finite value of the picture over its channels, so that
// the sun stays neutral, NaN and -inf 0 in their channel alone (a chroma
// sample changes only the pixels it is stored for), a multi-part
// file is read from its first part holding colour whatever the parts before
// it (depth, deep data), and a file without colour channels is refused
// rather than black.
TEST(Exr, VariantsReadEqualToTheirStoredSamplesOrAreRefused) {
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    const auto F = Imf::FLOAT;
    const auto H = Imf::HALF;
    const std::vector<ExrVariant> variants = {
        {"half RGB", {{"B", H}, {"G", H}, {"R", H}}, 100.0f, {2, 1, 0}},
        {"float RGB past the half range", {{"B", F}, {"G", F}, {"R", F}}, 3e5f, {2, 1, 0}},
        {"float RGB tiled", {{"B", F}, {"G", F}, {"R", F}}, 3e5f, {2, 1, 0}, true},
        {"float G alone", {{"G", F}}, 3e5f, {-1, 0, -1}},
        {"float luminance", {{"Y", F}}, 3e5f, {0, 0, 0}},
        {"layer only", {{"diffuse.B", F}, {"diffuse.G", F}, {"diffuse.R", F}}, 10.0f, {2, 1, 0}},
        {"two layers: the first by name",
         {{"diffuse.B", H},
          {"diffuse.G", H},
          {"diffuse.R", H},
          {"specular.B", H},
          {"specular.G", H},
          {"specular.R", H}},
         10.0f,
         {2, 1, 0}},
        {"top level beside a layer",
         {{"B", F}, {"G", F}, {"R", F}, {"diffuse.B", F}, {"diffuse.G", F}, {"diffuse.R", F}},
         10.0f,
         {2, 1, 0}},
        {"non-finite samples", {{"B", F}, {"G", F}, {"R", F}}, 50.0f, {2, 1, 0}, false, true},
        {"depth alone", {{"Z", F}}, 10.0f, {-1, -1, -1}},
        {"a +inf sun, half", {{"B", H}, {"G", H}, {"R", H}}, 100.0f, {2, 1, 0}, false, false, true},
        {"a +inf sun, float", {{"B", F}, {"G", F}, {"R", F}}, 3e5f, {2, 1, 0}, false, false, true},
        {"a +inf sun, luminance", {{"Y", H}}, 100.0f, {0, 0, 0}, false, false, true},
        {"depth first, then RGB",
         {{"B", H}, {"G", H}, {"R", H}},
         100.0f,
         {2, 1, 0},
         false,
         false,
         false,
         {Lead::Depth}},
        {"depth first, then a +inf sun",
         {{"B", F}, {"G", F}, {"R", F}},
         100.0f,
         {2, 1, 0},
         false,
         false,
         true,
         {Lead::Depth}},
        {"deep first, then RGB",
         {{"B", H}, {"G", H}, {"R", H}},
         100.0f,
         {2, 1, 0},
         false,
         false,
         false,
         {Lead::Deep}},
        {"depth, deep, then a +inf sun",
         {{"B", F}, {"G", F}, {"R", F}},
         100.0f,
         {2, 1, 0},
         false,
         false,
         true,
         {Lead::Depth, Lead::Deep}},
        {"a +inf sun, luminance and warm chroma",
         {{"Y", H}, {"RY", H}, {"BY", H}},
         100.0f,
         {0, 0, 0},
         false,
         false,
         true,
         {},
         std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f}},
        {"a +inf sun of grey chroma, luminance and warm chroma around",
         {{"Y", H}, {"RY", H}, {"BY", H}},
         100.0f,
         {0, 0, 0},
         false,
         false,
         true,
         {},
         std::array<float, 4>{0.3f, -0.25f, 0.0f, 0.0f}},
        {"depth first, then luminance and warm chroma with a +inf sun",
         {{"Y", H}, {"RY", H}, {"BY", H}},
         100.0f,
         {0, 0, 0},
         false,
         false,
         true,
         {Lead::Depth},
         std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f}},
        // Finite suns whose red passes the half range once the chroma is
        // applied: at the rim of a neutral one amid warm chroma, and all
        // over a warm one held at the largest half, as a clamping writer
        // stores a clipped sun.
        {.name = "a neutral sun at luminance 60000 amid warm chroma",
         .channels = {{"Y", H}, {"RY", H}, {"BY", H}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .sun = true,
         .chroma = std::array<float, 4>{0.3f, -0.25f, 0.0f, 0.0f},
         .sunLevel = 60000.0f},
        {.name = "a warm sun at luminance 65504",
         .channels = {{"Y", H}, {"RY", H}, {"BY", H}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .sun = true,
         .chroma = std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f},
         .sunLevel = 65504.0f},
        // FLOAT luminance and chroma past the half range keep their colour
        // and level, with chroma stored as FLOAT or as HALF.
        {.name = "float luminance and bluish chroma, a region at 1e5",
         .channels = {{"Y", F}, {"RY", F}, {"BY", F}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .sun = true,
         .chroma = std::array<float, 4>{-0.4f, 0.8f, -0.4f, 0.8f},
         .sunLevel = 1e5f},
        {.name = "float luminance past the half range, half bluish chroma",
         .channels = {{"Y", F}, {"RY", H}, {"BY", H}},
         .scale = 3e5f,
         .from = {0, 0, 0},
         .chroma = std::array<float, 4>{-0.4f, 0.8f, -0.4f, 0.8f}},
        // One non-finite chroma sample: only the pixels it is stored for
        // change, to grey.
        {.name = "a NaN red chroma sample",
         .channels = {{"Y", H}, {"RY", H}, {"BY", H}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .chroma = std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f},
         .badChroma = ExrVariant::Sample{"RY", NAN, 2, 2}},
        {.name = "a +inf blue chroma sample",
         .channels = {{"Y", H}, {"RY", H}, {"BY", H}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .chroma = std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f},
         .badChroma = ExrVariant::Sample{"BY", INFINITY, 4, 2}},
        {.name = "a -inf red chroma sample at the corner, float",
         .channels = {{"Y", F}, {"RY", F}, {"BY", F}},
         .scale = 100.0f,
         .from = {0, 0, 0},
         .chroma = std::array<float, 4>{0.3f, -0.25f, 0.3f, -0.25f},
         .badChroma = ExrVariant::Sample{"RY", -INFINITY, 0, 0}},
    };
    // An even height: the chroma is stored every second line.
    const int w = 8, h = 6;
    for (const ExrVariant& v : variants) {
        SCOPED_TRACE(v.name);
        const auto path = dir.path() / "variant.exr";
        std::vector<float> stored;
        writeExrVariant(path, v, w, h, stored);
        int rw = 0, rh = 0;
        const QByteArray rgbe = FileUtils::loadExr(q(path), &rw, &rh);
        std::filesystem::remove(path);
        if (v.from == std::array<int, 3>{-1, -1, -1}) {
            EXPECT_TRUE(rgbe.isEmpty());
            continue;
        }
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        ASSERT_EQ(rgbe.size(), 4 * w * h);
        const std::vector<float> got = decode(rgbe, w, h);
        const size_t n = v.channels.size();
        // What each pixel reads, +inf where the file holds +inf (a sun).
        const auto kept = [](float s) {
            return s == INFINITY ? s : std::isfinite(s) && s > 0.0f ? s : 0.0f;
        };
        std::vector<std::array<float, 3>> want(size_t(w) * h);
        for (size_t i = 0; i < want.size(); ++i)
            for (int c = 0; c < 3; ++c)
                want[i][size_t(c)] =
                    v.from[size_t(c)] < 0 ? 0.0f : kept(stored[i * n + size_t(v.from[size_t(c)])]);
        // The largest luminance of pixels whose colour overflows: the
        // picture's peak is at least that.
        float overflowPeak = 0.0f;
        if (v.chroma) {
            const bool isFloat = std::any_of(v.channels.begin(), v.channels.end(),
                                             [](const auto& c) { return c.second == Imf::FLOAT; });
            if (isFloat) {
                // The colours in float, as the library converts luminance
                // and chroma: with chroma alike everywhere, no filter or
                // saturation fix changes them.
                ASSERT_EQ((*v.chroma)[0], (*v.chroma)[2]);
                ASSERT_EQ((*v.chroma)[1], (*v.chroma)[3]);
                const Imath::V3f yw = Imf::RgbaYca::computeYw(Imf::Chromaticities());
                for (size_t i = 0; i < want.size(); ++i) {
                    const float y = stored[i * n], r = (stored[i * n + 1] + 1.0f) * y,
                                b = (stored[i * n + 2] + 1.0f) * y;
                    want[i] = {kept(r), kept((y - r * yw.x - b * yw.z) / yw.y), kept(b)};
                }
            } else {
                // The colours as the library's RGBA interface converts the
                // picture with a +inf sun held at the largest finite
                // luminance (in a single-part file, the only kind it reads);
                // a +inf sun, and every pixel whose colour passes the half
                // range there, are neutral at the picture's peak.
                float held = 0.0f;
                for (size_t i = 0; i < want.size(); ++i)
                    if (std::isfinite(stored[i * n])) held = std::max(held, stored[i * n]);
                ExrVariant twin = v;
                twin.before = {};
                twin.badChroma = {};
                const auto twinPath = dir.path() / "twin.exr";
                std::vector<float> twinStored;
                writeExrVariant(twinPath, twin, w, h, twinStored,
                                std::isfinite(v.sunLevel) ? v.sunLevel : held);
                Imf::RgbaInputFile file(twinPath.c_str());
                std::vector<Imf::Rgba> px(want.size());
                file.setFrameBuffer(px.data(), 1, size_t(w));
                file.readPixels(0, h - 1);
                for (size_t i = 0; i < want.size(); ++i) {
                    const bool over =
                        !px[i].r.isFinite() || !px[i].g.isFinite() || !px[i].b.isFinite();
                    if (over) overflowPeak = std::max(overflowPeak, twinStored[i * n]);
                    want[i] =
                        (v.sun && inSun(i, w) && v.sunLevel == INFINITY) || over
                            ? std::array<float, 3>{INFINITY, INFINITY, INFINITY}
                            : std::array<float, 3>{kept(px[i].r), kept(px[i].g), kept(px[i].b)};
                }
            }
        }
        // +inf stands for the largest finite value of the picture over the
        // channels read, in every channel alike (1.0 without one).
        float peak = 0.0f;
        for (const auto& p : want)
            for (float x : p)
                if (std::isfinite(x)) peak = std::max(peak, x);
        peak = std::max(peak, overflowPeak);
        if (!(peak > 0.0f)) peak = 1.0f;
        if (v.sun || v.badChroma) {
            // The sun to look at, exposed for the picture's top and enlarged.
            const int zoom = 24;
            std::vector<uint8_t> ldr(size_t(w) * h * 3), big(size_t(w) * h * 3 * zoom * zoom);
            convert_hdr_to_ldr8(w, h, 3, reinterpret_cast<const uint8_t*>(rgbe.constData()),
                                ldr.data(), 1.0f / peak);
            for (int y = 0; y < h * zoom; ++y)
                for (int x = 0; x < w * zoom; ++x)
                    for (int c = 0; c < 3; ++c)
                        big[(size_t(y) * w * zoom + x) * 3 + c] =
                            ldr[(size_t(y / zoom) * w + x / zoom) * 3 + c];
            std::string name = std::string(v.sun ? "exr_sun_" : "exr_chroma_") + v.name;
            for (char& ch : name)
                if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
            tvtest::TempDir pngTmp;
            tvtest::save_png(name, w * zoom, h * zoom, 3, big.data(), pngTmp);
        }
        int wrong = 0;
        for (size_t i = 0; i < size_t(w) * h; ++i) {
            // The pixels a non-finite chroma sample is stored for have no
            // chroma: grey at their luminance. Those around are as without it.
            if (v.badChroma && size_t(v.badChroma->x) / 2 == i % size_t(w) / 2 &&
                size_t(v.badChroma->y) / 2 == i / size_t(w) / 2)
                want[i].fill(kept(stored[i * n]));
            float top = 0.0f;
            for (float& x : want[i]) top = std::max(top, x = x == INFINITY ? peak : x);
            for (int c = 0; c < 3; ++c)
                // RGBE keeps 8 bits of the largest channel's mantissa.
                if (std::fabs(got[i * 3 + c] - want[i][size_t(c)]) > top / 100.0f && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << i << " channel " << c << ": " << got[i * 3 + c]
                                  << " for " << want[i][size_t(c)];
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(Exr, ExchangeNameTakenFailedReadsAndBadArguments) {
    tvtest::TempDir dir;
    TmpDirScope tmp(dir.path());
    // A file already at the exchange name is left alone.
    const auto taken = dir / "com.kelvory.tonvantara.exr.temp";
    tvtest::write_file(taken, "mine", 4);
    const QByteArray src = testRgbe(8, 4);
    ASSERT_EQ(FileUtils::saveExrViaIlm(src, q(dir / "a.exr"), 8, 4), 0);
    EXPECT_EQ(tvtest::read_file(taken).size(), 4u);
    EXPECT_EQ(FileUtils::loadExr(q(dir / "a.exr")).size(), src.size());
    EXPECT_EQ(tvtest::read_file(taken).size(), 4u);
    std::filesystem::remove(taken);
    // A file that is no EXR: nothing, and no exchange file left behind.
    tvtest::write_file(dir / "bad.exr", "not an exr file", 15);
    EXPECT_TRUE(FileUtils::loadExr(q(dir / "bad.exr")).isEmpty());
    EXPECT_TRUE(FileUtils::loadExr(q(dir / "missing.exr")).isEmpty());
    // Data shorter than the size claims, or no size: refused before running.
    EXPECT_EQ(FileUtils::saveExrViaIlm(src.left(10), q(dir / "b.exr"), 8, 4), -1);
    EXPECT_EQ(FileUtils::saveExrViaIlm(src, q(dir / "b.exr"), 0, 4), -1);
    // An unwritable destination is the converter's failure, and no
    // half-written file remains.
    EXPECT_NE(FileUtils::saveExrViaIlm(src, q(dir / "no" / "dir" / "c.exr"), 8, 4), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path().filename() == "a.exr" || e.path().filename() == "bad.exr") << e.path();
}

TEST(MetadataCopy, CameraFieldsCarriedOverAndTheResultValidates) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    // An odd name: a leading "-" and a "%" must reach exiftool as a name.
    const auto src = dir / "-src %d.jpg";
    std::filesystem::copy_file(tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg", src);
    // Results as the writers make them, 64 x 48 (the source is 100 x 68).
    MetadataBuf meta{};
    std::strcpy(mb_model(&meta), "Canon EOS 40D");
    const std::vector<uint8_t> px(size_t(64) * 48 * 3, 128);
    ImageInfoRecord info{};
    info.width = 64;
    info.height = 48;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 300;
    info.orientation = 1;
    const auto jpg = dir / "dest.jpg", tif = dir / "dest.tif";
    ASSERT_EQ(WQwritejpg(jpg.c_str(), 90, &info, 64 * 3, nullptr, &meta, nullptr, 0, nullptr, 0,
                         nullptr, px.data()),
              48);
    ASSERT_EQ(buf2tif(px.data(), &info, 64 * 3, nullptr, &meta, nullptr, 0, nullptr, 0, nullptr, 0,
                      nullptr, tif.c_str()),
              48);

    // A Sony photograph carries print-matching data besides.
    const auto sony = dir / "sony.jpg";
    std::filesystem::copy_file(
        tvtest::shared_testdata() / "brackets" / "sony_rx100m6_sequence" / "DSC08196.JPG", sony);
    const std::filesystem::path sources[] = {src, sony};

    for (const auto& from : sources)
        for (const auto& dest : {jpg, tif}) {
            SCOPED_TRACE(from.filename().string() + " -> " + dest.filename().string());
            EXPECT_EQ(FileUtils::copyMetadataFrom(q(from), q(dest)), 0);
            // The copy keeps the result's own size and resolution unit (the
            // source's size is stale here, and EXIF allows none in a TIFF)
            // and leaves the camera's print-matching data behind: every
            // reader takes the result without a remark.
            if (dest == tif)
                tvtest::expect_reads_cleanly(dest, {tvtest::kTiffGpsProcessingMethod});
            else
                tvtest::expect_reads_cleanly(dest);
            const auto tags = tvtest::parse_exiftool_json(
                tvtest::run_tool({"exiftool", "-j", "-n", "-Make", "-Model", "-ExposureTime",
                                  "-FNumber", "-ISO", "-Software", "-Orientation", "-XResolution",
                                  "-ResolutionUnit", "-ExifImageWidth", "-PrintIMVersion",
                                  dest.string()})
                    .out);
            if (from == src) {
                EXPECT_EQ(tags.at("Make"), "Canon");
                EXPECT_EQ(tags.at("Model"), "Canon EOS 40D");
                EXPECT_EQ(tags.at("ExposureTime"), "0.00625");
                EXPECT_EQ(tags.at("FNumber"), "7.1");
                EXPECT_EQ(tags.at("ISO"), "100");
            } else {
                EXPECT_EQ(tags.at("Make"), "SONY");
            }
            EXPECT_EQ(tags.at("Software"), "Tonvantara Pro 6");
            EXPECT_EQ(tags.at("Orientation"), "1");  // the saved image keeps its own
            EXPECT_EQ(tags.at("XResolution"), "300");
            EXPECT_EQ(tags.at("ResolutionUnit"), "2");
            EXPECT_EQ(tags.count("PrintIMVersion"), 0u);
            if (dest == jpg) {
                EXPECT_EQ(tags.at("ExifImageWidth"), "64");
            } else {
                EXPECT_EQ(tags.count("ExifImageWidth"), 0u);
            }
        }
    // No backup file is left beside the destination.
    EXPECT_FALSE(std::filesystem::exists(dir / "dest.jpg_original"));
}

// The copy from every real photograph: the results take on no remark of
// their own. What may show is what cannot be helped: the GPS tag a TIFF
// cannot honestly carry, libtiff's own table (it declares GainControl a
// RATIONAL where EXIF makes it a SHORT, and warns of every private tag it
// does not know), and the source's own faults, which a faithful copy carries
// along: a remark exiftool makes on the source too, or a libtiff remark on a
// tag exiftool finds at fault in the source.
TEST(MetadataCopy, EveryRealPhotographAsSourceAddsNoRemarkOfItsOwn) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    // The results carry capture data of their own, as the saved results of
    // a photograph do.
    MetadataBuf meta{};
    std::strcpy(mb_model(&meta), "Camera");
    const std::vector<uint8_t> px(size_t(64) * 48 * 3, 128);
    ImageInfoRecord info{};
    info.width = 64;
    info.height = 48;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 300;
    info.orientation = 1;
    int sources = 0;
    for (const auto& e : std::filesystem::directory_iterator(tvtest::shared_testdata() / "jpeg")) {
        if (e.path().extension() != ".jpg") continue;
        ++sources;
        std::string ownFaults;
        std::vector<std::string> allowed = {tvtest::kTiffGpsProcessingMethod, "\"GainControl\"",
                                            "Unknown field with tag"};
        for (const std::string& line : tvtest::reading_remarks(e.path())) {
            ownFaults += line + "\n";
            const size_t colon = line.find(": ", line.find("Warning"));
            if (line.rfind("exiftool: Warning", 0) != 0 || colon == std::string::npos) continue;
            std::string message = line.substr(colon + 2);
            if (message.rfind("[minor] ", 0) == 0) message.erase(0, 8);
            // A tag the source lacks is the result's own to write.
            if (message.rfind("Missing required", 0) != 0) allowed.push_back(message);
            // A source whose ExifVersion is older than its tags: the copy
            // takes its version along, and exiftool then remarks on tags the
            // copy moved to their proper directory as well.
            if (message.find("requires ExifVersion") != std::string::npos)
                allowed.push_back("requires ExifVersion");
        }
        const auto jpg = dir / "dest.jpg", tif = dir / "dest.tif";
        ASSERT_EQ(WQwritejpg(jpg.c_str(), 90, &info, 64 * 3, nullptr, &meta, nullptr, 0, nullptr, 0,
                             nullptr, px.data()),
                  48);
        ASSERT_EQ(buf2tif(px.data(), &info, 64 * 3, nullptr, &meta, nullptr, 0, nullptr, 0, nullptr,
                          0, nullptr, tif.c_str()),
                  48);
        for (const auto& dest : {jpg, tif}) {
            SCOPED_TRACE(e.path().filename().string() + " -> " + dest.filename().string());
            EXPECT_EQ(FileUtils::copyMetadataFrom(q(e.path()), q(dest)), 0);
            for (const std::string& line : tvtest::reading_remarks(dest)) {
                bool known = false;
                for (const std::string& a : allowed)
                    known = known || line.find(a) != std::string::npos;
                // libtiff names the tag in quotes ("ImgDirectionRef").
                const size_t open = line.find('"'), close = line.find('"', open + 1);
                if (!known && line.rfind("exiftool", 0) != 0 && close != std::string::npos &&
                    close > open + 1)
                    known = ownFaults.find(line.substr(open + 1, close - open - 1)) !=
                            std::string::npos;
                EXPECT_TRUE(known) << line << "\nthe source's own remarks:\n" << ownFaults;
            }
        }
    }
    EXPECT_GE(sources, 15);
}

TEST(MetadataCopy, MissingFilesAndFailuresAreReported) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    const auto src = tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg";
    EXPECT_EQ(FileUtils::copyMetadataFrom(q(dir / "none.jpg"), q(src)), -1);
    EXPECT_EQ(FileUtils::copyMetadataFrom(q(src), q(dir / "none.jpg")), -1);
    EXPECT_EQ(FileUtils::copyMetadataFrom(QString(), q(src)), -1);
    // A destination exiftool cannot write: its non-zero status comes back.
    tvtest::write_file(dir / "text.jpg", "plain text, not a JPEG", 22);
    EXPECT_GT(FileUtils::copyMetadataFrom(q(src), q(dir / "text.jpg")), 0);
}

// A stand-in for exiftool: records its arguments (and where its third one,
// the source, really leads) and gives the answer of the case.
std::filesystem::path fakeExifTool(const tvtest::TempDir& dir, const std::string& answer) {
    const auto tool = dir / "fake-exiftool";
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" +
        (dir / "args.txt").string() +
        "'\n"
        "readlink -f \"$3\" > '" +
        (dir / "source.txt").string() + "'\n" + answer + "\n";
    tvtest::write_file(tool, script.data(), script.size());
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    return tool;
}

std::string text(const std::filesystem::path& p) {
    const auto b = tvtest::read_file(p);
    return std::string(b.begin(), b.end());
}

TEST(MetadataCopy, ExifToolAnswersAreReadAsTheyMean) {
    tvtest::TempDir dir;
    using A = FileUtils::ExifToolAnswer;
    struct Case {
        const char* what;
        const char* answer;
        A::Outcome outcome;
        int status;
        bool copied;
    };
    const Case cases[] = {
        {"updated", "echo '    1 image files updated'", A::Exited, 0, true},
        {"unchanged", "echo '    1 image files unchanged'", A::Exited, 0, true},
        {"source unreadable, status 0",
         "echo '    1 image files unchanged'; echo 'Warning: Error opening file - x' >&2",
         A::Exited, 0, false},
        {"nothing written, status 0", "echo '    0 image files updated'", A::Exited, 0, false},
        {"failure status", "echo 'Error: Not a valid JPG' >&2; exit 3", A::Exited, 3, false},
        {"killed", "kill -9 $$", A::Crashed, -6, false},
    };
    tvtest::write_file(dir / "src.jpg", "x", 1);
    tvtest::write_file(dir / "dest.jpg", "y", 1);
    for (const Case& c : cases) {
        const auto tool = fakeExifTool(dir, c.answer);
        const A a = FileUtils::runExifToolCopy(q(tool), q(dir / "src.jpg"), {"-exif:all", "-S=x"},
                                               q(dir / "dest.jpg"));
        EXPECT_EQ(a.outcome, c.outcome) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.copied(), c.copied) << c.what;
        EXPECT_EQ(text(dir / "args.txt"), "-overwrite_original\n-tagsfromfile\n" +
                                              (dir / "src.jpg").string() + "\n-exif:all\n-S=x\n" +
                                              (dir / "dest.jpg").string() + "\n")
            << c.what;
    }
    const A missing = FileUtils::runExifToolCopy(q(dir / "no-such-tool"), q(dir / "src.jpg"), {},
                                                 q(dir / "dest.jpg"));
    EXPECT_EQ(missing.outcome, A::NotStarted);
    EXPECT_EQ(missing.status, -6);
    EXPECT_FALSE(missing.startError.isEmpty());
}

TEST(MetadataCopy, ASourceNamedWithPercentReachesExifToolThroughAPlainLink) {
    tvtest::TempDir dir;
    const auto src = dir / "shot %d 100%.jpg";
    tvtest::write_file(src, "x", 1);
    tvtest::write_file(dir / "dest.jpg", "y", 1);
    const auto tool = fakeExifTool(dir, "echo '    1 image files updated'");
    const auto a = FileUtils::runExifToolCopy(q(tool), q(src), {}, q(dir / "dest.jpg"));
    EXPECT_EQ(a.status, 0);
    const std::string args = text(dir / "args.txt");
    const std::string handed = args.substr(args.find("-tagsfromfile\n") + 14);
    EXPECT_EQ(handed.find('%'), std::string::npos) << args;
    EXPECT_EQ(std::filesystem::path(handed.substr(0, handed.find('\n'))).filename(), "source.jpg");
    EXPECT_EQ(text(dir / "source.txt"), std::filesystem::canonical(src).string() + "\n");
    // The link and its private folder are gone once exiftool is done.
    const std::filesystem::path link = handed.substr(0, handed.find('\n'));
    EXPECT_FALSE(std::filesystem::exists(link.parent_path()));
}

TEST(MetadataCopy, SoftwareTagFromTheApplicationNameAndVersion) {
    EXPECT_EQ(FileUtils::softwareTagArgument(), "-Software=Tonvantara Pro 6");
    int argc = 1;
    char name[] = "t";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Tonvantara Pro");
    QCoreApplication::setApplicationVersion("6.2");
    EXPECT_EQ(FileUtils::softwareTagArgument(), "-Software=Tonvantara Pro 6.2");
}

}  // namespace
