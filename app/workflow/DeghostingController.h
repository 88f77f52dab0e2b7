// The deghosting window (nib "DeghostingOptions"): between the loading and
// the merge of a bracketed set, the user either marks the regions that
// moved and gives each the photograph that is to fill it (selective), or
// sets a strength and a base photograph (automatic). The window merges the
// set at a reduced size as its preview, caching the merge without and with
// deghosting so that switching back and forth costs nothing.
//
// Use (GUI thread): create, give the inputs (all before the window loads),
// runModal (OK 1, Cancel 0), read the results. The paths and marks of the
// regions are copied when the window ends its run, so extractGhostingMask
// may then run on the merge worker while the window is gone.
//
// The source photographs are shared with the merge as an implicitly shared
// QByteArray the window never writes, so it can never outlive them.
#pragma once

#include "BezierPath.h"
#include "DeghostingPreview.h"
#include "NotificationCenter.h"
#include "WindowPlace.h"
#include "WorkflowInterfaces.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMargins>
#include <QRect>
#include <QVariantList>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSlider;
class QTabWidget;
class QTableWidget;
class QTextBrowser;
class WQSelectionImageView;
class WQSlider;
class ContextualHelpBox;

// The user's regions as they stood when the window ended its run, and the
// sizes their masks are made at.
struct GhostSelection {
    QList<std::shared_ptr<BezierPath>> paths;
    QList<int> photos;
    int baseW = 0, baseH = 0, fullW = 0, fullH = 0;
};

class DeghostingController : public IDeghostingController {
    Q_OBJECT
  public:
    explicit DeghostingController(QObject* parent = nullptr);
    ~DeghostingController() override;

    // ---- inputs (before the window loads) ----
    void setImageCount(int count) { kMax_ = count; }
    // One float32 exposure a photograph, in load order.
    void setDeltaT(const QByteArray& exposures);
    // One 240-byte capture record a photograph.
    void setExifExpoArr(const QList<QByteArray>& records) { exifExpoArr_ = records; }
    void setCamCurve(const QByteArray& curve) { camCurve_ = curve; }
    // The first four int32 of an image record.
    void setSourceDims(const QByteArray& imageInfoRecord);
    void setPointerToSourcePhotos(const QByteArray& photos) { sources_ = photos; }

    // ---- results (after the run) ----
    int deghostingMethod() const;
    int valSldDeghostingStrength() const;
    int valIndexBasePhoto() const { return indexBasePhoto_; }
    // The full-size masks of the marked regions of the copied selection
    // (any thread, once the run has ended).
    void extractGhostingMask();
    const QList<QByteArray>& ghostedMasks() const { return ghostedMasks_; }
    const QList<int>& photoAssignedGhostedRects() const { return photoAssignedGhostedRects_; }
    const GhostSelection& selectionAtClose() const { return selectionAtClose_; }
    // One full-size mask of ceil(w x h / 8) bytes for each marked region.
    static void ghostMasksFor(const GhostSelection& s, QList<QByteArray>* masks,
                              QList<int>* photos);

    // ---- actions ----
    void calculateBestExposure(const QVariantMap& userInfo) override;
    void setDeghostSelective();
    void setDeghostAutomatic();
    void changeDeghostingMethod();
    void updateDeghostingStrength(int strength, bool sliderNeedsUpdate);
    void typeDeghostingStrength();
    void sliderDone();
    void setPreviewDeghosting();
    void clickPreview();
    void changePreviewZoomTo(int percentOverHundred);
    void zoomPreview();
    void adjustScrollPreviewFrame();
    void changeQuickSelectionMode(bool on);
    void clickHelpHtml();
    void clickOK();
    void clickCancel();

