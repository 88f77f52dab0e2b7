// The numbers of the inspection windows on small pictures with known
// answers: histograms and their statistics, the deep histogram's values and
// texts, capture-data texts, the embedded-settings rows, the HDR viewer's
// crop and normalisation, and the mirror-ball unwrap.
#include "HDRViewerModel.h"
#include "InspectionModel.h"
#include "MirrorBallUnwrap.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <vector>

using namespace Inspection;

namespace {

Samples samples8(const std::vector<uint8_t>& px, int w, int h, int spp) {
    return {px.data(), w, h, spp, 8, int64_t(w) * spp};
}

Samples samples16(const std::vector<uint16_t>& px, int w, int h, int spp) {
    return {reinterpret_cast<const uint8_t*>(px.data()), w, h, spp, 16, int64_t(w) * spp * 2};
}

QByteArray binsData(const std::vector<int32_t>& bins) {
    return QByteArray(reinterpret_cast<const char*>(bins.data()), qsizetype(bins.size() * 4));
}

}  // namespace

// ---------------------------------------------------------------- histograms

TEST(Histograms, BlackWhiteAndEmptyPictures) {
    // All black 8-bit: bin 0 holds every pixel, the cap stays 1, mean 0,
    // median 1 (levels count from 1 for the median).
    const std::vector<uint8_t> black(4 * 3 * 3, 0);
    const Bins256 b = brightnessHistogram(samples8(black, 4, 3, 3));
    EXPECT_EQ(b[0], 12);
    EXPECT_EQ(histMaxOf(b), 1);
    EXPECT_EQ(getMoyenne(b), 0);
    EXPECT_EQ(getMedian(b), 1);

    // All white 16-bit: samples shifted right by 8 land in bin 255; the
    // window multiplies by 256 (mean 65280, median 65536).
    const std::vector<uint16_t> white(5 * 2 * 4, 65535);
    const Bins256 w = brightnessHistogram(samples16(white, 5, 2, 4));
    EXPECT_EQ(w[255], 10);
    EXPECT_EQ(getMoyenne(w) << 8, 65280);
    EXPECT_EQ(getMedian(w) << 8, 65536);

    // Another depth counts nothing: median 1, mean 0 instead of a division
    // by zero.
    Samples other = samples8(black, 4, 3, 3);
    other.bps = 32;
    const Bins256 none = brightnessHistogram(other);
    EXPECT_EQ(std::count(none.begin(), none.end(), 0), 256);
    EXPECT_EQ(getMoyenne(none), 0);
    EXPECT_EQ(getMedian(none), 1);
    EXPECT_EQ(colourHistograms(other)[0][0], 0);
}

TEST(Histograms, WeightsRoundingAndColourBins) {
    // One pixel each: (10, 20, 30) -> 3 + 12 + 3 = 18; (0, 0, 16) -> 1.6
    // rounds to 2; (255, 0, 0) -> 76.5 rounds to 76.
    const std::vector<uint8_t> px = {10, 20, 30, 0, 0, 16, 255, 0, 0};
    const Bins256 b = brightnessHistogram(samples8(px, 3, 1, 3));
    EXPECT_EQ(b[18], 1);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[76], 1);
    // 16-bit colour bins are sample / 256; only the first three samples
    // count.
    const std::vector<uint16_t> deep = {511, 256, 65535, 7, 255, 0, 0, 9};
    const auto c = colourHistograms(samples16(deep, 2, 1, 4));
    EXPECT_EQ(c[0][1], 1);  // 511
    EXPECT_EQ(c[0][0], 1);  // 255
    EXPECT_EQ(c[1][1], 1);  // 256
    EXPECT_EQ(c[2][255], 1);
    EXPECT_EQ(c[2][0], 1);
}

TEST(Histograms, CapMeanAndMedianOfAKnownHistogram) {
    Bins256 b{};
    // 1000 pixels: 980 spread one per bin over 0..244 (4 each), and 20 in
    // bin 250 (2 %, not below 2 %, so not a cap candidate).
    for (int i = 0; i < 245; ++i) b[size_t(i)] = 4;
    b[250] = 20;
    EXPECT_EQ(histMaxOf(b), 4);
    int64_t weighted = 0;
    for (int i = 0; i < 245; ++i) weighted += 4 * i;
    weighted += 20 * 250;
    EXPECT_EQ(getMoyenne(b), int(weighted / 1000));
    // Half is 500: the running sum reaches it at bin 124 (125 x 4).
    EXPECT_EQ(getMedian(b), 125);
}

