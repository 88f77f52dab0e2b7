/*
 * Describes, by method number, which settings slots have controls, how far their sliders run, and
 * how stored values, slider positions and typed numbers convert into each other. The control and
 * range tables are built on first use and kept, so pointers handed out by the lookups stay valid
 * while the program runs. Building the ranges already uses the conversions and the colour slot
 * lookup, which keeps defaults in step with the controls. validatedPresetData combines these parts
 * to bring preset data within range, starting from the method's defaults.
 */
#include "AdjustmentsTables.h"

#include "wq_settings.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <map>

namespace adj {

namespace {

using K = ControlKind;
using F = NumberFormat;

constexpr F k1 = F::OneDecimal;
constexpr F kI = F::Integer;
constexpr F k3 = F::ThreeDecimals;

// The global colour sliders, shared by every method.
#define GSAT "sldGlobalSaturation", "txtGlobalSaturation"
// Each of these macros fills two fields of a row, the slider's name and the text box's name.
#define GBRI "sldGlobalBrightness", "txtGlobalBrightness"
#define GTMP "sldGlobalTemperature", "txtGlobalTemperature"

// Holds the rows particular to each method; buildTable appends the shared ones. The first number
// of a row is the settings slot, so the same control can sit on different slots: global saturation
// is slot 2 in method 1, 13 in method 2 and 1 in method 11.
const std::map<int, std::vector<ControlRow>>& ownRows() {
    static const std::map<int, std::vector<ControlRow>> rows{
        {1,
         {{0, K::Slider, "sldDRI", "txtDRI", "Luminosity", k1},
          {1, K::Slider, "sldStrength", "txtStrength", "Strength", kI},
          {2, K::Slider, GSAT, "Saturation", k1},
          {3, K::Slider, "sldWP", "txtWP", "WhitePoint", k3},
          {4, K::Slider, "sldBP", "txtBP", "BlackPoint", k3},
          {5, K::LightingButtons, "btnSmoothingH", nullptr, nullptr, F::None},
          {6, K::Slider, "sldMC", "txtMC", "Microcontrast", k1},
          {7, K::Slider, "sldSmooth2", "txtSmooth2", "Microsmoothing", k1},
          {8, K::Slider, GBRI, "Brightness", k1},
          {9, K::Slider, "sldHL", "txtHL", "SmoothingHL", kI},
          {10, K::Slider, "sldShS", "txtShS", "SmoothingSH", kI},
          {11, K::Slider, "sldShC", "txtShC", "ClippingSH", kI},
          {12, K::Slider, GTMP, "Temperature", k1},
          {13, K::Slider, "sldSatHL", "txtSatHL", "SatHL", k1},
          {14, K::Slider, "sldSatSH", "txtSatSH", "SatSH", k1},
          {15, K::CheckBox, "chkPano", nullptr, "360image", F::None},
          {16, K::CheckBox, "chkCont", nullptr, "LightingEffectsMode", F::None},
          {17, K::Slider, "sldSmoothingCont", "txtSmoothing", "LightingSlider", k1}}},
        {2,
         {{0, K::Slider, GBRI, "Brightness2", k1},
          {1, K::Slider, "sldCompression", "txtCompression", "Compression", k1},
          {2, K::Slider, "sldContrast", "txtContrast", "Contrast", k1},
          {3, K::Slider, "sldWP2", "txtWP2", "WhiteClip", k1},
          {4, K::Slider, "sldBP2", "txtBP2", "BlackClip", k1},
          {12, K::Slider, GTMP, "Temperature", k1},
          {13, K::Slider, GSAT, "Saturation", k1}}},
        {3,
         {{0, K::Slider, "sldTM3Param0", "txtTM3Param0", "Strength3", kI},
          {1, K::Slider, "sldTM3Param1", "txtTM3Param1", "ToneCompression", k1},
          {2, K::Slider, "sldTM3Param2", "txtTM3Param2", "LightingEffect", kI},
          {3, K::Slider, "sldTM3WP", "txtTM3WP", "WhiteClip", k1},
          {4, K::Slider, "sldTM3BP", "txtTM3BP", "BlackClip", k1},
          {8, K::Slider, GBRI, "Brightness", k1},
          {9, K::Slider, "sldTM3Luminance", "txtTM3Luminance", "Luminance", k1},
          {12, K::Slider, GTMP, "Temperature", k1},
          {13, K::Slider, GSAT, "Saturation", k1},
          {15, K::CheckBox, "chkTM3Pano360", nullptr, "360image", F::None}}},
        {4,
         {{0, K::Slider, "sldTM4Param0", "txtTM4Param0", "Strength4", kI},
          {1, K::Slider, "sldTM4Param1", "txtTM4Param1", "Lighting", k1},
          {2, K::Slider, "sldTM4Param2", "txtTM4Param2", "Brightness Boost", kI},
          {3, K::Slider, "sldTM4WP", "txtTM4WP", "WhiteClip", k1},
          {4, K::Slider, "sldTM4BP", "txtTM4BP", "BlackClip", k1},
          {5, K::Slider, "sldTM4Param5", "txtTM4Param5", "Microcontrast4", k1},
          {7, K::Slider, "sldTM4Luminance", "txtTM4Luminance", "Luminance", F::None},
          {8, K::Slider, GBRI, "Brightness", k1},
          {12, K::Slider, GTMP, "Temperature", k1},
          {13, K::Slider, GSAT, "Saturation", k1},
          {15, K::CheckBox, "chkTM4Pano360", nullptr, "360image", F::None}}},
        {10,
         {{0, K::Slider, "sldAdjustAccentuation", "txtAdjustAccentuation", "AdjustAccentuation",
           k1},
          {1, K::Slider, "sldAdjustBlending", "txtAdjustBlending", "ExposureBalance", k1},
          {2, K::Slider, "sldAdjustShadows", "txtAdjustShadows", "", F::None},
          {3, K::Slider, GSAT, "Saturation", k1},
          {4, K::Slider, "sldAdjustWhite", "txtAdjustWhite", "WhiteClip", k1},
          {5, K::Slider, "sldAdjustBlack", "txtAdjustBlack", "BlackClip", k1},
          {6, K::Slider, GBRI, "Brightness", k1},
          {7, K::CheckBox, "chkAdjust360", nullptr, "360image", F::None},
          {8, K::Slider, "sldAdjustSharpness", "txtAdjustSharpness", "FusionLocalContrast", k1},
          {12, K::Slider, GTMP, "ColorTemperature", k1}}},
        {11,
         {{0, K::Slider, "sldIntensiveStrength", "txtIntensiveStrength", "IntensiveStrength", k1},
          {1, K::Slider, GSAT, "Saturation", k1},
          {2, K::Slider, "sldIntensiveRadius", "txtIntensiveRadius", "IntensiveRadius", kI},
          {6, K::Slider, GBRI, "Brightness", k1},
          {12, K::Slider, GTMP, "ColorTemperature", k1}}},
        {13,
         {{6, K::Slider, GBRI, "Brightness", k1},
          {12, K::Slider, GTMP, "ColorTemperature", k1},
          {13, K::Slider, GSAT, "Saturation", k1}}},
        {14,
         {{6, K::Slider, GBRI, "Brightness", k1},
          {12, K::Slider, GTMP, "ColorTemperature", k1},
          {13, K::Slider, GSAT, "Saturation", k1}}},
        {15,
         {{0, K::Slider, "sldRealisticStrength", "txtRealisticStrength", "RealisticDepth", k1},
          {1, K::Slider, "sldRealisticHL", "txtRealisticHL", "RealisticHL", k1},
          {2, K::Slider, "sldRealisticSH", "txtRealisticSH", "RealisticSH", k1},
          {3, K::Slider, GSAT, "Saturation", k1},
          {6, K::Slider, GBRI, "Brightness", k1},
          {7, K::CheckBox, "chkRealistic360", nullptr, "360image", F::None},
          {8, K::Slider, "sldRealisticSharpness", "txtRealisticSharpness", "FusionLocalContrast",
           k1},
          {12, K::Slider, GTMP, "ColorTemperature", k1}}},
    };
    return rows;
}

#undef GSAT
#undef GBRI
#undef GTMP

// Works on a copy of the own rows, so the appended rows come after them in each method's list.
std::map<int, std::vector<ControlRow>> buildTable() {
    std::map<int, std::vector<ControlRow>> table = ownRows();
    for (auto& [method, rows] : table) {
        // The eight rows of a group name the same slider and text box, so the slot and not the
        // control's name tells the colours apart. The three groups take slots 21 to 28, 31 to 38
        // and 41 to 48.
        for (int c = 1; c <= 8; ++c)
            rows.push_back({20 + c, K::Slider, "sldIndividualColorSaturation",
                            "txtIndividualColorSaturation", "IndividualColorSaturation", k1});
        for (int c = 1; c <= 8; ++c)
            rows.push_back({30 + c, K::Slider, "sldIndividualColorHue", "txtIndividualColorHue",
                            "IndividualColorHue", k1});
        for (int c = 1; c <= 8; ++c)
            rows.push_back({40 + c, K::Slider, "sldIndividualColorBrightness",
                            "txtIndividualColorBrightness", "IndividualColorBrightness", k1});
        rows.push_back(
            {51, K::Slider, "sldBlendingOpacity", "txtBlendingOpacity", "BlendingOpacity", kI});
        rows.push_back({52, K::Menu, "cmbBlendWith", nullptr, "BlendWith", F::None});
    }
    return table;
}

// The function-local static is built once, and language rules make that safe when threads arrive
// together. controlFor hands out pointers into it, so the table must not change afterwards.
const std::map<int, std::vector<ControlRow>>& table() {
    static const std::map<int, std::vector<ControlRow>> t = buildTable();
    return t;
}

// Slider ranges and double-click defaults, in slider positions. The clip
// sliders of methods 1, 3 and 4 run 0..100 over the power curve (100 is the
// engine's largest clip, 10); method 2's clips run 0..100 for 0..10. The
// other ranges hold every value of the built-in presets with room either
// side; the defaults are the slider positions of the engine's defaults.
struct RangeRow {
    int slot;
    SliderRange range;
};

constexpr SliderRange kSigned{-10, 10, 0, 10};
constexpr SliderRange kPercent{0, 100, 0, 1};
constexpr SliderRange kClip{0, 100, 0, 10};
constexpr SliderRange kTen{0, 10, 0, 10};

// Takes the range by value, so the shared constants keep their own default.
SliderRange with(SliderRange r, double def) {
    r.def = def;
    return r;
}

// A slot without an entry has no range: that is the case for check boxes, the lighting buttons and
// the blending menu. The outer keys also decide which methods receive the shared colour ranges in
// the loop below.
std::map<int, std::map<int, SliderRange>> buildRanges() {
    std::map<int, std::map<int, SliderRange>> r;
    // Own rows, from the defaults of each method.
    r[1] = {{0, kSigned},
            {1, with(kPercent, 70)},
            {3, with(kClip, sliderFromSetting(1, 3, 0.25f))},
            {4, kClip},
            {6, kSigned},
            {7, with(SliderRange{0, 30, 0, 10}, 2)},
            {9, kPercent},
            {10, kPercent},
            {11, kPercent},
            {13, kSigned},
            {14, kSigned},
            {17, kSigned}};
    r[2] = {{1, kSigned}, {2, kSigned}, {3, kClip}, {4, kClip}};
    // Clip defaults are given as engine values and converted here, so they follow the power curve
    // if it changes.
    r[3] = {{0, with(kPercent, 50)},
            {1, kSigned},
            {2, with(kPercent, 20)},
            {3, with(kClip, sliderFromSetting(3, 3, 0.6f))},
            {4, with(kClip, sliderFromSetting(3, 4, 0.25f))},
            {9, kSigned}};
    r[4] = {{0, with(kPercent, 50)},
            {1, kSigned},
            {2, kPercent},
            {3, with(kClip, sliderFromSetting(4, 3, 0.6035908f))},
            {4, kClip},
            {5, kSigned},
            {7, kSigned}};
    // The clips of method 10 are not rescaled by sliderFromSetting, so their range is 0..10 in
    // slider positions too.
    r[10] = {{0, kSigned}, {1, kSigned}, {2, kSigned}, {4, kTen}, {5, kTen}, {8, with(kTen, 2)}};
    r[11] = {{0, kSigned}, {2, with(kPercent, 70)}};
    // The empty maps for 13 and 14 are needed: they create the keys, without which the loop below
    // would skip these methods.
    r[13] = {};
    r[14] = {};
    r[15] = {{0, kSigned}, {1, kSigned}, {2, kSigned}, {8, with(kTen, 2)}};
    for (auto& [method, perSlot] : r) {
        // The global colour sliders (-10..10, default 0 for every method's
        // engine defaults) and the colour and blending rows.
        for (const char* kind : {"Saturation", "Brightness", "Temperature"}) {
            // Colour 0 asks for the global slider. For method 1 this gives slots 2, 8 and 12, for
            // method 2 slots 13, 0 and 12.
            const int slot = indexColorSetting(kind, method, 0);
            if (slot >= 0) perSlot[slot] = kSigned;
        }
        // Skipping numbers that end in 0 or 9 leaves 21 to 28, 31 to 38 and 41 to 48, the slots
        // buildTable gives to the individual colours.
        for (int s = 21; s <= 48; ++s)
            if (s % 10 != 0 && s % 10 != 9) perSlot[s] = kSigned;
        perSlot[51] = kPercent;
    }
    return r;
}

const std::map<int, std::map<int, SliderRange>>& ranges() {
    static const auto r = buildRanges();
    return r;
}

// Slots 3 and 4 of these methods move along a power curve; method 2's clips are linear and handled
// separately in the conversions.
bool isClipCurve(int m, int i) {
    return (m == 1 || m == 3 || m == 4) && (i == 3 || i == 4);
}

}  // namespace

// Has to list the same methods as the keys of ownRows. methodForTitle searches this list, so a
// method left out here could not be found by its title.
const std::vector<int>& methods() {
    static const std::vector<int> m{1, 2, 3, 4, 10, 11, 13, 14, 15};
    return m;
}

bool isTableMethod(int method) {
    return table().count(method) != 0;
}

// These strings are both the menu titles and the keys methodForTitle compares, so a changed name
// changes both at once. An unknown method gives an empty string.
QString methodName(int method) {
    switch (method) {
        case 1:
            return "Zizudir Evoziviz";
        case 2:
            return "Zode Zidezivava";
        case 3:
            return "Devareze Rivudorid";
        case 4:
            return "Ravu Radedovo";
        case 10:
            return "Fusion/Natural";
        case 11:
            return "Fusion/Intensive";
        case 13:
            return "Fusion/2 images";
        case 14:
            return "Average";
        case 15:
            return "Fusion/Interior";
        default:
            return {};
    }
}

int methodForTitle(const QString& title) {
    for (int m : methods())
        if (methodName(m) == title) return m;
    // Any title that matches no method, the menu's dashed separator included, falls back to method
    // 1.
    return 1;
}

const std::vector<ControlRow>& controlRows(int method) {
    // Unknown methods share this one empty list, so the returned reference stays valid.
    static const std::vector<ControlRow> none;
    const auto it = table().find(method);
    return it == table().end() ? none : it->second;
}

// Gives null both for an unknown method and for a slot the method does not show, such as slot 5 of
// method 2.
const ControlRow* controlFor(int method, int slot) {
    for (const ControlRow& row : controlRows(method))
        if (row.slot == slot) return &row;
    return nullptr;
}

// Null covers an unknown method as well as a slot without a range, so callers have to test it
// before reading the bounds.
const SliderRange* sliderRange(int method, int slot) {
    const auto it = ranges().find(method);
    if (it == ranges().end()) return nullptr;
    const auto s = it->second.find(slot);
    return s == it->second.end() ? nullptr : &s->second;
}

QString presetNameForDefaultMethod(int method) {
    switch (method) {
        case 1:
            return "Detailed";
        case 2:
            return "Photographic";
        case 3:
            return "Balanced";
        case 4:
            return "Realistic";
        case 10:
            return "Natural";
        case 15:
            return "Interior";
        default:
            return {};
    }
}

QString nibNameForType(int nibType) {
    if (nibType == 1) return "PreviewAndAdjust";
    if (nibType == 2) return "BatchSettingsAdjustment";
    return "SettingsAdjustments";
}

// Colours 1 to 8 have fixed slots whatever the method: "Hue" with colour 3 is 33. Colour 0 means
// the global slider, whose slot depends on the method. Other colours, unknown kinds and a global
// "Hue" give -1, which must not be used as an index.
int indexColorSetting(const QString& kind, int method, int color) {
    if (color >= 1 && color <= 8) {
        if (kind == "Saturation") return 20 + color;
        if (kind == "Hue") return 30 + color;
        if (kind == "Brightness") return 40 + color;
        return -1;
    }
    if (color != 0) return -1;
    if (kind == "Temperature") return 12;
    // These starting values serve methods 13 and 14, which have no case of their own, and also
    // unknown methods.
    int sat = 13, bri = 6;
    switch (method) {
        case 1:
            sat = 2, bri = 8;
            break;
        case 2:
            sat = 13, bri = 0;
            break;
        case 3:
        case 4:
            sat = 13, bri = 8;
            break;
        case 10:
        case 15:
            sat = 3, bri = 6;
            break;
        case 11:
            sat = 1, bri = 6;
            break;
        default:
            break;
    }
    if (kind == "Saturation") return sat;
    if (kind == "Brightness") return bri;
    return -1;
}

// Counterpart of settingFromSlider. On the power curve a clip of 10 is position 100; for method 2
// a clip of 3.5 is position 35. The way there and back returns the same value only while kInvPower
// and kValPower are reciprocals.
double sliderFromSetting(int m, int i, float v) {
    if (isClipCurve(m, i)) return 100.0 * std::pow(double(v) / 10.0, kInvPower);
    if (m == 2 && (i == 3 || i == 4)) return 10.0 * double(v);
    return v;
}

// Methods 3 and 4 show a tenth of the slider position for their clips, so position 50 reads 5.
// Method 1 shows the stored clip itself, although its slider follows the same curve.
double textFromSetting(int m, int i, float v) {
    if ((m == 3 || m == 4) && (i == 3 || i == 4)) return float(sliderFromSetting(m, i, v) / 10.0);
    return v;
}

// The cases must mirror those of sliderFromSetting, or a control would jump when its stored value
// is shown again.
float settingFromSlider(int m, int i, double s) {
    if (isClipCurve(m, i)) return float(10.0 * std::pow(s / 100.0, kValPower));
    if (m == 2 && (i == 3 || i == 4)) return float(s / 10.0);
    return float(s);
}

// Undoes textFromSetting: for methods 3 and 4 a typed 5 stores the same clip as slider position
// 50, since 5 / 10 and 50 / 100 are the same base for the power.
float settingFromText(int m, int i, double t) {
    if ((m == 3 || m == 4) && (i == 3 || i == 4))
        return float(10.0 * std::pow(t / 10.0, kValPower));
    return float(t);
}

QString formatValue(NumberFormat format, double v) {
    const QLocale locale;
    switch (format) {
        case NumberFormat::OneDecimal: {
            // Rounding comes before the zero test so that a small negative number shows no minus
            // sign: -0.04 rounds to -0, which equals 0 and reads "0".
            const double r = std::round(v * 10.0) / 10.0;
            if (r == 0) return "0";
            return locale.toString(r, 'f', 1);
        }
        case NumberFormat::Integer: {
            const long long r = std::llround(v);
            return locale.toString(r == 0 ? 0LL : r);
        }
        case NumberFormat::ThreeDecimals:
            return locale.toString(v, 'f', 3);
        case NumberFormat::None:
            break;
    }
    // Without a fixed format the number gets up to six significant digits, so 0.25 stays 0.25.
    return locale.toString(v, 'g', 6);
}

// Turns a control's number into the value to store. The type decides the conversion: slider events
// go through the slider scale, typed text through the text scale, and anything else is taken as it
// is. On false, *out is left untouched.
bool settingValueFromControl(int m, int i, const QString& type, double senderValue,
                             bool selectionMode, float* out) {
    if (m < 1 || m > 19 || i < 0 || i >= kSlots) return false;
    float v;
    if (type == "SliderMoving" || type == "SliderStopped")
        v = settingFromSlider(m, i, senderValue);
    else if (type == "DisplayedText")
        v = settingFromText(m, i, senderValue);
    else
        v = float(senderValue);
    // This check box is stored inverted: a control value of 1 stores 0.
    if (m == 1 && i == 16) v = 1.0f - v;
    // A selection's opacity is kept at 1 or more, and outside selection mode it is kept at 99 or
    // less.
    if (i == 51) {
        if (selectionMode && v < 1) v = 1;
        if (!selectionMode && v > 99) v = 99;
    }
    *out = v;
    return true;
}

// Applies the limits of settingValueFromControl to a value about to be shown, without changing
// what is stored: 100 reads as 99 outside selection mode. The two functions have to keep the same
// limits.
double shownBlendingOpacity(double v, bool selectionMode) {
    if (selectionMode && v < 1) return 1;
    if (!selectionMode && v > 99) return 99;
    return v;
}

QByteArray defaultBlock(int method) {
    // Zeroed first, so a slot that def_param leaves alone reads as 0.
    QByteArray b(kSlots * 4, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    return b;
}

// Starts from the method's defaults and copies over just the slots that have a control, so the
// result is one block long even when the input is longer. Input that is too short, or belongs to
// an unknown method, is returned unchanged and unchecked.
QByteArray validatedPresetData(const QByteArray& data, int method) {
    if (data.size() < kSlots * 4 || !isTableMethod(method)) return data;
    QByteArray out = defaultBlock(method);
    auto* o = reinterpret_cast<float*>(out.data());
    const auto* in = reinterpret_cast<const float*>(data.constData());
    for (int i = 0; i < kSlots; ++i) {
        // Slots without a control, for instance the selection count in 55 and the columns in 56
        // and 57, keep the default whatever the preset holds.
        if (!controlFor(method, i)) continue;
        const float v = in[i];
        // Not a number at all: the method's default, for a popup or a check
        // box as much as for a slider.
        if (!std::isfinite(v)) continue;
        const SliderRange* r = sliderRange(method, i);
        if (!r) {
            o[i] = v;
            continue;
        }
        // The bounds are slider positions, so the value is converted before it is compared. For
        // method 2 a white clip of 12 is position 120; the bound 100 then converts back to a
        // stored 10.
        const double pos = sliderFromSetting(method, i, v);
        // A NaN position, as pow gives for a negative base with a fractional exponent, fails both
        // comparisons here and then takes the lower bound.
        if (pos >= r->min && pos <= r->max) {
            o[i] = v;
            continue;
        }
        // Beyond the range (or not a number): the nearer bound.
        const double bound = pos > r->max ? r->max : r->min;
        // Going through the control path applies its special rules too: an opacity of 150 is
        // bounded to 100 and then stored as 99, while an opacity of exactly 100 was in range and
        // has already been kept.
        settingValueFromControl(method, i, "SliderMoving", bound, false, &o[i]);
    }
    return out;
}

// The four tone mapping titles appear for any number of images; the separator and the fusion
// titles follow from two images on.
QStringList methodMenuTitles(int imagesCount, bool exposuresFromSingleRaw, bool setPresetForBatch) {
    QStringList titles{methodName(1), methodName(3), methodName(4), methodName(2)};
    if (imagesCount <= 1) return titles;
    titles << QString(22, '-') << methodName(10) << methodName(15) << methodName(11)
           << methodName(14) << methodName(13);
    // Drops the title of method 13, so that one has to stay last in the list above.
    if (exposuresFromSingleRaw || setPresetForBatch) titles.removeLast();
    return titles;
}

int clampedProcessorCount(qint64 n) {
    // Clamps in 64 bits before narrowing, so a huge count cannot wrap: 0 or a negative count gives
    // 1, and 64 gives 32.
    return int(std::clamp<qint64>(n, 1, 32));
}

// Reads a colon-separated text: the method number first, then one number per slot. The outputs are
// written only after the whole text has passed, so on false the caller's method and block are
// unchanged.
bool parseHostSettings(const QString& text, bool toneMappingOnly, int* method, QByteArray* block) {
    const QStringList items = text.split(':');
    if (items.size() < 61) return false;
    bool ok = false;
    const int m = items[0].trimmed().toInt(&ok);
    // With toneMappingOnly set, methods above 4 are refused, which leaves 1 to 4.
    if (!ok || !isTableMethod(m) || (toneMappingOnly && m > 4)) return false;
    QByteArray b(kSlots * 4, '\0');
    auto* f = reinterpret_cast<float*>(b.data());
    for (int k = 0; k < kSlots; ++k) {
        // Slot k is item k + 1 because item 0 is the method; items after the last slot are
        // ignored. The C locale reads a point as the decimal sign whatever the user's language.
        const double v = QLocale::c().toDouble(items[k + 1].trimmed(), &ok);
        if (!ok || !std::isfinite(v)) return false;
        f[k] = float(v);
    }
    *method = m;
    *block = b;
    return true;
}

}  // namespace adj
