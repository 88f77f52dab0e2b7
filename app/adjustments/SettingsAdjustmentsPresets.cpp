// The adjustments window's preset menu: the entries it lists (built-in
// presets of the compact list, then the user's presets with their groups),
// the menu itself (a button with a menu, so that a group is a submenu),
// saving, loading and deleting preset files, the method defaults and the
// previous session, and the preset panel's notifications. Also the column of
// the preset panel beside the preview.
#include "SettingsAdjustments.h"

#include "Alerts.h"
#include "SettingsRangeCheck.h"
#include "AppPaths.h"
#include "FilePanels.h"
#include "Keys.h"
#include "MiscUtilsPresets.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "wq_settings.h"
#include "wq_xmp.h"
#include "WindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// Category names are looked up through the app's own translations, since the filters below compare
// them with the category lists of the presets.
QString loc(const char* text) {
    return MiscUtilsPresets::localized(text);
}

// What a menu item stands for: its title (the preset's name or a command)
// and, for a preset, its index in the entries.
struct ItemData {
    QString title;
    // Stays -1 for commands and for the "Unlisted" item, which have no entry behind them.
    int entry = -1;
};

QVariant itemData(const QString& title, int entry = -1) {
    return QVariantMap{{"title", title}, {"entry", entry}};
}

// An action without data, such as a separator, gives an empty title and -1, so callers need no
// test of their own.
ItemData itemOf(const QAction* a) {
    const QVariantMap m = a->data().toMap();
    return {m.value("title").toString(), m.value("entry", -1).toInt()};
}

// Menu texts treat "&" as a shortcut mark; a preset name shows it as is.
QString shownTitle(QString title) {
    // "Black & White" is shown as "Black && White". The item's data keeps the plain title, and
    // that is what names are compared with.
    return title.replace('&', "&&");
}

// A name typed for a preset file is one path component: no folder
// separators and no leading dots (no hidden file, no "..").
QString safeFileName(QString name) {
    // The slashes go before the dots are counted, so "/.x" first becomes ".x" and then "x". A name
    // made of dots alone ends up empty, which setSaveSettings takes as nothing to save.
    name.remove('/');
    name.remove(QChar('\0'));
    while (name.startsWith('.')) name.remove(0, 1);
    return name.trimmed();
}

// The extension rules of a saved preset: no extension gets ".xmp"; "xmp"
// in either case stays; any other extension becomes "xmp".
QString presetFileNameFor(const QString& name) {
    // Only the part after the last dot counts: "v1.2" becomes "v1.xmp" and "a." becomes "a.xmp".
    // Mixed case such as "a.Xmp" is neither of the two accepted spellings and is rewritten as
    // "a.xmp".
    const int dot = name.lastIndexOf('.');
    if (dot < 0) return name + ".xmp";
    const QString ext = name.mid(dot + 1);
    if (ext == "xmp" || ext == "XMP") return name;
    return name.left(dot) + ".xmp";
}

// The canonical path resolves links and is empty for a folder that does not exist, so two missing
// folders do not count as the same one.
bool sameFolder(const QString& a, const QString& b) {
    const QString ca = QDir(a).canonicalPath(), cb = QDir(b).canonicalPath();
    return !ca.isEmpty() && ca == cb;
}

// Whether `folder` is `root` or lies inside it (both resolved).
bool insideFolder(const QString& folder, const QString& root) {
    // The slash added to the root keeps a sibling with a longer name out: "/a/Presets2" starts
    // with "/a/Presets" but not with "/a/Presets/".
    const QString cf = QDir(folder).canonicalPath(), cr = QDir(root).canonicalPath();
    return !cf.isEmpty() && !cr.isEmpty() && (cf == cr || cf.startsWith(cr + '/'));
}

// Keeps the children of the panel's holder at its left edge and as wide as
// the thumbnails' scroll view: the panel places them from the window's
// right edge, which moves with the window.
class PanelHolder : public QObject {
  public:
    // The holder is the parent, so this object lives and dies with it and nobody needs to keep the
    // pointer. It watches all three widgets, because a move of any of them can break the layout.
    PanelHolder(QWidget* holder, QWidget* category, QScrollArea* scroll)
        : QObject(holder), holder_(holder), category_(category), scroll_(scroll) {
        holder->installEventFilter(this);
        category->installEventFilter(this);
        scroll->installEventFilter(this);
    }
    bool eventFilter(QObject* o, QEvent* e) override {
        const auto t = e->type();
        // fit() moves and resizes the watched widgets, which sends the same events back here;
        // busy_ stops that from recursing.
        if (!busy_ && (t == QEvent::Resize || t == QEvent::Move)) {
            busy_ = true;
            fit(o == holder_);
            busy_ = false;
        }
        // The event is only observed; returning false lets the widget handle it as usual.
        return false;
    }

