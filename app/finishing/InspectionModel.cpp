/*
 * Counts pixels into histograms, derives statistics from them, and turns numbers and tone-mapping
 * settings into display text. The 256-bin histograms check their samples with countable and walk
 * them with forEachPixel; the mean, median and cap are then read from the bins. Deep documents go
 * through deepStats, which getDR reuses so that the range has one source. The functions keep no
 * state between calls apart from constant row tables, and unusable input gives zeros, empty
 * results or a placeholder text instead of an error.
 */
#include "InspectionModel.h"

#include <QCoreApplication>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace Inspection {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("Inspection", text);
}

// Must hold before forEachPixel runs, which reads three samples a pixel unchecked. A row has to be
// long enough for its pixels: 100 pixels of three 16-bit samples need 600 bytes. The total buffer
// length is not known here, so the caller must have ensured it.
bool countable(const Samples& s) {
    return s.data && s.width > 0 && s.height > 0 && s.spp >= 3 && (s.bps == 8 || s.bps == 16) &&
           s.rowBytes >= int64_t(s.width) * s.spp * (s.bps / 8);
}

// Calls f(R, G, B) with each pixel's first three samples at their own depth.
template <typename F>
void forEachPixel(const Samples& s, F f) {
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* row = s.data + int64_t(y) * s.rowBytes;
        if (s.bps == 8) {
            for (int x = 0; x < s.width; ++x) {
                const uint8_t* p = row + int64_t(x) * s.spp;
                f(p[0], p[1], p[2]);
            }
        } else {
            for (int x = 0; x < s.width; ++x) {
                uint16_t p[3];
                // Copied rather than read through a uint16_t pointer, since a row need not start
                // at an even address.
                std::memcpy(p, row + int64_t(x) * s.spp * 2, sizeof p);
                f(p[0], p[1], p[2]);
            }
        }
    }
}

// The value of a finite float, 0 otherwise: the texts never show nan.
float finiteOr0(double v) {
    return std::isfinite(v) ? float(v) : 0.f;
}

// The dynamic range high : low in whole steps, 0 without a low value above
// 0. Worked out in doubles: no ratio of two finite floats comes near their
// limit, where an int would stop at 2,147,483,647 (a picture holding every
// half-float value spans about 10^12).
double rangeOf(double high, double low) {
    // Written as a negation so that a NaN low value is refused along with 0 and negatives. A high
    // of 50 over a low of 0.4 gives 125.
    if (!(low > 0) || !std::isfinite(high) || !std::isfinite(low)) return 0;
    return std::floor(high / low);
}

// First k at which the running sum exceeds `threshold` strictly; `count`
// when none does.
int firstAbove(const std::vector<int32_t>& bins, int count, int64_t threshold) {
    double cumul = 0;
    for (int k = 0; k < count; ++k) {
        cumul += float(bins[size_t(k)]);
        // The strict comparison skips empty leading bins even at threshold 0: counts 0, 0, 5 give
        // 2. With an empty histogram the sum stays at 0 and the result is `count`, one past the
        // last bin.
        if (cumul > double(threshold)) return k;
    }
    return count;
}

}  // namespace

Bins256 brightnessHistogram(const Samples& s) {
    Bins256 bins{};
    if (!countable(s)) return bins;
    // Only the high byte of a 16-bit sample counts, so 65535 becomes 255 and both depths share one
    // scale.
    const int shift = s.bps == 16 ? 8 : 0;
    forEachPixel(s, [&](unsigned r, unsigned g, unsigned b) {
        // The weights add up to 1, which keeps the result within 0 to 255 before rounding: (200,
        // 100, 50) gives 60 + 60 + 5 = 125.
        const double l = 0.3 * (r >> shift) + 0.6 * (g >> shift) + 0.1 * (b >> shift);
        ++bins[size_t(std::clamp(int(std::rint(l)), 0, 255))];
    });
    return bins;
}

std::array<Bins256, 3> colourHistograms(const Samples& s) {
    std::array<Bins256, 3> h{};
    if (!countable(s)) return h;
    // 65535 / 256 is 255 in whole numbers, so the quotients below index the 256 bins without a
    // clamp.
    const unsigned div = s.bps == 16 ? 256 : 1;
    forEachPixel(s, [&](unsigned r, unsigned g, unsigned b) {
        ++h[0][r / div];
        ++h[1][g / div];
        ++h[2][b / div];
    });
    return h;
}

