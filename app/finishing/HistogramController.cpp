/*
 * Fills two histogram windows: one with four 256-bin curves for brightness and the colours, the
 * other with a deep histogram of 16-bit or 32-bit data and its statistics. In both controllers
 * loadWindow creates the empty widgets, and windowDidLoad then computes the numbers from the
 * document and writes them there. The curve views read through sources that the controller owns,
 * so these must stay alive while a view points to them. Hist16View paints the deep histogram
 * itself, with a height limit taken from capFor.
 */
#include "HistogramController.h"
#include "OwnerWindow.h"

#include "InspectionCommon.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "WQBitmap.h"

#include <QGuiApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstring>

namespace {

// One curve's own 256 counts, as the curve view reads them.
class FixedHistoSource : public IHistoDataSource {
  public:
    // Copies the 1024 bytes of the bins, so the source does not depend on the array it was made
    // from.
    explicit FixedHistoSource(const Inspection::Bins256& bins)
        : data_(reinterpret_cast<const char*>(bins.data()), qsizetype(sizeof(int32_t) * 256)) {}
    QByteArray histoData() const override { return data_; }

  private:
    QByteArray data_;
};

QLabel* valueLabel(QWidget* parent, const char* name, Qt::Alignment align = Qt::AlignRight) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

}  // namespace

// ---------------------------------------------------------------- Hist16View

int Hist16View::capFor(const std::vector<int32_t>& bins, int columns) {
    // Picks the largest count under 2 % of the total of the drawn columns, so that a few spikes do
    // not flatten the rest. With a total of 10000 the limit is 200: among counts of 5000, 150 and
    // 90 the cap is 150. It starts at 1, which stays if no count qualifies and keeps the division
    // in paintEvent defined.
    const int n = std::min<int>(columns, int(bins.size()));
    int64_t total = 0;
    for (int i = 0; i < n; ++i) total += bins[size_t(i)];
    const double limit = std::rint(0.02 * double(total));
    int cap = 1;
    for (int i = 0; i < n; ++i)
        if (bins[size_t(i)] > cap && double(bins[size_t(i)]) < limit) cap = bins[size_t(i)];
    return cap;
}

void Hist16View::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A light plot area in both schemes, so the black columns always read.
    p.fillRect(rect(), QColor(236, 236, 236));
    const int columns = std::min<int>({width(), 512, int(histo16Data_.size())});
    if (columns <= 0) return;
    const int cap = capFor(histo16Data_, columns);
    QPainterPath path;
    for (int i = 0; i < columns; ++i) {
        // Counts above the cap are cut at the view's height. With a cap of 150 and a height of
        // 200, a count of 75 gives 100 pixels and one of 5000 gives 200.
        const double top =
            std::min(double(height()), double(histo16Data_[size_t(i)]) * height() / double(cap));
        if (top <= 0) continue;
        // The half pixel puts the one-pixel line on the centre of its column, not on the border
        // between two.
        path.moveTo(i + 0.5, height());
        path.lineTo(i + 0.5, height() - top);
    }
    p.setPen(QPen(Qt::black, 1));
    p.drawPath(path);
}

// ---------------------------------------------------------------- HistogramController

HistogramController::HistogramController(QObject* parent) : IHistogramController(parent) {
    setClosesOnEscape(true);
}

// The body runs before the members are destroyed, so sources_ still exists while the views are
// detached.
HistogramController::~HistogramController() {
    // The views go with the window; they must not read a source that is gone.
    for (HistoLumView* v : views_)
        if (v) v->setDataSource(nullptr);
}