// ---------------------------------------------------------------- deep histogram

TEST(DeepHistogram, TextsOfValuesRangesAndMarks) {
    const struct {
        float v;
        const char* text;
    } values[] = {{0.005f, "0.005"}, {5.f, "5.00"}, {250.f, "250"}, {0.f, "0"}, {9.999f, "10.00"}};
    for (const auto& c : values) EXPECT_EQ(fmtValue(c.v), c.text) << c.v;

    // Past an int's limit the range is shown as it is, never cut there.
    const struct {
        double range;
        const char* text;
    } ranges[] = {{0, "n/a"},
                  {1, "1:1"},
                  {1000, "1000:1"},
                  {1001, "1,001:1"},
                  {1234567, "1,234,567:1"},
                  {2147483647, "2,147,483,647:1"},
                  {2147483648.0, "2,147,483,648:1"},
                  {1099511627776.0, "1,099,511,627,776:1"},
                  {999999999999999.0, "999,999,999,999,999:1"},
                  {1e15, "1.00e+15:1"},
                  {2.4e83, "2.40e+83:1"},
                  {std::numeric_limits<double>::infinity(), "n/a"},
                  {std::numeric_limits<double>::quiet_NaN(), "n/a"}};
    for (const auto& c : ranges) EXPECT_EQ(dynamicRangeText(c.range), c.text) << c.range;

    // 20 stops: step 3, marks -12 ... + 12.
    EXPECT_EQ(evStep(8.f), 1);
    EXPECT_EQ(evStep(8.5f), 2);
    EXPECT_EQ(evStep(16.f), 2);
    EXPECT_EQ(evStep(20.f), 3);
    const char* marks[9] = {"-12", "-9", "-6", "-3", "0", "+ 3", "+ 6", "+ 9", "+ 12"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(evMarkText(i, 3), marks[i]);
}

TEST(DeepHistogram, DisplayBinsAndSixteenBitLevels) {
    std::vector<int32_t> bins(65536, 0);
    bins[0] = 1;
    bins[127] = 2;
    bins[128] = 5;
    bins[65535] = 7;
    const std::vector<int32_t> display = histo32ForDisplay(binsData(bins));
    ASSERT_EQ(display.size(), 512u);
    EXPECT_EQ(display[0], 3);
    EXPECT_EQ(display[1], 5);
    EXPECT_EQ(display[511], 7);
    EXPECT_TRUE(histo32ForDisplay(QByteArray(100, '\0')).empty());

    // l = 54 R + 183 G + 19 B: white is 65535 x 256, bin 511; black bin 0.
    const std::vector<uint16_t> px = {0, 0, 0, 65535, 65535, 65535, 1000, 2000, 3000};
    const Histo16 h = getHisto16(px.data(), 3, 1, 3, 3 * 2);
    EXPECT_EQ(h.bins[0], 1);
    EXPECT_EQ(h.bins[511], 1);
    const uint32_t mid = 54u * 1000 + 183u * 2000 + 19u * 3000;
    EXPECT_EQ(h.bins[mid >> 15], 1);
    EXPECT_FLOAT_EQ(h.pixMin, 0.f);
    EXPECT_FLOAT_EQ(h.pixMax, float((65535u * 256u) >> 8));

    // The 16-bit window labels in absolute levels: quarters of the axis
    // are 16384 ... 65536 whatever the picture's range.
    const DeepStats s = deepStats(h.bins, false, h.pixMin, h.pixMax);
    EXPECT_FLOAT_EQ(s.levels[0], 16384.f);
    EXPECT_FLOAT_EQ(s.levels[3], 65536.f);
    // Three pixels: median is the first bin past 1 (integer half of 3).
    EXPECT_FLOAT_EQ(s.median, float(mid >> 15) * 128.f);
}

TEST(DeepHistogram, LogStatisticsAndDynamicRange) {
    // A flat histogram between 0.01 and 100 (2^ ... about 13.3 stops).
    std::vector<int32_t> bins(65536, 1);
    const DeepStats s = deepStats(bins, true, 0.01f, 100.f);
    const double g = std::log(0.01), h = (std::log(100.0) - g) / 65536;
    EXPECT_NEAR(s.levels[1], std::exp(32768 * h + g), 1e-3);  // the middle: 1
    EXPECT_NEAR(s.median, std::exp(32768 * h + g), 1e-3);
    // The percentiles: first bins past 131 and 65503 pixels.
    EXPECT_NEAR(s.lowPerc, std::exp(131 * h + g), 1e-6);
    EXPECT_NEAR(s.highPerc, std::exp(65503 * h + g), 1e-2);
    EXPECT_EQ(s.dynamicRange, std::floor(double(s.highPerc) / double(s.lowPerc)));
    // The image properties' range uses the same percentiles.
    EXPECT_EQ(getDR(binsData(bins), 0.01f, 100.f), s.dynamicRange);

    // pixMin equal to pixMax: every value is pixMin, the range 1:1.
    const DeepStats flat = deepStats(bins, true, 3.f, 3.f);
    EXPECT_FLOAT_EQ(flat.mean, 3.f);
    EXPECT_FLOAT_EQ(flat.highPerc, 3.f);
    EXPECT_EQ(dynamicRangeText(flat.dynamicRange), "1:1");

    // pixMin 0: no range, and no value turns into nan or a huge int.
    const DeepStats zero = deepStats(bins, true, 0.f, 100.f);
    EXPECT_EQ(zero.dynamicRange, 0);
    EXPECT_EQ(dynamicRangeText(zero.dynamicRange), "n/a");
    EXPECT_EQ(getDR(binsData(bins), 0.f, 100.f), 0);
    // Every half value from the smallest subnormal to the largest: about
    // 2^40 between the percentiles, beyond an int and shown whole.
    const float tiny = std::ldexp(1.f, -24), huge = 65504.f;
    const DeepStats wide = deepStats(bins, true, tiny, huge);
    EXPECT_GT(wide.dynamicRange, 1e11);
    EXPECT_LT(wide.dynamicRange, 1e13);
    EXPECT_EQ(getDR(binsData(bins), tiny, huge), wide.dynamicRange);
    EXPECT_EQ(dynamicRangeText(wide.dynamicRange).remove(',').chopped(2).toLongLong(),
              (long long)(wide.dynamicRange));
    // The extremes of float: finite, and shown as a power of ten.
    const float least = std::numeric_limits<float>::denorm_min();
    const DeepStats widest = deepStats(bins, true, least, std::numeric_limits<float>::max());
    EXPECT_TRUE(std::isfinite(widest.dynamicRange));
    EXPECT_GT(widest.dynamicRange, 1e70);
    EXPECT_TRUE(dynamicRangeText(widest.dynamicRange).contains("e+"))
        << dynamicRangeText(widest.dynamicRange).toStdString();
    // No counts: the mean is 0, the searches end at the last bin.
    const DeepStats empty = deepStats(std::vector<int32_t>(65536, 0), true, 1.f, 2.f);
    EXPECT_FLOAT_EQ(empty.mean, 0.f);
}

// ---------------------------------------------------------------- image properties

TEST(ImageProperties, CaptureTexts) {
    const struct {
        int32_t u, v;
        const char* text;
    } exposures[] = {{1, 250, "1/250 sec."},
                     {10, 1250, "1/125 sec."},
                     {5, 2, "2.50 sec."},
                     {2, 1, "2 sec."},
                     {1, 0, "-"},
                     {0, 100, "-"}};
    for (const auto& c : exposures) EXPECT_EQ(exposureText(c.u, c.v), c.text);
    const struct {
        int32_t w, v;
        const char* text;
    } apertures[] = {{56, 10, "f/5.6"}, {80, 10, "f/8"}, {0, 0, "-"}, {28, 0, "-"}};
    for (const auto& c : apertures) EXPECT_EQ(apertureText(c.w, c.v), c.text);
    EXPECT_EQ(isoText(0), "-");
    EXPECT_EQ(isoText(400), "400");

    const struct {
        int bps, spp, bits;
        const char* text;
    } depths[] = {{8, 3, 24, "24 bits"},
                  {16, 4, 64, "64 bits"},
                  {32, 3, 96, "96 bits"},
                  {8, 0, 24, "24 bits"},
                  {0, 3, 0, "-"}};
    for (const auto& c : depths) {
        EXPECT_EQ(depthBits(c.bps, c.spp), c.bits);
        EXPECT_EQ(depthText(depthBits(c.bps, c.spp)), c.text);
    }
    // A model filling all 64 bytes without a NUL shows all of them, and
    // nothing past them; an empty one shows "-".
    char model[80];
    std::memset(model, 'M', sizeof model);
    EXPECT_EQ(asciiField(model, 64), QString(64, 'M'));
    model[0] = '\0';
    EXPECT_EQ(asciiField(model, 64), "-");
    EXPECT_EQ(asciiField("Canon EOS 40D\0junk", 64), "Canon EOS 40D");
}

// ---------------------------------------------------------------- embedded settings

namespace {
QString valueOf(const std::vector<SettingRow>& rows, const QString& label) {
    for (const SettingRow& r : rows)
        if (r.label == label) return r.value;
    return "<missing>";
}
}  // namespace

TEST(EmbeddedSettingsRows, EveryMethodWithATable) {
    float p[60] = {0};
    // Evoziviz lighting by slider: "No" and the slider value.
    p[16] = 1;
    p[17] = 3.3f;
    p[5] = 2;
    auto rows = settingRows(1, p);
    EXPECT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows.front().label, "Strength:");
    EXPECT_EQ(valueOf(rows, "Lighting Effects Mode:"), "No");
    EXPECT_EQ(valueOf(rows, "Lighting Adjustments:"), "3.3");
    // By named modes: "Yes" and the name; outside 0..4 an empty value.
    p[16] = 0;
    rows = settingRows(1, p);
    EXPECT_EQ(valueOf(rows, "Lighting Effects Mode:"), "Yes");
    EXPECT_EQ(valueOf(rows, "Lighting Adjustments:"), "Medium");
    for (float bad : {5.f, -1.f, NAN}) {
        p[5] = bad;
        EXPECT_EQ(valueOf(settingRows(1, p), "Lighting Adjustments:"), "") << bad;
    }
    // A packet's mode far beyond int's range (no int to truncate to, which
    // the sanitizer build reports) still reads as the slider's mode.
    p[5] = 2;
    for (float huge : {1e30f, -1e30f}) {
        p[16] = huge;
        rows = settingRows(1, p);
        EXPECT_EQ(valueOf(rows, "Lighting Effects Mode:"), "No") << huge;
        EXPECT_EQ(valueOf(rows, "Lighting Adjustments:"), "3.3") << huge;
    }
    p[16] = 0;
    p[3] = 0.25f;
    p[15] = 1;
    EXPECT_EQ(valueOf(settingRows(1, p), "White Point:"), "0.250");
    EXPECT_EQ(valueOf(settingRows(1, p), QString::fromUtf8("360º panorama:")), "Yes");

    // Rivudorid: White Clip 0.6 shows 10 x 0.06^0.326... = "4.0".
    float r[60] = {0};
    r[3] = 0.6f;
    r[51] = 100;
    rows = settingRows(3, r);
    EXPECT_EQ(rows.size(), 11u);
    EXPECT_EQ(valueOf(rows, "White Clip:"), "4.0");
    EXPECT_EQ(valueOf(rows, "Black Clip:"), "0.0");
    EXPECT_EQ(valueOf(rows, "Blending Opacity:"), "100");
    EXPECT_EQ(valueOf(settingRows(4, r), "White Clip:"), "4.0");
    EXPECT_EQ(valueOf(settingRows(4, r), "Lighting:"), "0.0");

    // Zidezivava: saturation from slot 13, temperature from slot 12.
    float z[60] = {0};
    z[13] = 1.5f;
    z[12] = -2.f;
    rows = settingRows(2, z);
    EXPECT_EQ(rows.size(), 8u);
    EXPECT_EQ(valueOf(rows, "Saturation:"), "1.5");
    EXPECT_EQ(valueOf(rows, "Temperature:"), "-2.0");

    float f[60] = {0};
    f[7] = 1;
    f[2] = 7;
    EXPECT_EQ(settingRows(10, f).size(), 10u);
    EXPECT_EQ(valueOf(settingRows(10, f), QString::fromUtf8("360º panorama:")), "Yes");
    EXPECT_EQ(valueOf(settingRows(11, f), "Radius:"), "7");
    EXPECT_EQ(settingRows(15, f).size(), 9u);

    // Methods without a table: no rows, no name (the window closes).
    for (int m : {0, 5, 12, 13, 14, 16}) {
        EXPECT_TRUE(settingRows(m, p).empty()) << m;
        EXPECT_TRUE(methodName(m).isEmpty()) << m;
    }
    EXPECT_EQ(methodName(15), "Fusion/Interior");
}

