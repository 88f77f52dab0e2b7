/*
 * Builds and reads the preset entries: maps with keys such as "PresetName", "PresetMethod",
 * "PresetFileName" and "PresetCategory". Entries come from the constant tables below or from a
 * scan of .xmp files in the user's folder, and both sources give the same keys, so later steps
 * treat them alike. An entry list can then be marked with favourites, be reduced to the titles of
 * a category menu, or have one entry turned into a block of float parameters. Categories are
 * stored and compared as translated text, so a list and the code that reads it must work under the
 * same language. No state is kept between calls.
 */
#include "MiscUtilsPresets.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QObject>
#include <QStandardPaths>

#include <algorithm>
#include <array>
#include <utility>

#include "AppPaths.h"
#include "FileUtils.h"
#include "wq_settings.h"
#include "wq_xmp.h"

namespace {

// One row of the constant tables; `entryOf` turns it into the map the rest of the program sees.
struct FactoryPreset {
    const char* name;
    // Uses the same numbers as `kMethodNames`. It must be at least 1, since `presetParamForEntry`
    // gives nothing for a lower one.
    int method;
    const char* file;  // nullptr: the method's defaults
    // Up to four untranslated category names. A row that lists fewer leaves null pointers at the
    // end, which `entryOf` skips. A new category name also has to go into `kCategoryTexts` to be
    // marked for translation.
    std::array<const char*, 4> categories;
};

// Names and categories are translated when the list is built; file names
// are resource names and stay as they are.
constexpr FactoryPreset kFactory[] = {
    {QT_TRANSLATE_NOOP("MiscUtils", "Detailed"), 1, nullptr, {"Compact List", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Balanced"),
     3,
     nullptr,
     {"Compact List", "Realistic", "Devareze Rivudorid"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Realistic"),
     4,
     nullptr,
     {"Compact List", "Realistic", "Ravu Radedovo", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Photographic"),
     2,
     nullptr,
     {"Compact List", "Realistic", "Zode Zidezivava"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Natural"),
     10,
     nullptr,
     {"Compact List", "Realistic", "Fusion", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Painterly"),
     1,
     "Painterly",
     {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Painterly 2"),
     1,
     "Painterly2",
     {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Painterly 3"),
     1,
     "Painterly3",
     {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Painterly 4"),
     1,
     "Painterly4",
     {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Painterly 5"), 10, "Painterly5", {"Artistic", "Fusion"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Vibrant"),
     3,
     "Vibrant",
     {"Compact List", "Artistic", "Devareze Rivudorid"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Enhanced"),
     1,
     "Enhanced",
     {"Compact List", "Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Enhanced 2"),
     3,
     "Enhanced2",
     {"Realistic", "Devareze Rivudorid"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Realistic 2"),
     4,
     "Realistic2",
     {"Compact List", "Realistic", "Ravu Radedovo"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Interior"),
     15,
     nullptr,
     {"Compact List", "Realistic", "Fusion", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Interior 2"),
     15,
     "Interior2",
     {"Realistic", "Fusion", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Interior 3"),
     3,
     "Interior3",
     {"Realistic", "Devareze Rivudorid", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Interior 4"),
     4,
     "Interior4",
     {"Realistic", "Ravu Radedovo", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Deep"),
     2,
     "ZidezivavaDeep",
     {"Compact List", "Realistic", "Zode Zidezivava"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Vibrant 2"), 4, "Vibrant2", {"Artistic", "Ravu Radedovo"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Surreal"),
     1,
     "Surreal",
     {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Surreal 2"), 10, "Surreal2", {"Artistic", "Fusion"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Grunge"),
     1,
     "Grunge",
     {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Grunge 2"), 1, "Grunge2", {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Creative"),
     1,
     "Creative",
     {"Compact List", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Creative 2"),
     1,
     "Creative2",
     {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Creative 3"),
     1,
     "Creative3",
     {"Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Soft"),
     3,
     "Soft",
     {"Compact List", "Realistic", "Devareze Rivudorid"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Soft 2"), 1, "Soft2", {"Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Soft 3"), 1, "Soft3", {"Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Soft 4"), 10, "Soft4", {"Realistic", "Fusion"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Smooth"),
     1,
     "Smooth",
     {"Compact List", "Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Smooth 2"), 1, "Smooth2", {"Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Smooth 3"),
     1,
     "Smooth3",
     {"Realistic", "Zizudir Evoziviz", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Monochrome"),
     1,
     "DefaultBW",
     {"Compact List", "Black & White", "Realistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Monochrome 2"),
     1,
     "BW2",
     {"Black & White", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Monochrome 3"),
     3,
     "BW3",
     {"Black & White", "Artistic", "Devareze Rivudorid"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "B&W Realistic"),
     4,
     "RealisticBW",
     {"Black & White", "Realistic", "Ravu Radedovo"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "B&W Photographic"),
     2,
     "PhotographicBW",
     {"Black & White", "Realistic", "Zode Zidezivava"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "B&W Artistic"),
     1,
     "ArtisticBW",
     {"Black & White", "Artistic", "Zizudir Evoziviz"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "B&W Natural"),
     10,
     "FusionBW",
     {"Black & White", "Realistic", "Fusion"}},
};

// Kept apart from `kFactory` because `additionalFactoryPresets` hands these rows out as a list of
// their own.
constexpr FactoryPreset kAdditional[] = {
    {QT_TRANSLATE_NOOP("MiscUtils", "Architecture"),
     3,
     "Architecture",
     {"Realistic", "Devareze Rivudorid", "Real Estate"}},
    {QT_TRANSLATE_NOOP("MiscUtils", "Architecture 2"),
     1,
     "Architecture2",
     {"Realistic", "Zizudir Evoziviz", "Real Estate"}},
};

// The category names, marked for the translation table.
[[maybe_unused]] constexpr const char* kCategoryTexts[] = {
    QT_TRANSLATE_NOOP("MiscUtils", "Compact List"),
    QT_TRANSLATE_NOOP("MiscUtils", "Artistic"),
    QT_TRANSLATE_NOOP("MiscUtils", "Realistic"),
    QT_TRANSLATE_NOOP("MiscUtils", "Real Estate"),
    QT_TRANSLATE_NOOP("MiscUtils", "Black & White"),
    QT_TRANSLATE_NOOP("MiscUtils", "Zizudir Evoziviz"),
    QT_TRANSLATE_NOOP("MiscUtils", "Devareze Rivudorid"),
    QT_TRANSLATE_NOOP("MiscUtils", "Ravu Radedovo"),
    QT_TRANSLATE_NOOP("MiscUtils", "Zode Zidezivava"),
    QT_TRANSLATE_NOOP("MiscUtils", "Fusion"),
    QT_TRANSLATE_NOOP("MiscUtils", "My Presets"),
    QT_TRANSLATE_NOOP("MiscUtils", "Favorites"),
    QT_TRANSLATE_NOOP("MiscUtils", "All Styles"),
};

// Read in both directions: from number to untranslated name, and from translated title back to
// number. Numbers and names must both stay unique, as each search stops at the first match.
constexpr std::pair<int, const char*> kMethodNames[] = {
    {1, QT_TRANSLATE_NOOP("MiscUtils", "Zizudir Evoziviz")},
    {2, QT_TRANSLATE_NOOP("MiscUtils", "Zode Zidezivava")},
    {3, QT_TRANSLATE_NOOP("MiscUtils", "Devareze Rivudorid")},
    {4, QT_TRANSLATE_NOOP("MiscUtils", "Ravu Radedovo")},
    {10, QT_TRANSLATE_NOOP("MiscUtils", "Fusion/Natural")},
    {11, QT_TRANSLATE_NOOP("MiscUtils", "Fusion/Intensive")},
    {15, QT_TRANSLATE_NOOP("MiscUtils", "Fusion/Interior")},
};

// Translation happens here, at call time, so a list built before a language change keeps its old
// texts.
QVariantMap entryOf(const FactoryPreset& p) {
    QVariantMap e;
    e.insert("PresetName", MiscUtilsPresets::localized(p.name));
    e.insert("PresetMethod", p.method);
    // The key is left out for a preset that uses its method's defaults. `presetParamForEntry`
    // reads the missing key as an empty name and then calls `def_param` instead of parsing a file.
    if (p.file) e.insert("PresetFileName", QString::fromLatin1(p.file));
    QStringList cats;
    for (const char* c : p.categories)
        if (c) cats << MiscUtilsPresets::localized(c);
    e.insert("PresetCategory", cats);
    return e;
}

// Looks at the text after the last dot and ignores case, so "a.b.XMP" passes and "xmp" without a
// dot does not.
bool isXmpName(const QString& name) {
    return QFileInfo(name).suffix().toLower() == "xmp";
}

}  // namespace

// The context must be the same "MiscUtils" that the QT_TRANSLATE_NOOP marks use, or the lookup
// finds nothing. Without a translation the source text comes back.
QString MiscUtilsPresets::localized(const char* text) {
    return QCoreApplication::translate("MiscUtils", text);
}

// Entries keep the order of the table rows.
QVariantList MiscUtilsPresets::factoryPresetsListArr() {
    QVariantList out;
    for (const FactoryPreset& p : kFactory) out << entryOf(p);
    return out;
}

QVariantList MiscUtilsPresets::additionalFactoryPresets() {
    QVariantList out;
    for (const FactoryPreset& p : kAdditional) out << entryOf(p);
    return out;
}

// Only puts the path together; the folder may not exist yet. Its last part, "Presets", is also the
// name `userPresetsListArr` looks for to tell the main folder from a group, so the two must change
// together.
QString MiscUtilsPresets::userPresetFolder() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    return base + "/Tonvantara/Presets";
}

// An empty `folder` means the default one. No value means the folder is missing or can't be read,
// while an empty list means it holds no usable preset. Pass an absolute path: the files found keep
// its form, and `presetParamForEntry` takes a relative name for a factory preset.
std::optional<QVariantList> MiscUtilsPresets::userPresetsListArr(const QString& folder) {
    const QString root = folder.isEmpty() ? userPresetFolder() : folder;
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir() || !rootInfo.isReadable()) return std::nullopt;

    QStringList paths;
    QDirIterator it(root, QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (isXmpName(p)) paths << p;
    }
    // The directory iterator promises no order, so the paths are sorted to give a stable list.
    // `literalFileSort` is used as a three-way comparison, where a negative result puts `a` first.
    std::sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return FileUtils::literalFileSort(a, b) < 0;
    });

    QVariantList out;
    for (const QString& p : paths) {
        // Held in a variable because the pointer from `constData` is valid only while this array
        // lives.
        const QByteArray local = QFile::encodeName(p);
        // No parameter block is passed here; the call serves to learn the file's method. The
        // values themselves are read later, in `presetParamForEntry`.
        const int method = parse_xmp(local.constData(), -1, nullptr);
        // A file that yields no positive method is left out without failing the whole scan.
        if (method <= 0) continue;
        const QFileInfo fi(p);
        const QString holder = fi.dir().dirName();
        // Decided by the name of the directory holding the file, not by comparing it with `root`.
        // For deeper files the nearest directory gives the group, so "Presets/A/B/x.xmp" belongs
        // to "B".
        const bool inMain = holder == "Presets";
        const QString group = inMain ? QString() : holder;
        QStringList cats{localized("My Presets")};
        // The methods from 10 up in `kMethodNames` (10, 11 and 15) are the fusion ones. Example:
        // "Presets/Trips/Sea.v2.xmp" with method 11 gets the name "Sea.v2" and the categories My
        // Presets, Fusion and Trips.
        if (method >= 10) cats << localized("Fusion");
        // Leaves out the empty group of the main folder and also one-letter folder names, which
        // still appear under "UserPresetFolder".
        if (group.size() >= 2) cats << group;
        QVariantMap e;
        e.insert("PresetName", fi.completeBaseName());
        e.insert("PresetMethod", method);
        // The full path, unlike the bare name in a factory entry; `presetParamForEntry` tells the
        // two apart by this.
        e.insert("PresetFileName", p);
        e.insert("PresetCategory", cats);
        e.insert("UserPresetFolder",
                 inMain ? QStringLiteral("UserPresetTonvantaraMainFolder") : group);
        out << e;
    }
    return out;
}

// Gives the direct subfolders of a resource folder, hidden ones included, as absolute paths in no
// set order. No value means the folder could not be found or read.
std::optional<QStringList> MiscUtilsPresets::presetCollectionFoldersFor(
    const QString& resourceName) {
    const QString folder = AppPaths::resourcePath(resourceName);
    if (folder.isEmpty()) return std::nullopt;
    QDir dir(folder);
    if (!QFileInfo(folder).isDir() || !dir.isReadable()) return std::nullopt;
    QStringList out;
    for (const QFileInfo& fi :
         dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted))
        out << fi.absoluteFilePath();
    return out;
}

// Looks at the folder itself without descending, and skips symbolic links. The result is unsorted,
// so a caller that needs an order has to sort it.
std::optional<QStringList> MiscUtilsPresets::presetsForCollectionAtPath(const QString& folder) {
    QDir dir(folder);
    // An empty path must be refused, because a QDir made from one stands for the current
    // directory.
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !dir.isReadable()) return std::nullopt;
    QStringList out;
    for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted))
        if (isXmpName(fi.fileName()) && fi.isFile() && !fi.isSymLink())
            out << fi.absoluteFilePath();
    return out;
}

// Returns a copy of `list` with the favourites category brought in line with `favorites`, a list
// of preset ids. Anything but a list there leaves the entries unchanged. With the flag set, an
// entry already marked loses the category if its id is no longer listed: for favourites {"a"}, a
// marked "b" is cleared and an unmarked "a" is added. Star views are updated along the way, so
// this is not a pure function and belongs on the thread that owns them.
QVariantList MiscUtilsPresets::updatedPresetListFrom(const QVariantList& list,
                                                     const QVariant& favorites,
                                                     bool needRemoveExistingFavorites) {
    const bool isList = favorites.typeId() == QMetaType::QVariantList ||
                        favorites.typeId() == QMetaType::QStringList;
    if (!favorites.isValid() || !isList) return list;
    const QStringList favs = favorites.toStringList();
    QVariantList out = list;
    if (out.isEmpty()) return out;
    const QString fav = localized("Favorites");
    for (QVariant& v : out) {
        // This is a copy of the map, so changes count only once it is written back at the end of
        // the loop.
        QVariantMap e = v.toMap();
        if (!e.contains("PresetCategory")) continue;
        QStringList cats = e.value("PresetCategory").toStringList();
        // Existing marks are looked for only when the flag is set. Without it the category is
        // appended unchecked, so the list should not carry it yet.
        const bool marked = needRemoveExistingFavorites && cats.contains(fav);

        QString id;
        QObject* rating = nullptr;
        // The id in the entry wins over the one kept by the rating view. `rating` then stays null,
        // and no star is touched for that entry.
        if (e.contains("PresetID")) {
            id = e.value("PresetID").toString();
        } else if ((rating = e.value("PresetRatingView").value<QObject*>())) {
            id = rating->property("presetID").toString();
        } else {
            // Without an id there is nothing to match, so the entry stays as it was.
            continue;
        }
        const bool isFavorite = favs.contains(id);
        if (!marked && isFavorite) cats << fav;
        if (marked && !isFavorite) cats.removeAll(fav);

        // A star that is not a favourite is reset only when marks may be removed; otherwise it
        // keeps its present state.
        if (rating && (isFavorite || needRemoveExistingFavorites)) {
            rating->setProperty("ratingState", isFavorite);
            QString image = QStringLiteral("star-grey");
            if (isFavorite)
                image = QStringLiteral("star-yellow");
            else if (QObject* thumb = e.value("PresetThumbView").value<QObject*>();
                     thumb && thumb->property("imageFrameStyle").toInt() == 3)
                image = QStringLiteral("star-grey-brighter");
            rating->setProperty("imageName", image);
        }
        e.insert("PresetCategory", cats);
        v = e;
    }
    return out;
}

// Builds the menu in a fixed order: general titles, styles, methods, then whatever else the
// entries bring, with an empty string between the groups. For entries with {Artistic, Trips} and
// {Fusion, Trips}, Fusion follows the four methods, and Trips appears once in a last group.
QStringList MiscUtilsPresets::categoryMenuTitlesFrom(const QVariantList& entries) {
    const QStringList styles{localized("Artistic"), localized("Realistic"),
                             localized("Real Estate"), localized("Black & White")};
    const QStringList methods{localized("Zizudir Evoziviz"), localized("Devareze Rivudorid"),
                              localized("Ravu Radedovo"), localized("Zode Zidezivava")};
    // Starts with the titles that have a fixed place and grows with each extra one, so it keeps
    // both repeats and fixed titles out of `extra`. Favorites and My Presets are not in it and
    // therefore land among the extras.
    QStringList known = styles + methods;
    known << localized("Compact List");
    const QString fusion = localized("Fusion");
    bool hasFusion = false;
    QStringList extra;
    for (const QVariant& v : entries) {
        const QStringList cats = v.toMap().value("PresetCategory").toStringList();
        for (const QString& c : cats) {
            if (c.isEmpty()) continue;
            // Handled before the `known` test so that it goes next to the methods, and only when
            // some entry uses it.
            if (c == fusion) {
                hasFusion = true;
                continue;
            }
            if (!known.contains(c)) {
                extra << c;
                known << c;
            }
        }
    }
    QStringList out{localized("All Styles"), localized("Compact List"), QString()};
    out += styles;
    out << QString();
    out += methods;
    if (hasFusion) out << fusion;
    if (!extra.isEmpty()) {
        out << QString();
        out += extra;
    }
    return out;
}

// Returns the untranslated name, so the result does not depend on the language; an unknown number
// gives an empty string.
QString MiscUtilsPresets::customSettingRootNameForMethod(int method) {
    for (const auto& [m, name] : kMethodNames)
        if (m == method) return QString::fromLatin1(name);
    return QString();
}

// Compares with the translated names, so the title must be in the current language. 0 means no
// match, which is not a method number in the table.
int MiscUtilsPresets::hdrProcessingMethodFromTitle(const QString& title) {
    for (const auto& [m, name] : kMethodNames)
        if (title == localized(name)) return m;
    return 0;
}

QString MiscUtilsPresets::factoryPresetPath(const QString& presetFileName) {
    return AppPaths::resourcePath("presets/" + presetFileName + ".xmp");
}

// Gives the 60 floats for an entry, or an empty array when the method is missing or below 1, or
// when its file can't be resolved or parsed. Callers must check for empty before reading floats
// from it.
QByteArray MiscUtilsPresets::presetParamForEntry(const QVariantMap& entry) {
    const int method = entry.value("PresetMethod").toInt();
    if (method < 1) return QByteArray();
    // Zeroed first, so values that the calls below don't write are 0. Both write through `p` into
    // this buffer, so its size has to match what they expect.
    QByteArray param(int(sizeof(float)) * 60, '\0');
    float* p = reinterpret_cast<float*>(param.data());
    const QString file = entry.value("PresetFileName").toString();
    if (file.isEmpty()) {
        def_param(method, p);
        return param;
    }
    // A user preset carries its full path, while a factory name such as "Vibrant" becomes
    // "presets/Vibrant.xmp" among the resources.
    const QString path = QFileInfo(file).isAbsolute() ? file : factoryPresetPath(file);
    const QByteArray local = QFile::encodeName(path);
    // Here the entry's method and a real buffer are passed, unlike in the folder scan. On failure
    // the partly filled block is dropped rather than returned.
    if (path.isEmpty() || parse_xmp(local.constData(), method, p) <= 0) return QByteArray();
    return param;
}