  private:
    // The width follows the scroll view, which the panel resizes, and the height follows the
    // holder, which the column's layout resizes. When the holder itself changed, its width is left
    // alone and only the children are placed again.
    void fit(bool holderResized) {
        const int w = scroll_->width();
        if (!holderResized) holder_->setFixedWidth(w);
        // With a category menu 24 pixels high, the scroll view starts at 30, and in a holder of
        // 500 it gets 470. A holder shorter than that start gives height 0 rather than a negative
        // one.
        const int top = category_->sizeHint().height() + 6;
        category_->setGeometry(0, 0, w, category_->sizeHint().height());
        scroll_->setGeometry(0, top, w, std::max(0, holder_->height() - top));
    }
    QWidget* holder_;
    QWidget* category_;
    QScrollArea* scroll_;
    bool busy_ = false;
};

}  // namespace

QString SettingsAdjustments::presetFolder() {
    return MiscUtilsPresets::userPresetFolder();
}

// The folder that contains the preset folder: the path with its last component cut off.
QString SettingsAdjustments::appFolder() {
    return QFileInfo(presetFolder()).path();
}

// `present` tells a list not built yet from one built and found empty. Passing an empty list with
// false drops the cache, and the next populatePresetMenuList or presetNameForSettings builds it
// again.
void SettingsAdjustments::setPresetDicoArr(const QVariantList& list, bool present) {
    presetDicoArr_ = list;
    hasPresetDicoArr_ = present;
}

// Null until the button exists, so callers test the result before they touch the menu.
QMenu* SettingsAdjustments::presetMenu() const {
    return cmbPreset_ ? cmbPreset_->menu() : nullptr;
}

// The order of this list matters. Built-in presets come first, so a search by name or by settings
// finds them before a user's preset, and the menu items keep the index of their entry in it.
void SettingsAdjustments::generatePresetDicoArr() {
    QVariantList out;
    const QString fusion = loc("Fusion"), compact = loc("Compact List");
    for (const QVariant& v : MiscUtilsPresets::factoryPresetsListArr()) {
        const QVariantMap e = v.toMap();
        if (!e.contains("PresetName") || !e.contains("PresetMethod") ||
            !e.contains("PresetCategory"))
            continue;
        const int m = e.value("PresetMethod").toInt();
        const QStringList cats = e.value("PresetCategory").toStringList();
        // A batch settings window edits one method, so presets of any other are left out. A window
        // for tone mapping only leaves out the fusion category in the same way.
        if (isBatchSettingsPanel() && m != selectedMethod_) continue;
        if (isToneMappingOnly_ && cats.contains(fusion)) continue;
        if (!cats.contains(compact)) continue;
        // A resource that cannot be read leaves the preset out rather than
        // giving it settings that are not its own.
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        // A block holds one 4-byte float for each slot; a shorter one could not be read as
        // settings.
        if (param.size() < adj::kSlots * 4) {
            AppPaths::logLine("Preset resource unreadable: " + e.value("PresetName").toString());
            continue;
        }
        out << QVariantMap{{"PresetName", e.value("PresetName")},
                           {"PresetMethod", m},
                           {"PresetParam", param},
                           {"SettingType", "Preset"},
                           {"PresetCategory", cats},
                           {"PresetID", e.value("PresetName")}};
    }
    // Without a list of user presets the loop runs over an empty one, and the built-in presets
    // remain.
    const auto user = MiscUtilsPresets::userPresetsListArr(presetFolder());
    for (const QVariant& v : user.value_or(QVariantList())) {
        const QVariantMap e = v.toMap();
        if (!e.contains("PresetName") || !e.contains("PresetMethod") ||
            !e.contains("PresetCategory") || !e.contains("PresetFileName") ||
            !e.contains("UserPresetFolder"))
            continue;
        const int m = e.value("PresetMethod").toInt();
        // Only methods this window has a page for can be applied.
        if (!adj::isTableMethod(m)) continue;
        if (isBatchSettingsPanel() && m != selectedMethod_) continue;
        const QStringList cats = e.value("PresetCategory").toStringList();
        if (isToneMappingOnly_ && cats.contains(fusion)) continue;
        const QByteArray param = MiscUtilsPresets::presetParamForEntry(e);
        if (param.size() < adj::kSlots * 4) continue;
        // A user's preset is identified by its file name, a built-in one by its preset name. The
        // folder goes along because the menu builds its submenus from it.
        out << QVariantMap{{"PresetName", e.value("PresetName")},
                           {"PresetMethod", m},
                           {"PresetParam", param},
                           {"SettingType", "User Preset"},
                           {"PresetCategory", cats},
                           {"UserPresetFolder", e.value("UserPresetFolder")},
                           {"PresetID", e.value("PresetFileName")}};
    }
    // Marked as present even when nothing passed the filters, so that an empty result is not built
    // again on each call.
    setPresetDicoArr(out, true);
}

// The menu is a child of the button and goes with it. The button starts with the text that
// selectPresetMenuItem also falls back to when no item fits.
QPushButton* SettingsAdjustments::makePresetMenuButton(QWidget* parent) {
    auto* button = new QPushButton(tr("Unlisted"), parent);
    auto* menu = new QMenu(button);
    menu->setObjectName("presetMenu");
    button->setMenu(menu);
    return button;
}

