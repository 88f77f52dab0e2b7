#include "WQPresetsController.h"
#include "OwnerWindow.h"

#include <QGuiApplication>
#include <QScreen>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <cstring>

#include "Alerts.h"
#include "AppPaths.h"
#include "FilePanels.h"
#include "Keys.h"
#include "MergeToHDR.h"
#include "MiscUtilsPresets.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "SerialWorker.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"

namespace {

const QString kThumbsLoaded = "PresetThumbsLoaded";
const QString kItemSelected = "PresetItemSelected";

template <class T>
T* outlet(const QVariantMap& properties, const char* key) {
    return qobject_cast<T*>(qvariant_cast<QObject*>(properties.value(key)));
}

QString loc(const char* text) {
    return MiscUtilsPresets::localized(text);
}

// The star of the panel: a grey star drawn brighter while the pointer is
// over its preset.
class PresetStarView : public WQFavoriteRatingView {
  public:
    using WQFavoriteRatingView::WQFavoriteRatingView;
    void setBrighter(bool on) {
        brighter_ = on;
        update();
    }
    QString shownImageName() const {
        return ratingState() == 0 && brighter_ ? "star-grey-brighter" : imageName();
    }

  protected:
    void paintEvent(QPaintEvent* e) override {
        if (ratingState() != 0 || !brighter_) return WQFavoriteRatingView::paintEvent(e);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect().adjusted(1, 1, -1, -1);
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            const double a = -M_PI / 2 + i * M_PI / 5;
            const double rad = (i % 2 ? 0.4 : 1.0) * std::min(r.width(), r.height()) / 2;
            star << QPointF(r.center().x() + rad * std::cos(a), r.center().y() + rad * std::sin(a));
        }
        p.setBrush(QColor(215, 215, 215));
        p.setPen(Qt::NoPen);
        p.drawPolygon(star);
    }

  private:
    bool brighter_ = false;
};

}  // namespace

WQPresetsController::WQPresetsController() {
    workers_[0] = std::make_unique<SerialWorker>();
    workers_[1] = std::make_unique<SerialWorker>();
}

WQPresetsController::~WQPresetsController() {
    // A pass still running stops before its next preset; the workers join.
    needToClose_ = true;
    workers_[0].reset();
    workers_[1].reset();
    for (quint64 t : observers_) NotificationCenter::defaultCenter().removeObserver(t);
    for (auto& list : lists_)
        for (Entry& e : list) {
            delete e.thumb.data();
            delete e.label.data();
            delete e.star.data();
        }
}

QString WQPresetsController::presetFolder() {
    return MiscUtilsPresets::userPresetFolder();
}

void WQPresetsController::setPresetsControllerObjectsAndProperties(const QVariantMap& p) {
    if (p.contains("docuForImage")) doc_ = outlet<MyDocument>(p, "docuForImage");
    if (p.contains("adjustAndPreviewWindow"))
        window_ = outlet<QWidget>(p, "adjustAndPreviewWindow");
    if (p.contains("boxPresetMain")) boxPresetMain_ = outlet<QWidget>(p, "boxPresetMain");
    if (p.contains("btnPresetsBuiltin"))
        btnBuiltin_ = outlet<QAbstractButton>(p, "btnPresetsBuiltin");
    if (p.contains("btnPresetsCustom")) btnCustom_ = outlet<QAbstractButton>(p, "btnPresetsCustom");
    if (p.contains("btnZoomThumbs")) btnZoom_ = outlet<QAbstractButton>(p, "btnZoomThumbs");
    if (p.contains("btnTwoColumns")) btnTwoColumns_ = outlet<QAbstractButton>(p, "btnTwoColumns");
    if (p.contains("chkImportGroup"))
        chkImportGroup_ = outlet<QAbstractButton>(p, "chkImportGroup");
    if (p.contains("txtImportGroup")) txtImportGroup_ = outlet<QLineEdit>(p, "txtImportGroup");
    if (p.contains("cmbPresetCategory")) cmbCategory_ = outlet<QComboBox>(p, "cmbPresetCategory");
    if (p.contains("txtNoPreset")) txtNoPreset_ = outlet<QLabel>(p, "txtNoPreset");
    if (p.contains("txtNoFavorite")) txtNoFavorite_ = outlet<QLabel>(p, "txtNoFavorite");
    if (p.contains("scrollPreset")) scrollPreset_ = outlet<QScrollArea>(p, "scrollPreset");
    if (p.contains("isTmOnly")) isTmOnly_ = p.value("isTmOnly").toBool();
    if (p.contains("nbProc")) nbProc_ = std::max(1, p.value("nbProc").toInt());
    if (p.contains("imagesCount")) imagesCount_ = p.value("imagesCount").toInt();
    if (imagesCount_ == 1) imagesCount_ = 0;
    if (doc_) {
        docW_ = doc_->wImage(), docH_ = doc_->hImage();
        spp_ = doc_->spp() > 0 ? doc_->spp() : 3;
    }
}

