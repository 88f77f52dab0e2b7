// Stand-ins of the workflow windows until their subsystem exists: the
// document window (the document's image in an image view that scrolls and
// fits large photographs to the screen), a Selected Photos dialog that opens
// a single photograph as a document, and a small workflow shortcuts window
// with a Load Photos button that also takes dropped files.
//
// Documents open through the shared document controller: installStandIns
// makes it create MyDocument for every document type and points the
// delegate's document opener at it.
#pragma once

#include "MyDocument.h"
#include "WorkflowInterfaces.h"

#include <QPointer>

class AppDelegate;
class QScrollArea;
class WQImageView;

// The document window (nib "MyDocument"): the document's screen image in a
// WQImageView inside a scroll area, zoomed to fit the screen when large.
// Closing it as the document's last window runs the document's close prompt
// and then closes the document.
class StandInDocumentWindowController : public IWQWindowController {
    Q_OBJECT
  public:
    explicit StandInDocumentWindowController(QObject* parent = nullptr)
        : IWQWindowController(parent) {}

    IImageView* retourneView() override;
    float niveauZoom() const override { return zoom_; }
    // Sets the view's frame to the image size x zoom, its scrollers, and the
    // window's size to show it (within the screen).
    void scaleImageTo(float zoom) override;
    void resetAfterUndo(QSize size, float zoom) override;
    void setSkipProgress(bool skip) override { skipProgress_ = skip; }
    bool skipProgress() const { return skipProgress_; }
    // The stand-in's save panel has no open-with choice.
    QStringList appPathsForOpeningSavedImage() override { return {}; }
    // Opens the HDR viewer of the document (when one can be made) to the
    // left of this window, top edges aligned; this window moves right when
    // the viewer would not fit on the screen. Logs and does nothing when no
    // viewer is available.
    void createHDRViewer() override;
    // "Radiance RGBE" documents: rgbeScreenRep with factor 1 and the
    // document's exposureLevel set to 1; others: the 8/16-bit bitmap (16
    // bits reduced to 8), the document's size and samples per pixel taken
    // from it. The image goes to the view at the zoom that fits the screen.
    void formatAndSetScreenImageForDoc(MyDocument* document) override;
    // 8-bit RGB of RgbeImage bytes (row-planar, w x h x 4): each channel
    // decoded by the engine's table, times `facteur`, clipped to 0..1 and
    // encoded with the sRGB curve. A null image when the sizes are not
    // positive or the data is shorter than w x h x 4.
    QImage rgbeScreenRep(const QByteArray& rgbe, int width, int height, float facteur) override;
    // A non-native file dialog with a "Format" list of `formats`; the path
    // as typed (the caller appends the extension), or a null text when
    // cancelled. *indexSelectedApp is `indexDefaultApp` (no application
    // list).
    QString showSavePanel(const QStringList& formats, int indexDefaultFormat,
                          int* indexSelectedFormat, int indexDefaultApp,
                          int* indexSelectedApp) override;
    // Empty: the stand-in always saves at full size.
    QVariantMap sizeForSavingFromOrig(int, int) override { return {}; }

    QScrollArea* scrollArea() const { return scroll_; }
    WQImageView* imageView() const { return view_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    void windowClosing() override;

  private:
    WQImageView* view_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    float zoom_ = 1.0f;
    bool skipProgress_ = false;
};

// Makes the shared document controller create a MyDocument for every type.
void installDocumentFactory();
// The application's document opener: the file through the shared document
// controller, displayed (an already open file comes to the front). Installs
// the document factory first when none is.
Document* openApplicationDocument(const QString& path);

class StandInLoadPhotosController : public ILoadPhotosController {
    Q_OBJECT
  public:
    explicit StandInLoadPhotosController(AppDelegate* delegate) : delegate_(delegate) {}
    QString getTabDialog() override;
    void processLoadPhotos(const QString& tab, bool isDirect) override;
    void selectDialogTab() override {}
    void setInputFiles(const QStringList& paths) override { paths_ = paths; }
    void setIsExportedFromLr(bool) override {}
    // One photograph opens as a document instead of showing the dialog.
    void showWindow() override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
    QStringList paths_;
};

class StandInOverviewController : public IOverviewController {
    Q_OBJECT
  public:
    explicit StandInOverviewController(AppDelegate* delegate) : delegate_(delegate) {}
    QWidget* accessoryOpenView() override { return nullptr; }
    void hideWQRInterfaceFor(const QString& mode) override;

  protected:
    QWidget* loadWindow() override;

  private:
    AppDelegate* delegate_;
};

// Installs the stand-in makers (document window, Selected Photos dialog,
// workflow shortcuts window), the document factory, the delegate's document
// opener, and the application hooks the document's close uses (the
// delegate's plug-in state and its quit).
void installStandIns(AppDelegate* delegate);