int histMaxOf(const Bins256& bins) {
    float total = 0;
    for (int32_t n : bins) total += float(n);
    // Starting at 1 keeps the result above 0. It also protects the division in the loop: in an
    // empty histogram no count exceeds 1, so the 0 total is not divided by. Of the counts 15 and
    // 985 only 15 is below 2 % of 1000, so the cap is 15.
    int cap = 1;
    for (int32_t n : bins)
        if (n > cap && float(n) / total < 0.02f) cap = n;
    return cap;
}

int getMoyenne(const Bins256& bins) {
    int64_t weighted = 0, total = 0;
    for (int i = 0; i < 256; ++i) {
        weighted += int64_t(i) * bins[size_t(i)];
        total += bins[size_t(i)];
    }
    // The whole-number division rounds down: one pixel at 10 and two at 11 give 32 / 3 = 10.
    return total > 0 ? int(weighted / total) : 0;
}

int getMedian(const Bins256& bins) {
    int64_t total = 0;
    for (int32_t n : bins) total += n;
    const int64_t half = total / 2;
    int64_t cumul = 0;
    // The result is one above the index of the bin where the running sum reaches half, so it lies
    // between 1 and 256. Bin 255 needs no test, as it is all that remains when the loop ends.
    for (int i = 0; i < 255; ++i) {
        cumul += bins[size_t(i)];
        if (cumul >= half) return i + 1;
    }
    return 256;
}

std::vector<int32_t> histo32ForDisplay(const QByteArray& histo32) {
    if (histo32.size() < 65536 * 4) return {};
    std::vector<int32_t> all(65536);
    std::memcpy(all.data(), histo32.constData(), all.size() * 4);
    std::vector<int32_t> out(512, 0);
    // Each output bin adds up 128 neighbours, 512 × 128 = 65536, so no count is dropped.
    for (int k = 0; k < 512; ++k) {
        int64_t sum = 0;
        for (int j = 0; j < 128; ++j) sum += all[size_t(k * 128 + j)];
        // 128 counts can add up to more than an int32_t holds, so the sum is made in 64 bits and
        // capped.
        out[size_t(k)] = int32_t(std::min<int64_t>(sum, INT32_MAX));
    }
    return out;
}

Histo16 getHisto16(const uint16_t* data, int width, int height, int spp, int64_t rowBytes) {
    Histo16 h;
    h.bins.assign(512, 0);
    if (!data || width <= 0 || height <= 0 || spp < 3) return h;
    // The limits start crossed over, so the first pixel sets them both.
    uint32_t lo = 65535, hi = 0;
    for (int y = 0; y < height; ++y) {
        const uint16_t* row = reinterpret_cast<const uint16_t*>(
            reinterpret_cast<const uint8_t*>(data) + y * rowBytes);
        for (int x = 0; x < width; ++x) {
            const uint16_t* p = row + int64_t(x) * spp;
            // The weights add up to 256, so l is the 16-bit luminance times 256, at most
            // 16,776,960. Shifting by 8 gives the level back; shifting by 15 gives a bin of 128
            // levels, 511 at most. A grey of 1000 has l = 256,000 and falls into bin 7.
            const uint32_t l = 54u * p[0] + 183u * p[1] + 19u * p[2];
            ++h.bins[l >> 15];
            lo = std::min(lo, l >> 8);
            hi = std::max(hi, l >> 8);
        }
    }
    h.pixMin = float(lo);
    h.pixMax = float(hi);
    return h;
}

DeepStats deepStats(const std::vector<int32_t>& bins, bool is32, float pixMin, float pixMax) {
    DeepStats st;
    const int count = is32 ? 65536 : 512;
    if (int(bins.size()) < count) return st;
    // 32 bits: logarithmic between the document's extremes. 16 bits: the
    // bins' own absolute levels, so the numbers shown are true levels.
    const float g = is32 ? std::log(pixMin) : 0.f;
    // The width of one bin, in log units or in levels. From 0.01 to 100 the middle bin 32768
    // stands for a luminance of 1, halfway in the logarithm. With a pixMin of 0 the logarithm is
    // infinite, and finiteOr0 turns the values into 0.
    const float h = is32 ? (std::log(pixMax) - std::log(pixMin)) / 65536.f : 128.f;
    auto value = [&](double k) {
        if (is32) return finiteOr0(std::exp(float(k) * h + g));
        return finiteOr0(float(k) * h);
    };
    const int m = is32 ? 16384 : 128;
    // Marks the quarter points of the range; for 16 bits these are 16384, 32768, 49152 and 65536.
    for (int i = 0; i < 4; ++i) st.levels[i] = value(double(m) * (i + 1));

    int64_t total = 0, weighted = 0;
    for (int k = 0; k < count; ++k) {
        total += bins[size_t(k)];
        weighted += int64_t(k) * bins[size_t(k)];
    }
    // Bin positions are averaged before conversion, so for 32 bits this is a geometric mean: half
    // the pixels at 0.1 and half at 10 give about 1, not 5.05.
    st.mean = total >= 1 ? value(double(weighted) / double(total)) : 0.f;
    st.median = value(firstAbove(bins, count, total / 2));
    // Leaves out the darkest 0.2 % and, below, the brightest 0.05 %, so that a few stray pixels do
    // not set the range. For 1,000,000 pixels the thresholds are about 2,000 and 999,500.
    st.lowPerc = value(firstAbove(bins, count, int64_t(0.002 * double(total))));
    st.highPerc = value(firstAbove(bins, count, int64_t(double(total) * 0.9995)));
    st.dynamicRange = rangeOf(st.highPerc, st.lowPerc);
    return st;
}

