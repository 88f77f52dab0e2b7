// The document image window (nib "MyDocument"): the document's screen image
// (RGBE pixels scaled into 8-bit RGB by the document's mean) in an image
// view inside a scroll area, zoomed and with the window fitted to it, the
// pointer position over the image ("coordChange"), the HDR viewer placed
// beside it, and the save panel with its accessory (format, an application
// to open the saved file with, the output size).
//
// Conventions:
//  - GUI thread only. Coordinates handed out follow the original toolkit:
//    "coordChange" measures y upwards from the bottom of the image view.
//  - A document without image data gets an invisible window: showWindow
//    leaves it hidden until the document has an image.
//  - Closing the window runs the document's close prompt (when it is the
//    document's last window) and then closes the document.
#pragma once

#include <QPointer>

#include "WorkflowInterfaces.h"

#include <QMargins>
#include <QRect>

#include <functional>

class QCheckBox;
class QComboBox;
class QFileDialog;
class QScrollArea;
class WQImageView;

class WQWindowController : public IWQWindowController {
    Q_OBJECT
  public:
    explicit WQWindowController(QObject* parent = nullptr);
    ~WQWindowController() override;

    // Hidden while the document has no image data.
    void showWindow() override;
    IImageView* retourneView() override;
    WQImageView* imageView();
    QScrollArea* scrollView();
    float niveauZoom() const override { return niveauZoom_; }
    // Stores |zoom|, scales the view and fits the window to it (standard
    // frame against the main screen), then refreshes the title.
    void scaleImageTo(float zoom) override;
    // The view takes size x |zoom|; the window toggles between its standard
    // frame and the user's; the zoom is not changed.
    void resetAfterUndo(QSize size, float zoom) override;
    void setSkipProgress(bool skip) override { skipProgress_ = skip; }
    bool skipProgress() const { return skipProgress_; }
    void createHDRViewer() override;
    void formatAndSetScreenImageForDoc(MyDocument* document) override;
    // 8-bit RGB of RgbeImage bytes (rows of w red, w green, w blue, w
    // exponent bytes): each sample trunc(clamp(m x 2^(E - 128) x g, 0, 255))
    // with g = facteur x 128 / the document's pixMoy (1 when that is not
    // above 0); black where E is 0. Null for sizes below 1 or short data.
    QImage rgbeScreenRep(const QByteArray& rgbe, int width, int height, float facteur) override;
    // 256 float32: entry i is 2^(i - 128).
    static QByteArray generateExpLUT();

    // "<name> (zoomed to NN%)" for the current zoom.
    QString windowTitleForDocumentDisplayName(const QString& displayName) const;
    // The window frame (content rectangle, top-left origin) that fits the
    // zoomed view inside `defaultFrame`, keeping the top edge where it can:
    // the whole rectangle lies inside `defaultFrame`, and a side cut to it
    // gains the room of the scroll bar it then needs.
    QRect windowWillUseStandardFrame(const QRect& defaultFrame);
    // The rectangle the window's content may take: the screen's free area
    // less the window manager's frame (none before the window is framed).
    QRect contentArea();
    // The view always covers the visible area after the user resized the
    // window (nothing while scaleImageTo reframes it).
    void userResizedWindow();
    // Whether pointer movements post "coordChange" (on once the HDR viewer
    // opened).
    bool acceptsMouseMovedEvents() const { return acceptsMouseMoved_; }
    // Posts "coordChange" for a position in the view (widget coordinates).
    void mouseMoved(QPointF viewPosition);

    // ---- save panel ----
    QString showSavePanel(const QStringList& formats, int indexDefaultFormat,
                          int* indexSelectedFormat, int indexDefaultApp,
                          int* indexSelectedApp) override;
    QVariantMap sizeForSavingFromOrig(int width, int height) override {
        return sizeForSavingFromOrigW(width, height);
    }
    QStringList appPathsForOpeningSavedImage() override;
    // Fills the size pop-up for a W x H image (Full, Half, the Low-res
    // sizes that need no enlargement) and preselects "SaveWithSizeType".
    void populateSaveSizeMenuForOrigW(int width, int height);
    // {WidthForSaving, HeightForSaving, SaveWithSizeType} of the selected
    // size item, or empty when a side is not above 0.
    QVariantMap sizeForSavingFromOrigW(int width, int height);
    void setAppPaths(const QStringList& paths) { appPaths_ = paths; }
    QStringList appPaths() const { return appPaths_; }
    // The open-with box: the application pop-up follows it.
    void setOpenSaved(bool on);
    // The application pop-up's action: "Add application..." asks for a
    // .desktop file and inserts it before that item.
    void setApp();
    // The accessory's controls (built on first use), for tests.
    QWidget* accessorySaveView();
    QComboBox* cmbFormat();
    QComboBox* cmbApp();
    QComboBox* cmbSaveSize();
    QCheckBox* chkOpenSaved();
    // Tests answer the panels instead of a user: `panel` is the prepared
    // dialog; return QDialog::Accepted with a selected file, or Rejected.
    using PanelRunner = std::function<int(QFileDialog& panel)>;
    static void setPanelRunnerForTesting(PanelRunner runner);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    void windowClosing() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refreshTitle() override;
    void buildAccessory();
    void fillAppPopUp(const QString& defaultApp);
    QMargins frameMargins();
    // Fits the window again once the window manager has framed it.
    void refitOnceFramed();

    WQImageView* view_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    float niveauZoom_ = 1.0f;
    bool skipProgress_ = false;
    bool acceptsMouseMoved_ = false;
    // The window size scaleImageTo gave, until the window reports it.
    QSize reframedSize_;
    // The menu bar the window's frame was last fitted with (none at first).
    QPointer<QWidget> framedBar_;
    // The frame margins and the window size of the last fit.
    QMargins fittedMargins_;
    QSize fittedSize_;
    // The user's frame that the zoom command toggles back to.
    QRect userFrame_;

    QWidget* accessory_ = nullptr;
    QComboBox* cmbFormat_ = nullptr;
    QComboBox* cmbApp_ = nullptr;
    QComboBox* cmbSaveSize_ = nullptr;
    QCheckBox* chkOpenSaved_ = nullptr;
    QStringList appPaths_;
};