    // ---- preview (Part of the image work) ----
    int downsizeSourcePhotosForPreview(const QByteArray& photos);
    // The preview for the current state at previewW x previewH, or a null
    // image when the merge failed.
    QImage calculatedPreviewImage();
    QImage tonemappedRep(const QByteArray& rgbe);
    void updateTonemappedPreview();
    QByteArray currentMergedHdrPreviewData() const;
    QImage currentTonemappedPreviewBitmap() const;
    bool isViewWithoutDeghosting() const;

    // ---- state, for tests ----
    QSize basePreviewSize() const { return {basePreviewW_, basePreviewH_}; }
    QSize previewSize() const { return {previewW_, previewH_}; }
    float previewZoom() const { return previewZoom_; }
    // The value "WindowDimDeghostingOptionsV6" takes when the window closes:
    // its frame ("TopLeftX", "TopLeftY", "SizeW", "SizeH", top-down) and the
    // size of its screen ("ScreenW", "ScreenH"); the value it was put from
    // when it was only fitted onto a screen of another size.
    QVariantMap placeToStore();
    const QByteArray& previewSourceImages() const { return previewSourceImages_; }
    const QVariantList& orderedThumbnailsArr() const { return orderedThumbnailsArr_; }
    QString displayedEVText(int row) const;
    float baseHdrScalingOrig() const { return baseHdrScalingOrig_; }
    int mergeCount() const { return mergeCount_; }
    QStringList mergeCacheKeys() const { return mergedCache_.keys(); }
    int lastThreshold() const { return lastRequest_.threshold; }
    int lastRequestMode() const { return lastRequest_.mode; }
    // The last alert's message.
    QString lastAlert() const { return lastAlert_; }

    QRadioButton* optDeghostSelective() const { return optDeghostSelective_; }
    QRadioButton* optDeghostAutomatic() const { return optDeghostAutomatic_; }
    QTabWidget* tabDeghostingMethod() const { return tabDeghostingMethod_; }
    WQSlider* sldDeghostingStrength() const { return sldDeghostingStrength_; }
    QLineEdit* txtDeghostingStrength() const { return txtDeghostingStrength_; }
    QLabel* lblDeghostingStrength() const { return lblDeghostingStrength_; }
    QCheckBox* chkPreviewDeghosting() const { return chkPreviewDeghosting_; }
    QTableWidget* tblSourcePhotoThumbnails() const { return tblSourcePhotoThumbnails_; }
    WQSelectionImageView* selectionImageView() const { return selectionImageView_; }
    QScrollArea* scrollPreview() const { return scrollPreview_; }
    QPushButton* btnPreview() const { return btnPreview_; }
    QCheckBox* chkQuickSelection() const { return chkQuickSelection_; }
    QSlider* sldExpoPreview() const { return sldExpoPreview_; }
    WQSlider* sldPreviewZoom() const { return sldPreviewZoom_; }
    QLineEdit* txtPreviewZoom() const { return txtPreviewZoom_; }
    QLabel* lblHelp1() const { return lblHelp1_; }
    QLabel* lblHelp2() const { return lblHelp2_; }
    QLabel* txtHelp() const { return txtHelp_; }
    QTextBrowser* htmlView() const { return htmlView_; }
    QWidget* panelHelp() const { return panelHelp_; }

    // The content's frame for a window of `client` on the free `area` of a
    // screen whose window manager adds `frame` around it: at least
    // `minimum` as far as the area has room, moved onto the area, so that
    // the whole frame, title bar and borders included, lies on it.
    static QRect frameFit(const QRect& area, const QMargins& frame, QRect client,
                          const QSize& minimum);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void buildPhotoList();
    // Thumbnail size and row heights for the list's present height.
    void fitThumbnailRows();
    // The height of a list row at the least size of its thumbnail, and the
    // side panel's height with a row of that height for every photograph.
    int leastThumbnailRowHeight() const;
    int sidePanelHeightForAllRows() const;
    void calculateSourcePhotosThumbnails(QList<QImage>& thumbs);
    void refreshAutoDeghostingPreview();
    void adjustSelectiveHelpMessage();
    void placeStrengthLabel();
    void showImage(const QImage& image);
    void selectionChanged();
    void sliderDoubleClicked(const QVariantMap& info);
    void layoutPanels();
    // The window's frame on the screen's free area (the window manager's
    // frame counted once it is known); the preview zoom that fits it.
    float fitWindowToScreen();
    void refitOnceFramed();
    QMargins frameMargins();
    void copySelection();
    QString currentTabKey() const;
    void alert(const QString& title, const QString& message);