QString fmtStr(float value) {
    // Small values keep four significant digits, where two decimals would show them as 0.00:
    // 0.00123456 reads 0.001235.
    if (value < 0.01f) return QStringLiteral("%.4g");
    if (value < 10.f) return QStringLiteral("%1.2f");
    return QStringLiteral("%2.0f");
}

QString fmtValue(float value) {
    return QString::asprintf(fmtStr(value).toLatin1().constData(), double(value)).trimmed();
}

QString groupedDigits(int64_t n) {
    QString digits = QString::number(n < 0 ? -n : n);
    // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567 and
    // then 1,234,567.
    for (int i = int(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return n < 0 ? "-" + digits : digits;
}

QString dynamicRangeText(double range) {
    // The negated test also catches NaN, and the 0 that stands for no range.
    if (!(range >= 1) || !std::isfinite(range)) return tr("n/a");
    if (range <= 1000) return QString::number(int64_t(range)) + ":1";
    // Every digit while a double holds them all; beyond, a power of ten.
    if (range < 1e15) return groupedDigits(int64_t(range)) + ":1";
    return QString::number(range, 'e', 2) + ":1";
}

int evStep(float stops) {
    // Nine marks span eight steps, so a step of 1 covers 8 stops and a step of 2 covers 16.
    if (stops <= 8) return 1;
    if (stops <= 16) return 2;
    return 3;
}

QString evMarkText(int index, int step) {
    // Index 4 is the centre mark, 0. With a step of 2, index 6 reads "+ 4" and index 1 reads "-6".
    const int v = (index - 4) * step;
    return (index > 4 ? QStringLiteral("+ ") : QString()) + QString::number(v);
}

QString exposureText(int32_t u, int32_t v) {
    // A zero in either part means no exposure is shown, and it keeps the divisions below defined.
    // 10/2500 reads 1/250, 300/200 reads 1.50 and 4/2 reads 2.
    if (u == 0 || v == 0) return QStringLiteral("-");
    if (u < v) return QString::asprintf("1/%1.0f ", double(v) / double(u)) + tr("sec.");
    const float q = float(u) / float(v);
    if (q != std::trunc(q)) return QString::asprintf("%1.2f ", double(q)) + tr("sec.");
    return QString::asprintf("%1.0f ", double(q)) + tr("sec.");
}

QString apertureText(int32_t w, int32_t v) {
    if (w == 0 || v == 0) return QStringLiteral("-");
    const float a = float(w) / float(v);
    // Whole apertures drop the decimal: 28/10 reads f/2.8 and 80/10 reads f/8.
    if (a != std::trunc(a)) return QString::asprintf("f/%1.1f", double(a));
    return QString::asprintf("f/%1.0f", double(a));
}

QString isoText(int32_t iso) {
    return iso == 0 ? QStringLiteral("-") : QString::number(iso);
}

QString asciiField(const char* bytes, int length) {
    // A field that fills its whole length needs no closing zero byte, since the scan below stops
    // at `length` too.
    if (!bytes || length <= 0 || bytes[0] == '\0') return QStringLiteral("-");
    int n = 0;
    while (n < length && bytes[n] != '\0') ++n;
    QString s;
    s.reserve(n);
    // ASCII only: any other byte shows as "?" rather than a broken character.
    for (int i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        s += (c >= 32 && c < 127) ? QChar(c) : QChar('?');
    }
    return s;
}

int depthBits(int bps, int spp) {
    // A 32-bit document counts as three 32-bit channels whatever `spp` says.
    if (bps == 32) return 96;
    return bps * (spp == 0 ? 3 : spp);
}

QString depthText(int bits) {
    return bits == 0 ? QStringLiteral("-") : QString::number(bits) + tr(" bits");
}

double getDR(const QByteArray& histo32, float pixMin, float pixMax) {
    // The size test covers the fixed-length copy below, and a pixMin of 0 or less has no
    // logarithm; 0 means no range.
    if (histo32.size() < 65536 * 4 || !(pixMin > 0)) return 0;
    std::vector<int32_t> bins(65536);
    std::memcpy(bins.data(), histo32.constData(), bins.size() * 4);
    // The histogram window's percentiles, so both windows show one range.
    return deepStats(bins, true, pixMin, pixMax).dynamicRange;
}

// ---------------------------------------------------------------- embedded settings

QString methodName(int method) {
    switch (method) {
        case 1:
            return tr("Zizudir Evoziviz");
        case 2:
            return tr("Zode Zidezivava");
        case 3:
            return tr("Devareze Rivudorid");
        case 4:
            return tr("Ravu Radedovo");
        case 10:
            return tr("Fusion/Natural");
        case 11:
            return tr("Fusion/Intensive");
        case 15:
            return tr("Fusion/Interior");
        default:
            // Gives an empty name for an unknown number. The numbers handled here are the same as
            // in rowsOf, so a new method needs an entry in both.
            return QString();
    }
}

namespace {

// Selects how valueOf turns a slot into text. Lighting is the one kind that reads slots other than
// its row's own.
enum class Kind { F1, F0, F3, Scaled, YesWhen1, Lighting, LightingMode };

struct RowDef {
    const char* label;
    // An index into the settings array. The tables reach slot 51, so the array must hold at least
    // 52 floats.
    int slot;
    Kind kind;
};

QString yesNo(bool yes) {
    return yes ? tr("Yes") : tr("No");
}

QString valueOf(const RowDef& d, const float* p) {
    const double v = p[d.slot];
    switch (d.kind) {
        case Kind::F1:
            return QString::asprintf("%1.1f", v);
        case Kind::F0:
            return QString::asprintf("%1.0f", v);
        case Kind::F3:
            return QString::asprintf("%1.3f", v);
        // The curve keeps the ends 0 and 10 in place and lifts what lies between: 1 reads 4.7.
        // Negative values are raised to 0 first, as a fractional power of a negative number is
        // NaN.
        case Kind::Scaled:
            // The adjustments window's slider scale of the clip settings.
            return QString::asprintf("%1.1f",
                                     10.0 * std::pow(std::max(v, 0.0) / 10.0, 0.3263790046007694));
        case Kind::YesWhen1:
            return yesNo(v == 1.0);
        case Kind::LightingMode:
            // Compared as a float: a stored value beyond int's range has no
            // int to truncate to.
            return yesNo(v > -1.0 && v < 1.0);
        case Kind::Lighting: {
            // A finite slot 16 outside -1 to 1 makes the row show the number in slot 17; otherwise
            // slot 5 picks a name.
            if (std::isfinite(p[16]) && !(p[16] > -1.f && p[16] < 1.f))
                return QString::asprintf("%1.1f", double(p[17]));
            static const char* const names[] = {"Natural+", "Natural", "Medium", "Surreal",
                                                "Surreal+"};
            const float idx = p[5];
            // Checked before the conversion to int, which drops the fraction: 2.7 picks "Medium",
            // and -0.5 still picks the first name.
            if (!std::isfinite(idx) || idx <= -1.f || idx >= 5.f) return QString();
            return tr(names[int(idx)]);
        }
    }
    return QString();
}

// The tables are static, so the returned reference stays valid after the call. A slot has no fixed
// meaning across methods: slot 0 is the tone compression in method 1 but the strength in method 3.
const std::vector<RowDef>& rowsOf(int method) {
    static const std::vector<RowDef> none;
    static const std::vector<RowDef> m1 = {
        {"Strength:", 1, Kind::F0},
        {"Tone Compression:", 0, Kind::F1},
        {"Detail Contrast:", 6, Kind::F1},
        {"Lighting Adjustments:", 5, Kind::Lighting},
        {"Lighting Effects Mode:", 16, Kind::LightingMode},
        {"Smooth Highlights:", 9, Kind::F1},
        {"White Point:", 3, Kind::F3},
        {"Black Point:", 4, Kind::F3},
        {"Saturation Highlights:", 13, Kind::F1},
        {"Saturation Shadows:", 14, Kind::F1},
        {"Microsmoothing:", 7, Kind::F0},
        {"Shadows Smoothness:", 10, Kind::F1},
        {"Shadows Clipping:", 11, Kind::F1},
        {"360\u00ba panorama:", 15, Kind::YesWhen1},
        {"Saturation:", 2, Kind::F1},
        {"Temperature:", 12, Kind::F1},
        {"Brightness:", 8, Kind::F1},
        {"Blending Opacity:", 51, Kind::F0},
    };
    static const std::vector<RowDef> m2 = {
        {"Tonal Range Compression:", 1, Kind::F1},
        {"Contrast Adaptation:", 2, Kind::F1},
        {"White Clip:", 3, Kind::F1},
        {"Black Clip:", 4, Kind::F1},
        {"Saturation:", 13, Kind::F1},
        {"Temperature:", 12, Kind::F1},
        {"Brightness:", 0, Kind::F1},
        {"Blending Opacity:", 51, Kind::F0},
    };
    static const std::vector<RowDef> m3 = {
        {"Strength:", 0, Kind::F1},
        {"Tone Compression:", 1, Kind::F1},
        {"Lighting Effect:", 2, Kind::F1},
        {"Luminance:", 9, Kind::F1},
        {"White Clip:", 3, Kind::Scaled},
        {"Black Clip:", 4, Kind::Scaled},
        {"360\u00ba panorama:", 15, Kind::YesWhen1},
        {"Saturation:", 13, Kind::F1},
        {"Temperature:", 12, Kind::F1},
        {"Brightness:", 8, Kind::F1},
        {"Blending Opacity:", 51, Kind::F0},
    };
    static const std::vector<RowDef> m4 = {
        {"Strength:", 0, Kind::F1},
        {"Lighting:", 1, Kind::F1},
        {"Brightness Boost:", 2, Kind::F1},
        {"Microcontrast:", 5, Kind::F1},
        {"White Clip:", 3, Kind::Scaled},
        {"Black Clip:", 4, Kind::Scaled},
        {"360\u00ba panorama:", 15, Kind::YesWhen1},
        {"Saturation:", 13, Kind::F1},
        {"Temperature:", 12, Kind::F1},
        {"Brightness:", 8, Kind::F1},
        {"Blending Opacity:", 51, Kind::F0},
    };
    // Here the panorama flag sits in slot 7, as in method 15, while methods 1, 3 and 4 keep it in
    // slot 15.
    static const std::vector<RowDef> m10 = {
        {"Strength:", 0, Kind::F1},       {"Exposure Balance:", 1, Kind::F1},
        {"Local Contrast:", 8, Kind::F1}, {"White Clip:", 4, Kind::F1},
        {"Black Clip:", 5, Kind::F1},     {"360\u00ba panorama:", 7, Kind::YesWhen1},
        {"Saturation:", 3, Kind::F1},     {"Temperature:", 12, Kind::F1},
        {"Brightness:", 6, Kind::F1},     {"Blending Opacity:", 51, Kind::F0},
    };
    static const std::vector<RowDef> m11 = {
        {"Strength:", 0, Kind::F1},   {"Radius:", 2, Kind::F0},
        {"Saturation:", 1, Kind::F1}, {"Temperature:", 12, Kind::F1},
        {"Brightness:", 6, Kind::F1}, {"Blending Opacity:", 51, Kind::F0},
    };
    static const std::vector<RowDef> m15 = {
        {"Highlights:", 1, Kind::F1},
        {"Shadows:", 2, Kind::F1},
        {"Local Contrast:", 8, Kind::F1},
        {"Highlights Depth:", 0, Kind::F1},
        {"360\u00ba panorama:", 7, Kind::YesWhen1},
        {"Saturation:", 3, Kind::F1},
        {"Temperature:", 12, Kind::F1},
        {"Brightness:", 6, Kind::F1},
        {"Blending Opacity:", 51, Kind::F0},
    };
    switch (method) {
        case 1:
            return m1;
        case 2:
            return m2;
        case 3:
            return m3;
        case 4:
            return m4;
        case 10:
            return m10;
        case 11:
            return m11;
        case 15:
            return m15;
        default:
            return none;
    }
}

}  // namespace

std::vector<SettingRow> settingRows(int method, const float* p) {
    std::vector<SettingRow> rows;
    if (!p) return rows;
    // Rows keep the order of their table, and an unknown method gives no rows. Labels are
    // translated here on each call, not when the static tables are built.
    for (const RowDef& d : rowsOf(method)) rows.push_back({tr(d.label), valueOf(d, p)});
    return rows;
}

}  // namespace Inspection
