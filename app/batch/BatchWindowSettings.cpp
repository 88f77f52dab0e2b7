/*
 * Turns the settings of a batch window into a dictionary and back, and builds the preset lists and
 * names those settings refer to. settingsDictionary() writes the nested map; restoreSettings()
 * reads it back over a WindowSettings the caller has already filled, checking menu choices against
 * the item counts it is given. Presets travel as maps keyed by PresetName, PresetMethod,
 * PresetParam and SettingType: generatePresetDicoArr() gathers them from the catalogue, the
 * previous session and the user's folder, and the menu, filter and lookup functions work on that
 * list. Nothing is kept here between calls; the favourites, the previous session and the range
 * check come from shared objects.
 */
#include "BatchWindowSettings.h"

#include "AppPaths.h"
#include "Keys.h"
#include "MiscUtilsPresets.h"
#include "ShellControllers.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QDebug>

namespace batchwin {

namespace {

// Flags are stored as the integers 1 and 0, which is the form restoreSettings() tests for.
int b(bool v) {
    return v ? 1 : 0;
}

// Uses the same translation context as batchui::tr_(). Preset names and categories mostly go
// through MiscUtilsPresets::localized() instead, so a text must be compared with one translated by
// the same function.
QString localized(const char* text) {
    return QCoreApplication::translate("BatchController", text);
}

}  // namespace

// Leaves `out` untouched when the value is missing or is not a number. Callers can therefore share
// one variable and chain their range test with &&: a value left from an earlier key is never
// looked at.
bool storedInt(const QVariant& v, int& out) {
    if (!v.isValid()) return false;
    bool ok = false;
    const int n = v.toInt(&ok);
    if (!ok) return false;
    out = n;
    return true;
}

bool inRange(int v, int count) {
    return v >= 0 && v < count;
}

// Choices with two values are normalised on the way out: anything but 1 is written as 0, so the
// reader meets only values it accepts.
QVariantMap settingsDictionary(const WindowSettings& s, const QString& version) {
    QVariantMap d;
    // The key is written even without a version, because its presence tells restoreSettings() to
    // find the preset by name rather than by an old menu number.
    d["SavedSettingsVersion"] = version.isEmpty() ? QString("x.x.x") : version;
    d["ProcessType"] = s.processType == 1 ? 1 : 0;
    d["LastSelectedPresetName"] = s.presetTitle;
    d["PresetCategoryFilter"] = s.presetCategoryFilter;
    // Without a list an empty string is stored. The reader checks for the list type, so it can
    // tell "no list" from a list that happens to be empty.
    if (s.processType == 1)
        d["ListHdrProcesses"] =
            s.hasListHdrProcesses ? QVariant(s.listHdrProcesses) : QVariant(QString(""));
    d["SaveCustomSettingsXMP"] = b(s.saveCustomSettings);
    d["FrameCount"] = s.frameCount;
    d["AlignmentSettings"] = QVariantMap{{"NeedAlignment", b(s.align)},
                                         {"Crop", b(s.crop)},
                                         {"WithPerspectiveCorrection", b(s.perspective)}};
    d["NeedCAReduction"] = b(s.reduceCA);
    d["NoiseSettings"] = QVariantMap{{"NeedNoiseReduction", b(s.noiseReduction)},
                                     {"NoiseReductionWho", s.whoNR},
                                     {"NoiseReductionStrength", s.nrStrength}};
    d["GhostingSettings"] = QVariantMap{{"NeedGhostingReduction", b(s.ghost)},
                                        {"DeghostingStrength", s.ghostStrength},
                                        {"DeghostingBaseExposure", s.ghostBaseIndex}};
    d["RawConversionSettings"] = QVariantMap{{"WB", s.wb},
                                             {"Temperature", s.temperature},
                                             {"OutputColorSpace", s.outColor},
                                             {"ApplyLensCorrection", b(s.lensCorrection)}};
    d["Create32bitHDR"] = b(s.generateHDR);
    d["SkipHdrProcessing"] = b(s.skipTonemapping);
    d["SelectionType"] = s.selectionType == 1 ? 1 : 0;
    // Two choices share one number: bit 0 says whether subfolders are processed, bit 1 holds the
    // subfolder process. Both set give 3; 2 remembers the process while subfolders are off.
    d["ProcessSubfolders"] = b(s.processSubfolders) + (s.subfolderProcess == 1 ? 2 : 0);
    d["DestinationType"] = s.destinationType == 1 ? 1 : 0;
    d["SaveFormatLDR"] = s.saveFormatLDR;
    d["SaveFormatHDR"] = s.saveFormatHDR;
    d["SaveJpegQuality"] = s.jpegQuality;
    d["NamingOption"] = s.namingOption;
    // A proportional resize has no short edge of its own, so 0 is stored for it, and
    // restoreSettings() puts 0 back.
    d["BatchBracketedResizeOptions"] =
        QVariantMap{{"NeedResize", b(s.resize)},
                    {"ResizeToLongEdge", s.resizeLongEdge},
                    {"ResizeToShortEdge", s.resizeProportional ? 0 : s.resizeShortEdge},
                    {"ResizeProportional", b(s.resizeProportional)}};
    return d;
}

// Source before destination, with empty paths left out. A list of one entry does not say which of
// the two it holds.
QVariantList defaultFolders(const WindowSettings& s) {
    QVariantList l;
    if (!s.sourcePath.isEmpty()) l << s.sourcePath;
    if (!s.destPath.isEmpty()) l << s.destPath;
    return l;
}

// Converts a menu number saved without a version to an item of the present menu, which has one
// more item at 14 and another at 28. So 13 stays 13, 14 becomes 15, 26 becomes 27 and 27 becomes
// 29. A result outside the menu, a negative number included, gives -1.
int legacyPresetItem(int stored, int itemCount) {
    int item = stored;
    if (stored > 26)
        item = stored + 2;
    else if (stored > 13)
        item = stored + 1;
    return inRange(item, itemCount) ? item : -1;
}

// A missing or unusable value generally leaves the field as the caller set it, so `s` must hold
// the defaults beforehand. The resize group is the exception: it is reset as a whole.
void restoreSettings(const QVariantMap& d, const MenuCounts& counts, WindowSettings& s) {
    int v = 0;
    // The mode first: the preset choice and the list depend on it.
    if (storedInt(d.value("ProcessType"), v) && (v == 0 || v == 1)) s.processType = v;
    const int presetCount = int(counts.presetTitles.size());
    if (s.processType == 0) {
        if (d.contains("SavedSettingsVersion")) {
            // A name no longer in the menu gives -1 here, and the choice falls back to the first
            // item.
            const int i =
                int(counts.presetTitles.indexOf(d.value("LastSelectedPresetName").toString()));
            s.presetIndex = i > 0 ? i : 0;
        } else if (storedInt(d.value("LastSelectedPreset"), v)) {
            const int item = legacyPresetItem(v, presetCount);
            if (item >= 0) s.presetIndex = item;
        }
        // The title is derived again from the index, so that the two agree even when the stored
        // preset was not found; an empty menu gives an empty title.
        s.presetTitle =
            inRange(s.presetIndex, presetCount) ? counts.presetTitles[s.presetIndex] : QString();
    } else {
        const QVariant list = d.value("ListHdrProcesses");
        if (list.typeId() == QMetaType::QVariantList) {
            s.listHdrProcesses = list.toList();
            s.hasListHdrProcesses = true;
        }
        if (storedInt(d.value("SaveCustomSettingsXMP"), v)) s.saveCustomSettings = v != 0;
    }
    // Menu choices are stored as item numbers. One that lies past the end of the present menu is
    // ignored instead of selecting nothing.
    if (storedInt(d.value("FrameCount"), v) && inRange(v, counts.brackets)) s.frameCount = v;
    const QVariantMap align = d.value("AlignmentSettings").toMap();
    if (storedInt(align.value("NeedAlignment"), v)) s.align = v != 0;
    if (storedInt(align.value("Crop"), v)) s.crop = v != 0;
    if (storedInt(align.value("WithPerspectiveCorrection"), v)) s.perspective = v != 0;
    if (storedInt(d.value("NeedCAReduction"), v)) s.reduceCA = v != 0;
    const QVariantMap noise = d.value("NoiseSettings").toMap();
    if (storedInt(noise.value("NeedNoiseReduction"), v)) {
        // The strength and the other choice are read only when the on/off key is present, but also
        // when it says off, so they are there when the user turns the reduction on again. The
        // ghosting group below works the same way.
        s.noiseReduction = v == 1;
        if (storedInt(noise.value("NoiseReductionWho"), v) && inRange(v, counts.whoNR)) s.whoNR = v;
        if (storedInt(noise.value("NoiseReductionStrength"), v) && v >= 50 && v <= 150)
            s.nrStrength = v;
    }
    const QVariantMap ghost = d.value("GhostingSettings").toMap();
    if (storedInt(ghost.value("NeedGhostingReduction"), v)) {
        s.ghost = v == 1;
        if (storedInt(ghost.value("DeghostingStrength"), v) && v >= 0 && v <= 100)
            s.ghostStrength = v;
        if (storedInt(ghost.value("DeghostingBaseExposure"), v) && inRange(v, counts.ghostBase))
            s.ghostBaseIndex = v;
    }
    const QVariantMap raw = d.value("RawConversionSettings").toMap();
    if (storedInt(raw.value("OutputColorSpace"), v) && inRange(v, counts.outColor)) s.outColor = v;
    // Only a stored 0 has an effect; any other value leaves the caller's setting.
    if (storedInt(raw.value("ApplyLensCorrection"), v) && v == 0) s.lensCorrection = false;
    // The HDR file before the skip, which needs it.
    if (storedInt(d.value("Create32bitHDR"), v)) s.generateHDR = v == 1;
    if (storedInt(d.value("SkipHdrProcessing"), v)) s.skipTonemapping = v == 1 && s.generateHDR;
    if (storedInt(d.value("SelectionType"), v) && (v == 0 || v == 1)) s.selectionType = v;
    if (storedInt(d.value("ProcessSubfolders"), v)) {
        s.processSubfolders = (v & 1) != 0;
        s.subfolderProcess = (v & 2) ? 1 : 0;
    }
    if (storedInt(d.value("DestinationType"), v) && v == 1) s.destinationType = 1;
    if (storedInt(d.value("SaveFormatLDR"), v) && inRange(v, counts.saveLDR)) s.saveFormatLDR = v;
    if (storedInt(d.value("SaveFormatHDR"), v) && inRange(v, counts.saveHDR)) s.saveFormatHDR = v;
    if (storedInt(d.value("SaveJpegQuality"), v) && v >= 10 && v <= 100) s.jpegQuality = v;
    if (storedInt(d.value("NamingOption"), v)) {
        // A stored 4 is taken as 2, so the field ends up as 1, 2, 3 or 5. Any other number becomes
        // 3, while a value that is not a number changes nothing.
        if (v == 4) v = 2;
        s.namingOption = v >= 1 && v <= 5 ? v : 3;
    }
    const QVariantMap resize = d.value("BatchBracketedResizeOptions").toMap();
    int need = 0, longEdge = 0, shortEdge = 0, prop = 0;
    // The four values count only together: if one is missing or unreadable, or the resize is off,
    // the group goes to the defaults below, and edge lengths stored with a resize that was off are
    // not brought back.
    if (storedInt(resize.value("NeedResize"), need) && need == 1 &&
        storedInt(resize.value("ResizeToLongEdge"), longEdge) &&
        storedInt(resize.value("ResizeToShortEdge"), shortEdge) &&
        storedInt(resize.value("ResizeProportional"), prop)) {
        s.resize = true;
        s.resizeLongEdge = longEdge;
        s.resizeShortEdge = prop == 1 ? 0 : shortEdge;
        s.resizeProportional = prop == 1;
    } else {
        s.resize = false;
        s.resizeLongEdge = 1000;
        s.resizeShortEdge = 1000;
        s.resizeProportional = false;
    }
}

// Nineteen entries in rising order, so the entry for v stands at index v + 9 and 0 EV at index 9.
// The plus sign, and the space before 0, keep the digits in line with those of the negative
// values.
std::vector<ExposureEntry> exposureMenuList() {
    std::vector<ExposureEntry> list;
    const QString ev = localized("EV");
    for (int v = -9; v <= 9; ++v) {
        QString title;
        if (v < 0)
            title = QString("%1 %2").arg(v).arg(ev);
        else if (v == 0)
            title = QString(" 0 %1").arg(ev);
        else
            title = QString("+%1 %2").arg(v).arg(ev);
        list.push_back({float(v), title});
    }
    return list;
}

// Brings catalogue entries to the form the batch uses, with their settings read into PresetParam.
// An entry without a name, method or category is dropped, as is one in `leftOutCategory`; an empty
// `leftOutCategory` leaves out none.
QVariantList catalogueEntries(const QVariantList& catalogue, const QString& leftOutCategory) {
    QVariantList result;
    for (const QVariant& v : catalogue) {
        QVariantMap e = v.toMap();
        if (!e.contains("PresetName") || !e.contains("PresetMethod") ||
            !e.contains("PresetCategory"))
            continue;
        if (!leftOutCategory.isEmpty()) {
            const QVariant c = e.value("PresetCategory");
            const QStringList categories =
                c.typeId() == QMetaType::QString ? QStringList{c.toString()} : c.toStringList();
            if (categories.contains(leftOutCategory)) continue;
        }
        // Read now rather than when a batch runs, so a preset whose settings cannot be read never
        // reaches the menu.
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        if (param.isEmpty()) {
            qWarning() << "Batch: preset left out, its settings cannot be read:"
                       << e.value("PresetName").toString();
            continue;
        }
        e["PresetParam"] = param;
        e["SettingType"] = "Preset";
        e["PresetID"] = e.value("PresetName");
        e.remove("PresetFileName");
        result << e;
    }
    return result;
}

// The counterpart of catalogueEntries() for the user's own presets. A `maxMethod` of 0 or less
// sets no limit; a folder that yields no list gives an empty result.
QVariantList userPresetEntries(const QString& userPresetFolder, int maxMethod) {
    QVariantList result;
    const auto users = MiscUtilsPresets::userPresetsListArr(userPresetFolder);
    if (!users) return result;
    for (const QVariant& v : *users) {
        QVariantMap e = v.toMap();
        if (!e.contains("PresetName") || !e.contains("PresetMethod") ||
            !e.contains("PresetCategory") || !e.contains("PresetFileName"))
            continue;
        if (maxMethod > 0 && e.value("PresetMethod").toInt() > maxMethod) continue;
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        if (param.isEmpty()) continue;
        // A preset file holding values no control gives would reach the
        // operators of every set: it is left out of the list, and named.
        const auto& outOfRange = ShellControllers::shared().settingOutOfRange;
        // The check is a hook that may not be set; presets are then listed unchecked. It answers
        // with the name of the offending setting, or with an empty text when there is none.
        if (outOfRange) {
            const QString setting = outOfRange(param, e.value("PresetMethod").toInt());
            if (!setting.isEmpty()) {
                AppPaths::logLine(QString("user preset %1 left out: its setting %2 holds a value "
                                          "outside its range")
                                      .arg(e.value("PresetName").toString(), setting));
                continue;
            }
        }
        e["PresetParam"] = param;
        e["SettingType"] = "User Preset";
        // Identified by file name, where catalogue entries use their preset name, so a user preset
        // that shares its name with another preset keeps an ID of its own.
        e["PresetID"] = e.value("PresetFileName");
        result << e;
    }
    return result;
}

// With no favourites stored the entries are returned unchanged.
QVariantList withFavourites(const QVariantList& entries) {
    UserDefaults& defaults = UserDefaults::standard();
    if (!defaults.hasKey(DefaultsKey::kPresetFavoriteList)) return entries;
    return MiscUtilsPresets::updatedPresetListFrom(
        entries, defaults.objectForKey(DefaultsKey::kPresetFavoriteList), false);
}

// The order of appending matters to presetMenuTitles(), which puts its separators where the
// previous session and the first user preset begin.
QVariantList generatePresetDicoArr(const QString& userPresetFolder) {
    QVariantList catalogue = MiscUtilsPresets::factoryPresetsListArr();
    // Our catalogue ends with a real preset, so the two fusion entries are
    // appended rather than put in place of its last entry.
    const QStringList fusionCategories{MiscUtilsPresets::localized("Realistic"),
                                       MiscUtilsPresets::localized("Fusion")};
    catalogue << QVariantMap{{"PresetName", MiscUtilsPresets::localized("Fusion/Auto")},
                             {"PresetMethod", 12},
                             {"PresetCategory", fusionCategories}};
    catalogue << QVariantMap{{"PresetName", MiscUtilsPresets::localized("Average")},
                             {"PresetMethod", 14},
                             {"PresetCategory", fusionCategories}};
    // The two entries just appended carry no settings; this pass gives them PresetParam,
    // SettingType and PresetID, so they must be in the list before it.
    QVariantList result = catalogueEntries(catalogue, QString());
    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.hasKey(DefaultsKey::kPreviousProcessingMethod)) {
        const int m = int(defaults.integerForKey(DefaultsKey::kPreviousProcessingMethod));
        // Settings are saved separately for each method, so the method number picks the key to
        // read.
        const QByteArray param =
            defaults.objectForKey(DefaultsKey::previousSettingsMethod(m)).toByteArray();
        QString category;
        if (m == 1)
            category = MiscUtilsPresets::localized("Zizudir Evoziviz");
        else if (m == 2)
            category = MiscUtilsPresets::localized("Zode Zidezivava");
        else if (m == 3)
            category = MiscUtilsPresets::localized("Devareze Rivudorid");
        else if (m == 10 || m == 11 || m == 12 || m == 14 || m == 15)
            category = MiscUtilsPresets::localized("Fusion");
        // A method not listed above leaves the category empty. No entry is made then, nor when no
        // settings were saved for the method.
        if (!category.isEmpty() && !param.isEmpty())
            result << QVariantMap{{"PresetName", localized("Previous Session (non-batch)")},
                                  {"PresetMethod", m},
                                  {"PresetParam", param},
                                  {"SettingType", "Previous Session"},
                                  {"PresetCategory", QStringList{category}}};
    }
    result << userPresetEntries(userPresetFolder, 0);
    return withFavourites(result);
}