void WQPresetsController::initialiseAndLoadPresetThumbnails() {
    auto& nc = NotificationCenter::defaultCenter();
    observers_.push_back(nc.addObserver(kItemSelected, [this](const Notification& n) {
        if (n.userInfo.contains("presetLabel"))
            highlightThumb(n.userInfo.value("presetLabel").toString());
    }));
    observers_.push_back(
        nc.addObserver(QString(NotificationName::kPresetFavoriteRatingSelected),
                       [this](const Notification& n) { favoriteRatingSelected(n.userInfo); }));
    auto& d = UserDefaults::standard();
    collectionShown_ = d.stringForKey("PresetCollectionStatus") == "Shown";
    if (boxPresetMain_) minorDimMainBox_ = float(boxPresetMain_->width());
    if (scrollPreset_) {
        minorDimScroll_ = float(scrollPreset_->width());
        if (window_)
            rightMarginWindow_ = window_->width() - (scrollPreset_->x() + scrollPreset_->width());
    }
    // The Real Estate filter of the Selected Photos dialog opens the built-in
    // presets of that category, where fusion presets can be shown.
    const bool realEstate =
        d.stringForKey(DefaultsKey::kDefaultFilter) == "RealEstate" && !isTmOnly_;
    const bool custom = d.integerForKey("PresetType", 0) == 1 && !realEstate;
    if (btnBuiltin_) btnBuiltin_->setChecked(!custom);
    if (btnCustom_) btnCustom_->setChecked(custom);
    populatePresetCategoryMenu();
    QString title = d.stringForKey("ThumbListCategory");
    if (realEstate) title = loc("Real Estate");
    // The category's former title.
    if (title == loc("Short List")) title = loc("Compact List");
    if (cmbCategory_ && !title.isEmpty()) {
        const int i = cmbCategory_->findText(title);
        if (i >= 0) cmbCategory_->setCurrentIndex(i);
    }
    // A panel opened to choose the batch host's preset always has two
    // columns.
    if (d.hasKey("ThumbListViewOptions") || batchPlugin_) {
        const int v = int(d.integerForKey("ThumbListViewOptions", 0));
        bool two = false, large = false;
        PresetPanel::decodeViewOptions(v, &two, &large);
        if (btnZoom_ && large) {
            btnZoom_->setChecked(true);
            adjustThumbnailDisplay("ChangeThumbnailsSize", true);
        }
        if (btnTwoColumns_ && (two || batchPlugin_)) {
            btnTwoColumns_->setChecked(true);
            adjustThumbnailDisplay("ChangeThumbnailsColumn", true);
        }
    }
    if (scrollPreset_) {
        scrollPreset_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrollPreset_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    }
    if (txtNoPreset_)
        txtNoPreset_->setText(
            loc("You do not have saved custom presets yet.\n\nTo create a custom preset from your "
                "current settings, click on the Preset drop-down list (located on the Adjustments "
                "panel on the left, just above the 'Apply' button at bottom). Then, select 'Save "
                "Preset\u2026' and save in the default location.\n\nTo import third-party "
                "presets, select 'Import Presets\u2026' from the drop-down list above the "
                "thumbnails."));
    refreshPresetList();
}

int WQPresetsController::visibleTab() const {
    if (btnBuiltin_ && btnBuiltin_->isChecked()) return 0;
    if (btnCustom_ && btnCustom_->isChecked()) return 1;
    return -1;
}
bool WQPresetsController::largeThumbs() const {
    return btnZoom_ && btnZoom_->isChecked();
}
bool WQPresetsController::twoColumns() const {
    return btnTwoColumns_ && btnTwoColumns_->isChecked();
}