    // Inputs.
    int kMax_ = 0;
    std::vector<float> deltaT_;
    QList<QByteArray> exifExpoArr_;
    QByteArray camCurve_;
    int wOrig_ = 0, hOrig_ = 0, sppOrig_ = 0, bpsOrig_ = 0;
    QByteArray sources_;

    // State.
    int basePreviewW_ = 0, basePreviewH_ = 0;
    float previewZoom_ = 1.0f;
    int previewW_ = 0, previewH_ = 0;
    int wMarginLeft_ = 0, wMarginRight_ = 0, hMarginTop_ = 0, hMarginBottom_ = 0;
    QMargins fittedMargins_;
    QSize fittedSize_;
    // The stored frame the window was put at, kept when only fitted.
    KeptPlace place_;
    QRect rectHelp1_;
    QByteArray previewSourceImages_;
    QHash<QString, QByteArray> mergedCache_;
    QHash<QString, QImage> renderCache_;
    float baseHdrScalingOrig_ = 1.0f, baseHdrScalingDeghosted_ = 1.0f;
    int indexBasePhoto_ = -1;
    QList<QByteArray> ghostedMasks_;
    QList<int> photoAssignedGhostedRects_;
    QVariantList orderedThumbnailsArr_;
    bool isInit_ = true;
    bool setUpDone_ = false;
    int mergeCount_ = 0;
    GhostRequest lastRequest_;
    GhostSelection selectionAtClose_;
    QString lastAlert_;
    class QTimer* sliderTimer_ = nullptr;
    NotificationCenter::Token selectionToken_ = 0, doubleClickToken_ = 0;

    // Controls.
    QWidget* content_ = nullptr;
    QWidget* sidePanel_ = nullptr;
    QWidget* bottomBar_ = nullptr;
    QRadioButton *optDeghostSelective_ = nullptr, *optDeghostAutomatic_ = nullptr;
    QTabWidget* tabDeghostingMethod_ = nullptr;
    WQSlider* sldDeghostingStrength_ = nullptr;
    QLineEdit* txtDeghostingStrength_ = nullptr;
    QLabel* lblDeghostingStrength_ = nullptr;
    QWidget* strengthBox_ = nullptr;
    QCheckBox* chkPreviewDeghosting_ = nullptr;
    QTableWidget* tblSourcePhotoThumbnails_ = nullptr;
    QScrollArea* scrollPreview_ = nullptr;
    WQSelectionImageView* selectionImageView_ = nullptr;
    QPushButton* btnPreview_ = nullptr;
    QCheckBox* chkQuickSelection_ = nullptr;
    QSlider* sldExpoPreview_ = nullptr;
    QLabel* lblBrightness_ = nullptr;
    WQSlider* sldPreviewZoom_ = nullptr;
    QLineEdit* txtPreviewZoom_ = nullptr;
    QLabel* lblPreviewZoom_ = nullptr;
    QLabel* txtRefresh_ = nullptr;
    QWidget* boxHelp_ = nullptr;
    QLabel *lblHelp1_ = nullptr, *lblHelp2_ = nullptr, *txtHelp_ = nullptr;
    QPushButton *btnTutorialHtml_ = nullptr, *btnOK_ = nullptr, *btnCancel_ = nullptr;
    QWidget* panelHelp_ = nullptr;
    QTextBrowser* htmlView_ = nullptr;
    QHash<QObject*, QString> helpKeys_;
};