// An empty title marks a separator, as batchui::combo() expects. Two presets, the previous session
// and two user presets give seven rows: separators stand at 2 and 4. Rows therefore do not match
// positions in `entries`, and a chosen title is better looked up with presetEntryNamed().
QStringList presetMenuTitles(const QVariantList& entries) {
    QStringList titles;
    bool userSeen = false;
    for (const QVariant& v : entries) {
        const QVariantMap e = v.toMap();
        const QString type = e.value("SettingType").toString();
        const bool separator = type == "Previous Session" || (type == "User Preset" && !userSeen);
        if (type == "User Preset") userSeen = true;
        // The test for an empty list keeps a separator from becoming the first row.
        if (separator && !titles.isEmpty()) titles << QString();
        titles << e.value("PresetName").toString();
    }
    return titles;
}

// The first entry wins when two share a name; an empty map means that none was found.
QVariantMap presetEntryNamed(const QVariantList& entries, const QString& name) {
    for (const QVariant& v : entries)
        if (v.toMap().value("PresetName").toString() == name) return v.toMap();
    return {};
}

// An entry's category may be a single text or a list of them. Entries without one, such as those
// of makeCustomEntry(), pass only under "All Styles".
QVariantList filteredPresets(const QVariantList& entries, const QString& category) {
    if (category == MiscUtilsPresets::localized("All Styles")) return entries;
    QVariantList out;
    for (const QVariant& v : entries) {
        const QVariantMap e = v.toMap();
        if (!e.contains("PresetCategory")) continue;
        const QVariant c = e.value("PresetCategory");
        if (c.typeId() == QMetaType::QString) {
            if (c.toString() == category) out << v;
        } else if (c.typeId() == QMetaType::QStringList || c.typeId() == QMetaType::QVariantList) {
            if (c.toStringList().contains(category)) out << v;
        } else {
            // A category of some other type cannot be compared, so the entry stays visible under
            // every filter.
            out << v;
        }
    }
    return out;
}

