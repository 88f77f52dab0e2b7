// The histogram panel of the live preview: four tabs (luminance, red,
// green, blue), each with a HistoLumView, and a read-out of the level
// under the pointer, its pixel count and the share of pixels below it.
// `HistoSettings` is the controller (nib "HistoSettings"), `HistoWindow`
// the panel window, which stores its place ("TopLeftHistoSettingsWindow":
// left x and top y) when it closes.
//
// Conventions:
//  - GUI thread. The controller observes "histoUpdated" from one source
//    (`observeHistoUpdatesFrom`) and stops observing when it is destroyed,
//    so no post reaches a deleted panel.
//  - "histoUpdated" user info: "histoData" 4096 bytes (four arrays of 256
//    int32: luminance, red, green, blue), "updateHistMax" "YES" to
//    recompute the display maximum.
#pragma once

#include "NotificationCenter.h"
#include "SmallViews.h"
#include "WindowController.h"

#include <QByteArray>
#include <QWidget>

class QLabel;
class QPushButton;
class QStackedWidget;

class HistoWindow : public QWidget {
    Q_OBJECT
  public:
    explicit HistoWindow(QWidget* parent = nullptr);
    // Writes the panel's place; always allows the close.
    bool windowShouldClose();

  protected:
    void closeEvent(QCloseEvent* e) override;
};

class HistoSettings : public WindowController, public IHistoDataSource {
    Q_OBJECT
  public:
    explicit HistoSettings(QObject* parent = nullptr);
    ~HistoSettings() override;

    QString windowTitleForDocumentDisplayName(const QString& name) const {
        return tr("Histogram - ") + name;
    }
    QByteArray histoData() const override;
    void setLumHisto(const QByteArray& d) { histo_[0] = d; }
    void setRedHisto(const QByteArray& d) { histo_[1] = d; }
    void setGreenHisto(const QByteArray& d) { histo_[2] = d; }
    void setBlueHisto(const QByteArray& d) { histo_[3] = d; }
    int currentHisto() const { return currentHisto_; }
    int pixelsCount() const { return pixelsCount_; }
    QPushButton* buttonForTabAtIndex(int index) const;
    HistoLumView* histView(int index) const { return views_[index < 0 || index > 3 ? 0 : index]; }

    // Registers for "histoUpdated" posted by `source` (replacing an earlier
    // registration).
    void observeHistoUpdatesFrom(const void* source);
    void receiveUpdateHistoNotif(const QVariantMap& userInfo);
    void changeTabTo(int index);
    void clickTabButton(int index);
    // The read-out for a level: "level", "count", "percent below" texts.
    void showLevel(int level);
    QString levelText() const;
    QString countText() const;
    QString percentileText() const;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void didSelectTab(int index);

    QByteArray histo_[4];
    int currentHisto_ = 0;
    int pixelsCount_ = 0;
    HistoLumView* views_[4] = {};
    QPushButton* tabs_[4] = {};
    QStackedWidget* tabView_ = nullptr;
    QLabel *txtLevel_ = nullptr, *txtCount_ = nullptr, *txtPercentile_ = nullptr;
    NotificationCenter::Token token_{};
    bool observing_ = false;
};