QString WQPresetsController::selectedCategory() const {
    return cmbCategory_ ? cmbCategory_->currentText() : QString();
}

void WQPresetsController::makeViews(Entry& e, int tab) {
    e.thumb = new WQPresetThumbView(boxPresetMain_);
    e.thumb->setPresetLabel(e.name);
    e.thumb->setPresetMethod(e.method);
    e.thumb->setPresetParam(e.param);
    e.label = new QLabel(e.name, boxPresetMain_);
    auto* star = new PresetStarView(boxPresetMain_);
    star->setFixedSize(14, 14);
    star->setPresetID(e.id);
    star->setPresetType(tab);
    star->setRatingState(e.category.contains(loc("Favorites")) ? 1 : 0);
    e.star = star;
    for (QWidget* v : {static_cast<QWidget*>(e.thumb.data()), static_cast<QWidget*>(e.label.data()),
                       static_cast<QWidget*>(star)}) {
        v->hide();
        v->setProperty("presetStar", QVariant::fromValue(static_cast<QObject*>(star)));
        v->installEventFilter(this);
    }
}

void WQPresetsController::generatePresetViewsArr(int tab) {
    QVariantList raw;
    if (tab == 0) {
        raw = MiscUtilsPresets::factoryPresetsListArr();
    } else {
        const QString folder = presetFolder();
        const PresetPanel::UserPresets found = PresetPanel::listUserPresets(folder, isTmOnly_);
        for (const QStringList* l : {&found.toneMapping, &found.fusion})
            for (const QString& path : *l) {
                int m = 0;
                PresetPanel::includeXmpFile(path, isTmOnly_, &m);
                QStringList cats{PresetPanel::presetGroupFor(path, folder)};
                if (m >= 10) cats << loc("Fusion");
                raw << QVariantMap{{"PresetName", QFileInfo(path).completeBaseName()},
                                   {"PresetMethod", m},
                                   {"PresetFileName", path},
                                   {"PresetCategory", cats}};
            }
    }
    if (tab == 0 && collectionShown_) raw += collectionEntries();
    // Views of a previous list go; a pass of the old list no longer finds them.
    for (Entry& e : lists_[size_t(tab)]) {
        delete e.thumb.data();
        delete e.label.data();
        delete e.star.data();
    }
    lists_[size_t(tab)].clear();
    ++generation_[size_t(tab)];
    appendEntries(tab, raw);
    built_[size_t(tab)] = true;
    startPass(tab);
}

void WQPresetsController::appendEntries(int tab, QVariantList raw) {
    for (QVariant& v : raw) {
        QVariantMap m = v.toMap();
        m.insert("PresetID", tab == 0 ? m.value("PresetName") : m.value("PresetFileName"));
        v = m;
    }
    raw = MiscUtilsPresets::updatedPresetListFrom(
        raw, UserDefaults::standard().objectForKey("PresetFavoriteList"), true);
    for (const QVariant& v : raw) {
        const QVariantMap m = v.toMap();
        Entry e;
        e.name = m.value("PresetName").toString();
        e.id = m.value("PresetID").toString();
        e.file = m.value("PresetFileName").toString();
        e.method = m.value("PresetMethod").toInt();
        e.category = m.value("PresetCategory").toStringList();
        if (isTmOnly_ && e.method >= 10) continue;
        e.param = MiscUtilsPresets::presetParamForEntry(m);
        if (e.param.isEmpty()) {
            // Never another preset's settings: an unreadable preset is left out.
            AppPaths::logLine(
                QString("preset %1 left out: its settings cannot be read").arg(e.name));
            continue;
        }
        makeViews(e, tab);
        lists_[size_t(tab)].push_back(std::move(e));
    }
}

QVariantList WQPresetsController::collectionEntries() const {
    QVariantList out;
    const auto folders = MiscUtilsPresets::presetCollectionFoldersFor("Velmora Collections");
    if (!folders) return out;
    for (const QString& folder : *folders) {
        const auto files = MiscUtilsPresets::presetsForCollectionAtPath(folder);
        if (!files) continue;
        for (const QString& path : *files) {
            int m = 0;
            if (!PresetPanel::includeXmpFile(path, isTmOnly_, &m)) continue;
            const QString title = m == 1   ? loc("Zizudir Evoziviz")
                                  : m == 2 ? loc("Zode Zidezivava")
                                  : m == 3 ? loc("Devareze Rivudorid")
                                  : m == 4 ? loc("Ravu Radedovo")
                                           : QString("Fusion");
            out << QVariantMap{
                {"PresetName", QFileInfo(path).completeBaseName()},
                {"PresetMethod", m},
                {"PresetFileName", path},
                {"PresetCategory",
                 QStringList{loc("All Collections"), QFileInfo(folder).fileName(), title}}};
        }
    }
    return out;
}