// Indexes 0 to 3 stand for brightness, red, green and blue, in the same order as histos_ in
// windowDidLoad; reordering the lists here alone would put a curve under the wrong caption.
QWidget* HistogramController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("histogramWindow");
    w->setWindowTitle(tr("Brightness & Colors Histograms - ") +
                      Inspection::displayName(document()));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 14, 16, 12);
    layout->setSpacing(6);
    static const char* const captions[4] = {"Luminosity", "Red", "Green", "Blue"};
    static const char* const names[4] = {"histView", "rHisto", "gHisto", "bHisto"};
    for (int c = 0; c < 4; ++c) {
        auto* caption = new QLabel(tr(captions[c]), w);
        caption->setObjectName(QString("lbl") + names[c]);
        layout->addWidget(caption);
        views_[size_t(c)] = new HistoLumView(w);
        views_[size_t(c)]->setObjectName(names[c]);
        views_[size_t(c)]->setFixedSize(384, c == 0 ? 120 : 64);
        layout->addWidget(views_[size_t(c)]);
    }
    auto* axis = new QHBoxLayout;
    txtGrad0_ = valueLabel(w, "txtGrad0", Qt::AlignLeft);
    txtGrad0_->setText("0");
    txtGrad256_ = valueLabel(w, "txtGrad256");
    txtGrad256_->setText("256");
    axis->addWidget(txtGrad0_);
    axis->addStretch();
    axis->addWidget(txtGrad256_);
    layout->addLayout(axis);

    auto* stats = new QGridLayout;
    stats->setHorizontalSpacing(10);
    auto* meanCaption = new QLabel(tr("Mean:"), w);
    meanCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* medianCaption = new QLabel(tr("Median:"), w);
    medianCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    histMean_ = valueLabel(w, "histMean", Qt::AlignLeft);
    histMedian_ = valueLabel(w, "histMedian", Qt::AlignLeft);
    stats->addWidget(meanCaption, 0, 0);
    stats->addWidget(histMean_, 0, 1);
    stats->addWidget(medianCaption, 0, 2);
    stats->addWidget(histMedian_, 0, 3);
    stats->setColumnStretch(4, 1);
    histOK_ = new QPushButton(tr("OK"), w);
    histOK_->setObjectName("histOK");
    histOK_->setDefault(true);
    stats->addWidget(histOK_, 0, 5);
    layout->addLayout(stats);
    connect(histOK_, &QPushButton::clicked, this, &HistogramController::envoiClose);
    return w;
}

void HistogramController::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
    auto* doc = qobject_cast<MyDocument*>(document());
    Inspection::Picture picture;
    if (doc) picture = Inspection::pictureOf(*doc);
    const Inspection::Samples s = picture.samples();
    bps_ = s.bps;
    histos_[0] = Inspection::brightnessHistogram(s);
    histMax_ = Inspection::histMaxOf(histos_[0]);
    const auto colours = Inspection::colourHistograms(s);
    for (int c = 0; c < 3; ++c) histos_[size_t(c + 1)] = colours[size_t(c)];

    mean_ = Inspection::getMoyenne(histos_[0]);
    median_ = Inspection::getMedian(histos_[0]);
    // The statistics come from 256 bins; for 16-bit pictures they are shifted to the 16-bit scale,
    // so bin 128 reads 32768, and the axis label changes to match.
    if (bps_ == 16) {
        mean_ <<= 8;
        median_ <<= 8;
        txtGrad256_->setText(Inspection::groupedDigits(65536));
    }
    histMean_->setText(QString::number(mean_));
    histMedian_->setText(QString::number(median_));
    for (int c = 0; c < 4; ++c) {
        // The controller keeps the source and the view gets a bare pointer to it, which the
        // destructor takes back.
        sources_[size_t(c)] = std::make_unique<FixedHistoSource>(histos_[size_t(c)]);
        views_[size_t(c)]->setDataSource(sources_[size_t(c)].get());
        views_[size_t(c)]->setClr(c);
        // Every curve shares the brightness cap, so they compare by height.
        views_[size_t(c)]->setHistMax(histMax_);
        views_[size_t(c)]->setDrawHisto(true);
    }
}

void HistogramController::envoiClose() {
    stopModalWithCode(1);
}

// ---------------------------------------------------------------- Hist32Controller

namespace {
// The width of 512 matches the number of columns Hist16View draws at most, which gives 128 columns
// to a quarter for the level labels.
constexpr int kViewX = 64, kViewY = 16, kViewW = 512, kViewH = 200;
constexpr int kMarkW = 44;
}  // namespace

Hist32Controller::Hist32Controller(QObject* parent) : IHist32Controller(parent) {
    setClosesOnEscape(true);
}

// Right and bottom are corrected first and left and top last, so a frame larger than the screen
// keeps its upper left corner in view. With 1000 pixels available from 0, a frame 1200 wide is
// first moved to -200 and then to 0.
QRect Hist32Controller::fittedFrame(const QRect& frame, const QRect& available) {
    QRect f = frame;
    if (f.right() > available.right()) f.moveRight(available.right());
    if (f.bottom() > available.bottom()) f.moveBottom(available.bottom());
    if (f.left() < available.left()) f.moveLeft(available.left());
    if (f.top() < available.top()) f.moveTop(available.top());
    return f;
}