QStringList customSettingsTitles() {
    QStringList titles;
    // This is the order of the titles, not a numeric one; methods 12 and 14 get no title. The root
    // name itself is the key for the translation.
    for (int m : {1, 3, 4, 2, 10, 11, 15})
        titles << MiscUtilsPresets::localized(
            MiscUtilsPresets::customSettingRootNameForMethod(m).toLatin1().constData());
    return titles;
}

// Numbers a new custom entry one above the highest in use for its root. With 01 and 04 in the list
// the next is 05: gaps are not filled, so a new name does not take that of a deleted entry between
// them.
QString customSettingsName(const QString& root, const QVariantList& list) {
    int counter = 1;
    bool any = false;
    int highest = 1;
    for (const QVariant& v : list) {
        const QVariantMap e = v.toMap();
        if (e.value("SettingType").toString() != "Custom Settings") continue;
        const QString name = e.value("PresetName").toString();
        if (name.size() <= root.size() || !name.startsWith(root)) continue;
        any = true;
        // Only the last two characters are read, so "04" and " 4" both give 4. A name without such
        // an ending gives 0 and does not raise the highest number.
        const int n = name.right(2).trimmed().toInt();
        if (n >= 1 && n <= 99) highest = std::max(highest, n);
    }
    // `highest` starts at 1, so one matching entry without a number still makes the next one 02.
    if (any) counter = 1 + highest;
    // One arg() call takes all three texts, so a percent sign in the root is not mistaken for a
    // placeholder.
    return QString("%1 %2 %3")
        .arg(root, localized("Custom Settings"),
             counter <= 9 ? "0" + QString::number(counter) : QString::number(counter));
}

// Asks with an entry that holds nothing but the method, so the settings cannot come from a preset.
QByteArray defaultParamForMethod(int method) {
    return MiscUtilsPresets::presetParamForEntry(QVariantMap{{"PresetMethod", method}});
}

// Goes from the menu title to the method and from there to the root name. An empty map means that
// no entry could be made; the caller has to test for it before adding the result to the list.
QVariantMap makeCustomEntry(const QString& title, const QByteArray& param,
                            const QVariantList& list) {
    const int m = MiscUtilsPresets::hdrProcessingMethodFromTitle(title);
    const QString root = MiscUtilsPresets::customSettingRootNameForMethod(m);
    if (m == 0 || root.isEmpty() || param.isEmpty()) return {};
    // Numbering compares against the names in the list, which hold the translated root, so the
    // root is translated before customSettingsName() sees it.
    const QString shownRoot = MiscUtilsPresets::localized(root.toLatin1().constData());
    return QVariantMap{{"PresetName", customSettingsName(shownRoot, list)},
                       {"PresetMethod", m},
                       {"PresetParam", param},
                       {"SettingType", "Custom Settings"}};
}

}  // namespace batchwin