void WQPresetsController::showHideCollection(bool show) {
    const auto folders = MiscUtilsPresets::presetCollectionFoldersFor("Velmora Collections");
    if (!folders || folders->isEmpty()) return;
    collectionShown_ = show;
    if (built_[0]) {
        // The built-in thumbnails already rendered stay; collections come and go.
        auto& list = lists_[0];
        const QString all = loc("All Collections");
        for (auto it = list.begin(); it != list.end();) {
            if (!it->category.contains(all)) {
                ++it;
                continue;
            }
            delete it->thumb.data();
            delete it->label.data();
            delete it->star.data();
            it = list.erase(it);
        }
        ++generation_[0];
        for (Entry& e : list) e.rendered = !e.image.isNull();
        if (show) appendEntries(0, collectionEntries());
        startPass(0);
        if (visibleTab() == 0) showPresetList();
    }
    UserDefaults::standard().setObject("PresetCollectionStatus", show ? "Shown" : "Hidden");
}

int WQPresetsController::collectionCount() const {
    const QString all = loc("All Collections");
    int n = 0;
    for (const Entry& e : lists_[0]) n += e.category.contains(all) ? 1 : 0;
    return n;
}

PresetPanel::ThumbSource WQPresetsController::reducedSource(const SourceInputs& in) {
    // Both passes share one reduction (the document does not change while
    // the window is open), so the ghost mask is also reduced only once.
    std::lock_guard lock(sourceMutex_);
    if (!source_) {
        PresetPanel::ThumbSource s = in.header;
        const QByteArray image =
            in.ldr ? QByteArray::fromRawData(reinterpret_cast<const char*>(in.ldr->pixels.data()),
                                             qint64(in.ldr->pixels.size()))
                   : in.image;
        if (!PresetPanel::prepareThumbSource(s, image, in.bits, in.rowBytes, in.photos, in.mask,
                                             in.indexes)) {
            AppPaths::logLine("the preset thumbnails cannot be rendered");
            s.base.clear();
        }
        s.base.detach();
        source_ = s;
    }
    return *source_;
}

void WQPresetsController::startPass(int tab) {
    const int amount = tab == 0 ? 10 : 100;
    if ((refreshing_.load() / amount) % 10 != 0) {
        passPending_[size_t(tab)] = true;
        return;
    }
    // What the document holds, gathered here (the document belongs to this
    // thread) and reduced by the first pass that needs it, on its worker.
    auto inputs = std::make_shared<SourceInputs>();
    PresetPanel::ThumbSource& s = inputs->header;
    s.docW = docW_, s.docH = docH_, s.spp = spp_, s.photoCount = imagesCount_;
    s.nbProc = nbProc_, s.icc = icc_;
    if (doc_) {
        inputs->image = doc_->imageDataHDR();
        if (inputs->image.isEmpty() && doc_->imageDataLDR()) {
            inputs->ldr = doc_->imageDataLDR();
            inputs->bits = inputs->ldr->bitsPerSample;
            inputs->rowBytes = bpr_ > 0 ? bpr_ : inputs->ldr->rowBytes;
            s.spp = inputs->ldr->samplesPerPixel;
            // Judged whole once, for these thumbnails and the live preview.
            s.sharedVerdict = sharedVerdictFor(inputs->ldr);
        }
        inputs->photos = doc_->lowResSourceImages();
        s.dynamicRange = doc_->estimatedDynamicRange();
        const QVariantMap g = doc_->ghostingMaskInfo();
        inputs->indexes = ghostPlanePhotos(g);
        if (!inputs->indexes.isEmpty()) inputs->mask = g.value("ghostMask").toByteArray();
    }
    struct Job {
        int index, method;
        QByteArray param;
    };
    std::vector<Job> jobs;
    const auto& list = lists_[size_t(tab)];
    // Tone-mapping presets first, then fusion ones, as the panel fills.
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < list.size(); ++i)
            if (!list[i].rendered && (list[i].method >= 10) == (pass == 1))
                jobs.push_back({int(i), list[i].method, list[i].param});
    refreshing_ += amount;
    const int gen = generation_[size_t(tab)];
    workers_[size_t(tab)]->post(
        this,
        [this, tab, amount, gen, inputs, jobs](const CancelToken& token) {
            const PresetPanel::ThumbSource source = reducedSource(*inputs);
            for (const Job& j : jobs) {
                if (needToClose_.load() || token.stopRequested()) break;
                const PresetPanel::Thumb t = PresetPanel::renderThumb(source, j.method, j.param);
                if (t.pixels.isEmpty()) continue;
                QMetaObject::invokeMethod(
                    this,
                    [this, tab, gen, t, index = j.index] {
                        auto& l = lists_[size_t(tab)];
                        if (gen != generation_[size_t(tab)] || index >= int(l.size())) return;
                        Entry& e = l[size_t(index)];
                        QImage img(reinterpret_cast<const uchar*>(t.pixels.constData()), t.width,
                                   t.height, t.width * t.spp,
                                   t.spp == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
                        e.image = img.copy();
                        if (e.thumb) e.thumb->setImage(e.image);
                        e.rendered = true;
                    },
                    Qt::QueuedConnection);
            }
            refreshing_ -= amount;
            return [this, tab] { endCalculateThumbs(tab); };
        },
        [this, tab, amount](const JobFailure&) {
            // The thumbnails made so far stay; the count of those under way
            // must still come down, or the panel stays busy for good.
            refreshing_ -= amount;
            endCalculateThumbs(tab);
        });
}