// ---------------------------------------------------------------- HDR viewer

TEST(HDRViewerCrop, PointerInsideAndCropPlacement) {
    // 100 x 50 picture at one pixel a point.
    const struct {
        float x, y;
        bool inside;
        int col, row;
    } pointers[] = {
        {0.f, 10.f, false, 0, 0},    // column 0 is outside
        {10.f, 0.f, false, 0, 0},    // the bottom row 0 too
        {10.f, 50.f, false, 0, 0},   // past the top
        {100.f, 10.f, false, 0, 0},  // past the right
        {1.f, 1.f, true, 1, 49},     // the bottom-left pixel shown
        {99.f, 49.f, true, 99, 1},   // the top row 0 is never reached
        {20.4f, 30.6f, true, 20, 19},
    };
    for (const auto& p : pointers) {
        int x = -1, y = -1;
        EXPECT_EQ(HDRViewer::pixelUnderPointer(p.x, p.y, 1.f, 100, 50, &x, &y), p.inside)
            << p.x << "," << p.y;
        if (p.inside) {
            EXPECT_EQ(x, p.col);
            EXPECT_EQ(y, p.row);
        }
    }
    int x = 0, y = 0;
    // Two pixels a point; wild values stay outside without overflowing.
    EXPECT_TRUE(HDRViewer::pixelUnderPointer(10.f, 10.f, 2.f, 100, 50, &x, &y));
    EXPECT_EQ(x, 20);
    EXPECT_FALSE(HDRViewer::pixelUnderPointer(3e38f, 1e38f, 1e10f, 100, 50, &x, &y));
    EXPECT_FALSE(HDRViewer::pixelUnderPointer(NAN, 5.f, 1.f, 100, 50, &x, &y));

    const struct {
        int x, y;
        HDRViewer::Crop crop;
    } crops[] = {
        {500, 400, {400, 600, 300, 500}},   // centred
        {10, 5, {0, 200, 0, 200}},          // left and top start at 0
        {990, 790, {800, 1000, 600, 800}},  // right and bottom move inwards
    };
    for (const auto& c : crops) {
        const HDRViewer::Crop r = HDRViewer::cropAround(c.x, c.y, 200, 200, 1000, 800);
        EXPECT_EQ(r.x0, c.crop.x0);
        EXPECT_EQ(r.x1, c.crop.x1);
        EXPECT_EQ(r.y0, c.crop.y0);
        EXPECT_EQ(r.y1, c.crop.y1);
    }
    // A picture narrower than the crop keeps x0 at 0 and ends at its edge.
    const HDRViewer::Crop small = HDRViewer::cropAround(3, 2, 200, 200, 8, 6);
    EXPECT_EQ(small.x0, 0);
    EXPECT_EQ(small.x1, 8);
    EXPECT_EQ(small.y1, 6);
}

