// The white balance of raw photographs as the Selected Photos dialog and
// the Merge to HDR Options window offer it, without widgets: the menu's
// presets and their temperatures, the typed-temperature limits, the
// per-photograph entries of a bracketed set with their exposure labels and
// groups, the lens menu, and the small conversion that previews a choice.
//
// Temperatures are kelvin with two special values: 0 "As Shot", -1 "Auto".
// Plain functions; any thread.
#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <vector>

namespace RawWhiteBalance {

// "As Shot", "Auto", "Daylight", "Cloudy", "Shade", "Tungsten",
// "Fluorescent", "Custom" (localized), in menu order.
QStringList titles();
// "Multiple": the global menu's item when the photographs differ.
QString multipleTitle();
// The temperature of menu item 0..6; 0 for any other index.
int temperatureForIndex(int index);
// The menu item of a temperature: 0..6 for a preset, else 7 (Custom).
int indexForTemperature(int temperature);
// A typed temperature brought into 2000..50000.
int clampTemperature(int kelvin);

// The exposure label of x stops from the middle photograph: "+1 1/3 EV",
// "+  1/2 EV", " 0 EV", "-2 EV"; "IL" for a French user. A value between
// -1 and 0 keeps its minus sign ("-  1/3 EV").
QString exposureLabel(double x, bool french);

// One entry a photograph, in load order: "IndexOrderedByIncreasingEV",
// "ExposureSide" ("IsUnderExposed" / "IsOverExposed"), "DisplayedEV",
// "WhiteBalance" (title) and "Temperature".
QVariantList entriesFor(const std::vector<float>& exposures, const QString& title, int temperature,
                        bool french);
// Groups of the apply menu: 0 all photos, 1 underexposed photos, 2 normal
// and overexposed photos.
void applyToGroup(QVariantList& entries, int group, const QString& title, int temperature);
// True when two neighbouring entries differ in title or temperature.
bool photographsDiffer(const QVariantList& entries);
// The entry shown on table row r (the one whose position is r), or an
// empty map.
QVariantMap entryForRow(const QVariantList& entries, int row);

// The preview size for a square view of `side` points: the raw's shorter
// side scaled down to keep its proportions.
QSize previewSize(int side, int rawWidth, int rawHeight);

// The lens menu of a lookup answer: the exact matches, a separator (an
// empty text) when there are compatible lenses, the compatible lenses;
// without an exact match the placeholder comes first.
QStringList lensMenuItems(const QStringList& exact, const QStringList& compatible);
QString lensPlaceholder();
// The index stored on confirmation: -1 with the box off or the
// placeholder selected, else the selected item's index.
int lensIndexOnConfirm(bool boxOn, int selectedIndex, const QStringList& items);

// 8-bit RGB of the raw at about `size` (rows of 3 x width bytes) with a
// colour space and temperature, turned upright for orientation codes 4, 5
// and 6; `actual` receives its size. Empty when the file cannot be
// converted or the size is below 10.
QByteArray convertPreview(const QString& path, const QByteArray& rawInfo, QSize size, int outColor,
                          int temperature, QSize* actual);

}  // namespace RawWhiteBalance