void WQPresetsController::endCalculateThumbs(int tab) {
    if (needToClose_.load() && refreshing_.load() == 0) {
        if (window_) window_->close();
        return;
    }
    if (passPending_[size_t(tab)] && !needToClose_.load()) {
        passPending_[size_t(tab)] = false;
        startPass(tab);
    }
    if (visibleTab() == tab) showPresetList();
    if (tab == 1) populatePresetCategoryMenu();
    NotificationCenter::defaultCenter().post(kThumbsLoaded, this);
}

bool WQPresetsController::listNeedsUpdate() const {
    if (!built_[1]) return true;
    const PresetPanel::UserPresets found = PresetPanel::listUserPresets(presetFolder(), isTmOnly_);
    if (found.count < 0) return false;
    return found.count != int(lists_[1].size());
}

void WQPresetsController::refreshPresetList() {
    const int tab = visibleTab();
    if (tab == 0) {
        if (!built_[0]) return generatePresetViewsArr(0);
    } else if (tab == 1) {
        if (listNeedsUpdate()) {
            const PresetPanel::UserPresets found =
                PresetPanel::listUserPresets(presetFolder(), isTmOnly_);
            if (found.count > 0) {
                generatePresetViewsArr(1);
                if (!lists_[1].empty()) return;
            } else {
                generatePresetViewsArr(1);
            }
        }
    } else {
        return;
    }
    showPresetList();
}

void WQPresetsController::showPresetList() {
    if (txtNoPreset_) txtNoPreset_->hide();
    for (auto& list : lists_)
        for (Entry& e : list)
            for (QWidget* v :
                 {static_cast<QWidget*>(e.thumb.data()), static_cast<QWidget*>(e.label.data()),
                  static_cast<QWidget*>(e.star.data())})
                if (v) v->hide();
    filtered_.clear();
    const int tab = visibleTab();
    if (tab < 0) return;
    if (tab == 1 && lists_[1].empty()) {
        if (txtNoFavorite_) txtNoFavorite_->hide();
        if (txtNoPreset_) txtNoPreset_->show();
        repositionThumbnails();
        return;
    }
    const QString title = selectedCategory();
    const auto& list = lists_[size_t(tab)];
    for (size_t i = 0; i < list.size(); ++i)
        if (PresetPanel::entryShown(list[i].category, title, tab == 0 && collectionCount() > 1))
            filtered_.push_back(int(i));
    if (txtNoFavorite_) {
        if (title == loc("Favorites") && filtered_.empty()) {
            txtNoFavorite_->setText(
                QString("%1\n\n%2\n\n%3")
                    .arg(tab == 0 ? loc("You do not have any favorite built-in presets yet.")
                                  : loc("You do not have any favorite custom presets yet."),
                         loc("To tag a preset as a favorite, click on the 'star' icon at the "
                             "bottom left of its thumbnail."),
                         loc("To view all preset thumbnails, select 'All Styles' from the "
                             "drop-down list above.")));
            txtNoFavorite_->show();
        } else {
            txtNoFavorite_->hide();
        }
    }
    repositionThumbnails();
    checkNeedScroller();
}

