/*
 * Shows luminance, red, green and blue histograms in a small tabbed panel and reads out the level
 * under the mouse. Counts arrive by notification, are split into four channel arrays and repainted
 * at once in the visible view; mouse moves over a view come back through the event filter as a
 * level to look up. One index from 0 to 3 ties together button, view, channel array and current
 * selection, so these must keep the same order. The widgets exist only once the window is loaded,
 * which is why several methods call window() first.
 */
#include "HistoWindow.h"

#include "Document.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "OwnerWindow.h"
#include "UserDefaults.h"

#include "wq_preview.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>

#include <cstring>

HistoWindow::HistoWindow(QWidget* parent) : QWidget(parent, Qt::Tool) {}

bool HistoWindow::windowShouldClose() {
    // With a screen 1080 high and the frame's top at 100, the stored y is 980. Without a screen
    // the height counts as 0 and y is stored negated.
    const QRect f = OwnerWindow::frameNow(this);
    // The place is stored as left x and top y, y measured upwards from the
    // bottom of the screen as the stored values always were.
    const QScreen* s = screen();
    const int screenH = s ? s->geometry().height() : 0;
    UserDefaults::standard().setObject(DefaultsKey::kTopLeftHistoSettingsWindow,
                                       QVariantList{float(f.x()), float(screenH - f.y())});
    UserDefaults::standard().synchronize();
    return true;
}

void HistoWindow::closeEvent(QCloseEvent* e) {
    // Called for its side effect of storing the position; the answer is ignored and the base class
    // decides about the event.
    windowShouldClose();
    QWidget::closeEvent(e);
}

HistoSettings::HistoSettings(QObject* parent) : WindowController("HistoSettings", parent) {
    setClosesOnEscape(true);
}

HistoSettings::~HistoSettings() {
    // The registered callback captures this object, so it must not outlive it.
    if (observing_) NotificationCenter::defaultCenter().removeObserver(token_);
}

QByteArray HistoSettings::histoData() const {
    // An index outside the four channels gives an empty array, which showLevel recognises by its
    // size.
    if (currentHisto_ < 0 || currentHisto_ > 3) return {};
    return histo_[currentHisto_];
}

QPushButton* HistoSettings::buttonForTabAtIndex(int index) const {
    // Any index other than 1 to 3 falls back to the luminance button.
    return tabs_[index >= 1 && index <= 3 ? index : 0];
}

void HistoSettings::observeHistoUpdatesFrom(const void* source) {
    // A second call replaces the earlier registration, since only one token is kept for removal.
    if (observing_) NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kHistoUpdated,
        [this](const Notification& n) { receiveUpdateHistoNotif(n.userInfo); }, source);
    observing_ = true;
}

QWidget* HistoSettings::loadWindow() {
    auto* w = new HistoWindow;
    w->setObjectName("HistoSettings");
    w->resize(300, 190);
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(8, 8, 8, 8);
    auto* tabRow = new QHBoxLayout;
    static const char* kNames[4] = {"Luminance", "Red", "Green", "Blue"};
    tabView_ = new QStackedWidget(w);
    for (int i = 0; i < 4; ++i) {
        tabs_[i] = new QPushButton(QObject::tr(kNames[i]), w);
        tabs_[i]->setCheckable(true);
        tabRow->addWidget(tabs_[i]);
        QObject::connect(tabs_[i], &QPushButton::clicked, this, [this, i] { clickTabButton(i); });
        views_[i] = new HistoLumView;
        views_[i]->setMinimumSize(256, 110);
        views_[i]->setDataSource(this);
        views_[i]->setClr(i);
        // Without tracking, moves would arrive only while a mouse button is held down, and the
        // readout would not follow a plain hover.
        views_[i]->setMouseTracking(true);
        views_[i]->installEventFilter(this);
        tabView_->addWidget(views_[i]);
    }
    col->addLayout(tabRow);
    col->addWidget(tabView_, 1);
    auto* readout = new QHBoxLayout;
    txtLevel_ = new QLabel(w);
    txtCount_ = new QLabel(w);
    txtPercentile_ = new QLabel(w);
    readout->addWidget(txtLevel_);
    readout->addWidget(txtCount_);
    readout->addWidget(txtPercentile_);
    col->addLayout(readout);
    return w;
}

void HistoSettings::windowDidLoad() {
    titleWithDocumentName(
        [this](const QString& name) { return windowTitleForDocumentDisplayName(name); });
    MiscUtils m;
    m.setForceColorSchemeToDark(true);
    m.setColorSchemeForWindows({window()});
    m.adjustLayoutTabButtons({tabs_[0], tabs_[1], tabs_[2], tabs_[3]});
    // Upper right corner of the screen, 10 points in; next to the
    // adjustments window when one belongs to the document.
    QPoint topLeft;
    if (const QScreen* s = QGuiApplication::primaryScreen()) {
        const QRect v = s->availableGeometry();
        topLeft = QPoint(v.x() + v.width() - window()->width() - 10, v.y() + 10);
    }
    if (Document* d = document()) {
        const auto& ctrls = d->windowControllers();
        // Searched from the end, so the last matching controller in the list wins.
        for (auto it = ctrls.rbegin(); it != ctrls.rend(); ++it) {
            const QString& nib = (*it)->windowNibName();
            if ((nib == "PreviewAndAdjust" || nib == "SettingsAdjustments") &&
                (*it)->isWindowLoaded()) {
                QWidget* adjustments = (*it)->window();
                const QRect f = OwnerWindow::frameNow(adjustments);
                // A frame at (100, 50) and 600 high puts a panel 190 high at (300, 450), its lower
                // edge 10 above that of the adjustments window. A frame of 10 or less either way
                // leaves the panel in the screen corner.
                if (f.width() > 10 && f.height() > 10)
                    topLeft = QPoint(f.x() + 200, f.y() + f.height() - window()->height() - 10);
                // Over the adjustments window from its first showing (given
                // later, the panel would be hidden and shown again for it).
                OwnerWindow::floatOver(window(), adjustments);
                break;
            }
        }
    }
    window()->move(topLeft);
    views_[0]->setDrawHisto(false);
    changeTabTo(0);
    didSelectTab(0);
}