// Places the window before it is shown and corrects it afterwards. A window already visible is not
// centred again; it is moved only as far as needed to lie inside the screen.
void Hist32Controller::showWindow() {
    QWidget* w = window();
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!w->isVisible() && screen) {
        // Centred on the screen's available area, its frame inside it.
        const QRect available = screen->availableGeometry();
        QRect f = OwnerWindow::frameNow(w);
        f.moveCenter(available.center());
        w->move(fittedFrame(f, available).topLeft());
    }
    IHist32Controller::showWindow();
    // The window manager's frame is known once the window is up: the
    // whole frame, title bar and lower border included, stays on the
    // screen.
    QPointer<QWidget> guard(w);
    // The guarded pointer turns null when the window is deleted, and a hidden window is left
    // alone.
    auto fit = [guard] {
        if (!guard || !guard->isVisible()) return;
        QScreen* s = guard->screen() ? guard->screen() : QGuiApplication::primaryScreen();
        if (!s) return;
        const QRect f = OwnerWindow::frameNow(guard);
        const QRect fitted = fittedFrame(f, s->availableGeometry());
        if (fitted != f) guard->move(fitted.topLeft());
    };
    // Run at once and again after 200 ms, as the window manager may add its frame only later.
    fit();
    QTimer::singleShot(200, w, fit);
}

QLabel* Hist32Controller::field(const char* name) const {
    // Gives null before the window is loaded and for a name that no label has. Testing
    // isWindowLoaded first keeps a mere query away from window().
    return isWindowLoaded()
               ? const_cast<Hist32Controller*>(this)->window()->findChild<QLabel*>(name)
               : nullptr;
}

QWidget* Hist32Controller::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("hist32Window");
    const auto* doc = qobject_cast<const MyDocument*>(document());
    const bool is16 = doc && doc->bps() == 16;
    w->setWindowTitle(
        (is16 ? tr("16-bit Brightness Histogram - ") : tr("32-bit Brightness Histogram - ")) +
        Inspection::displayName(document()));
    w->setFixedSize(640, 440);
    // Placed by coordinates: the exposure-value marks are positioned from
    // the view's frame.
    hist32View_ = new Hist16View(w);
    hist32View_->setObjectName("hist32View");
    hist32View_->setGeometry(kViewX, kViewY, kViewW, kViewH);
    static const char* const levelNames[4] = {"lblLevel64", "lblLevel128", "lblLevel192",
                                              "lblLevel256"};
    // The labels are 90 wide and centred under the end of their quarter: for q = 0 the label
    // starts at 64 + 128 - 45 = 147, so its middle is at 192.
    for (int q = 0; q < 4; ++q) {
        levels_[size_t(q)] = valueLabel(w, levelNames[q], Qt::AlignHCenter);
        levels_[size_t(q)]->setGeometry(kViewX + 128 * (q + 1) - 45, kViewY + kViewH + 4, 90, 18);
    }
    lblLog2_ = valueLabel(w, "lblLog2", Qt::AlignLeft);
    lblLog2_->setText(tr("EV:"));
    lblLog2_->setGeometry(12, kViewY + kViewH + 28, 40, 18);
    static const char* const markNames[9] = {"lbl_8", "lbl_6", "lbl_4", "lbl_2", "lbl0",
                                             "lbl2",  "lbl4",  "lbl6",  "lbl8"};
    // The marks start in the middle of the view without text; positionneCoord gives them their
    // text and horizontal place and keeps this y.
    for (int i = 0; i < 9; ++i) {
        marks_[size_t(i)] = valueLabel(w, markNames[i], Qt::AlignHCenter);
        marks_[size_t(i)]->setGeometry(kViewX + kViewW / 2 - kMarkW / 2, kViewY + kViewH + 28,
                                       kMarkW, 18);
    }
    lbl32bit_ = valueLabel(w, "lbl32bit", Qt::AlignHCenter);
    lbl32bit_->setText(tr("Stops from the middle of the luminance range (logarithmic axis)"));
    lbl32bit_->setGeometry(kViewX, kViewY + kViewH + 48, kViewW, 18);

    // The table holds the address of each member label, so one loop can create the captions and
    // store the fields.
    struct Stat {
        const char* caption;
        const char* name;
        QLabel** field;
        int col, row;
    };
    const Stat stats[] = {
        {"Mean:", "txtMean", &txtMean_, 0, 0},
        {"Median:", "txtMedian", &txtMedian_, 1, 0},
        {"Minimum:", "txtMinAbs", &txtMinAbs_, 0, 1},
        {"Maximum:", "txtMaxAbs", &txtMaxAbs_, 1, 1},
        {"0.2 % percentile:", "txtMinPerc", &txtMinPerc_, 0, 2},
        {"99.95 % percentile:", "txtMaxPerc", &txtMaxPerc_, 1, 2},
        {"Dynamic range:", "txtDR", &txtDR_, 0, 3},
    };
    for (const Stat& s : stats) {
        const int x = 24 + s.col * 300, y = 300 + s.row * 24;
        auto* caption = new QLabel(tr(s.caption), w);
        caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        caption->setGeometry(x, y, 150, 20);
        *s.field = valueLabel(w, s.name, Qt::AlignLeft);
        (*s.field)->setGeometry(x + 158, y, 130, 20);
    }
    histOK_ = new QPushButton(tr("OK"), w);
    histOK_->setObjectName("histOK");
    histOK_->setDefault(true);
    histOK_->setGeometry(640 - 24 - 90, 440 - 16 - 30, 90, 30);
    connect(histOK_, &QPushButton::clicked, this, &Hist32Controller::envoiClose);
    return w;
}