void WQPresetsController::populatePresetCategoryMenu() {
    if (!cmbCategory_) return;
    const bool keepFavorites =
        cmbCategory_->count() >= 2 && cmbCategory_->currentText() == loc("Favorites");
    const int tab = visibleTab();
    QStringList titles;
    if (tab == 0) {
        titles = PresetPanel::builtinCategoryTitles(isTmOnly_);
    } else if (tab == 1) {
        std::optional<QList<QStringList>> cats;
        if (built_[1] && !lists_[1].empty()) {
            cats.emplace();
            for (const Entry& e : lists_[1]) cats->append(e.category);
        }
        titles = PresetPanel::customCategoryTitles(cats);
    }
    const QSignalBlocker block(cmbCategory_);
    cmbCategory_->clear();
    if (titles.isEmpty()) {
        cmbCategory_->hide();
        cmbCategory_->setEnabled(false);
        return;
    }
    for (const QString& t : titles) {
        if (t.isEmpty())
            cmbCategory_->insertSeparator(cmbCategory_->count());
        else
            cmbCategory_->addItem(t);
    }
    cmbCategory_->show();
    cmbCategory_->setEnabled(true);
    cmbCategory_->setCurrentIndex(keepFavorites ? cmbCategory_->findText(loc("Favorites")) : 0);
}

void WQPresetsController::changePresetCategory() {
    if (selectedCategory() == loc("Import Presets...")) {
        const int n = importPresets();
        if (cmbCategory_) cmbCategory_->setCurrentIndex(0);
        if (n < 1) return;
    }
    refreshPresetList();
    saveThumbPanelSettings();
}

void WQPresetsController::changePresetType(const QString& type) {
    const bool custom = type == "ShowCustom";
    if (btnBuiltin_) btnBuiltin_->setChecked(!custom);
    if (btnCustom_) btnCustom_->setChecked(custom);
    populatePresetCategoryMenu();
    refreshPresetList();
    // A scroller across only while the thumbnails are wider than the view.
    if (scrollPreset_ && boxPresetMain_)
        scrollPreset_->setHorizontalScrollBarPolicy(scrollPreset_->width() < boxPresetMain_->width()
                                                        ? Qt::ScrollBarAlwaysOn
                                                        : Qt::ScrollBarAlwaysOff);
    saveThumbPanelSettings();
}

void WQPresetsController::saveThumbPanelSettings() {
    auto& d = UserDefaults::standard();
    d.setObject("ThumbListViewOptions", PresetPanel::viewOptions(twoColumns(), largeThumbs()));
    const QString title = selectedCategory();
    if (d.stringForKey("DefaultFilter") != "RealEstate" && title != loc("Import Presets..."))
        d.setObject("ThumbListCategory", title);
    d.setObject("PresetType", btnCustom_ && btnCustom_->isChecked() ? 1 : 0);
    d.synchronize();
}

void WQPresetsController::favoriteRatingSelected(const QVariantMap& info) {
    if (info.isEmpty()) return;
    auto& d = UserDefaults::standard();
    const QString id = info.value("PresetID").toString();
    const int state = info.value("PresetRatingState").toInt();
    const std::optional<QStringList> list =
        PresetPanel::updatedFavorites(d.objectForKey("PresetFavoriteList"), id, state);
    if (!list) return;
    d.setObject("PresetFavoriteList", *list);
    d.synchronize();
    if (!info.contains("PresetType")) return;
    const int tab = info.value("PresetType").toInt();
    if (tab != 0 && tab != 1) return;
    // The entries stay on this thread, so a pass running meanwhile cannot
    // overwrite the change.
    const QString fav = loc("Favorites");
    for (Entry& e : lists_[size_t(tab)]) {
        if (e.id != id) continue;
        e.category.removeAll(fav);
        if (state == 1) e.category << fav;
        if (e.star) e.star->setRatingState(state == 1 ? 1 : 0);
    }
}

