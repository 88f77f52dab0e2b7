// The preset side of MiscUtils, the preset catalogue: the built-in preset
// table, the user's preset files, the preset collections shipped as
// resources, favourites, the titles of the category filter menu, and method
// names and numbers. Its colour side (schemes, skinning) needs widgets and
// lives in tv_shell; this half is QtCore only so that the batch code shares
// it, and the window side can reach it as a base class.
//
// Conventions:
//  - A preset entry is a QVariantMap with the keys "PresetName",
//    "PresetMethod" (int), "PresetFileName" (built-in: the base name of
//    resources/presets/<name>.xmp, absent for the presets that stand for a
//    method's defaults; user presets: the full path), "PresetCategory"
//    (QStringList of localized category names) and, for user presets,
//    "UserPresetFolder". Consumers add "PresetParam" (240 bytes),
//    "SettingType" and "PresetID".
//  - Texts shown to the user go through the translation table of the
//    context "MiscUtils"; without a translation the English text stands.
//  - A result that the description calls "none" is std::nullopt (a folder
//    that cannot be listed), distinct from an empty list (an empty folder).
//  - The class keeps no state; every call may run on any thread, except
//    that the favourites merge touches the rating views it finds in the
//    entries (QObjects), which belong to the GUI thread.
//  - QtCore only, so that the batch tool can use it; the category menu
//    itself (a QMenu) is built by the views library from the titles here.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class MiscUtilsPresets {
  public:
    // The 41 built-in presets, in the order of the catalogue.
    static QVariantList factoryPresetsListArr();
    // "Architecture" and "Architecture 2", which no list includes.
    static QVariantList additionalFactoryPresets();

    // The user preset folder: "Presets" in the application's folder of the
    // user's data directory (the temporary folder when there is none).
    static QString userPresetFolder();
    // The user presets below `folder` (the user preset folder when empty),
    // at any depth, sorted by path; files that do not hold a settings block
    // of a known method are left out. nullopt when the folder cannot be
    // enumerated.
    static std::optional<QVariantList> userPresetsListArr(const QString& folder = QString());

    // Full paths of the sub-folders of the resource `resourceName` (any
    // type), in listing order; nullopt when it cannot be listed.
    static std::optional<QStringList> presetCollectionFoldersFor(const QString& resourceName);
    // Full paths of the regular ".xmp" files directly in `folder` (extension
    // in any case), in listing order; nullopt when it cannot be listed.
    static std::optional<QStringList> presetsForCollectionAtPath(const QString& folder);

    // Marks the favourites: `favorites` is the value of the user default
    // "PresetFavoriteList" (a list of preset identifiers). Returns `list`
    // itself when `favorites` is not a list; otherwise a new list in which
    // every favourite carries "Favorites" among its categories and, when
    // `needRemoveExistingFavorites`, every other entry loses it. An entry's
    // identifier is its "PresetID", else the property "presetID" of its
    // "PresetRatingView" (a QObject*), whose "ratingState" and "imageName"
    // properties are then updated.
    static QVariantList updatedPresetListFrom(const QVariantList& list, const QVariant& favorites,
                                              bool needRemoveExistingFavorites);

    // Titles of the category filter menu "Preset Filter" in order; an empty
    // text stands for a separator.
    static QStringList categoryMenuTitlesFrom(const QVariantList& entries);

    // Method name of 1, 2, 3, 4, 10, 11 and 15 (not localized); empty for
    // any other number.
    static QString customSettingRootNameForMethod(int method);
    // Method number of a localized method title; 0 for any other title.
    static int hdrProcessingMethodFromTitle(const QString& title);

    // Path of a built-in preset's XMP resource (it may not exist).
    static QString factoryPresetPath(const QString& presetFileName);
    // The settings of an entry as 240 bytes: read from its XMP file (a
    // built-in base name or a user path), or the method's defaults for an
    // entry without a file. Empty when the file cannot be read or holds no
    // block of the entry's method.
    static QByteArray presetParamForEntry(const QVariantMap& entry);

    // The localized form of a catalogue text (names and categories).
    static QString localized(const char* text);
};
