// The rules of the batch windows' option sheets without widgets: the
// deghosting word and where its label sits, the naming options and their
// samples, the white-balance table and the temperature checks, and the size
// of the raw preview. QtCore only, so that tests can run them as tables.
#pragma once

#include <QString>

namespace batchwin {

// ---- deghosting ----

// The word for a deghosting strength: "None" below 1, then "Very Mild",
// "Mild", "Medium", "Strong", "Very Strong" by steps of 20.
QString deghostingWord(int strength);
// The label's left edge over a slider at x = X, W wide, for a label w wide:
// left-aligned below 1, centred over the strength's fifth up to 79,
// right-aligned from 80.
int deghostingLabelX(int strength, int X, int W, int w);

// ---- naming ----

// The naming option the sheet's controls select: the second row gives 3
// (concatenate) or 5; the first 1 (long names), 4 (number at the end) or 2.
int namingOptionFrom(int rowTag, bool shortName, bool numberEnds, bool concatenate);
// The sample name the sheet shows for an option 1..5, with the suffix where
// the run puts it: last before the extension.
QString namingSample(int option, const QString& suffix = QString());
// The longest suffix the naming sheet takes.
inline constexpr int kMaxSuffixLength = 32;

// ---- white balance ----

// The menu of the white balance, "Custom" last (index 7).
inline constexpr int kWBCustom = 7;
// The value of a menu index 0..6 (0 as shot, -1 automatic, else kelvin);
// 0 for any other index.
int temperatureForIndex(int index);
// The menu index of a value: 0..6 for the values of the table, 7 else.
int indexWBfromTemperature(int value);

// The outcome of a typed custom temperature.
struct TemperatureCheck {
    int value = 0;         // the temperature taken
    QString text;          // what the field shows afterwards
    QString alert;         // the "Note" alert's message, empty for none
    bool invalid = false;  // an empty or zero value (the preview refuses it)
};
// The merge sheet's check of `typed` with the menu at `index` (2 or more):
// below 1 gives 5500, below 2000 gives 2000 and above 50000 gives 50000,
// both with the alert naming the value typed.
TemperatureCheck checkTemperature(const QString& typed, int index);

// ---- raw preview ----

// The preview's size for a raw file of w x h in a view `viewWidth` points
// wide: the longer side fills the view.
void previewSize(int w, int h, int viewWidth, int& qvW, int& qvH);
// Turn codes 4, 5 and 6 make a turned photograph.
inline bool isTurned(int turnCode) {
    return turnCode == 4 || turnCode == 5 || turnCode == 6;
}
// The thread count of the preview's conversion: the user default
// "MaxNumberOfCores" clamped to 1..32 (0 when absent).
int previewThreads();

}  // namespace batchwin