PresetPanel::Layout WQPresetsController::layout() const {
    PresetPanel::Layout l;
    l.w = docW_, l.h = docH_;
    l.dim = dimThumb_;
    l.sp = PresetPanel::spacingFor(docW_, docH_);
    l.labelW = labelW_;
    l.twoColumns = twoColumns();
    l.large = largeThumbs();
    return l;
}

void WQPresetsController::adjustThumbnailDisplay(const QString& change, bool isInit) {
    if (change != "ChangeThumbnailsSize" && change != "ChangeThumbnailsColumn") return;
    const float delta = PresetPanel::toggleDelta(layout(), change);
    if (change == "ChangeThumbnailsSize") {
        const float d = largeThumbs() ? 72.0f : -72.0f;
        dimThumb_ += d;
        labelW_ += d;
    }
    changeSizeThumbs(delta);
    if (!isInit) {
        refreshPresetList();
        saveThumbPanelSettings();
    }
}

void WQPresetsController::changeSizeThumbs(float delta) {
    minorDimScroll_ += delta;
    minorDimMainBox_ += delta;
    if (!window_) return;
    int d = int(std::lround(delta));
    if (d < 0) {
        const int given = std::min(withheldWidth_, -d);
        withheldWidth_ -= given;
        d += given;
    }
    // The window stays on its screen (offscreen there is none to keep to):
    // it moves left before it runs past the right edge, and the preview
    // gives up what the screen cannot hold.
    QRect available;
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        if (const QScreen* s = window_->screen()) available = s->availableGeometry();
    const QRect frame = OwnerWindow::frameNow(window_);
    const QRect target = PresetPanel::widenedFrame(frame, d, available);
    if (d > 0) withheldWidth_ += std::max(0, frame.width() + d - target.width());
    const int decoration = frame.width() - window_->width();
    int minimum = std::max(0, window_->minimumWidth() + d);
    if (!available.isEmpty()) minimum = std::min(minimum, available.width() - decoration);
    needsResize_ = true;
    window_->setMinimumWidth(std::min(minimum, target.width() - decoration));
    if (target.x() != frame.x()) window_->move(window_->x() + target.x() - frame.x(), window_->y());
    window_->resize(target.width() - decoration, window_->height());
    needsResize_ = false;
}

void WQPresetsController::adjustContainerSizes() {
    if (!boxPresetMain_) return;
    const int nB = int(lists_[0].size());
    int nU = int(lists_[1].size());
    if (nU == 0) nU = std::max(0, PresetPanel::listUserPresets(presetFolder(), isTmOnly_).count);
    containerH_ = PresetPanel::containerHeight(layout(), nB, nU, containerH_);
    boxPresetMain_->setFixedSize(int(std::lround(minorDimMainBox_)), int(std::ceil(containerH_)));
    if (scrollPreset_ && window_) {
        QRect g = scrollPreset_->geometry();
        g.setWidth(int(std::lround(minorDimScroll_)));
        g.moveLeft(window_->width() - rightMarginWindow_ - g.width());
        scrollPreset_->setGeometry(g);
        if (cmbCategory_) cmbCategory_->move(g.x(), cmbCategory_->y());
    }
    const QRect message(4, 50, boxPresetMain_->width() - 8 - 14, 435);
    if (txtNoPreset_) txtNoPreset_->setGeometry(message);
    if (txtNoFavorite_) txtNoFavorite_->setGeometry(message);
    if (scrollPreset_) scrollPreset_->verticalScrollBar()->setValue(0);
}

void WQPresetsController::repositionThumbnails() {
    if (!boxPresetMain_) return;
    adjustContainerSizes();
    const int tab = visibleTab();
    if (tab < 0) return;
    const PresetPanel::Layout l = layout();
    for (size_t k = 0; k < filtered_.size(); ++k) {
        const Entry& e = lists_[size_t(tab)][size_t(filtered_[k])];
        if (!e.label || !e.thumb) continue;
        const double fitted = e.label->fontMetrics().horizontalAdvance(e.name) + 4;
        const PresetPanel::PresetFrames f = PresetPanel::presetFrames(
            l, int(k), containerH_, fitted, e.star ? QSizeF(e.star->size()) : QSizeF());
        const auto place = [&](QWidget* v, const QRectF& r) {
            v->setGeometry(PresetPanel::topDown(r, containerH_).toRect());
            v->show();
        };
        place(e.thumb, f.thumb);
        // The frame of a highlighted thumbnail follows its cell when the
        // cells change size.
        if (e.highlighted) e.thumb->setIsSelectedPreset(true, QSizeF(e.thumb->size()));
        if (e.star) place(e.star, f.star);
        place(e.label, f.label);
        e.label->setText(
            e.label->fontMetrics().elidedText(e.name, Qt::ElideRight, e.label->width()));
        e.label->setToolTip(e.name);
    }
}