// bins feeds the statistics and display feeds the view; for 32-bit data the two are derived
// separately from the same buffer, for 16-bit data they are the same counts. If the data is
// missing or too short, bins stays empty. For 16-bit data the minimum and maximum are stored in
// the document first, because deepStats and the labels read them from there.
void Hist32Controller::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
    auto* doc = qobject_cast<MyDocument*>(document());
    if (!doc) return;
    const bool is32 = doc->bps() != 16;
    std::vector<int32_t> bins, display;
    if (is32) {
        const QByteArray& h = doc->histo32();
        if (h.size() >= 65536 * 4) {
            bins.resize(65536);
            std::memcpy(bins.data(), h.constData(), bins.size() * 4);
        }
        display = Inspection::histo32ForDisplay(h);
    } else if (const auto& bmp = doc->imageDataLDR();
               bmp && bmp->bitsPerSample == 16 &&
               bmp->pixels.size() >= size_t(bmp->rowBytes) * size_t(bmp->height)) {
        Inspection::Histo16 h16 =
            Inspection::getHisto16(reinterpret_cast<const uint16_t*>(bmp->pixels.data()),
                                   bmp->width, bmp->height, bmp->samplesPerPixel, bmp->rowBytes);
        doc->setPixMin(h16.pixMin);
        doc->setPixMax(h16.pixMax);
        bins = h16.bins;
        display = h16.bins;
    }
    hist32View_->setHisto16Data(display);
    stats_ = Inspection::deepStats(bins, is32, doc->pixMin(), doc->pixMax());
    // The range in stops is the base-2 logarithm of the ratio: 0.01 to 10.24 is a factor of 1024,
    // hence 10 stops. A minimum of 0 under a positive maximum makes it infinite, which
    // positionneCoord rejects.
    if (is32)
        positionneCoord((std::log(doc->pixMax()) - std::log(doc->pixMin())) / std::log(2.f));
    else
        remove32();
    for (int q = 0; q < 4; ++q) levels_[size_t(q)]->setText(Inspection::fmtValue(stats_.levels[q]));
    txtMinPerc_->setText(Inspection::fmtValue(stats_.lowPerc));
    txtMaxPerc_->setText(Inspection::fmtValue(stats_.highPerc));
    txtMean_->setText(Inspection::fmtValue(stats_.mean));
    txtMedian_->setText(Inspection::fmtValue(stats_.median));
    txtMinAbs_->setText(Inspection::fmtValue(doc->pixMin()));
    txtMaxAbs_->setText(Inspection::fmtValue(doc->pixMax()));
    txtDR_->setText(is32 ? Inspection::dynamicRangeText(stats_.dynamicRange) : tr("n/a"));
}

// Spreads nine marks around the middle of the view, step stops apart. For 16 stops over 512 pixels
// a stop takes 32; with a step of 2, mark 6 stands for +4 and is centred 128 pixels right of the
// middle. Without a usable range the marks stay as loadWindow left them.
void Hist32Controller::positionneCoord(float stops) {
    if (!(stops > 0) || !std::isfinite(stops)) return;
    const int step = Inspection::evStep(stops);
    const QRect view = hist32View_->geometry();
    const double perStop = view.width() / double(stops);
    const double centre = view.x() + view.width() / 2.0;
    // Marks that would run into the EV label or too close to the right edge are hidden. In the
    // same example mark 0 would start at 320 - 256 - 22 = 42, left of the bound 12 + 40 + 10 = 62.
    const double left = lblLog2_->geometry().x() + lblLog2_->width() + 10;
    const double right = view.x() + view.width() - 15;
    for (int i = 0; i < 9; ++i) {
        QLabel* mark = marks_[size_t(i)];
        const int v = (i - 4) * step;
        mark->setText(Inspection::evMarkText(i, step));
        const double edge = v * perStop + centre - mark->width() / 2.0;
        if (edge > left && edge < right) {
            mark->move(int(std::lround(edge)), mark->y());
            mark->setVisible(true);
        } else {
            mark->setVisible(false);
        }
    }
}

// The marks count stops on a logarithmic axis, which the 16-bit histogram does not use, so the
// whole row goes with its caption.
void Hist32Controller::remove32() {
    for (QLabel* m : marks_) m->setVisible(false);
    lbl32bit_->setVisible(false);
    lblLog2_->setVisible(false);
}

void Hist32Controller::envoiClose() {
    stopModalWithCode(1);
}