void HistoSettings::receiveUpdateHistoNotif(const QVariantMap& userInfo) {
    if (!userInfo.contains("histoData")) return;
    const QByteArray data = userInfo.value("histoData").toByteArray();
    // Four channels of 256 counts, 4 bytes each, make 4096 bytes; blue, for example, starts at
    // byte 3072. A shorter array is ignored and the previous histograms stay.
    if (data.size() < 4096) return;
    for (int i = 0; i < 4; ++i) histo_[i] = data.mid(i * 1024, 1024);
    const auto* lum = reinterpret_cast<const int32_t*>(histo_[0].constData());
    // Taken from the luminance counts only while the total is still 0. The sum runs in 64 bits and
    // is capped, so it cannot overflow the int.
    if (pixelsCount_ == 0) {
        int64_t sum = 0;
        for (int i = 0; i < 256; ++i) sum += lum[i];
        pixelsCount_ = int(std::min<int64_t>(sum, INT32_MAX));
    }
    window();  // the views exist from here on
    // The display maximum comes from luminance and goes to all four views, so the channels share
    // one vertical scale. It is kept between updates unless the sender asks for a new one or none
    // is set yet.
    if (userInfo.value("updateHistMax").toString() == "YES" || views_[0]->histMax() == 0) {
        int32_t counts[256];
        // A separate array, so nothing done to it can reach the stored histogram.
        std::memcpy(counts, lum, sizeof counts);
        const int m = histo_max4display(pixelsCount_, counts);
        for (HistoLumView* v : views_) v->setHistMax(m);
    }
    for (HistoLumView* v : views_) {
        v->setDrawHisto(true);
        // repaint() paints before it returns, while the flag is still set; update() would paint
        // only after the flag was cleared again.
        if (v->isVisible()) v->repaint();
        v->setDrawHisto(false);
    }
}

void HistoSettings::clickTabButton(int index) {
    // A checkable button toggles before it emits clicked, so checked here means a newly chosen tab
    // and unchecked means a click on the current one.
    if (tabs_[index]->isChecked())
        changeTabTo(index);
    else
        tabs_[index]->setChecked(true);  // the selected tab stays on
    MiscUtils m;
    m.setForceColorSchemeToDark(true);
    m.adjustLayoutTabButtons({tabs_[0], tabs_[1], tabs_[2], tabs_[3]});
}

void HistoSettings::changeTabTo(int index) {
    window();
    if (index < 0 || index >= tabView_->count()) return;
    // The old button must be released before the stack's index changes. When the index is already
    // current, this unticks its button and the check below ticks it again. setChecked does not
    // emit clicked, so clickTabButton is not re-entered.
    tabs_[tabView_->currentIndex()]->setChecked(false);
    tabView_->setCurrentIndex(index);
    if (!tabs_[index]->isChecked()) tabs_[index]->setChecked(true);
    didSelectTab(index);
}

void HistoSettings::didSelectTab(int index) {
    if (index < 0 || index > 3) return;
    // From here on histoData, and with it the readout, uses this channel.
    currentHisto_ = index;
    views_[index]->setClr(index);
    views_[index]->setDrawHisto(true);
}

void HistoSettings::showLevel(int level) {
    window();
    level = std::clamp(level, 0, 255);
    const QByteArray d = histoData();
    // Before the first histogram arrives the labels keep their text.
    if (d.size() < 1024) return;
    const auto* c = reinterpret_cast<const int32_t*>(d.constData());
    // The level itself is not counted as below: with counts 10, 20, 30 at levels 0 to 2 and 200
    // pixels in all, level 2 shows 30 of 200, or 15.00%.
    int64_t below = 0;
    for (int i = 0; i < level; ++i) below += c[i];
    txtLevel_->setText(QString("Level: %1").arg(level));
    txtCount_->setText(QString("Count: %1").arg(c[level]));
    const double pct = pixelsCount_ > 0 ? 100.0 * double(below) / pixelsCount_ : 0.0;
    txtPercentile_->setText(QString("Below: %1%").arg(pct, 0, 'f', 2));
}

QString HistoSettings::levelText() const {
    // Empty while the label does not exist; asking for the text does not build the window.
    return txtLevel_ ? txtLevel_->text() : QString();
}
QString HistoSettings::countText() const {
    return txtCount_ ? txtCount_->text() : QString();
}
QString HistoSettings::percentileText() const {
    return txtPercentile_ ? txtPercentile_->text() : QString();
}

bool HistoSettings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        for (HistoLumView* v : views_)
            if (watched == v) {
                const auto* me = static_cast<QMouseEvent*>(event);
                // At least 2, so that the division by w - 1 below cannot be by zero.
                const int w = std::max(2, v->width());
                // Maps the first pixel to level 0 and the last to 255, rounded to nearest: in a
                // view 511 wide, x = 255 gives 127.5 + 0.5, so level 128.
                showLevel(int(me->position().x() * 255.0 / (w - 1) + 0.5));
            }
    }
    return WindowController::eventFilter(watched, event);
}