void WQPresetsController::checkNeedScroller() {
    if (!scrollPreset_ || !boxPresetMain_) return;
    const bool need = boxPresetMain_->height() >= scrollPreset_->height();
    scrollPreset_->setVerticalScrollBarPolicy(need ? Qt::ScrollBarAlwaysOn
                                                   : Qt::ScrollBarAlwaysOff);
    if (need) scrollPreset_->verticalScrollBar()->setValue(0);
}

void WQPresetsController::highlightThumb(const QString& name) {
    const int tab = visibleTab();
    if (tab < 0) return;
    for (Entry& e : lists_[size_t(tab)]) {
        e.highlighted = !name.isEmpty() && e.name == name;
        if (e.thumb) e.thumb->setIsSelectedPreset(e.highlighted, e.thumb->size());
    }
}

void WQPresetsController::receivedArrowKeyDown(int step) {
    const int tab = visibleTab();
    if ((step != 1 && step != -1) || tab < 0 || filtered_.empty()) return;
    int current = -1;
    for (size_t k = 0; k < filtered_.size(); ++k)
        if (lists_[size_t(tab)][size_t(filtered_[k])].highlighted) {
            current = int(k);
            break;
        }
    const int next = PresetPanel::nextPresetIndex(current, int(filtered_.size()), step > 0);
    const Entry& e = lists_[size_t(tab)][size_t(filtered_[size_t(next)])];
    NotificationCenter::defaultCenter().post(
        QString(NotificationName::kPresetThumbSelected), this,
        {{"presetLabel", e.name}, {"presetParam", e.param}, {"presetMethod", e.method}});
}

bool WQPresetsController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        auto* star =
            dynamic_cast<PresetStarView*>(qvariant_cast<QObject*>(watched->property("presetStar")));
        if (star) star->setBrighter(event->type() == QEvent::Enter);
    }
    return QObject::eventFilter(watched, event);
}

int WQPresetsController::importPresets() {
    QStringList paths;
    bool useGroup = chkImportGroup_ && chkImportGroup_->isChecked();
    QString group = txtImportGroup_ ? txtImportGroup_->text() : QString();
    if (chooser_) {
        paths = chooser_();
    } else {
        QFileDialog dialog(window_, loc("Select the Tonvantara preset files you want to import"));
        // Presets to import come from the user's own folders, not from the
        // presets folder they are copied into.
        FilePanels::prepare(dialog, {});
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.setNameFilter(loc("Preset files") + " (*.xmp *.XMP)");
        dialog.setLabelText(QFileDialog::Accept, loc("Import"));
        // The accessory: import into a group folder of the given name.
        auto* check = new QCheckBox(loc("Import into group:"), &dialog);
        auto* name = new QLineEdit(group, &dialog);
        check->setChecked(useGroup);
        name->setEnabled(useGroup);
        QObject::connect(check, &QCheckBox::toggled, name, &QWidget::setEnabled);
        if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
            const int row = grid->rowCount();
            grid->addWidget(check, row, 0);
            grid->addWidget(name, row, 1, 1, grid->columnCount() - 1);
        }
        if (dialog.exec() == QDialog::Accepted) paths = dialog.selectedFiles();
        useGroup = check->isChecked();
        group = name->text();
        if (chkImportGroup_) chkImportGroup_->setChecked(useGroup);
        if (txtImportGroup_) txtImportGroup_->setText(group);
    }
    if (paths.isEmpty()) return 0;
    const PresetPanel::ImportResult r =
        PresetPanel::importPresetFiles(paths, presetFolder(), useGroup, group, isTmOnly_);
    if (!r.errorAlert.isEmpty()) Alerts::show(loc("Error"), r.errorAlert, loc("OK"));
    if (!r.report.isEmpty()) Alerts::show(loc("Import Result"), r.report, loc("OK"));
    return r.imported;
}