namespace {
// An RgbeImage of w x h with every pixel (m, m, m, e).
QByteArray flatRgbe(int w, int h, uint8_t m, uint8_t e) {
    QByteArray d(w * h * 4, '\0');
    for (int y = 0; y < h; ++y) {
        std::memset(d.data() + y * 4 * w, m, size_t(3 * w));
        std::memset(d.data() + y * 4 * w + 3 * w, e, size_t(w));
    }
    return d;
}
}  // namespace

TEST(HDRViewerCrop, NormalisationReadoutsAndBlackRegions) {
    const auto lut = HDRViewer::generateExpLUT();
    EXPECT_FLOAT_EQ(lut[136], 1.f);
    EXPECT_FLOAT_EQ(lut[137], 2.f);

    // A 2 x 2 picture with distinct corners: the readouts are the pixel's.
    QByteArray rgbe(2 * 2 * 4, '\0');
    auto set = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t e) {
        char* row = rgbe.data() + y * 8;
        row[x] = char(r);
        row[2 + x] = char(g);
        row[4 + x] = char(b);
        row[6 + x] = char(e);
    };
    set(0, 0, 128, 0, 0, 129);  // red, 0.5 x 2^-7 ... scaled below
    set(1, 0, 0, 128, 0, 129);
    set(0, 1, 0, 0, 128, 129);
    set(1, 1, 128, 128, 128, 129);
    HDRViewer::Source src;
    src.docType = 0;
    src.width = 2;
    src.height = 2;
    src.rgbe = reinterpret_cast<const uint8_t*>(rgbe.constData());
    const double s = std::ldexp(1.0, 129 - 136);
    const HDRViewer::Display d = HDRViewer::hdrDisplay(src, 1, 0, 8, 8, lut);
    EXPECT_EQ(d.r, QString::asprintf("%.4g", 0.0));
    EXPECT_EQ(d.g, QString::asprintf("%.4g", 128 * s * 255));
    EXPECT_EQ(d.val, QString::asprintf("%.4g", 0.6 * 128 * s * 255));
    ASSERT_EQ(d.image.size(), QSize(8, 8));
    // The crop's statistics region of a tiny picture is empty: black, and
    // the part outside the picture is black too.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(d.image.pixel(x, y), qRgb(0, 0, 0));

    // All exponents 0: min = max = 0 (0/0 in the normalisation) shows black.
    const QByteArray zero = flatRgbe(40, 40, 200, 0);
    src.width = src.height = 40;
    src.rgbe = reinterpret_cast<const uint8_t*>(zero.constData());
    const HDRViewer::Display z = HDRViewer::hdrDisplay(src, 20, 20, 16, 16, lut);
    EXPECT_EQ(z.val, "0");
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(z.image.pixel(x, y), qRgb(0, 0, 0));

    // A flat grey region (B = 1): M = L, k = 0, f = 68 / M, so every pixel
    // shows (c s)^0.6 (68 / M)^0.6 x 255.
    const QByteArray grey = flatRgbe(40, 40, 128, 136);
    src.rgbe = reinterpret_cast<const uint8_t*>(grey.constData());
    const HDRViewer::Display g = HDRViewer::hdrDisplay(src, 20, 20, 16, 16, lut);
    const float L = float(128 * 1.0 * 255);  // 0.3 + 0.6 + 0.1 of 128, scale 1
    const float count = 8 * 8;
    const float M = float((1.0 + L * count) / count);
    const float f = 68.f / M;
    const float A = std::pow(f, 0.6f) * 255;
    const int expect = int(std::min(255.f, std::pow(128.f, 0.6f) * A));
    EXPECT_EQ(qRed(g.image.pixel(5, 5)), expect);
    EXPECT_EQ(qRed(g.image.pixel(0, 0)), expect);

    // 16-bit: samples scaled by 255 / (max - min) of the region.
    std::vector<uint16_t> deep(40 * 40 * 3);
    for (int i = 0; i < 40 * 40; ++i) {
        deep[size_t(i) * 3] = uint16_t(i % 2 ? 1000 : 0);
        deep[size_t(i) * 3 + 1] = uint16_t(i % 2 ? 1000 : 0);
        deep[size_t(i) * 3 + 2] = uint16_t(i % 2 ? 1000 : 0);
    }
    HDRViewer::Source s16;
    s16.docType = 1;
    s16.width = s16.height = 40;
    s16.samples = deep.data();
    s16.spp = 3;
    s16.rowStride = 40 * 3;
    const HDRViewer::Display e = HDRViewer::hdrDisplay(s16, 21, 20, 16, 16, lut);
    EXPECT_EQ(e.r, "1000");
    EXPECT_EQ(e.val, "1000");
    const QRgb px = e.image.pixel(21 - e.crop.x0, 20 - e.crop.y0);
    EXPECT_GE(qRed(px), 254);  // 1000 x 255 / 1000, truncated
    EXPECT_EQ(qRed(e.image.pixel(20 - e.crop.x0, 20 - e.crop.y0)), 0);
}

