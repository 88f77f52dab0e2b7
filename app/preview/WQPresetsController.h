// The preset panel embedded in the adjustments window: one rendered
// thumbnail, a label and a favourite star per preset of the built-in or the
// user's tab, filtered by the category menu, in one or two columns of small
// or large cells. Thumbnails render on a worker per tab from a copy of the
// document reduced once per pass; images reach their views on the GUI
// thread, which never waits for a pass.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "PresetPanelRules.h"
#include "PreviewInterfaces.h"

class MyDocument;
class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;
class SerialWorker;
class WQFavoriteRatingView;
class WQPresetThumbView;
struct WQBitmap;

class WQPresetsController : public QObject, public IWQPresetsController {
    Q_OBJECT
  public:
    WQPresetsController();
    ~WQPresetsController() override;

    void setPresetsControllerObjectsAndProperties(const QVariantMap& properties) override;
    void setBpr(int bytesPerRow) override { bpr_ = bytesPerRow; }
    void setColorSyncProfileData(const QByteArray& icc) override { icc_ = icc; }
    void setIsBatchPlugin(bool flag) override { batchPlugin_ = flag; }
    void initialiseAndLoadPresetThumbnails() override;
    int thumbRefreshingInProgressNumber() const override { return refreshing_.load(); }
    void setNeedToClose(bool flag) override { needToClose_ = flag; }
    void refreshPresetList() override;
    void changePresetType(const QString& type) override;
    void changePresetCategory() override;
    void adjustThumbnailDisplay(const QString& change, bool isInit) override;
    void showHideCollection(bool show) override;
    void checkNeedScroller() override;
    bool needsResizeWindowForThumbnails() const override { return needsResize_; }
    void receivedArrowKeyDown(int step) override;

    struct Entry {
        QString name, id, file;
        int method = 0;
        QByteArray param;
        QStringList category;
        QPointer<WQPresetThumbView> thumb;
        QPointer<QLabel> label;
        QPointer<WQFavoriteRatingView> star;
        QImage image;  // the rendered thumbnail, as its view shows it
        bool highlighted = false;
        bool rendered = false;
    };

    // The user preset folder (the catalogue's).
    static QString presetFolder();
    // Copies chosen preset files into the presets folder (or a group
    // folder) and reports; returns how many were imported.
    int importPresets();
    // Highlights every thumbnail of the visible tab named `name`.
    void highlightThumb(const QString& name);
    // Replaces the file dialog of the import (tests choose the files).
    void setImportFileChooser(std::function<QStringList()> chooser) {
        chooser_ = std::move(chooser);
    }

    const std::vector<Entry>& entries(int tab) const { return lists_[size_t(tab)]; }
    // Indices into the visible tab's entries, in display order.
    const std::vector<int>& filteredPresetList() const { return filtered_; }
    int visibleTab() const;
    bool largeThumbs() const;
    float dimThumb() const { return dimThumb_; }
    // The built-in entries that come from the shipped collections.
    int collectionCount() const;
    // The last item of the collections submenu: what choosing it does.
    QString collectionMenuTitle() const {
        return collectionShown_ ? "Hide Collections" : "Show Collections";
    }
    bool twoColumns() const;
    QSize workingSize() const { return PresetPanel::thumbWorkingSize(docW_, docH_); }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void generatePresetViewsArr(int tab);
    void appendEntries(int tab, QVariantList raw);
    QVariantList collectionEntries() const;
    void startPass(int tab);
    void endCalculateThumbs(int tab);
    void showPresetList();
    void populatePresetCategoryMenu();
    void repositionThumbnails();
    void adjustContainerSizes();
    void changeSizeThumbs(float delta);
    PresetPanel::Layout layout() const;
    void saveThumbPanelSettings();
    void favoriteRatingSelected(const QVariantMap& info);
    void makeViews(Entry& e, int tab);
    bool listNeedsUpdate() const;
    QString selectedCategory() const;

    QPointer<MyDocument> doc_;
    QPointer<QWidget> window_, boxPresetMain_;
    QPointer<QAbstractButton> btnBuiltin_, btnCustom_, btnZoom_, btnTwoColumns_, chkImportGroup_;
    QPointer<QComboBox> cmbCategory_;
    QPointer<QLabel> txtNoPreset_, txtNoFavorite_;
    QPointer<QLineEdit> txtImportGroup_;
    QPointer<QScrollArea> scrollPreset_;
    int docW_ = 0, docH_ = 0, spp_ = 3, imagesCount_ = 0, nbProc_ = 1, bpr_ = 0;
    bool isTmOnly_ = true, batchPlugin_ = false, needsResize_ = false, collectionShown_ = false;
    // Width a widening could not get on the screen; the next narrowing
    // leaves it out, so the window comes back to its width.
    int withheldWidth_ = 0;
    float dimThumb_ = 120, labelW_ = 120, minorDimMainBox_ = 0, minorDimScroll_ = 0;
    int rightMarginWindow_ = 0;
    double containerH_ = 0;
    QByteArray icc_;

    std::array<std::vector<Entry>, 2> lists_;
    std::array<bool, 2> built_{false, false};
    std::array<int, 2> generation_{0, 0};
    // A list rebuilt while its pass runs is rendered by another pass after it.
    std::array<bool, 2> passPending_{false, false};
    std::vector<int> filtered_;
    struct SourceInputs {
        PresetPanel::ThumbSource header;
        QByteArray image;  // an RgbeImage, or empty for a bitmap document
        std::shared_ptr<const WQBitmap> ldr;
        int bits = 32;
        qint64 rowBytes = 0;
        QByteArray photos, mask;
        QList<int> indexes;
    };
    PresetPanel::ThumbSource reducedSource(const SourceInputs& in);
    std::mutex sourceMutex_;
    std::optional<PresetPanel::ThumbSource> source_;  // reduced once, shared by the passes
    std::atomic<int> refreshing_{0};
    std::atomic<bool> needToClose_{false};
    std::array<std::unique_ptr<SerialWorker>, 2> workers_;
    std::vector<quint64> observers_;
    std::function<QStringList()> chooser_;
};
