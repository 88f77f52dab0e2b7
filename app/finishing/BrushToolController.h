// BrushToolController: the floating brush and lasso panel of selective
// adjustments. It turns its settings into the brush stamp and posts every
// request as "HandleBrushToolActions" (the adjustments window handles the
// selection requests and passes the others to the preview); it follows the
// selections through "BrushToolEvent" and the edge-aware image through
// "BilateralFilteredImageStatus". A tool window, active when it opens, whose
// every control is a stop of its Tab chain; closing it (Escape, its close
// button) posts "CloseBrushTool".
#pragma once

#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include "FinishingInterfaces.h"
#include "NotificationCenter.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTextBrowser;
class QTimer;
class WQSlider;

// A small spinning indicator: twelve spokes turning while it animates.
class SpinningIndicator : public QWidget {
    Q_OBJECT
  public:
    explicit SpinningIndicator(QWidget* parent = nullptr);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const;
    QSize sizeHint() const override { return {18, 18}; }

  protected:
    void paintEvent(class QPaintEvent*) override;

  private:
    QTimer* timer_;
    int step_ = 0;
};

class BrushToolController : public IBrushToolController {
    Q_OBJECT
  public:
    BrushToolController();
    ~BrushToolController() override;

    void setSelectiveAdjustmentType(int type) override { selectiveAdjustmentType_ = type; }
    void setPreviewSize(int pixels) override { previewSize_ = pixels; }
    void setIsBilateralFilteredImageReady(bool ready) override;
    void positionWindowWithRect(const QRect& rect, bool needsForceHideHelp) override;

    // The brush stamp dictionary for the current settings, or empty.
    QVariantMap getBrushToolMaskInfo() const;
    // The common action of every control; null when the window loads.
    void changeBrushSetting(QObject* sender);
    void changeTabTo(int index);
    int selectionToolType() const { return selectionToolType_; }

    // Help: the page of the session's type and tool under the controls,
    // shown or hidden by the help button (the window's height follows,
    // its lower edge stays).
    void clickHelp(QAbstractButton* sender);
    void showHideHelp(bool show);
    void updateHelpContent();
    // The page shown, or an empty text.
    QString helpPageShown() const { return helpPage_; }
    int recordedHeight() const { return windowHeight_; }

    // Observers (public for the tests).
    void brushToolEvent(const QVariantMap& info);
    void bilateralFilteringStatusNotif(const QVariantMap& info);
    void sliderDoubleClicked(QObject* slider);

    // Controls, for the tests and the adjustments window's screenshots.
    WQSlider *sldBrushSize = nullptr, *sldBrushSoftness = nullptr, *sldBrushOpacity = nullptr,
             *sldBrushSensitivity = nullptr, *sldLassoSoftness = nullptr;
    QLineEdit *txtBrushSize = nullptr, *txtBrushSoftness = nullptr, *txtBrushOpacity = nullptr,
              *txtBrushSensitivity = nullptr, *txtLassoSoftness = nullptr;
    QComboBox *cmbBrushShape = nullptr, *cmbLassoType = nullptr;
    QCheckBox* chkDetectEdges = nullptr;
    QPushButton *btnTabBrush = nullptr, *btnTabLasso = nullptr, *btnUndoStroke = nullptr,
                *btnRedoStroke = nullptr, *btnAddSelection = nullptr, *btnClearAll = nullptr,
                *btnHelpContextual = nullptr;
    QTextBrowser* wbvHelp = nullptr;
    SpinningIndicator* indicLoading = nullptr;
    QLabel *lblBrushOpacity = nullptr, *lblBrushSensitivity = nullptr,
           *lblDataLoadingNote = nullptr;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    bool escapePressed() override;

  private:
    void post(const QString& action, QVariantMap extra = {});
    void storeSettings();
    void updateLoadingState();
    int selectiveAdjustmentType_ = 1;
    int previewSize_ = 0;
    int selectionToolType_ = 0;
    bool hasReversiblePreviousSelection_ = false;
    bool isBilateralFilteredImageReady_ = false;
    QStackedWidget* tabs_ = nullptr;
    int windowHeight_ = 0;
    QString helpPage_;
    std::vector<NotificationCenter::Token> tokens_;
};