// ---------------------------------------------------------------- unwrap

namespace {

// A picture whose every pixel has its own colour: (x, y, x + y) in 8 bits
// for pictures up to 256 pixels.
std::vector<uint8_t> uniquePicture(int w, int h, int spp) {
    std::vector<uint8_t> px(size_t(w) * h * spp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * spp];
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = uint8_t(x ^ y);
            if (spp == 4) p[3] = uint8_t(255 - x);
        }
    return px;
}

double spline16(double t, int tap) {
    const double w[4] = {((0.8 - t / 3) * t - 7.0 / 15) * t, ((t - 1.8) * t - 0.2) * t + 1,
                         ((1.2 - t) * t + 0.8) * t, ((t / 3 - 0.2) * t - 2.0 / 15) * t};
    return w[tap];
}

}  // namespace

TEST(MirrorBall, SizePolesAndNearestPixels) {
    const int w = 64, h = 48;
    const std::vector<uint8_t> src = uniquePicture(w, h, 3);
    std::vector<uint8_t> out(size_t(2 * w) * h * 3, 0xAB);
    MirrorBall::Control c;
    c.interpolation = MirrorBall::Nearest;
    ASSERT_TRUE(MirrorBall::remap8(src.data(), w, h, 3, w * 3, out.data(), 2 * w * 3, c));
    // Every pixel of the top row comes from the one position (w/2,
    // (h/2)(1 - sin(pi/4))), the bottom row from (w/2, (h/2)(1 + sin(pi/4))).
    const double top = (h / 2) * (1 - std::sin(M_PI / 4)),
                 bottom = (h / 2) * (1 + std::sin(M_PI / 4));
    auto nearest = [&](double x, double y) {
        int ix = std::clamp(int(x), 1, w - 3), iy = std::clamp(int(y), 1, h - 3);
        if (x - ix > 0.5) ++ix;
        if (y - iy > 0.5) ++iy;
        return std::pair<int, int>(ix, iy);
    };
    const auto [tx, ty] = nearest(w / 2, top);
    const auto [bx, by] = nearest(w / 2, bottom);
    for (int j = 0; j < 2 * w; ++j) {
        const uint8_t* t = &out[size_t(j) * 3];
        const uint8_t* b = &out[(size_t(h - 1) * 2 * w + j) * 3];
        ASSERT_EQ(t[0], tx) << j;
        ASSERT_EQ(t[1], ty) << j;
        ASSERT_EQ(b[0], bx) << j;
        ASSERT_EQ(b[1], by) << j;
    }
    // Every output byte was written (the fill value would show otherwise,
    // as no source pixel has x = 171 in a 64-wide picture).
    for (size_t i = 0; i < out.size(); i += 3) ASSERT_NE(out[i], 0xAB);
    // The source positions all lie in the picture.
    for (int i = 0; i < h; i += 7)
        for (int j = 0; j < 2 * w; ++j) {
            double x = 0, y = 0;
            MirrorBall::sourcePosition(i, j, w, h, &x, &y);
            ASSERT_GE(x, 0);
            ASSERT_LE(x, w);
            ASSERT_GE(y, 0);
            ASSERT_LE(y, h);
        }
}

