// The HDR viewer (nib "HDRViewer", window HDRWindow): a tool panel beside a
// document window that follows the pointer over the picture ("coordChange"
// from the document's window controller) and shows the pixel's position and
// values with a crop around it, normalised to the local brightness. Works on
// 32-bit (RgbeImage) and 16-bit documents. The document window receives the
// pointer movements whether or not it is the active window, so the panel
// takes the focus when the user opens it, as other windows do.
//
// A help area under the readouts explains the viewer and offers tone
// mapping; whether it is open is kept in "HideHDRHelp".
#pragma once

#include "FinishingInterfaces.h"
#include "HDRViewerModel.h"
#include "NotificationCenter.h"

#include <QList>
#include <QWidget>

#include <array>

class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

// The viewer's panel: a tool window beside the document window.
class HDRWindow : public QWidget {
    Q_OBJECT
  public:
    explicit HDRWindow(QWidget* parent = nullptr);
};

class HDRViewerController : public IHDRViewerController {
    Q_OBJECT
  public:
    explicit HDRViewerController(QObject* parent = nullptr);
    ~HDRViewerController() override;

    void setEchelle(float factor) override;
    void setAbsoluteEchelle(float scale) override;
    float echelle() const { return echelle_; }

    // A pointer movement: the notification's user info {coordX, coordY}.
    void coordWQViewChange(const QVariantMap& userInfo);
    // Computes and shows the crop around (x, row y from the top).
    void hdrDisplay(int x, int y, int docType);
    void showOrHideHDRHelp(int state);
    // Moves a view by (dx, dy) points, dy upwards as the window's origin is
    // at its bottom.
    void deplace(QWidget* view, float dx, float dy);
    void saveSettings();

    QLabel* hdrView() const { return hdrView_; }
    const QImage& shownImage() const { return shown_; }
    QString readout(const char* name) const;
    bool isHelpOpen() const { return helpOpen_; }
    QCheckBox* btnHDRHelp() const { return btnHDRHelp_; }
    QPushButton* btnTM() const { return btnTM_; }
    int docType() const { return iDocType_; }

  public slots:
    void clickTM();
    void clickHDRHelp(bool on);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    HDRViewer::Source source() const;
    void stopObserving();

    std::array<float, 256> expLUT_;
    QLabel* hdrView_ = nullptr;
    QLabel *txtX_ = nullptr, *txtY_ = nullptr, *txtR_ = nullptr, *txtG_ = nullptr, *txtB_ = nullptr,
           *txtVal_ = nullptr;
    QLabel* txtHDRHelp_ = nullptr;
    QPushButton* btnTM_ = nullptr;
    QCheckBox* btnHDRHelp_ = nullptr;
    QToolButton* disclHDRHelp_ = nullptr;
    QList<QWidget*> viewerViews_, helpViews_;
    QImage shown_;
    int iMax_ = 0, jMax_ = 0, spp_ = 0, iDocType_ = 0, hdrW_ = 0, hdrH_ = 0;
    int64_t rowStride_ = 0;
    float echelle_ = 1.f;
    int deplVertical_ = 0;
    bool helpOpen_ = true;
    // The panel's width (wider than its views when its title needs it) and
    // how far its views were moved right to stay in the middle.
    int panelWidth_ = 0, contentShift_ = 0;
    void fitWidthToTitle();
    NotificationCenter::Token coordToken_ = 0;
};
