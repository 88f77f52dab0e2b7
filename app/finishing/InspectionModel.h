// The numbers behind the inspection windows: brightness and colour
// histograms, the deep histogram's value mapping and statistics, the
// dynamic-range and value texts, the capture-data texts of the image
// properties and the rows of the embedded-settings window. Plain functions
// over counts and samples so that the windows only place their results.
//
// Conventions: histograms are int32 counts; samples are interleaved, rows
// `rowBytes` apart, 16-bit samples in host byte order. Nothing here keeps a
// buffer after it returns.
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace Inspection {

using Bins256 = std::array<int32_t, 256>;

// Samples of one picture as the histogram window reads them.
struct Samples {
    const uint8_t* data = nullptr;
    int width = 0, height = 0;
    int spp = 0;  // samples per pixel, at least 3 to be counted
    int bps = 0;  // 8 or 16; any other depth counts nothing
    int64_t rowBytes = 0;
};

// Brightness bins rint(0.3 R + 0.6 G + 0.1 B) of the 8-bit (or 16-bit
// shifted right by 8) samples; zeros for another depth.
Bins256 brightnessHistogram(const Samples& s);
// Red, green and blue bins: 8-bit samples at their value, 16-bit ones at
// sample / 256.
std::array<Bins256, 3> colourHistograms(const Samples& s);
// The largest count whose share of all pixels is below 2 %, at least 1.
int histMaxOf(const Bins256& bins);
// Mean (from 0) and median (from 1) brightness level; a histogram without
// counts has the mean 0.
int getMoyenne(const Bins256& bins);
int getMedian(const Bins256& bins);

// --- the deep histogram ---
// 512 display bins from the 65536 log-luminance bins (128 each); empty when
// the data is shorter than 65536 counts.
std::vector<int32_t> histo32ForDisplay(const QByteArray& histo32);

struct Histo16 {
    std::vector<int32_t> bins;  // 512 bins of 128 levels over 0..65535
    float pixMin = 65535, pixMax = 0;
};
// The 16-bit brightness bins of l = 54 R + 183 G + 19 B (bin l >> 15) and
// the range of l >> 8. Needs at least 3 samples a pixel.
Histo16 getHisto16(const uint16_t* data, int width, int height, int spp, int64_t rowBytes);

// Values and statistics of the deep histogram window.
struct DeepStats {
    float levels[4] = {0, 0, 0, 0};  // at one to four quarters of the axis
    float mean = 0, median = 0, lowPerc = 0, highPerc = 0;
    double dynamicRange = 0;  // high : low percentile in whole steps; 0: none
};
// For a 32-bit document: `bins` are the 65536 log bins between pixMin and
// pixMax. For a 16-bit one: the 512 absolute bins of getHisto16, whose
// values are absolute levels (128 a bin).
DeepStats deepStats(const std::vector<int32_t>& bins, bool is32, float pixMin, float pixMax);
// "%.4g" below 0.01, "%1.2f" below 10, "%2.0f" otherwise.
QString fmtStr(float value);
QString fmtValue(float value);
// "n/a" for 0, "1000:1", "1,001:1", "1,234,567:1"; from 10^15 on
// "2.40e+15:1".
QString dynamicRangeText(double range);
// Decimal digits of n grouped by three with ",".
QString groupedDigits(int64_t n);
// The step of the exposure-value marks for a range of `stops` and the text
// of mark i (0..8).
int evStep(float stops);
QString evMarkText(int index, int step);

// --- image properties ---
QString exposureText(int32_t numerator, int32_t denominator);
QString apertureText(int32_t numerator, int32_t denominator);
QString isoText(int32_t iso);
// Text of at most `length` bytes up to the first NUL, "-" when empty.
QString asciiField(const char* bytes, int length);
// Bits per pixel shown: 96 for 32 bits, else bps x spp (3 when spp is 0).
int depthBits(int bps, int spp);
QString depthText(int bits);
// Dynamic range from the 65536 log bins between pixMin and pixMax; 0 when
// the low percentile is not above 0.
double getDR(const QByteArray& histo32, float pixMin, float pixMax);

// --- embedded settings ---
struct SettingRow {
    QString label;
    QString value;
};
// The method's name, empty for a method without a table.
QString methodName(int method);
// The rows of a method with a table (1, 2, 3, 4, 10, 11, 15); empty
// otherwise. `p` holds the 60 settings.
std::vector<SettingRow> settingRows(int method, const float* p);

}  // namespace Inspection
