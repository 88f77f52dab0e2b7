/*
 * Converts the batch window's settings to and from a stored QVariantMap, and supplies its preset
 * list and method titles. Writing replaces an unusable custom block with an empty one, and reading
 * tests values against the current menu sizes before they reach the settings struct. Presets are
 * stored by title and looked up again, so a reordered menu still finds the same entry.
 */
#include "ConvertWindowSettings.h"

#include "BatchWindowSettings.h"
#include "MiscUtilsPresets.h"

#include <QCoreApplication>

namespace convertwin {

using batchwin::inRange;
using batchwin::storedInt;

namespace {

int b(bool v) {
    return v ? 1 : 0;
}

}  // namespace

QVariantMap settingsDictionary(const ConvertSettings& s, const QString& version) {
    QVariantMap d;
    // The key is written even without a version, because restoreSettings tests its presence to
    // choose lookup by title over the older item index.
    d["SavedSettingsVersion"] = version.isEmpty() ? QString("x.x.x") : version;
    d["ProcessType"] = s.processType == 1 ? 1 : 0;
    d["LastSelectedPresetName"] = s.presetTitle;
    d["PresetCategoryFilter"] = s.presetCategoryFilter;
    d["CustomSettingsV6Method"] = s.customIndex;
    // Block and method are stored together or not at all: a 239-byte block, or method 0, gives an
    // empty array and 0, which restoreSettings then ignores.
    const bool block = s.customMethod >= 1 && s.customMethod <= 4 && s.customParam.size() >= 240;
    d["CustomSettingsParam"] = block ? s.customParam : QByteArray();
    d["CustomSettingsParamMethod"] = block ? s.customMethod : 0;
    d["SaveFormatLDR"] = s.saveFormatLDR;
    d["SaveJpegQuality"] = s.jpegQuality;
    d["NeedNoiseReduction"] = b(s.noiseReduction);
    d["NeedCAReduction"] = b(s.reduceCA);
    d["RawConversionSettings"] = QVariantMap{{"WB", s.wb}, {"OutputColorSpace", s.outColor}};
    d["SaveCustomSettingsXMP"] = b(s.saveCustomSettingsXMP);
    return d;
}

// Fill s with defaults first: a value that fails its test leaves the field as the caller set it.
void restoreSettings(const QVariantMap& d, const MenuCounts& counts, ConvertSettings& s) {
    int v = 0;
    if (storedInt(d.value("ProcessType"), v) && (v == 0 || v == 1)) s.processType = v;
    if (d.contains("SavedSettingsVersion")) {
        const int i =
            int(counts.presetTitles.indexOf(d.value("LastSelectedPresetName").toString()));
        // A title no longer in the menu selects the first item.
        s.presetIndex = i >= 0 ? i : 0;
    } else if (storedInt(d.value("LastSelectedPreset"), v)) {
        // Older versions stored the item index of a menu one item shorter.
        if (v > 22) ++v;
        // The range test follows the shift, so a stored 23 is tested and used as 24, while 22
        // stays 22.
        if (inRange(v, int(counts.presetTitles.size()))) s.presetIndex = v;
    }
    if (storedInt(d.value("CustomSettingsV6Method"), v) && inRange(v, counts.customSettings)) {
        s.customIndex = v;
        const QByteArray block = d.value("CustomSettingsParam").toByteArray();
        int method = 0;
        // A block is restored only into the method it was taken from; one
        // stored without its method (older versions) is dropped.
        if (block.size() >= 240 && storedInt(d.value("CustomSettingsParamMethod"), method) &&
            method >= 1 && method <= 4) {
            s.customParam = block.left(240);
            s.customMethod = method;
        }
    }
    if (storedInt(d.value("NeedCAReduction"), v)) s.reduceCA = v != 0;
    if (storedInt(d.value("NeedNoiseReduction"), v)) s.noiseReduction = v != 0;
    const QVariantMap raw = d.value("RawConversionSettings").toMap();
    if (storedInt(raw.value("OutputColorSpace"), v) && inRange(v, counts.outColor)) s.outColor = v;
    if (storedInt(d.value("SaveFormatLDR"), v) && inRange(v, counts.saveLDR)) s.saveFormatLDR = v;
    if (storedInt(d.value("SaveJpegQuality"), v) && v >= 10 && v <= 100) s.jpegQuality = v;
    // Depends on the process type settled above, so ProcessType must be restored first.
    if (storedInt(d.value("SaveCustomSettingsXMP"), v) && s.processType == 1)
        s.saveCustomSettingsXMP = v != 0;
}

QVariantList generatePresetDicoArr(const QString& userPresetFolder) {
    QVariantList result = batchwin::catalogueEntries(MiscUtilsPresets::factoryPresetsListArr(),
                                                     MiscUtilsPresets::localized("Fusion"));
    // User presets follow the factory ones, and favourites are handled last, over the joined list.
    result << batchwin::userPresetEntries(userPresetFolder, 9);
    return batchwin::withFavourites(result);
}

// Menu order differs from method numbering: indexes 0, 1, 2, 3 carry the titles of methods 1, 3,
// 4, 2 in methodName.
QStringList customSettingsTitles() {
    return {MiscUtilsPresets::localized("Zizudir Evoziviz"),
            MiscUtilsPresets::localized("Devareze Rivudorid"),
            MiscUtilsPresets::localized("Ravu Radedovo"),
            MiscUtilsPresets::localized("Zode Zidezivava")};
}

QString methodName(int method) {
    switch (method) {
        case 1:
            return MiscUtilsPresets::localized("Zizudir Evoziviz");
        case 2:
            return MiscUtilsPresets::localized("Zode Zidezivava");
        case 3:
            return MiscUtilsPresets::localized("Devareze Rivudorid");
        case 4:
            return MiscUtilsPresets::localized("Ravu Radedovo");
        default:
            return QString();
    }
}

}  // namespace convertwin
