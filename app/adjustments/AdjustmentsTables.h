// The adjustments window's tables as plain data: the methods it offers,
// which control edits which settings slot of each method, the number format
// of each text field, the range and double-click default of each slider, and
// the conversions between a stored setting, a slider position and the value
// a text field shows. QtCore only, so the rules can be tested (and reused by
// the batch windows) without a window.
//
// Units: a slider position is a float in the slider's own scale (0 to 100
// for the clip sliders, -10 to 10 for most others); the widget holds it as
// an integer of `ticks` steps per unit.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace adj {

inline constexpr double kValPower = 3.063922574380088;
inline constexpr double kInvPower = 0.3263790046007694;
inline constexpr int kSlots = 60;

enum class ControlKind { Slider, CheckBox, Menu, LightingButtons };
enum class NumberFormat { None, OneDecimal, Integer, ThreeDecimals };

// One row of the control table: a slot of a method and the controls that
// show it. `slider`/`text` name the widgets (object names), `check` or
// `menu` the single control of the other kinds.
struct ControlRow {
    int slot;
    ControlKind kind;
    const char* control;  // slider, check box, menu or first smoothing button
    const char* text;     // text field beside a slider, else null
    const char* settingName;
    NumberFormat format;
};

// Range and double-click default of a slider, in slider positions.
struct SliderRange {
    double min, max, def;
    int ticks;  // integer steps per position unit in the widget
};

// The nine methods in table order: 1, 2, 3, 4, 10, 11, 13, 14, 15.
const std::vector<int>& methods();
bool isTableMethod(int method);
// "Zizudir Evoziviz", ... ; empty for a method outside the table.
QString methodName(int method);
// The method of a menu title; 1 for a title that names none.
int methodForTitle(const QString& title);

// The rows of a method, its own rows first, then the colour and blending
// rows shared by all (slots 21-28, 31-38, 41-48, 51, 52). Empty for a method
// outside the table.
const std::vector<ControlRow>& controlRows(int method);
// The row of one slot, or null ("nothing for key").
const ControlRow* controlFor(int method, int slot);
// Range of the slider of a slot; null when the slot has no slider.
const SliderRange* sliderRange(int method, int slot);

// The preset name of a method's defaults ("Detailed" for method 1, ...);
// empty for a method without one.
QString presetNameForDefaultMethod(int method);

// The nib name of a nib type: 1 "PreviewAndAdjust", 2
// "BatchSettingsAdjustment", any other "SettingsAdjustments".
QString nibNameForType(int nibType);

// Slot of "Saturation", "Hue", "Brightness" or "Temperature" for the
// colour view (0 the whole image, 1 to 8 one colour); -1 when none.
int indexColorSetting(const QString& kind, int method, int color);

// Conversions of one slot (method m, slot i). Positions and values are
// computed in double and rounded to float as stored.
double sliderFromSetting(int m, int i, float v);
double textFromSetting(int m, int i, float v);
float settingFromSlider(int m, int i, double position);
float settingFromText(int m, int i, double typed);
// The text shown for a value in a field of the given format.
QString formatValue(NumberFormat format, double v);

// The setting of a control event before storing: the conversion by type
// ("SliderMoving", "SliderStopped", "DisplayedText", else the value itself)
// and the slot rules (method 1 slot 16 inverted; slot 51 kept to 1..100 in
// selection mode and 0..99 outside). Returns false for a method outside
// 1..19 or a slot outside 0..59.
bool settingValueFromControl(int m, int i, const QString& type, double senderValue,
                             bool selectionMode, float* out);

// Text value shown for slot 51 obeys the same limits.
double shownBlendingOpacity(double v, bool selectionMode);

// A copy of a settings block brought into the method's slider ranges:
// uncontrolled slots take the method's defaults, a slider slot beyond its
// range takes the bound. Returned unchanged when shorter than 240 bytes or
// the method is not in the table.
QByteArray validatedPresetData(const QByteArray& data, int method);

// The defaults of a method as a 240-byte block.
QByteArray defaultBlock(int method);

// The titles of the method menu (hyphen item included).
QStringList methodMenuTitles(int imagesCount, bool exposuresFromSingleRaw, bool setPresetForBatch);

// Worker threads from "MaxNumberOfCores": 1 to 32.
int clampedProcessorCount(qint64 maxNumberOfCores);

// Host settings text: the method and 60 values joined by ":". Accepted only
// with at least 61 items, a method of the table (1 to 4 when tone mapping
// only) and every used item a strictly parsed number; false otherwise.
bool parseHostSettings(const QString& text, bool toneMappingOnly, int* method, QByteArray* block);

}  // namespace adj
