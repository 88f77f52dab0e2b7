// What the document and the other windows use of the workflow windows
// (subsystem 8): the document image window, the progress window, the
// Selected Photos dialog, the workflow shortcuts window, the preferences
// and the deghosting window; the raw conversion, which needs no window, is
// in RawInterfaces.h, included here. Implemented in app/workflow, wired in
// app/main through ShellControllers; tests use the fakes of
// tests/app/fakes.
//
// Conventions: "nil" of the original operations is an empty (null) value
// here: a null QString, an empty list, a null QByteArray or QImage.
#pragma once

#include "RawInterfaces.h"
#include "WindowController.h"

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QStringList>
#include <QVariantMap>

class MyDocument;

// The image view of the document window (WQImageView), as far as the
// document uses it.
class IImageView {
  public:
    virtual ~IImageView() = default;
    virtual QImage image() const = 0;
    virtual void setImage(const QImage& image) = 0;
};

// Controller of the document image window (nib "MyDocument"). It posts
// "coordChange" {coordX, coordY} with itself as sender on every pointer
// movement over its image view.
class IWQWindowController : public WindowController {
    Q_OBJECT
  public:
    explicit IWQWindowController(QObject* parent = nullptr)
        : WindowController("MyDocument", parent) {}
    // The window's image view, or null.
    virtual IImageView* retourneView() = 0;
    virtual float niveauZoom() const = 0;
    virtual void scaleImageTo(float zoom) = 0;
    // Restores the view after an undone geometry change.
    virtual void resetAfterUndo(QSize size, float zoom) = 0;
    virtual void setSkipProgress(bool skip) = 0;
    // Application paths of the save panel when its open-with box is on,
    // else an empty list.
    virtual QStringList appPathsForOpeningSavedImage() = 0;
    virtual void createHDRViewer() = 0;
    // Builds the document's screen image and gives it to the image view.
    virtual void formatAndSetScreenImageForDoc(MyDocument* document) = 0;
    // Titles the window after the document's current file name.
    virtual void refreshTitle() {}
    // An 8-bit RGB image of RGBE data scaled by `facteur`.
    virtual QImage rgbeScreenRep(const QByteArray& rgbe, int width, int height, float facteur) = 0;
    // Runs the save panel; the chosen path, or a null text when cancelled.
    virtual QString showSavePanel(const QStringList& formats, int indexDefaultFormat,
                                  int* indexSelectedFormat, int indexDefaultApp,
                                  int* indexSelectedApp) = 0;
    // {WidthForSaving, HeightForSaving, SaveWithSizeType}, or empty.
    virtual QVariantMap sizeForSavingFromOrig(int width, int height) = 0;
};

// Progress window (nib "Progress"); observes "progressReportUpdated".
class IProgressController : public WindowController {
    Q_OBJECT
  public:
    explicit IProgressController(QObject* parent = nullptr)
        : WindowController("Progress", parent) {}
    // Text and bar percent; -1 (or 0 and less) an indeterminate bar.
    virtual void setProgress(const QString& text, double bar) = 0;
    // Stops observing "progressReportUpdated".
    virtual void stopObservingProgress() = 0;
};

// Selected Photos dialog (nib "LoadBracketedPhotos").
class ILoadPhotosController : public WindowController {
    Q_OBJECT
  public:
    explicit ILoadPhotosController(QObject* parent = nullptr)
        : WindowController("LoadBracketedPhotos", parent) {}
    // "", "TabBracketedStandard", "TabBracketedNoExif", "TabSinglePhoto",
    // "TabSingleHDR" or "TabBrowse".
    virtual QString getTabDialog() = 0;
    virtual void processLoadPhotos(const QString& tab, bool isDirect) = 0;
    virtual void selectDialogTab() = 0;
    virtual void setInputFiles(const QStringList& paths) = 0;
    virtual void setIsExportedFromLr(bool exported) = 0;
};

// Workflow shortcuts window (nib "Overview"). It observes
// "RefreshStateShortcutButtons".
class IOverviewController : public WindowController {
    Q_OBJECT
  public:
    explicit IOverviewController(QObject* parent = nullptr, const QString& nibName = "Overview")
        : WindowController(nibName, parent) {}
    // The view lent to the open panel of Load Photos, or null.
    virtual QWidget* accessoryOpenView() = 0;
    // "ToneMappingPlugin" or "BatchPlugin" hide the main, centre and mode
    // boxes and retitle the window; other names change nothing.
    virtual void hideWQRInterfaceFor(const QString& mode) = 0;
    // Closes the window without storing its frame: the application makes a
    // new shortcuts window at once, which must not take this one's place.
    void closeForReplacement() {
        storesFrame_ = false;
        close();
    }

  protected:
    bool storesFrameOnClose() const { return storesFrame_; }

  private:
    bool storesFrame_ = true;
};

// Preferences window (nib "Preferences").
class IPrefController : public WindowController {
    Q_OBJECT
  public:
    explicit IPrefController(QObject* parent = nullptr) : WindowController("Preferences", parent) {}
};

// Deghosting selection window (nib "DeghostingOptions"); observes
// "selectionMarked".
class IDeghostingController : public WindowController {
    Q_OBJECT
  public:
    explicit IDeghostingController(QObject* parent = nullptr)
        : WindowController("DeghostingOptions", parent) {}
    // For "areaMarked" "Yes" posts "bestExpoCalculated" {indexBestExposure}.
    virtual void calculateBestExposure(const QVariantMap& userInfo) = 0;
};