TEST(MirrorBall, Spline16MatchesTheKernelAndClampsOvershoot) {
    // A checkerboard of 0 and 255 makes the kernel overshoot both ways.
    const int w = 16, h = 16;
    std::vector<uint8_t> src(size_t(w) * h * 3);
    std::vector<uint16_t> src16(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < 3; ++ch) {
                const bool on = ((x / 2) + (y / 2)) % 2 == 0;
                src[(size_t(y) * w + x) * 3 + size_t(ch)] = on ? 255 : 0;
                src16[(size_t(y) * w + x) * 3 + size_t(ch)] = on ? 65535 : 0;
            }
    std::vector<uint8_t> out(size_t(2 * w) * h * 3);
    std::vector<uint16_t> out16(out.size());
    MirrorBall::Control c;
    c.interpolation = MirrorBall::Spline16;
    ASSERT_TRUE(MirrorBall::remap8(src.data(), w, h, 3, w * 3, out.data(), 2 * w * 3, c));
    ASSERT_TRUE(MirrorBall::remap16(src16.data(), w, h, 3, w * 3, out16.data(), 2 * w * 3, c));
    int under = 0, over = 0;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < 2 * w; ++j) {
            double x = 0, y = 0;
            MirrorBall::sourcePosition(i, j, w, h, &x, &y);
            const int ix = std::clamp(int(x), 1, w - 3), iy = std::clamp(int(y), 1, h - 3);
            const double fx = std::clamp(x - ix, 0.0, 1.0), fy = std::clamp(y - iy, 0.0, 1.0);
            double v = 0;
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k)
                    v += src[(size_t(iy - 1 + r) * w + size_t(ix - 1 + k)) * 3] * spline16(fx, k) *
                         spline16(fy, r);
            under += v < -0.5;
            over += v > 255.5;
            const double expect = std::clamp(v, 0.0, 255.0);
            ASSERT_NEAR(out[(size_t(i) * 2 * w + j) * 3], expect, 1.0) << i << "," << j;
            ASSERT_NEAR(out16[(size_t(i) * 2 * w + j) * 3], std::clamp(v * 257, 0.0, 65535.0),
                        257.0);
        }
    // The picture did overshoot both ways, so the clamps were exercised.
    EXPECT_GT(under, 0);
    EXPECT_GT(over, 0);
}

