// The single-photo batch window's model without widgets: the values its
// controls hold, how they are stored under "BatchSingleSettings" and
// restored with the range checks of each key, and the presets the window
// offers. QtCore only, so that it can be tested without a window.
//
// Conventions: as the bracketed window's (BatchWindowSettings.h): numbers,
// never "YES"/"NO"; indices checked against the item counts passed in; a
// key absent or of the wrong kind leaves the window's default.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace convertwin {

struct ConvertSettings {
    int processType = 0;  // 0 preset, 1 custom settings
    int presetIndex = 0;  // cmbPreset item (0 "--- Select a Preset ---")
    QString presetTitle;
    int presetCategoryFilter = 0;
    int customIndex = 0;  // cmbCustomSettings item
    // The settings block of the method last used and that method (1..4;
    // 0: no block). A restored block fills only that method's settings.
    QByteArray customParam;
    int customMethod = 0;
    int saveFormatLDR = 2;  // JPEG
    int jpegQuality = 90;
    bool noiseReduction = true;
    bool reduceCA = false;
    int wb = 0;
    int outColor = 1;  // "Adobe RGB"
    bool saveCustomSettingsXMP = false;
};

struct MenuCounts {
    QStringList presetTitles;
    int customSettings = 4;
    int saveLDR = 3;
    int outColor = 3;
};

// The dictionary stored under "BatchSingleSettings".
QVariantMap settingsDictionary(const ConvertSettings& s, const QString& version);
// Applies a stored dictionary onto `s` (which holds the window's defaults).
void restoreSettings(const QVariantMap& stored, const MenuCounts& counts, ConvertSettings& s);

// The presets of the single-photo window: the catalogue without the
// "Fusion" category, the user presets of methods up to 9, the favourites.
QVariantList generatePresetDicoArr(const QString& userPresetFolder = QString());

// The four tone-mapping methods of cmbCustomSettings, in menu order.
QStringList customSettingsTitles();
// The method's name in a custom entry ("Zizudir Evoziviz" for 1, ...).
QString methodName(int method);

}  // namespace convertwin
