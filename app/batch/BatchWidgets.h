// Small helpers that every batch window and sheet builds its widgets with:
// the translated texts, object names that tests and style sheets find the
// controls by, pop-ups with separators, and the dark list colours.
#pragma once

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QAbstractButton;
class QAbstractScrollArea;
class QComboBox;
class QDialog;
class QLineEdit;
class QWidget;
class MiscUtils;

namespace batchui {

// A visible text of the batch windows, through the translation table.
QString tr_(const char* text);

template <class T>
T* named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// A pop-up named `name` with `items` (an empty text stands for a
// separator) and the item `selected` chosen.
QComboBox* combo(const char* name, const QStringList& items, int selected);

// The items of the menus both batch windows share: the white balance
// ("Custom" last when asked for), the finishing contrast and sharpening
// presets ("None", a separator, the presets).
QStringList whiteBalanceTitles(bool withCustom);
QStringList contrastPresetTitles();
QStringList sharpenPresetTitles();

// A folder chosen in a dialog titled `title` starting in `start` (its
// button "Select"); empty when cancelled.
QString chooseFolder(QWidget* parent, const QString& title, const QString& start, bool allowCreate);
// Existing files chosen in a dialog titled `title` starting in `start`;
// empty when cancelled.
QStringList chooseFiles(QWidget* parent, const QString& title, const QString& start);

// The destination controls: the field shows the source folder unless the
// destination is custom; the choose button and the field are offered for a
// custom destination (the field once one was chosen), the custom choice
// once there is a source folder.
void changeDestination(QAbstractButton* optCustom, QLineEdit* txtDestPath,
                       QAbstractButton* btnChooseDest, const QString& sourcePath,
                       const QString& destPath);

// Opens a sheet with the focus on its first control: a sheet shown again
// would otherwise start where the user left it the last time.
void openAtFirstControl(QDialog* sheet);

// Path fields take the dark button colour in the dark scheme.
void darkPathField(QLineEdit* field, const MiscUtils& scheme);

// The report's line ends ("\r\n", and "\r" inside the final link line) as
// a text view shows them.
QString displayText(QString text);

// Lists and reports take the dark list colour in the dark scheme, so that
// the scheme's light text stays readable on them.
void darkListColours(QAbstractScrollArea* view, const MiscUtils& scheme);

// Skins the batch window or panel `window` now and at every change of the
// scheme: the window's skinning, then its path fields and lists in the
// dark colours (dark scheme) or back in the window's own (light scheme).
void followScheme(QWidget* window, QList<QLineEdit*> pathFields, QList<QAbstractScrollArea*> lists,
                  std::function<void()> after = {});

// The final report as the view's HTML: fixed-pitch text, with the last
// occurrence of `resPath` (when given) a link to that folder in `linkColour`.
QString reportHtml(const QString& report, const QString& resPath, const QString& linkColour);

// Places a batch window that is about to show whole on its screen's free
// area, the window manager's frame (title bar and borders) included:
// centred, and no larger than the area less the frame. The frame is taken
// from a framed window of the program while this one has none yet; once
// the window manager has framed it, a frame that still reaches past the
// area is brought back onto it. Nothing is done offscreen (no window
// manager, no real screen) or for a window already shown; false then, and
// the window is left to the program's own placing.
// Given `after`, a visible window of the same kind, the frame goes below
// and to the right of that one's instead of the centre.
bool placeWholeOnScreen(QWidget* window, const QWidget* after = nullptr);

// Opens a folder of results (the report's link); tests replace the opener.
using FolderOpener = std::function<void(const QString& path)>;
void setFolderOpener(FolderOpener opener);
void openFolder(const QString& path);

// Runs the adjustments window's batch settings panel (nib type 2) modally
// with the custom settings dictionary and the exposure list; `answer`
// receives its dictionary after OK. Returns the panel's code (1 OK), 0 when
// no panel can be made.
int runSettingsPanel(const QVariantMap& dico, const QVariantList& evList, QVariantMap& answer);
// Whether a settings panel can be made at all.
bool settingsPanelAvailable();

// A question with several buttons (the first is the default); returns the
// index of the button chosen. Tests replace the asker to answer it.
using Asker =
    std::function<int(const QString& title, const QString& message, const QStringList& buttons)>;
void setAsker(Asker asker);
int ask(const QString& title, const QString& message, const QStringList& buttons);

}  // namespace batchui
