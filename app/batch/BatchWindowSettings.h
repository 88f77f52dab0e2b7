// The bracketed batch window's model without widgets: the values its
// controls hold, how they are stored in the user defaults and restored (with
// the range checks of every key), the exposure menu and the presets the
// window offers. QtCore only, so that it can be tested without a window.
//
// Conventions:
//  - Booleans are stored as the numbers 0 and 1, never as "YES"/"NO".
//  - Indices are menu item indices; a restored index is checked against the
//    item count the window passes in (MenuCounts) and ignored when outside.
//  - A key that is absent, or of the wrong kind, leaves the window's default.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace batchwin {

// The values of the window's controls that are stored.
struct WindowSettings {
    QString sourcePath;
    QString destPath;
    int processType = 0;  // 0 one preset, 1 list of renderings
    int presetIndex = 0;  // cmbPreset item (0 "--- Select a Preset ---")
    QString presetTitle;  // its title (written as "LastSelectedPresetName")
    int presetCategoryFilter = 0;
    QVariantList listHdrProcesses;  // renderings list (preset entries)
    bool hasListHdrProcesses = false;
    bool saveCustomSettings = false;
    int frameCount = 2;  // cmbBrackets index ("3")
    bool align = false, crop = true, perspective = false;
    bool reduceCA = false;
    bool noiseReduction = false;
    int whoNR = 0;
    int nrStrength = 100;
    bool ghost = false;
    int ghostStrength = 50;
    int ghostBaseIndex = 9;  // 0 EV in the 19 entries of the exposure list
    int wb = 0;              // "As Shot"
    int temperature = 0;
    int outColor = 1;  // "Adobe RGB"
    bool lensCorrection = true;
    bool generateHDR = false;
    bool skipTonemapping = false;
    int selectionType = 0;  // 0 folder, 1 files
    bool processSubfolders = false;
    int subfolderProcess = 0;  // 0 each on its own, 1 interleaved
    int destinationType = 0;   // 0 in the source folder, 1 custom
    int saveFormatLDR = 2;     // JPEG
    int saveFormatHDR = 0;
    int jpegQuality = 90;
    int namingOption = 3;
    bool resize = false;
    int resizeLongEdge = 1000;
    int resizeShortEdge = 1000;  // 0: empty text (proportional)
    bool resizeProportional = false;
};

// Item counts of the menus a restored index must fall in, and the titles of
// cmbPreset (selection by name).
struct MenuCounts {
    int brackets = 19;
    int whoNR = 2;
    int ghostBase = 19;
    int outColor = 3;
    int saveLDR = 3;
    int saveHDR = 2;
    QStringList presetTitles;
};

// An int from a stored value that reads as a number (texts such as "YES"
// do not); false otherwise.
bool storedInt(const QVariant& v, int& out);
bool inRange(int v, int count);

// The dictionary stored under "BatchBracketedSettings"; `version` is the
// application's short version ("x.x.x" when it has none).
QVariantMap settingsDictionary(const WindowSettings& s, const QString& version);
// The "BatchDefaultFolders" list: the source, then the destination, each
// only when set.
QVariantList defaultFolders(const WindowSettings& s);
// Applies a stored dictionary onto `s` (which holds the window's defaults),
// key by key with the range checks of each.
void restoreSettings(const QVariantMap& stored, const MenuCounts& counts, WindowSettings& s);
// The cmbPreset item an index stored by older versions ("LastSelectedPreset")
// stands for, or -1 when outside the menu.
int legacyPresetItem(int stored, int itemCount);

// One entry of the exposure list: value in EV and its title.
struct ExposureEntry {
    float value;
    QString title;
};
// -9 to +9 EV in steps of 1 (19 entries), built anew at each call.
std::vector<ExposureEntry> exposureMenuList();

// Builds the presets the window offers: the catalogue followed by
// "Fusion/Auto" and "Average", the previous session, the user presets, with
// the favourites marked. Entries whose settings cannot be read are left out
// (and logged).
QVariantList generatePresetDicoArr(const QString& userPresetFolder = QString());
// The pieces of a preset list: the catalogue entries that name a method
// and categories (those of `leftOutCategory` left out when it is given),
// the readable user presets (of methods up to `maxMethod` when above 0),
// and the list with the favourites marked when there are favourites.
QVariantList catalogueEntries(const QVariantList& catalogue, const QString& leftOutCategory);
QVariantList userPresetEntries(const QString& userPresetFolder, int maxMethod);
QVariantList withFavourites(const QVariantList& entries);
// The cmbPreset titles for `entries`: an empty text stands for a separator
// (before the previous-session entry and the first user preset, never first).
QStringList presetMenuTitles(const QVariantList& entries);
// The first entry named `name`, or an empty map.
QVariantMap presetEntryNamed(const QVariantList& entries, const QString& name);
// Entries of `category` ("All Styles": every entry).
QVariantList filteredPresets(const QVariantList& entries, const QString& category);

// ---- renderings list ----

// The seven method titles custom settings can be made for, in menu order.
QStringList customSettingsTitles();
// The name of new custom settings for the method root name `root`: the
// root, "Custom Settings" and a two-digit counter one above the highest
// counter of the custom entries of `list` with that root (01 for the first).
QString customSettingsName(const QString& root, const QVariantList& list);
// A custom entry for the method titled `title` with the settings `param`,
// named for `list`; an empty map for a title without custom settings.
QVariantMap makeCustomEntry(const QString& title, const QByteArray& param,
                            const QVariantList& list);
// The default settings (240 bytes) of a method.
QByteArray defaultParamForMethod(int method);

}  // namespace batchwin