TEST(MirrorBall, SmallPicturesFourthSampleAndProgress) {
    MirrorBall::Control c;
    std::vector<int> progress;
    c.progress = [&](int p) { progress.push_back(p); };
    // 3 x 3 is refused; 4 x 4 and 8 x 8 in every mode read only inside.
    const std::vector<uint8_t> three = uniquePicture(3, 3, 3);
    std::vector<uint8_t> out3(6 * 3 * 3);
    EXPECT_FALSE(MirrorBall::remap8(three.data(), 3, 3, 3, 9, out3.data(), 18, c));
    EXPECT_TRUE(MirrorBall::remapRgbe(QByteArray(3 * 3 * 4, '\x80'), 3, 3, c).isEmpty());
    for (int side : {4, 8})
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(std::to_string(side) + " mode " + std::to_string(mode));
            c.interpolation = mode;
            const std::vector<uint8_t> src = uniquePicture(side, side, 4);
            std::vector<uint8_t> out(size_t(2 * side) * side * 4, 0);
            progress.clear();
            ASSERT_TRUE(MirrorBall::remap8(src.data(), side, side, 4, side * 4, out.data(),
                                           2 * side * 4, c));
            // Progress every row of such small pictures, ending at 100.
            ASSERT_EQ(int(progress.size()), side + 1);
            EXPECT_EQ(progress.back(), 100);
            // The fourth sample follows the nearest source pixel (255 - x):
            // never the zero fill.
            for (size_t p = 3; p < out.size(); p += 4) ASSERT_GE(out[p], 255 - side + 1);
            QByteArray rgbe(side * side * 4, '\x40');
            const QByteArray r = MirrorBall::remapRgbe(rgbe, side, side, c);
            ASSERT_EQ(r.size(), 2 * side * side * 4);
        }
    // Short data and a stop give nothing.
    EXPECT_TRUE(MirrorBall::remapRgbe(QByteArray(10, '\0'), 8, 8, c).isEmpty());
    std::atomic<bool> stop{true};
    c.stop = &stop;
    EXPECT_TRUE(MirrorBall::remapRgbe(QByteArray(8 * 8 * 4, '\x40'), 8, 8, c).isEmpty());
}