// Rebuilds the whole menu from the cached entries. After a change to the preset files, the cache
// has to be dropped with setPresetDicoArr first, or the old entries come back.
void SettingsAdjustments::populatePresetMenuList() {
    if (isSetPresetForBatchPlugin_) return;
    if (!hasPresetDicoArr_) generatePresetDicoArr();
    QMenu* menu = presetMenu();
    if (!menu) return;
    // Items are taken away only from a menu that is not running its action
    // (the actions call in through a queued call).
    for (QMenu* sub : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
    // Clearing removes the actions, but the submenus are children of the menu in their own right,
    // which is why they are deleted separately above.
    menu->clear();

    // Title and index are copied into the connection, so the click still knows what it stood for
    // after the queued delay, even if the menu has been rebuilt and the action is gone.
    auto add = [this](QMenu* to, const QString& title, int entry = -1) {
        QAction* a = to->addAction(shownTitle(title));
        a->setData(itemData(title, entry));
        connect(a, &QAction::triggered, this, [this, title, entry] {
            QMetaObject::invokeMethod(
                this, [this, title, entry] { clickPreset(title, entry); }, Qt::QueuedConnection);
        });
        return a;
    };
    add(menu, tr("Load Preset..."));
    if (isMainAdjustmentWindow()) {
        add(menu, tr("Save Preset..."));
        add(menu, tr("Delete Preset..."));
    }
    menu->addSeparator();
    if (method_has_settings(selectedMethod_)) add(menu, tr("Defaults for current method"));

    const UserDefaults& d = UserDefaults::standard();
    bool previous = false;
    // "Previous Session" is offered only if there is a stored block for the stored method and this
    // window can use that method. Method 12 is left out in a window for tone mapping only, and a
    // batch window accepts just its selected method.
    if (d.hasKey("PreviousProcessingMethod")) {
        const int m = int(d.integerForKey("PreviousProcessingMethod"));
        previous =
            (!isBatchSettingsPanel() || m == selectedMethod_) &&
            (!isToneMappingOnly_ || m < 10 || m > 19) &&
            !d.objectForKey(QString("PreviousSettingsMethod%1").arg(m)).toByteArray().isEmpty();
    }
    if (previous) add(menu, tr("Previous Session"));
    // Position at which "Unlisted" is inserted. In the main window with both optional items the
    // menu holds Load, Save, Delete, a separator, Defaults and Previous Session, numbered 0 to 5,
    // so it goes in before number 5. A menu with fewer than p items gets none.
    const int p = previous ? 5 : 4;
    if (menu->actions().size() >= p) {
        // Shown only as the selected item when the settings match no preset.
        auto* unlisted = new QAction(tr("Unlisted"), menu);
        unlisted->setData(itemData(tr("Unlisted")));
        // Being disabled is also how selectPresetMenuItem recognizes this item, so a preset that
        // happens to have the same name is not mistaken for it.
        unlisted->setEnabled(false);
        const QList<QAction*> items = menu->actions();
        // A null position appends the item: with Load, Save, Delete and the separator alone, p is
        // 4 and there is no item 4.
        menu->insertAction(p < items.size() ? items[p] : nullptr, unlisted);
    }

    if (hasPresetDicoArr_) {
        menu->addSeparator();
        QMenu* group = nullptr;
        QString groupName;
        bool firstUser = true;
        // A submenu is attached once it is filled, which puts it after the items added so far.
        // Without an open group this does nothing.
        auto closeGroup = [&] {
            if (!group) return;
            menu->addMenu(group);
            group = nullptr;
        };
        for (int k = 0; k < presetDicoArr_.size(); ++k) {
            const QVariantMap e = presetDicoArr_[k].toMap();
            const QString type = e.value("SettingType").toString();
            if (type != "Preset" && type != "User Preset") continue;
            const QString name = e.value("PresetName").toString();
            // Built-in presets go straight into the menu, even though their categories are known.
            if (type == "Preset") {
                add(menu, name, k);
                continue;
            }
            if (firstUser) {
                closeGroup();
                menu->addSeparator();
                firstUser = false;
            }
            const QString folder = e.value("UserPresetFolder").toString();
            // This marker in place of a group name means the preset belongs to no group, so it
            // becomes an item of the menu itself.
            if (folder == "UserPresetTonvantaraMainFolder") {
                closeGroup();
                add(menu, name, k);
                continue;
            }
            // Neighbouring entries of one folder share a submenu. With folders A, A, B the first
            // two go into one submenu, and the third closes it and opens another; the grouping
            // relies on a folder's entries standing together in the list.
            if (group && folder != groupName) closeGroup();
            if (!group) {
                group = new QMenu(shownTitle(folder), menu);
                groupName = folder;
            }
            // The index k, not only the name, goes with the item, so presets of the same name in
            // two groups stay distinct when clicked.
            add(group, name, k);
        }
        // The last group has no following entry to close it and would otherwise never appear in
        // the menu.
        closeGroup();
    }
    // The rebuilt items carry no mark, so the current preset is looked up and marked again.
    selectPresetMenuItem(isSetPresetForBatchPlugin_ ? QString() : currentPresetName_);
}

// Moves the mark to the item with this name and shows its text on the button. An empty or unknown
// name falls back to "Unlisted". It only changes what is shown and applies no settings.
void SettingsAdjustments::selectPresetMenuItem(const QString& name) {
    QMenu* menu = presetMenu();
    if (!menu) return;
    QAction* chosen = nullptr;
    QAction* unlisted = nullptr;
    // Goes down into the group submenus as well; a std::function is used because the lambda has to
    // call itself.
    std::function<void(QMenu*)> walk = [&](QMenu* m) {
        for (QAction* a : m->actions()) {
            if (a->menu()) {
                walk(a->menu());
                continue;
            }
            const QString title = itemOf(a).title;
            // The first item of that name wins, in menu order. The walk still continues to the
            // end, since the old mark may sit on a later item.
            if (!chosen && !name.isEmpty() && title == name) chosen = a;
            if (!unlisted && title == tr("Unlisted") && !a->isEnabled()) unlisted = a;
            // Only the chosen item shows a mark.
            a->setChecked(false);
            a->setCheckable(false);
        }
    };
    walk(menu);
    if (!chosen) chosen = unlisted;
    if (chosen) {
        // Only a checkable action can be checked, so this has to come first.
        chosen->setCheckable(true);
        chosen->setChecked(true);
    }
    // The item's text is taken with its doubled "&", because a button treats that sign as a
    // shortcut mark too.
    cmbPreset_->setText(chosen ? chosen->text() : tr("Unlisted"));
}

// Finds a preset by its content: the same method and the same bytes in all slots. One float that
// differs in its last bit is no match. The first match in list order gives the name, and an empty
// string means the settings belong to no preset.
QString SettingsAdjustments::presetNameForSettings(int method, const QByteArray& settings) {
    if (!hasPresetDicoArr_) generatePresetDicoArr();
    for (const QVariant& v : presetDicoArr_) {
        const QVariantMap e = v.toMap();
        if (e.value("PresetMethod").toInt() == method &&
            e.value("PresetParam").toByteArray().left(adj::kSlots * 4) ==
                settings.left(adj::kSlots * 4))
            return e.value("PresetName").toString();
    }
    return QString();
}

// Returns true once the user has been told, so a caller only has to stop. Callers ask this before
// they set a preset name or apply anything, which leaves the current state as it was after a
// refusal.
bool SettingsAdjustments::refusesPreset(const QString& name, const QByteArray& settings,
                                        int method) {
    // A value no control gives (a file edited by hand, a damaged defaults
    // file) is refused, named, rather than clamped into something the user
    // did not choose.
    const QString bad = adj::settingOutOfRange(settings, method);
    if (bad.isEmpty()) return false;
    AppPaths::logLine(QString("preset %1 refused: %2 out of range").arg(name, bad));
    Alerts::show(tr("Error"), adj::presetRefusal(name, bad), tr("OK"));
    return true;
}

void SettingsAdjustments::applyPresetSettings(int method, const QByteArray& settings) {
    // The constructor with pointer and size makes a copy of its own, so the rendering parameters
    // do not share a buffer with the preset entry. The parameters are set before the bulk update
    // for that method is started.
    updateBaseOrSelectionHdrRenderingParam(method,
                                           QByteArray(settings.constData(), settings.size()));
    handleBulkSettingsUpdateForMethod(method, true);
}

// Commands are recognized by their translated titles, so the texts here must be the same as those
// in populatePresetMenuList. Whatever matches none of them is taken as a preset.
void SettingsAdjustments::clickPreset(const QString& title, int entry) {
    if (title == tr("Load Preset...")) {
        setLoadSettings();
    } else if (title == tr("Save Preset...")) {
        setSaveSettings();
    } else if (title == tr("Delete Preset...")) {
        setDeleteSettings();
    } else if (title == tr("Previous Session")) {
        const UserDefaults& d = UserDefaults::standard();
        // The menu item was built earlier and the defaults may have changed since, so the stored
        // method and block are read and tested again.
        if (!d.hasKey("PreviousProcessingMethod")) return;
        const int m = int(d.integerForKey("PreviousProcessingMethod"));
        const QByteArray data =
            d.objectForKey(QString("PreviousSettingsMethod%1").arg(m)).toByteArray();
        // Settings read back from the user's defaults file are held to the
        // method's ranges like every other stored block.
        if (data.size() < adj::kSlots * 4 || !adj::isTableMethod(m)) return;
        const QString stored = d.stringForKey("PreviousProcessingPreset");
        // The session's preset name is used if one was stored; otherwise the session itself gives
        // the name.
        const QString name = stored.isEmpty() ? QString("Previous Session") : stored;
        if (refusesPreset(name, data, m)) return;
        // A false result stops here, before the name or the settings change.
        if (!hasResetSelectiveAdjustments("PreviousSession")) return;
        setCurrentPresetName(name);
        applyPresetSettings(m, adj::validatedPresetData(data, m));
    } else if (title == tr("Defaults for current method")) {
        if (!method_has_settings(selectedMethod_)) return;
        setCurrentPresetName(
            tr(adj::presetNameForDefaultMethod(selectedMethod_).toUtf8().constData()));
        // True asks for the default colors too, so nothing of the current settings is kept.
        applyPresetSettings(selectedMethod_, getDefaultParam(selectedMethod_, true));
    } else {
        // The entry clicked; else the first of that name.
        QVariantMap e;
        // The click arrives through a queued call, and the list may have been rebuilt in between.
        // The index is used only if the entry there still has the clicked title.
        if (entry >= 0 && entry < presetDicoArr_.size() &&
            presetDicoArr_[entry].toMap().value("PresetName").toString() == title)
            e = presetDicoArr_[entry].toMap();
        // Runs only while no entry has been found, so it is skipped when the index was good and
        // stops at the first match.
        for (int k = 0; e.isEmpty() && k < presetDicoArr_.size(); ++k)
            if (presetDicoArr_[k].toMap().value("PresetName").toString() == title)
                e = presetDicoArr_[k].toMap();
        if (e.isEmpty() || !e.contains("PresetMethod") || !e.contains("PresetParam")) {
            // Nothing was applied, so the selection shown is brought back in line with the current
            // preset.
            refreshPresetSelections();
            return;
        }
        const int m = e.value("PresetMethod").toInt();
        const QByteArray param = e.value("PresetParam").toByteArray();
        if (!adj::isTableMethod(m) || param.size() < adj::kSlots * 4) return;
        if (refusesPreset(title, param, m)) {
            refreshPresetSelections();
            return;
        }
        setCurrentPresetName(title);
        applyPresetSettings(m, param);
    }
    refreshPresetSelections();
}

// Writes the current method's stored settings to a file. The menu and the panel are rebuilt only
// when the file went into the presets folder; a file saved elsewhere is an export and changes
// nothing in the window.
void SettingsAdjustments::setSaveSettings() {
    const MyDocument* d = doc();
    const QString docName = d ? QFileInfo(d->fileName()).completeBaseName() : QString();
    // For a document "a.b.tif" the proposed name is "a.b.xmp": only the last extension is dropped.
    const QString proposed = docName.isEmpty() ? QString("MySettings.xmp") : docName + ".xmp";
    const QString folder = FilePanels::presetsFolder();
    QString chosen;
    // A function set here answers in place of the dialog; loading and deleting have the same kind
    // of hook. An empty path counts as cancelled.
    if (presetDialogs_.savePath) {
        chosen = presetDialogs_.savePath(folder, proposed);
    } else {
        QFileDialog dialog(isWindowLoaded() ? window() : nullptr,
                           tr("Saving current settings as Preset"));
        dialog.setObjectName("presetSavePanel");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        FilePanels::prepare(dialog, {folder});
        FilePanels::followNameField(dialog);
        dialog.selectFile(proposed);
        if (dialog.exec() == QDialog::Accepted) chosen = dialog.selectedFiles().value(0);
    }
    if (chosen.isEmpty()) return;
    const QFileInfo picked(chosen);
    const QString name = safeFileName(picked.fileName());
    if (name.isEmpty()) return;
    // The path is put together again from the cleaned name, so the file written can differ from
    // the one picked: "v1.2" is saved as "v1.xmp", and the preset is then called "v1".
    const QString fileName = presetFileNameFor(name);
    const QString dir = picked.absolutePath();
    const QString path = dir + '/' + fileName;
    const QString base = QFileInfo(fileName).completeBaseName();
    const bool inPresets = sameFolder(dir, folder);
    // The menu uses these titles for items of its own. The names are refused only in the presets
    // folder, since files elsewhere do not become menu items.
    if (inPresets && (base == tr("Defaults for current method") || base == tr("Previous Session") ||
                      base == tr("Unlisted"))) {
        Alerts::show(tr("Error"),
                     tr("File name %1 is reserved. Please choose another one.\r\n\r\n").arg(base),
                     tr("OK"));
        return;
    }
    if (settingValuesDico_.isEmpty()) {
        AppPaths::logLine(QString("settingValuesDico nil for method: %1").arg(selectedMethod_));
        return;
    }
    const QByteArray settings = storedSettings(selectedMethod_);
    // write_xmp gets a bare float pointer and no length, so the size has to be checked before the
    // call.
    if (settings.size() < adj::kSlots * 4) {
        AppPaths::logLine(
            QString("settingValuesDico does not have data for method: %1").arg(selectedMethod_));
        return;
    }
    // The settings writer replaces the file whole (through a link, the file
    // it leads to): a failed write never leaves a half preset, nor a file
    // the preset lists would read, and the old preset stays.
    const int r = write_xmp(QFile::encodeName(path).constData(), selectedMethod_,
                            reinterpret_cast<const float*>(settings.constData()));
    AppPaths::logLine(QString("write_xmp: %1 to file: %2").arg(r).arg(path));
    // Only a positive result counts as written.
    if (!inPresets || r <= 0) return;
    // The cache is dropped first, so that the menu below is built from the files as they are now.
    // The name is set last, when the new preset already has its item.
    setPresetDicoArr({}, false);
    populatePresetMenuList();
    if (presets_) presets_->refreshPresetList();
    setCurrentPresetName(base);
    refreshPresetSelections();
}

void SettingsAdjustments::setLoadSettings() {
    QString path;
    if (presetDialogs_.loadPath) {
        path = presetDialogs_.loadPath(QString());
    } else {
        QFileDialog dialog(isWindowLoaded() ? window() : nullptr,
                           tr("Loading Preset from XMP file"));
        dialog.setObjectName("presetLoadPanel");
        FilePanels::prepare(dialog, {FilePanels::presetsFolder()});
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setLabelText(QFileDialog::Accept, tr("Load"));
        dialog.setNameFilter("XMP (*.xmp *.XMP)");
        if (dialog.exec() == QDialog::Accepted) path = dialog.selectedFiles().value(0);
    }
    if (path.isEmpty()) return;
    const QByteArray local = QFile::encodeName(path);
    const QString notHdr = tr("XMP file does not contain HDR Rendering settings.\r\n\r\n");
    const QString unreadable = tr("Error found when reading XMP file.\r\n\r\n");
    // The file is parsed twice. This pass asks for the method alone and passes no buffer; the
    // second reads the values for that method once the window is known to accept it.
    const int m = parse_xmp(local.constData(), -1, nullptr);
    // -5: a settings block without a method this reader knows.
    if (m < 0 && m != -5) {
        Alerts::show(tr("Error"), unreadable, tr("OK"));
        return;
    }
    // A file naming no method this window can show is not a preset of ours;
    // said before the method tests, which would name no method.
    if (!adj::isTableMethod(m)) {
        Alerts::show(tr("Error"), notHdr, tr("OK"));
        return;
    }
    if (isBatchSettingsPanel() && m != selectedMethod_) {
        // Both methods are named as in the list of Custom Settings; the file's one appears twice
        // in the message, as %1 and again as %3.
        const QString theirs = MiscUtilsPresets::customSettingRootNameForMethod(m);
        const QString ours = MiscUtilsPresets::customSettingRootNameForMethod(selectedMethod_);
        Alerts::show(tr("Error"),
                     tr("The preset you selected belongs to the method %1 while the settings you "
                        "are customizing belongs to the method %2.\n\nTo load this preset, "
                        "please click on the OK button, and select %3 on the list of Custom "
                        "Settings.")
                         .arg(theirs, ours, theirs),
                     tr("OK"));
        return;
    }
    // Methods from 10 up are treated as fusion here, which needs more than one photograph.
    if (m >= 10 && isToneMappingOnly_) {
        Alerts::show(tr("Error"),
                     tr("The preset you selected is an Exposure Fusion preset.  Exposure Fusion "
                        "is not available when a single image is loaded.  You will need to load "
                        "bracketed photos to use this preset."),
                     tr("OK"));
        return;
    }
    // Filled with zeros, so a slot the parser does not write has a defined value.
    QByteArray block(adj::kSlots * 4, '\0');
    const int r = parse_xmp(local.constData(), m, reinterpret_cast<float*>(block.data()));
    if (r < 1) {
        // 0 and -5 are reported as a file without usable settings, any other failure as a file
        // that could not be read.
        Alerts::show(tr("Error"), r == 0 || r == -5 ? notHdr : unreadable, tr("OK"));
        return;
    }
    // The file's name without its extension stands for the preset in the refusal.
    if (refusesPreset(QFileInfo(path).completeBaseName(), block, m)) return;
    if (!hasResetSelectiveAdjustments("NewPreset")) return;
    // The method comes from the file, so outside a batch window loading a preset can also switch
    // the method.
    applyPresetSettings(m, adj::validatedPresetData(block, m));
}

void SettingsAdjustments::setDeleteSettings() {
    const QString folder = presetFolder();
    if (!QFileInfo(folder).isDir()) {
        Alerts::show(tr("Error"), tr("Presets folder does not exist.\r\n\r\n"), tr("OK"));
        return;
    }
    QString path;
    if (presetDialogs_.deletePath) {
        path = presetDialogs_.deletePath(folder);
    } else {
        QFileDialog dialog(isWindowLoaded() ? window() : nullptr, tr("Delete Preset"));
        dialog.setObjectName("presetDeletePanel");
        FilePanels::prepare(dialog, {folder});
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setLabelText(QFileDialog::Accept, tr("Delete"));
        dialog.setNameFilter("XMP (*.xmp *.XMP)");
        if (dialog.exec() == QDialog::Accepted) path = dialog.selectedFiles().value(0);
    }
    if (path.isEmpty()) return;
    // The file is only described here; whether it may be removed is tested after the confirmation,
    // on the same path.
    const QFileInfo file(path);
    bool confirmed = false;
    if (presetDialogs_.confirmDelete) {
        confirmed = presetDialogs_.confirmDelete(file.fileName());
    } else {
        QMessageBox box(QMessageBox::NoIcon, QString(),
                        tr("Are you sure you want to delete %1? \r\n\r\n").arg(file.fileName()),
                        QMessageBox::NoButton, isWindowLoaded() ? window() : nullptr);
        box.setObjectName("presetDeleteAlert");
        QPushButton* del = box.addButton(tr("Delete"), QMessageBox::AcceptRole);
        box.addButton(tr("Cancel"), QMessageBox::RejectRole);
        box.setDefaultButton(del);
        box.exec();
        // Compared with the button itself, so closing the box in another way counts as no.
        confirmed = box.clickedButton() == del;
    }
    if (!confirmed) return;
    // Only a preset file of the presets folder (or one of its groups) goes;
    // a link is removed itself, never what it points to.
    const bool removable = insideFolder(file.absolutePath(), folder) &&
                           (file.isFile() || file.isSymLink()) &&
                           file.suffix().compare("xmp", Qt::CaseInsensitive) == 0;
    // The test resolves the folder the file lies in, not the file, so a link is judged by where it
    // sits. The link test also lets a link with a missing target be removed. A refused file and a
    // failed removal give the same message.
    if (!removable || !QFile::remove(file.absoluteFilePath())) {
        Alerts::show(tr("Error"), tr("Could not delete %1").arg(file.absoluteFilePath()), tr("OK"));
        return;
    }
    // The entries are built again, as after a save, so that the deleted
    // preset leaves the menu and the panel at once.
    setPresetDicoArr({}, false);
    // If the deleted preset was the current one, its name is no longer found and the selection
    // falls back to "Unlisted".
    populatePresetMenuList();
    if (presets_) presets_->refreshPresetList();
}

// Gives the default block of a method. With defaultColors false, slots 21 to 49 are taken from the
// method's stored settings instead. A method below 1 has no block and gives an empty array.
QByteArray SettingsAdjustments::getDefaultParam(int method, bool defaultColors) const {
    if (method < 1) return QByteArray();
    QByteArray b = adj::defaultBlock(method);
    const QByteArray current = storedSettings(method);
    if (!defaultColors && current.size() >= adj::kSlots * 4) {
        float* out = reinterpret_cast<float*>(b.data());
        const float* in = reinterpret_cast<const float*>(current.constData());
        // Copies 29 floats, bytes 84 to 199 of the block, so both blocks must have at least 50
        // slots. If the stored block is too short, the defaults stay complete.
        for (int k = 21; k <= 49; ++k) out[k] = in[k];
    }
    return b;
}

void SettingsAdjustments::loadCollections() {
    if (presets_) presets_->showHideCollection(true);
    if (auto* c = qobject_cast<QComboBox*>(controls_.value("cmbPresetCategory"))) {
        const int i = c->findText(loc("Velmora Collections"));
        // findText gives -1 when the menu lacks the category; the current choice then stays.
        if (i >= 0) c->setCurrentIndex(i);
    }
}

void SettingsAdjustments::hideCollections() {
    if (presets_) presets_->showHideCollection(false);
}

// Announces the current preset's name now that there are thumbnails to match it with.
void SettingsAdjustments::presetThumbsLoaded() {
    hasLoadedPresetThumbs_ = true;
    NotificationCenter::defaultCenter().post(NotificationName::kPresetItemSelected, this,
                                             {{"presetLabel", currentPresetName_}});
}

// A click on a thumbnail passes the same checks as a menu entry, but brings its settings along
// instead of an index. A missing method reads as 0 and has to pass the method test like any other.
void SettingsAdjustments::presetThumbnailSelected(const QVariantMap& info) {
    if (info.isEmpty() || !info.contains("presetParam")) return;
    const int m = info.value("presetMethod").toInt();
    const QByteArray param = info.value("presetParam").toByteArray();
    if (!adj::isTableMethod(m) || param.size() < adj::kSlots * 4) return;
    const QString label = info.value("presetLabel").toString();
    if (refusesPreset(label, param, m)) return;
    if (!hasResetSelectiveAdjustments("NewPreset")) return;
    setCurrentPresetName(label);
    applyPresetSettings(m, param);
}

void SettingsAdjustments::observePresetNotifications() {
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    // The observers can be called after the window is gone; the guarded pointer is null by then,
    // while a plain one would dangle.
    QPointer<SettingsAdjustments> self(this);
    // Only this window's panel and thumbnails count: another document's
    // adjustments window posts the same names. Handled on the GUI thread.
    auto ours = [self](const void* sender) {
        if (!self || !sender) return false;
        // The cast to void gives the address of the complete object, so the comparison also holds
        // when presets_ points to a base class inside it.
        if (self->presets_ && sender == dynamic_cast<const void*>(self->presets_.get()))
            return true;
        if (!self->isWindowLoaded()) return false;
        // Looked up at each notification, because thumbnails may be created and removed after the
        // observers are registered.
        const auto thumbs = self->window()->findChildren<WQPresetThumbView*>();
        return std::any_of(thumbs.begin(), thumbs.end(), [sender](const WQPresetThumbView* t) {
            return static_cast<const void*>(t) == sender;
        });
    };
    observers_.push_back(
        nc.addObserver(NotificationName::kPresetThumbSelected, [self, ours](const Notification& n) {
            if (!ours(n.sender)) return;
            const QVariantMap info = n.userInfo;
            // Runs at once when already on the window's thread and is queued otherwise. The info
            // is copied because the notification may not outlive the queued call, and the window
            // is tested again because it may close before then.
            QMetaObject::invokeMethod(self.data(), [self, info] {
                if (self) self->presetThumbnailSelected(info);
            });
        }));
    observers_.push_back(
        nc.addObserver(NotificationName::kPresetThumbsLoaded, [self, ours](const Notification& n) {
            if (!ours(n.sender)) return;
            QMetaObject::invokeMethod(self.data(), [self] {
                if (self) self->presetThumbsLoaded();
            });
        }));
}

// ---------------------------------------------------------------- the panel's column

QWidget* SettingsAdjustments::makePresetPanelColumn(QWidget* parent) {
    // Builds the widgets the preset panel works with. Each is stored in controls_ under its object
    // name, and addPresetPanelProperties hands them over by the same names, so a renamed widget
    // has to change in both places.
    auto* column = new QWidget(parent);
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        controls_.insert(name, widget);
        return widget;
    };
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(6);

    auto* tabs = new QHBoxLayout;
    tabs->setSpacing(4);
    auto* builtin = static_cast<QPushButton*>(
        add(new QPushButton(tr("Built-in"), column), "btnPresetsBuiltin"));
    auto* custom =
        static_cast<QPushButton*>(add(new QPushButton(tr("Custom"), column), "btnPresetsCustom"));
    auto* zoom =
        static_cast<QPushButton*>(add(new QPushButton(tr("Large"), column), "btnZoomThumbs"));
    auto* two =
        static_cast<QPushButton*>(add(new QPushButton(tr("2 Columns"), column), "btnTwoColumns"));
    zoom->setToolTip(tr("Large thumbnails"));
    two->setToolTip(tr("Two columns of thumbnails"));
    // The buttons can stay pressed, but nothing here makes them exclusive; no button group ties
    // Built-in and Custom together.
    for (QPushButton* b : {builtin, custom, zoom, two}) b->setCheckable(true);
    tabs->addWidget(builtin, 1);
    tabs->addWidget(custom, 1);
    v->addLayout(tabs);
    auto* options = new QHBoxLayout;
    options->setSpacing(4);
    options->addWidget(zoom);
    options->addWidget(two);
    options->addStretch(1);
    v->addLayout(options);

    // The category menu and the thumbnails, placed by the panel itself.
    auto* holder = new QWidget(column);
    holder->setObjectName("boxPresetHolder");
    auto* category = add(new QComboBox(holder), "cmbPresetCategory");
    auto* scroll = static_cast<QScrollArea*>(add(new QScrollArea(holder), "scrollPreset"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The arrows step through the thumbnails while it has the focus; without
    // a frame of its own it shows the focus with a ring.
    WindowController::showFocusRing(scroll);
    // The box keeps the size it is given instead of being stretched to the view, so it has to be
    // resized whenever its contents need more room.
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* box = new QWidget;
    box->setObjectName("boxPresetMain");
    // Entered by hand because the box has no parent yet; setWidget below makes the scroll area its
    // owner.
    controls_.insert("boxPresetMain", box);
    box->resize(146, 100);
    scroll->setWidget(box);
    for (const char* name : {"txtNoPreset", "txtNoFavorite"}) {
        auto* label = static_cast<QLabel*>(add(new QLabel(box), name));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        // Both messages start hidden inside the thumbnails' box.
        label->hide();
    }
    // One column of small thumbnails; the panel widens it for more.
    scroll->resize(164, 500);
    // The same width as the scroll view above, so the two agree before the first resize event
    // reaches PanelHolder.
    holder->setFixedWidth(164);
    new PanelHolder(holder, category, scroll);
    v->addWidget(holder, 1);

    // The import panel's accessory: a group for the imported presets.
    auto* accessory = add(new QWidget(column), "accessoryImportView");
    auto* a = new QHBoxLayout(accessory);
    a->addWidget(add(new QCheckBox(tr("Import into group:"), accessory), "chkImportGroup"));
    a->addWidget(add(new QLineEdit(accessory), "txtImportGroup"));
    // The accessory belongs to the column but is in none of its layouts, so it takes no space
    // there.
    accessory->hide();
    return column;
}

// Adds the panel's widgets to the properties. A control that was not created is left out rather
// than passed as null, so the receiver has to expect missing keys.
void SettingsAdjustments::addPresetPanelProperties(QVariantMap& p) const {
    // The widgets are stored as QObject pointers, so a reader has to take them out as that type
    // and cast them.
    auto obj = [](QObject* o) { return QVariant::fromValue(o); };
    for (const char* name :
         {"boxPresetMain", "scrollPreset", "cmbPresetCategory", "btnPresetsBuiltin",
          "btnPresetsCustom", "btnZoomThumbs", "btnTwoColumns", "txtNoPreset", "txtNoFavorite",
          "accessoryImportView", "chkImportGroup", "txtImportGroup"})
        if (QWidget* c = controls_.value(name)) p.insert(name, obj(c));
    // Fusion presets need the low-resolution photographs and their dump.
    const MyDocument* d = doc();
    // Fusion counts as possible only with a document that has low-resolution images, a dump path
    // and at least two images. No document, or a single photograph, gives true.
    p.insert("isTmOnly", !(d && !d->lowResSourceImages().isEmpty() &&
                           !d->sourceImagesDumpPath().isEmpty() && d->imagesCount() >= 2));
}