TEST(MirrorBall, RgbePixelsCopiedOrReEncoded) {
    const int w = 8, h = 8;
    // Channel values: red 100 x 2^(140 - 128), green 50 x that, blue 0.
    QByteArray rgbe(w * h * 4, '\0');
    for (int y = 0; y < h; ++y) {
        char* row = rgbe.data() + y * 4 * w;
        std::memset(row, 100, w);
        std::memset(row + w, 50, w);
        std::memset(row + 3 * w, 140, w);
    }
    MirrorBall::Control c;
    c.interpolation = MirrorBall::Nearest;
    QByteArray n = MirrorBall::remapRgbe(rgbe, w, h, c);
    ASSERT_EQ(n.size(), 2 * w * h * 4);
    EXPECT_EQ(uint8_t(n[0]), 100);
    EXPECT_EQ(uint8_t(n[3 * 2 * w]), 140);
    // Bilinear of a flat picture: the same value re-encoded, mantissa in
    // [128, 256) with the exponent that keeps it (frexp, + 120).
    c.interpolation = MirrorBall::Bilinear;
    QByteArray b = MirrorBall::remapRgbe(rgbe, w, h, c);
    const int m = uint8_t(b[5]), e = uint8_t(b[3 * 2 * w + 5]);
    EXPECT_NEAR(m * std::ldexp(1.0, e - 128), 100 * std::ldexp(1.0, 12), 16 * std::ldexp(1.0, 5));
    // Values below 1e-32 become four zero bytes: exponent 1 gives 2^-127.
    QByteArray tiny = rgbe;
    for (int y = 0; y < h; ++y) std::memset(tiny.data() + y * 4 * w + 3 * w, 1, w);
    for (int mode : {1, 2}) {
        c.interpolation = mode;
        const QByteArray t = MirrorBall::remapRgbe(tiny, w, h, c);
        EXPECT_EQ(t.count('\0'), t.size());
    }
    // The largest exponent keeps its value: 100 x 2^127 is 200 x 2^126,
    // beyond what a float holds on the way.
    QByteArray huge = rgbe;
    for (int y = 0; y < h; ++y) std::memset(huge.data() + y * 4 * w + 3 * w, 255, w);
    c.interpolation = MirrorBall::Spline16;
    const QByteArray hg = MirrorBall::remapRgbe(huge, w, h, c);
    EXPECT_EQ(uint8_t(hg[3 * 2 * w + 7]), 254);
    EXPECT_NEAR(uint8_t(hg[7]), 200, 1);
}
