// The deghosting window: its rules (preview size, exposure values and
// texts, strength, thresholds, the proposed photograph, the display
// rendering), the window driven on a small synthetic set, and a hand-held
// bracket with moving laundry and water merged through it.
#include "DeghostingController.h"
#include "DeghostingPreview.h"
#include "LoadPhotosController.h"
#include "MergeToHDR.h"
#include "BracketedRun.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQSelectionImageView.h"
#include "WQWindowController.h"
#include "WindowKeys.h"
#include "WorkflowControllers.h"
#include "test_support.h"

#include "wq_exif.h"
#include "wq_metadata.h"
#include "window_waits.h"

#include <cstdlib>

#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QApplication>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QWindow>
#include <QScrollBar>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QIcon>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <cmath>
#include <cstring>
#include <functional>

#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

QString screens() {
    const QString dir = q(tvtest::build_dir() / "screens");
    QDir().mkpath(dir);
    return dir;
}

bool waitFor(const std::function<bool()>& done, int ms = 300000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QByteArray floats(const std::vector<float>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size() * 4));
}

QByteArray record4(int w, int h, int spp, int bps) {
    int32_t r[13] = {w, h, spp, bps};
    return QByteArray(reinterpret_cast<const char*>(r), sizeof r);
}

// A 240-byte capture record with an exposure time, f-number and ISO.
QByteArray capture(int tn, int td, int fn, int fd, int iso) {
    int32_t m[60] = {};
    m[0] = tn;
    m[1] = td;
    m[2] = fn;
    m[3] = fd;
    m[5] = iso;
    return QByteArray(reinterpret_cast<const char*>(m), sizeof m);
}

// A lasso through `pts` (widget coordinates), dragged with QTest.
void lasso(QWidget* view, const std::vector<QPoint>& pts) {
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, pts.front());
    for (size_t i = 1; i < pts.size(); ++i)
        for (int k = 1; k <= 8; ++k) {
            const QPoint p = pts[i - 1] + (pts[i] - pts[i - 1]) * (double(k) / 8);
            QMouseEvent e(QEvent::MouseMove, p, view->mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
            QCoreApplication::sendEvent(view, &e);
        }
    QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, pts.back());
}

// A 1-bit mask (continuous bits) as a PBM file (rows padded to bytes).
bool savePbm(const QString& path, const QByteArray& mask, int w, int h) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QString("P4\n%1 %2\n").arg(w).arg(h).toLatin1());
    const int rowBytes = (w + 7) / 8;
    QByteArray row(rowBytes, '\0');
    const auto* m = reinterpret_cast<const uint8_t*>(mask.constData());
    for (int y = 0; y < h; ++y) {
        row.fill('\0');
        for (int x = 0; x < w; ++x) {
            const int64_t k = int64_t(y) * w + x;
            if (m[k >> 3] & (0x80 >> (k & 7))) row[x >> 3] = char(row[x >> 3] | (0x80 >> (x & 7)));
        }
        f.write(row);
    }
    return true;
}

// An RgbeImage shown with the window's display rule, saved as PNG.
bool saveMerge(const QString& path, const QByteArray& rgbe, int w, int h) {
    float mn = 1e30f, mx = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(rgbe.constData());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* r = p + int64_t(y) * w * 4;
            const int e = r[3 * w + x];
            if (!e) continue;
            const float l = (54 * r[x] + 183 * r[w + x] + 19 * r[2 * w + x]) / 256.0f *
                            std::ldexp(1.0f, e - 128);
            if (l > 0) mn = std::min(mn, l);
            mx = std::max(mx, l);
        }
    const float k = DeghostingPreview::displayScale(rgbe, w, h, mn, mx);
    const QByteArray px = DeghostingPreview::rendering(rgbe, w, h, k);
    if (px.isEmpty()) return false;
    QImage img(reinterpret_cast<const uchar*>(px.constData()), w, h, w * 3, QImage::Format_RGB888);
    return img.copy().save(path);
}

}  // namespace

// ---------------------------------------------------------------- rules

TEST(DeghostingRules, BasePreviewSizes) {
    const struct {
        int w, h, bw, bh;
    } cases[] = {{4000, 3000, 1200, 900},
                 {3000, 4000, 600, 800},
                 {1000, 700, 1000, 700},
                 {720, 1080, 533, 800}};
    for (const auto& c : cases)
        EXPECT_EQ(DeghostingPreview::basePreviewSize(c.w, c.h), QSize(c.bw, c.bh))
            << c.w << " x " << c.h;
    EXPECT_FALSE(DeghostingPreview::basePreviewSize(0, 10).isValid());
}

TEST(DeghostingRules, ExposureValuesRoundToThirdsAndHalves) {
    const struct {
        float t, ev;
    } cases[] = {{0.25f, -2},
                 {0.5f, -1},
                 {1, 0},
                 {2, 1},
                 {4, 2},
                 {1.0f / 3.0f, -5.0f / 3.0f},  // log2 -1.585: fraction 0.585 gives 2/3
                 {std::exp2(0.45f), 0.5f},
                 {std::exp2(1.2f), 4.0f / 3.0f},
                 {std::exp2(-0.9f), -1}};
    for (const auto& c : cases)
        EXPECT_NEAR(DeghostingPreview::roundedEV(c.t), c.ev, 1e-5) << "t = " << c.t;
}

TEST(DeghostingRules, ExposureTexts) {
    const struct {
        QByteArray rec;
        const char* text;
    } cases[] = {{capture(1, 60, 8, 1, 200), "F/8, 200, 1/60s."},
                 {capture(5, 2, 56, 10, 0), "F/5.6, 2.5s."},
                 {capture(2, 1, 0, 0, 100), "100, 2s."},
                 {capture(5, 4, 0, 0, 0), "1.25s."},
                 {capture(0, 0, 0, 0, 0), ""}};
    for (const auto& c : cases) EXPECT_EQ(DeghostingPreview::exposureText(c.rec), c.text);
    EXPECT_TRUE(DeghostingPreview::exposureText(QByteArray(8, '\0')).isEmpty());
}

TEST(DeghostingRules, StrengthWordsAndThresholds) {
    const struct {
        int s;
        const char* word;
    } words[] = {{0, "None "},   {1, "Very Mild"}, {19, "Very Mild"}, {20, "Mild"},
                 {40, "Medium"}, {60, "Strong"},   {79, "Strong"},    {80, "Very Strong"}};
    for (const auto& w : words) EXPECT_EQ(DeghostingPreview::strengthWord(w.s), w.word) << w.s;
    const int thresholds[][2] = {{24, 102}, {25, 100}, {49, 71}, {50, 70}, {70, 60}, {100, 45}};
    for (const auto& t : thresholds) EXPECT_EQ(DeghostingPreview::previewThreshold(t[0]), t[1]);
}

TEST(DeghostingRules, BestExposureCountsUsableLuminanceOnly) {
    // Colours of luminance 54 R + 183 G + 19 B exactly at the limits.
    const uint8_t l3840[3] = {4, 17, 27}, l3841[3] = {3, 20, 1};
    const uint8_t l60159[3] = {222, 238, 243}, l60160[3] = {224, 237, 247};
    const int W = 4, H = 4;
    auto photos = [&](std::vector<std::vector<const uint8_t*>> perPhoto) {
        QByteArray out;
        for (const auto& px : perPhoto)
            for (int i = 0; i < W * H; ++i)
                out.append(reinterpret_cast<const char*>(px[size_t(i)]), 3);
        return out;
    };
    auto fill = [&](const uint8_t* c) { return std::vector<const uint8_t*>(W * H, c); };
    const float all[4] = {0, 4, 4, 0};         // the whole image, y upwards
    const float bottomEdge[4] = {0, 0, 4, 0};  // y_max 0: from row H - 1, an empty band
    struct Case {
        const char* what;
        QByteArray data;
        int count;
        const float* box;
        int expected;
    };
    std::vector<const uint8_t*> bottomOnly = fill(l3840), oneTop = fill(l3840);
    for (int x = 0; x < W; ++x) bottomOnly[size_t(3 * W + x)] = l3841;
    oneTop[0] = l3841;
    const Case cases[] = {
        {"3840 never counts", photos({fill(l3840), fill(l3840)}), 2, all, 0},
        {"3841 counts", photos({fill(l3840), fill(l3841), fill(l60160)}), 3, all, 1},
        {"60159 counts, 60160 does not", photos({fill(l60160), fill(l60159)}), 2, all, 1},
        {"a tie goes to the earlier one", photos({fill(l3840), fill(l3841), fill(l3841)}), 3, all,
         1},
        {"y_min 0 leaves out the bottom row", photos({bottomOnly, oneTop}), 2, all, 1},
        {"y_max 0 reads no row", photos({fill(l3840), fill(l3841)}), 2, bottomEdge, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeghostingPreview::bestExposure(c.data, c.count, W, H, c.box), c.expected)
            << c.what;
    // A short buffer proposes the first photograph rather than reading past it.
    EXPECT_EQ(DeghostingPreview::bestExposure(QByteArray(10, '\0'), 2, W, H, all), 0);
}

TEST(DeghostingRules, BrightnessScalesTheRendering) {
    const int W = 3, H = 1;
    // Planar rows: red, green, blue mantissas, then exponents.
    const uint8_t rgbe[] = {64, 128, 200, 64, 32, 10, 64, 16, 250, 128, 130, 0};
    const QByteArray data(reinterpret_cast<const char*>(rgbe), sizeof rgbe);
    const float k = 1.0f / 512.0f;
    EXPECT_FLOAT_EQ(DeghostingPreview::brightnessScale(k, 30), 2 * k);
    EXPECT_EQ(DeghostingPreview::rendering(data, W, H, DeghostingPreview::brightnessScale(k, 30)),
              DeghostingPreview::rendering(data, W, H, 2 * k));
    EXPECT_EQ(DeghostingPreview::rendering(data, W, H, DeghostingPreview::brightnessScale(k, -110)),
              QByteArray(9, '\0'));
    const QByteArray r = DeghostingPreview::rendering(data, W, H, k);
    // (64 x 1 / 512)^(1/2.2) x 256 = 99.8: truncated to 99; exponent 0 is black.
    EXPECT_EQ(uint8_t(r[0]), 99);
    EXPECT_EQ(r.mid(6, 3), QByteArray(3, '\0'));
    EXPECT_TRUE(DeghostingPreview::rendering(data.left(8), W, H, k).isEmpty());
}

TEST(DeghostingRules, ReductionRefusesUnusableInput) {
    QByteArray out;
    EXPECT_EQ(
        DeghostingPreview::downsizeSourcePhotos(QByteArray(100, 1), 1, 0, 5, 3, 8, {5, 5}, out),
        -1);
    EXPECT_EQ(
        DeghostingPreview::downsizeSourcePhotos(QByteArray(100, 1), 1, 5, 5, 3, 4, {5, 5}, out),
        -1);
    EXPECT_EQ(
        DeghostingPreview::downsizeSourcePhotos(QByteArray(10, 1), 2, 5, 5, 3, 8, {5, 5}, out), -1)
        << "a buffer shorter than the photographs";
    // Grey 16-bit photographs give three equal 8-bit samples.
    std::vector<uint16_t> grey(4 * 4, 0x8040);
    ASSERT_EQ(DeghostingPreview::downsizeSourcePhotos(
                  QByteArray(reinterpret_cast<const char*>(grey.data()), 32), 1, 4, 4, 1, 16,
                  {2, 2}, out),
              1);
    EXPECT_EQ(out, QByteArray(12, char(0x80)));
}

TEST(DeghostingRules, FullSizeMasksKeepTheirLastBits) {
    // 4001 x 3001 pixels: a plane of ceil(w x h / 8) bytes.
    GhostSelection s;
    s.baseW = 1200;
    s.baseH = 900;
    s.fullW = 4001;
    s.fullH = 3001;
    auto p = std::make_shared<BezierPath>();
    p->moveTo({0, 0});
    p->lineTo({1200, 0});
    p->lineTo({1200, 900});
    p->lineTo({0, 900});
    p->lineTo({0, 0});
    s.paths = {p, p, p};
    s.photos = {2, -1, 0};
    QList<QByteArray> masks;
    QList<int> photos;
    DeghostingController::ghostMasksFor(s, &masks, &photos);
    ASSERT_EQ(masks.size(), 2) << "the unmarked region is left out";
    EXPECT_EQ(photos, (QList<int>{2, 0}));
    EXPECT_EQ(masks[0].size(), qsizetype((4001LL * 3001 + 7) / 8));
    // Regions and marks of different counts give nothing.
    s.photos = {2};
    DeghostingController::ghostMasksFor(s, &masks, &photos);
    EXPECT_TRUE(masks.isEmpty());
}

// ---------------------------------------------------------------- the window

namespace {

// Five photographs of a gradient, loaded out of exposure order, with a
// square that moves from one photograph to the next.
struct SyntheticSet {
    int w = 96, h = 64;
    std::vector<float> t = {1.0f, 0.25f, 4.0f, 0.5f, 2.0f};
    QByteArray photos;
    SyntheticSet() {
        for (size_t k = 0; k < t.size(); ++k)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    float v = (8.0f + float(x + y)) * t[k];
                    if (x >= 10 + 10 * int(k) && x < 20 + 10 * int(k) && y >= 20 && y < 30) v = 250;
                    const char c = char(std::min(255, int(v)));
                    photos.append(c).append(c).append(c);
                }
    }
    void give(DeghostingController& d) const {
        d.setImageCount(int(t.size()));
        d.setDeltaT(floats(t));
        d.setCamCurve(QByteArray(256 * 4, '\0'));
        d.setSourceDims(record4(w, h, 3, 8));
        d.setPointerToSourcePhotos(photos);
    }
};

class DeghostingWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults& d = UserDefaults::standard();
        d.removeObject("DeghostingMode");
        d.removeObject("DeghostingQuickSelectionMode");
        d.removeObject("WindowDimDeghostingOptionsV6");
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        AlertPresenter::installForPlatformAlerts();
    }
    void TearDown() override {
        AlertPresenter::setResponder({});
        UserDefaults::standard().removeObject("DeghostingMode");
        UserDefaults::standard().removeObject("DeghostingQuickSelectionMode");
    }
    QStringList alerts;
};

}  // namespace

TEST_F(DeghostingWindow, SetUpListsThePhotographsAndStartsOnTheMiddleOne) {
    SyntheticSet set;
    DeghostingController d;
    EXPECT_EQ(d.windowNibName(), "DeghostingOptions");
    set.give(d);
    d.window();
    EXPECT_EQ(d.basePreviewSize(), QSize(96, 64));
    EXPECT_EQ(d.previewSourceImages().size(), qsizetype(5) * 96 * 64 * 3);
    // Ascending exposure: the photographs 1, 3, 0, 4, 2 of the load order.
    const int order[] = {1, 3, 0, 4, 2};
    const char* labels[] = {"-2 EV", "-1 EV", "0 EV", "+1 EV", "+2 EV"};
    ASSERT_EQ(d.orderedThumbnailsArr().size(), 5);
    for (int r = 0; r < 5; ++r) {
        const QVariantMap e = d.orderedThumbnailsArr()[r].toMap();
        EXPECT_EQ(e.value("indexOrderedEV").toInt(), order[r]);
        EXPECT_EQ(d.displayedEVText(r), labels[r]) << "no capture records: EV labels";
        EXPECT_FALSE(e.value("sourcePhotoThumbnail").value<QImage>().isNull());
    }
    EXPECT_EQ(d.tblSourcePhotoThumbnails()->currentRow(), 2);
    // The selected photograph is shown as it is, not tinted by the
    // selection colour, and the list shows three whole rows at least.
    QTableWidget* list = d.tblSourcePhotoThumbnails();
    const QIcon icon = list->item(2, 1)->data(Qt::DecorationRole).value<QIcon>();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(list->iconSize(), QIcon::Selected).toImage(),
              icon.pixmap(list->iconSize(), QIcon::Normal).toImage());
    EXPECT_EQ(d.valIndexBasePhoto(), 0) << "the 1-second photograph";
    // Everything merged during set-up is the merge without deghosting.
    EXPECT_EQ(d.mergeCacheKeys(), QStringList{"GhostedResult"});
    EXPECT_TRUE(d.optDeghostSelective()->isChecked());
    EXPECT_FALSE(d.btnPreview()->isEnabled());
    EXPECT_EQ(d.txtDeghostingStrength()->text(), "0");
    EXPECT_FALSE(d.chkPreviewDeghosting()->isEnabled());
    d.optDeghostAutomatic()->click();
    d.window()->show();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    // The small picture's window still leaves the list a row for each
    // photograph: the thumbnails shrink, to no less than 60 points wide (40
    // high for this 3:2 set), and all five rows show.
    EXPECT_GE(list->iconSize().width(), 60);
    EXPECT_LT(list->iconSize().width(), 120);
    EXPECT_EQ(list->rowHeight(0), list->iconSize().height() + 2);
    EXPECT_GE(list->viewport()->height(), 5 * list->rowHeight(0));
    d.window()->grab().save(screens() + "/deghosting_automatic_list.png");
}

TEST_F(DeghostingWindow, CaptureRecordsGiveExposureTexts) {
    SyntheticSet set;
    DeghostingController d;
    set.give(d);
    d.setExifExpoArr({capture(1, 1, 8, 1, 100), capture(1, 4, 8, 1, 100), capture(4, 1, 8, 1, 100),
                      capture(1, 2, 8, 1, 100), capture(2, 1, 8, 1, 100)});
    d.window();
    EXPECT_EQ(d.displayedEVText(0), "F/8, 100, 1/4s.");
    EXPECT_EQ(d.displayedEVText(4), "F/8, 100, 4s.");
}

TEST_F(DeghostingWindow, StrengthIsClampedAndNamed) {
    SyntheticSet set;
    DeghostingController d;
    set.give(d);
    d.window();
    d.optDeghostAutomatic()->click();
    EXPECT_EQ(d.tabDeghostingMethod()->currentIndex(), 1);
    const struct {
        const char* typed;
        int value;
        const char* field;
        const char* word;
        bool preview;
    } cases[] = {{"150", 100, "100", "Very Strong", true},
                 {"-5", 0, "0", "None ", false},
                 {"20", 20, "20", "Mild", true},
                 {"19", 19, "19", "Very Mild", true}};
    for (const auto& c : cases) {
        d.txtDeghostingStrength()->setText(c.typed);
        d.typeDeghostingStrength();
        EXPECT_EQ(d.sldDeghostingStrength()->value(), c.value) << c.typed;
        EXPECT_EQ(d.txtDeghostingStrength()->text(), c.field) << c.typed;
        EXPECT_EQ(d.lblDeghostingStrength()->text(), c.word) << c.typed;
        EXPECT_EQ(d.chkPreviewDeghosting()->isEnabled(), c.preview) << c.typed;
    }
    // The word sits under the slider: left for none, right for very strong.
    const QRect sl = d.sldDeghostingStrength()->geometry();
    d.updateDeghostingStrength(0, true);
    EXPECT_EQ(d.lblDeghostingStrength()->x(), sl.x());
    d.updateDeghostingStrength(90, true);
    EXPECT_EQ(d.lblDeghostingStrength()->geometry().right(), sl.x() + sl.width() - 1);
}

// Run modally, as the merge runs it, the window takes the keys of a dialog:
// a strength typed with Return is applied and previewed, not merged; Return
// on Cancel and Escape cancel; Return elsewhere presses OK. A run the key
// did not end is stopped with -1.
TEST_F(DeghostingWindow, ReturnAndEscapeAsInADialog) {
    SyntheticSet set;
    enum Focus { kStrength, kCancel, kSlider };
    const struct {
        const char* name;
        Focus focus;
        Qt::Key key;
        int code;
    } cases[] = {
        {"70 and Return in Strength", kStrength, Qt::Key_Return, -1},
        {"Return on the focused Cancel", kCancel, Qt::Key_Return, 0},
        {"Return on the strength slider", kSlider, Qt::Key_Return, 1},
        {"Escape in Strength", kStrength, Qt::Key_Escape, 0},
        {"Escape on the slider", kSlider, Qt::Key_Escape, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeghostingController d;
        set.give(d);
        QWidget* w = d.window();
        d.optDeghostAutomatic()->click();
        d.chkPreviewDeghosting()->setChecked(true);
        d.setPreviewDeghosting();
        QPushButton* cancel = nullptr;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "Cancel") cancel = b;
        ASSERT_NE(cancel, nullptr);
        QTimer::singleShot(0, &d, [&] {
            QWidget* target =
                c.focus == kStrength ? static_cast<QWidget*>(d.txtDeghostingStrength())
                : c.focus == kCancel ? static_cast<QWidget*>(cancel)
                                     : static_cast<QWidget*>(d.sldDeghostingStrength());
            target->setFocus();
            if (c.focus == kStrength) {
                d.txtDeghostingStrength()->selectAll();
                QTest::keyClicks(target, "70");
            }
            QTest::keyClick(target, c.key);
            QTimer::singleShot(0, &d, [&] { d.stopModalWithCode(-1); });
        });
        EXPECT_EQ(d.runModal(), c.code);
        if (c.focus == kStrength && c.key == Qt::Key_Return) {
            EXPECT_EQ(d.sldDeghostingStrength()->value(), 70) << "the typed strength is applied";
            EXPECT_EQ(w->focusWidget(), d.txtDeghostingStrength()) << "and keeps the focus";
        }
    }
}

// By keyboard alone: Tab and Shift+Tab go round every enabled control of
// either method and its buttons and come back, without changing the method,
// the base photograph or the preview on the way; the method radios are one
// stop, whose choice the arrows change; Space ticks and unticks a check box.
TEST_F(DeghostingWindow, TabGoesRoundEveryControlAndChangesNothing) {
    SyntheticSet set;
    for (const bool automatic : {false, true}) {
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(automatic ? "automatic" : "selective") +
                         (backwards ? ", Shift+Tab" : ", Tab"));
            DeghostingController d;
            set.give(d);
            QWidget* w = d.window();
            if (automatic) {
                d.optDeghostAutomatic()->click();
                d.updateDeghostingStrength(40, true);
            }
            ASSERT_TRUE(windowkeys::activate(w));
            const auto state = [&] {
                return QString("%1 %2 row %3 base %4 strength %5 quick %6 preview %7 merges %8")
                    .arg(d.optDeghostSelective()->isChecked())
                    .arg(d.optDeghostAutomatic()->isChecked())
                    .arg(d.tblSourcePhotoThumbnails()->currentRow())
                    .arg(d.valIndexBasePhoto())
                    .arg(d.sldDeghostingStrength()->value())
                    .arg(d.chkQuickSelection()->isChecked())
                    .arg(d.chkPreviewDeghosting()->isChecked())
                    .arg(d.mergeCount())
                    .toStdString();
            };
            const std::string before = state();
            const QImage picture = d.currentTonemappedPreviewBitmap();
            QPushButton *cancel = nullptr, *ok = nullptr;
            for (QPushButton* b : w->findChildren<QPushButton*>()) {
                if (b->text() == "Cancel") cancel = b;
                if (b->text() == "OK") ok = b;
            }
            ASSERT_TRUE(cancel && ok);
            QRadioButton* method = automatic ? d.optDeghostAutomatic() : d.optDeghostSelective();
            const windowkeys::Walk walk = windowkeys::walkTabs(w, method, backwards);
            std::vector<QWidget*> expected = {cancel, ok, d.sldExpoPreview(), d.sldPreviewZoom()};
            if (automatic) {
                for (QWidget* c : std::initializer_list<QWidget*>{
                         d.txtDeghostingStrength(), d.sldDeghostingStrength(),
                         d.chkPreviewDeghosting(), d.tblSourcePhotoThumbnails()})
                    expected.push_back(c);
            } else {
                expected.push_back(d.chkQuickSelection());
            }
            EXPECT_TRUE(walk.cameRound) << walk.describe();
            // Every control is a stop, and every stop shows its focus: where
            // the controls under the preview have room (not on the offscreen
            // screen, 800 x 600, smaller than any the window is made for,
            // where they overlap; the runs on an X server check them).
            QWidget* bar = d.sldPreviewZoom()->parentWidget();
            if (bar->width() >= bar->sizeHint().width())
                EXPECT_EQ(windowkeys::classFaults(w, walk), "") << walk.describe();
            else
                EXPECT_EQ(windowkeys::names(windowkeys::missedControls(w, walk)), "");
            if (!backwards)
                walk.sheet.save(
                    QString::fromStdString((tvtest::build_dir() / "screens" /
                                            (std::string("deghosting_tab_stops_") +
                                             (automatic ? "automatic" : "selective") + ".png"))
                                               .string()));
            for (QWidget* c : expected) EXPECT_TRUE(walk.contains(c)) << walk.describe();
            EXPECT_FALSE(
                walk.contains(automatic ? d.optDeghostSelective() : d.optDeghostAutomatic()))
                << "the method is one stop: " << walk.describe();
            EXPECT_EQ(state(), before);
            EXPECT_EQ(d.currentTonemappedPreviewBitmap(), picture);
        }
    }
    // Space on a check box ticks and unticks it; an arrow on the method
    // changes it.
    DeghostingController d;
    set.give(d);
    QWidget* w = d.window();
    ASSERT_TRUE(windowkeys::activate(w));
    const bool quick = d.chkQuickSelection()->isChecked();
    d.chkQuickSelection()->setFocus();
    QTest::keyClick(d.chkQuickSelection(), Qt::Key_Space);
    EXPECT_NE(d.chkQuickSelection()->isChecked(), quick);
    QTest::keyClick(d.chkQuickSelection(), Qt::Key_Space);
    EXPECT_EQ(d.chkQuickSelection()->isChecked(), quick);
    d.optDeghostSelective()->setFocus();
    QTest::keyClick(d.optDeghostSelective(), Qt::Key_Down);
    EXPECT_TRUE(d.optDeghostAutomatic()->isChecked());
    EXPECT_FALSE(d.optDeghostSelective()->isChecked());
    EXPECT_EQ(d.tabDeghostingMethod()->currentIndex(), 1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_TRUE(d.optDeghostSelective()->isChecked());
    EXPECT_EQ(d.tabDeghostingMethod()->currentIndex(), 0);
}

TEST_F(DeghostingWindow, AutomaticPreviewAndCachesAcrossMethods) {
    SyntheticSet set;
    DeghostingController d;
    set.give(d);
    d.window();
    d.optDeghostAutomatic()->click();
    d.updateDeghostingStrength(50, true);
    d.chkPreviewDeghosting()->setChecked(true);
    d.updateDeghostingStrength(50, true);
    EXPECT_EQ(d.lastRequestMode(), 2);
    EXPECT_EQ(d.lastThreshold(), 70);
    EXPECT_TRUE(d.mergeCacheKeys().contains("Automatic"));
    // The base photograph follows the list.
    d.tblSourcePhotoThumbnails()->selectRow(4);
    EXPECT_EQ(d.valIndexBasePhoto(), 2);
    // Back to selective: the cached merge without deghosting, no new merge.
    const int merges = d.mergeCount();
    d.optDeghostSelective()->click();
    EXPECT_EQ(d.mergeCount(), merges);
    EXPECT_EQ(d.tabDeghostingMethod()->currentIndex(), 0);
    EXPECT_FALSE(d.currentTonemappedPreviewBitmap().isNull());
    // A brightness change renders the cached merge again without merging.
    d.sldExpoPreview()->setValue(30);
    EXPECT_EQ(d.mergeCount(), merges);
    // OK in automatic mode with the preview box off returns strength 0.
    d.optDeghostAutomatic()->click();
    d.chkPreviewDeghosting()->setChecked(false);
    d.clickOK();
    EXPECT_EQ(d.deghostingMethod(), 1);
    EXPECT_EQ(d.valSldDeghostingStrength(), 0);
    EXPECT_EQ(UserDefaults::standard().integerForKey("DeghostingMode"), 1);
}

TEST_F(DeghostingWindow, RegionsAreMarkedWithTheBestPhotographAndPreviewed) {
    SyntheticSet set;
    DeghostingController d;
    set.give(d);
    d.window();
    d.window()->show();
    WQSelectionImageView* view = d.selectionImageView();
    const QSize vs = view->size();
    ASSERT_EQ(vs, d.previewSize());
    // An unmarked region only: the preview button has nothing to show.
    lasso(view, {{2, 2}, {20, 2}, {20, 20}, {2, 20}});
    ASSERT_EQ(view->selectedBezierPaths().size(), 1);
    d.btnPreview()->setEnabled(true);
    d.btnPreview()->click();
    EXPECT_EQ(alerts.value(0), "Note|No selection marked as ghosted.");
    d.btnPreview()->click();
    // Quick selection marks the drawn region at once; the window proposes
    // the photograph with most usable pixels under it.
    d.chkQuickSelection()->setChecked(true);
    EXPECT_EQ(UserDefaults::standard().integerForKey("DeghostingQuickSelectionMode"), 1);
    const double sx = vs.width() / 96.0, sy = vs.height() / 64.0;
    lasso(view, {QPoint(int(8 * sx), int(16 * sy)), QPoint(int(70 * sx), int(16 * sy)),
                 QPoint(int(70 * sx), int(34 * sy)), QPoint(int(8 * sx), int(34 * sy))});
    ASSERT_EQ(view->photoAssignedSelectedRects().size(), 1);
    const int proposed = view->photoAssignedSelectedRects()[0];
    EXPECT_GE(proposed, 0);
    // The proposal is the bestExposure rule on the reduced copies.
    const QRectF b = view->selectedBezierPaths()[0]->bounds();
    const float box[4] = {float(b.left()), float(b.bottom()), float(b.right()), float(b.top())};
    EXPECT_EQ(proposed, DeghostingPreview::bestExposure(d.previewSourceImages(), 5, 96, 64, box));
    EXPECT_TRUE(d.btnPreview()->isEnabled());
    d.btnPreview()->click();
    EXPECT_EQ(d.lastRequestMode(), 1);
    EXPECT_EQ(d.ghostedMasks().size(), 1);
    EXPECT_EQ(d.photoAssignedGhostedRects(), QList<int>{proposed});
    EXPECT_EQ(d.btnPreview()->text(), "Return to selection mode");
    EXPECT_FALSE(d.optDeghostAutomatic()->isEnabled());
    d.btnPreview()->click();
    EXPECT_EQ(d.btnPreview()->text(), "Preview deghosting");
    // OK copies the regions; the full-size masks are made from the copy.
    d.clickOK();
    view->setSelectedBezierPaths({});
    d.extractGhostingMask();
    ASSERT_EQ(d.ghostedMasks().size(), 1);
    EXPECT_EQ(d.ghostedMasks()[0].size(), qsizetype(96 * 64 / 8));
    EXPECT_EQ(UserDefaults::standard().integerForKey("DeghostingMode"), 0);
}

TEST_F(DeghostingWindow, ZoomDoubleClickAndTutorial) {
    SyntheticSet set;
    DeghostingController d;
    set.give(d);
    d.window();
    d.sldPreviewZoom()->setValue(50);
    EXPECT_FLOAT_EQ(d.previewZoom(), 1.5f);
    EXPECT_EQ(d.txtPreviewZoom()->text(), "150%");
    EXPECT_EQ(d.previewSize(), QSize(144, 96));
    EXPECT_EQ(d.selectionImageView()->size(), QSize(144, 96));
    QTest::mouseDClick(d.sldPreviewZoom(), Qt::LeftButton);
    EXPECT_FLOAT_EQ(d.previewZoom(), 1.0f);
    EXPECT_EQ(d.txtPreviewZoom()->text(), "100%");
    d.clickHelpHtml();
    ASSERT_NE(d.htmlView(), nullptr);
    EXPECT_TRUE(d.htmlView()->toPlainText().contains("ghost"));
}

// The content's frame for a window manager's frame of 1, 22, 1 and 5
// pixels (left, top, right, bottom) on a 1280 x 800 free area: the whole
// frame lies on the area.
TEST(DeghostingRules, FrameFitKeepsTheWholeFrameOnTheFreeArea) {
    const QRect area(0, 0, 1280, 800);
    const QMargins frame(1, 22, 1, 5);
    const QSize minimum(700, 560);
    const struct {
        const char* what;
        QMargins frame;
        QRect client, fitted;
    } cases[] = {
        {"as tall as the screen", frame, {0, 0, 900, 800}, {1, 22, 900, 773}},
        {"below the bottom", frame, {100, 300, 900, 600}, {100, 195, 900, 600}},
        {"left of the area", frame, {-40, 100, 900, 600}, {1, 100, 900, 600}},
        {"past the right edge", frame, {900, 100, 900, 600}, {379, 100, 900, 600}},
        {"wider than the screen", frame, {0, 50, 2000, 600}, {1, 50, 1278, 600}},
        {"smaller than the minimum", frame, {10, 40, 300, 200}, {10, 40, 700, 560}},
        {"no frame yet", QMargins(), {0, 0, 900, 800}, {0, 0, 900, 800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect fitted = DeghostingController::frameFit(area, c.frame, c.client, minimum);
        EXPECT_EQ(fitted, c.fitted);
        EXPECT_TRUE(area.contains(fitted.marginsAdded(c.frame)));
    }
    // A screen smaller than the minimum: the area wins.
    EXPECT_EQ(
        DeghostingController::frameFit(QRect(0, 0, 640, 480), frame, {0, 0, 300, 200}, minimum),
        QRect(1, 22, 638, 453));
}

namespace {

// Three photographs of a gradient of w x h, for the window's frame.
struct GradientSet {
    int w, h;
    std::vector<float> t;
    QByteArray photos;
    GradientSet(int width, int height, std::vector<float> times = {0.25f, 1.0f, 4.0f})
        : w(width), h(height), t(std::move(times)) {
        photos.reserve(qsizetype(t.size()) * w * h * 3);
        for (float k : t)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool edge = x < 4 || y < 4 || x >= w - 4 || y >= h - 4;
                    const int v = edge ? 250 : std::min(255, int((20.0f + float(x + y) / 8) * k));
                    photos.append(char(v)).append(char(v / 2)).append(char(255 - v));
                }
    }
    void give(DeghostingController& d) const {
        d.setImageCount(int(t.size()));
        d.setDeltaT(floats(t));
        d.setCamCurve(QByteArray(256 * 4, '\0'));
        d.setSourceDims(record4(w, h, 3, 8));
        d.setPointerToSourcePhotos(photos);
    }
};

class DeghostingFit : public DeghostingWindow {};

}  // namespace

// The window opens with its whole frame, title bar and borders included, on
// the screen's free area, the preview zoomed to fit it but never below
// 75 %: a portrait bracket (the Venice photographs' shape, a 533 x 800
// preview), a landscape one and a small one. Run on a real X server with
// its window manager at 1280 x 800 and 1600 x 1000
// (test_deghosting_fit_*).
TEST_F(DeghostingFit, TheWholeFrameLiesOnTheFreeArea) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const bool framed = QGuiApplication::platformName() == "xcb";
    const QString tag =
        QString("%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height());
    const struct {
        int w, h;
        const char* name;
    } sets[] = {{4000, 6000, "portrait"}, {1800, 1200, "landscape"}, {480, 320, "small"}};
    for (const auto& c : sets) {
        SCOPED_TRACE(c.name);
        // The sources at the preview's base size are enough for the frame.
        const QSize base = DeghostingPreview::basePreviewSize(c.w, c.h);
        GradientSet set(base.width(), base.height());
        DeghostingController d;
        set.give(d);
        d.window();
        ASSERT_EQ(d.basePreviewSize(), base);
        d.showWindow();
        ASSERT_TRUE(tvtest::waitExposed(d.window()));
        // The window manager's frame (the offscreen platform draws one of
        // its own), and the fit that follows it.
        (void)tvtest::waitWindow([&] {
            const QWindow* h = d.window()->windowHandle();
            return h && !h->frameMargins().isNull() && area.contains(d.window()->frameGeometry());
        });
        QTest::qWait(200);
        settle();
        const QRect frame = d.window()->frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
            << " on " << area.width() << "x" << area.height();
        EXPECT_GE(d.previewZoom(), 0.75f);
        EXPECT_LE(d.previewZoom(), 1.0f);
        EXPECT_EQ(d.txtPreviewZoom()->text(),
                  QString("%1%").arg(int((d.previewZoom() - 1.0f) * 100.0f) + 100));
        // The preview shows whole at that zoom, or its scroll area scrolls
        // in each direction it is cut; on a screen of 1280 pixels or more it
        // is cut only at the zoom floor (a narrower one may cut a portrait
        // preview's width: the zoom follows the height).
        QScrollArea* scroll = d.window()->findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        const QSize view = d.selectionImageView()->size();
        const QSize port = scroll->viewport()->size();
        if (view.height() > port.height()) {
            EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
        }
        if (view.width() > port.width()) {
            EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
        }
        if (area.width() >= 1280 &&
            (view.height() > port.height() || view.width() > port.width())) {
            EXPECT_NEAR(d.previewZoom(), 0.75f, 0.001f)
                << "cut only at the zoom floor: " << view.width() << "x" << view.height() << " in "
                << port.width() << "x" << port.height();
        }
        if (QString(c.name) == "portrait") {
            const QString file = screens() + "/deghosting_fit_" + tag + ".png";
            if (framed)
                screen->grabWindow(0).save(file);
            else
                d.window()->grab().save(file);
        }
        d.clickCancel();
        settle();
    }
}

// A bracket of seven photographs, landscape and portrait: the base list of
// automatic deghosting shows all seven rows whole where the window has room
// for them (the thumbnails shrink as far as they may), else as many whole
// rows as fit, and the list scrolls. Run offscreen and on a real X server
// at 1280 x 800 and 1600 x 1000 (test_deghosting_fit_*).
TEST_F(DeghostingFit, TheBaseListTakesTheRowsTheBracketNeeds) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QString tag =
        QString("%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height());
    const struct {
        int w, h;
        const char* name;
    } sets[] = {{1800, 1200, "landscape"}, {4000, 6000, "portrait"}, {900, 600, "small"}};
    for (const auto& c : sets) {
        SCOPED_TRACE(c.name);
        const QSize base = DeghostingPreview::basePreviewSize(c.w, c.h);
        const GradientSet set(base.width(), base.height(),
                              {0.0625f, 0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f});
        DeghostingController d;
        set.give(d);
        d.window();
        d.showWindow();
        ASSERT_TRUE(tvtest::waitExposed(d.window()));
        QTest::qWait(300);
        settle();
        // Automatic deghosting chosen once the window shows, as the user
        // does.
        d.optDeghostAutomatic()->click();
        QTest::qWait(300);
        settle();
        QTableWidget* list = d.tblSourcePhotoThumbnails();
        ASSERT_EQ(list->rowCount(), 7);
        const QRect port = list->viewport()->rect();
        int whole = 0;
        for (int r = 0; r < 7; ++r)
            whole += port.contains(list->visualRect(list->model()->index(r, 1)));
        const QString file = screens() + "/deghosting_seven_" + c.name + "_" + tag + ".png";
        if (QGuiApplication::platformName() == "xcb")
            screen->grabWindow(0).save(file);
        else
            d.window()->grab().save(file);
        // Held by the screen's height, the list shows the whole rows it has
        // room for and scrolls.
        const QRect area = screen->availableGeometry();
        const QRect frame = d.window()->frameGeometry();
        if (frame.height() < area.height() - 2) {
            EXPECT_EQ(whole, 7) << "a window " << frame.height() << " high on " << area.height()
                                << ": the list " << port.height() << " high, rows "
                                << list->rowHeight(0);
        } else {
            EXPECT_EQ(whole, port.height() / list->rowHeight(0));
        }
        d.clickCancel();
        settle();
    }
}

// The size stored when the window last closed on a smaller screen (869 x
// 775 at 1280 x 800) is not reused: a 24 MP landscape bracket opens at the
// size it opens at without one, as large as its picture needs within this
// screen's free area, and at the same zoom. Run at 1280 x 800 and
// 1600 x 1000 on a real X server (test_deghosting_fit_*).
TEST_F(DeghostingFit, AStoredSizeFromASmallerScreenIsNotReused) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QSize base = DeghostingPreview::basePreviewSize(6000, 4000);
    GradientSet set(base.width(), base.height());
    struct Opened {
        QSize size;
        float zoom;
    };
    const auto open = [&](bool stored) {
        if (stored)
            UserDefaults::standard().setObject(
                "WindowDimDeghostingOptionsV6",
                QVariantMap{
                    {"TopLeftX", 40.0}, {"TopLeftY", 30.0}, {"SizeW", 869.0}, {"SizeH", 775.0}});
        else
            UserDefaults::standard().removeObject("WindowDimDeghostingOptionsV6");
        DeghostingController d;
        set.give(d);
        d.window();
        d.showWindow();
        EXPECT_TRUE(tvtest::waitExposed(d.window()));
        // The fit that follows the window manager's frame.
        (void)tvtest::waitWindow([&] {
            const QWindow* h = d.window()->windowHandle();
            return h && !h->frameMargins().isNull();
        });
        QTest::qWait(200);
        settle();
        const Opened o{d.window()->size(), d.previewZoom()};
        d.clickCancel();
        settle();
        return o;
    };
    const Opened fresh = open(false), stored = open(true);
    UserDefaults::standard().removeObject("WindowDimDeghostingOptionsV6");
    EXPECT_EQ(stored.size, fresh.size);
    EXPECT_FLOAT_EQ(stored.zoom, fresh.zoom);
    // A screen with room for more than the stored width (not the small
    // offscreen one) shows the picture wider.
    if (screen->availableGeometry().width() >= 1280) {
        EXPECT_GT(stored.size.width(), 869 + 100) << "the stored width was kept";
    }
    if (screen->availableGeometry().width() >= 1600) {
        EXPECT_GT(stored.zoom, 0.75f) << "at the zoom floor on a screen with room";
    }
}

// The place stored with the screen it was used on: from a screen of the
// other size (1280 x 800 or 1600 x 1000), the window opens whole on this
// one, and closed where it was put it stores that place unchanged, so that
// it comes back there on its own screen; stored from this screen's size it
// comes back exactly; moved by the user it stores the new place with this
// screen's size. Run on a real X server at both sizes
// (test_deghosting_fit_*).
TEST_F(DeghostingFit, AStoredPlaceComesBackOnItsScreenAndWholeOnAnother) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QSize here = screen->geometry().size();
    const QSize other = here == QSize(1600, 1000) ? QSize(1280, 800) : QSize(1600, 1000);
    const QSize base = DeghostingPreview::basePreviewSize(1800, 1200);
    GradientSet set(base.width(), base.height());
    const auto framed = [](DeghostingController& d) {
        EXPECT_TRUE(tvtest::waitExposed(d.window()));
        (void)tvtest::waitWindow([&] {
            const QWindow* h = d.window()->windowHandle();
            return h && !h->frameMargins().isNull();
        });
        QTest::qWait(200);
        settle();
    };
    const auto stored = [](const QPoint& at, const QSize& size, const QSize& on) {
        return QVariantMap{{"TopLeftX", double(at.x())},    {"TopLeftY", double(at.y())},
                           {"SizeW", double(size.width())}, {"SizeH", double(size.height())},
                           {"ScreenW", double(on.width())}, {"ScreenH", double(on.height())}};
    };
    UserDefaults& defaults = UserDefaults::standard();

    // From the other screen, near its far corner.
    const QVariantMap far =
        stored(QPoint(other.width() - 700, other.height() - 560), QSize(690, 550), other);
    defaults.setObject("WindowDimDeghostingOptionsV6", far);
    QRect put;
    {
        DeghostingController d;
        set.give(d);
        d.window();
        d.showWindow();
        framed(d);
        const QRect frame = d.window()->frameGeometry();
        EXPECT_TRUE(area.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        EXPECT_EQ(d.placeToStore(), far) << "the place on its own screen was lost";
        put = d.window()->geometry();
        d.clickCancel();
        settle();
    }

    // From this screen's size: back exactly; moved, the new place.
    defaults.setObject("WindowDimDeghostingOptionsV6", stored(put.topLeft(), put.size(), here));
    {
        DeghostingController d;
        set.give(d);
        d.window();
        d.showWindow();
        framed(d);
        EXPECT_EQ(d.window()->geometry().topLeft(), put.topLeft());
        EXPECT_EQ(d.placeToStore(), stored(put.topLeft(), d.window()->geometry().size(), here));
        const QPoint moved = put.topLeft() + QPoint(-10, -10);
        d.window()->move(d.window()->pos() + QPoint(-10, -10));
        (void)tvtest::waitWindow([&] { return d.window()->geometry().topLeft() == moved; });
        EXPECT_EQ(d.placeToStore(), stored(moved, d.window()->geometry().size(), here));
        d.clickCancel();
        settle();
    }
    defaults.removeObject("WindowDimDeghostingOptionsV6");
}

TEST_F(DeghostingWindow, UnusableSourcesLeaveAWindowWithoutPreview) {
    DeghostingController d;
    d.setImageCount(2);
    d.setSourceDims(record4(10, 10, 3, 4));
    d.setPointerToSourcePhotos(QByteArray(600, '\0'));
    d.window();
    EXPECT_TRUE(d.previewSourceImages().isEmpty());
    EXPECT_TRUE(d.orderedThumbnailsArr().isEmpty());
    d.clickCancel();
    d.clickOK();
    EXPECT_EQ(d.deghostingMethod(), 0);
}

// ---------------------------------------------------------------- Venice

namespace {

QByteArray captureRecord(const QString& path) {
    ExifInfo info{};
    MetadataBuf meta{};
    GpsBuf gps{};
    if (getExifData(QFile::encodeName(path).constData(), 1, &info) > 0)
        metadataBufFromExifInfo(&info, &meta, &gps);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

class VeniceDeghosting : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        installWorkflowControllers(ShellControllers::shared());
        DocumentController::sharedDocumentController().setDocumentFactory(
            [](const QString&) { return std::make_unique<MyDocument>(); });
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        AlertPresenter::installForPlatformAlerts();
        UserDefaults& d = UserDefaults::standard();
        d.removeObject("PreprocessingSettings");
        d.removeObject("DeghostingMode");
        d.removeObject("DeghostingQuickSelectionMode");
        d.removeObject("WindowDimDeghostingOptionsV6");
        d.setObject("MaxNumberOfCores", 4);
    }
    void TearDown() override {
        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
        ModalRunner::setResponder({});
        AlertPresenter::setResponder({});
        DocumentController::sharedDocumentController().setDocumentFactory({});
        removeFakeControllers();
        UserDefaults::standard().removeObject("DeghostingQuickSelectionMode");
    }

    // The Venice bracket's merge document with ghost removal on; null when
    // the test data is absent.
    PreprocessingController* prepare(MyDocument** docOut) {
        const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
        if (!fs::exists(folder)) return nullptr;
        QVariantList list;
        for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
            const QString p = q(folder / f);
            list << p << captureRecord(p);
        }
        return mergeDocument(720, 1080, list, docOut);
    }

    // An untitled merge document of the photographs in `list` (path, capture
    // record, ...) of w x h, with ghost removal and the HDR preview on.
    PreprocessingController* mergeDocument(int w, int h, const QVariantList& list,
                                           MyDocument** docOut) {
        DocumentController& dc = DocumentController::sharedDocumentController();
        auto* doc = qobject_cast<MyDocument*>(dc.makeUntitledDocumentOfType("Radiance RGBE"));
        doc->makeWindowControllers();
        doc->setIsResult(2);
        doc->setBps(32);
        doc->setIsHdrType(1);
        doc->setFileType("Radiance RGBE");
        doc->setDocType("Radiance RGBE");
        auto* c = new PreprocessingController;
        c->setImageDims(record4(w, h, 3, 8));
        c->setIsRaw(false);
        c->setTrc(2.2f);
        doc->addWindowController(c);
        c->separateSrc(list);
        c->window();
        c->chkGhost()->setChecked(true);
        c->chkShowHDR()->setChecked(true);
        *docOut = doc;
        return c;
    }

    QStringList alerts;
};

}  // namespace

TEST_F(VeniceDeghosting, MarkedLaundryMergesOnceWithFullSizeMasks) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    MyDocument* doc = nullptr;
    PreprocessingController* c = prepare(&doc);
    if (!c) GTEST_SKIP() << "no Venice bracket in the shared test data";
    QPointer<MyDocument> d(doc);
    QList<QByteArray> masks;
    QList<int> photos;
    int proposed = -2;
    bool opened = false;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        opened = true;
        dg->window()->show();
        EXPECT_EQ(dg->basePreviewSize(), QSize(533, 800));
        EXPECT_TRUE(dg->optDeghostSelective()->isChecked());
        WQSelectionImageView* view = dg->selectionImageView();
        const QSize vs = view->size();
        // The laundry hangs in the left part, from the line to the stones.
        dg->chkQuickSelection()->setChecked(true);
        auto at = [&](double fx, double fy) {
            return QPoint(int(fx * vs.width()), int(fy * vs.height()));
        };
        lasso(view, {at(0.02, 0.07), at(0.42, 0.07), at(0.42, 0.66), at(0.02, 0.66)});
        EXPECT_EQ(view->photoAssignedSelectedRects().size(), 1);
        proposed = view->photoAssignedSelectedRects().value(0, -1);
        dg->window()->grab().save(screens() + "/deghosting_selective_marked.png");
        dg->btnPreview()->click();
        EXPECT_EQ(dg->lastRequestMode(), 1);
        dg->window()->grab().save(screens() + "/deghosting_selective_preview.png");
        dg->clickOK();
        DeghostingController::ghostMasksFor(dg->selectionAtClose(), &masks, &photos);
        return 1;
    });
    c->computeRadiance();
    ASSERT_TRUE(waitFor([&] { return d && !d->imageDataHDR().isEmpty(); }));
    settle();
    EXPECT_TRUE(opened) << "the window opens after loading";
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    EXPECT_GE(proposed, 0);
    ASSERT_EQ(masks.size(), 1);
    EXPECT_EQ(photos, QList<int>{proposed});
    EXPECT_EQ(masks[0].size(), qsizetype((720 * 1080 + 7) / 8));
    // The merge's mask is the region's, on one plane for its photograph.
    const QVariantMap info = doc->ghostingMaskInfo();
    ASSERT_FALSE(info.isEmpty()) << "the selective merge ran";
    EXPECT_EQ(info.value("ghostMask").toByteArray(), masks[0]);
    const QString pbm = screens() + "/deghosting_venice_mask.pbm";
    const QString png = screens() + "/deghosting_venice_merge.png";
    ASSERT_TRUE(savePbm(pbm, masks[0], 720, 1080));
    ASSERT_TRUE(saveMerge(png, doc->imageDataHDR(), doc->wImage(), doc->hImage()));
    EXPECT_EQ(tvtest::run_tool({"identify", "-format", "%w %h", pbm.toStdString()}).out,
              "720 1080");
    EXPECT_EQ(tvtest::run_tool({"identify", "-format", "%w %h", png.toStdString()}).out,
              "720 1080");
    // Inside the region the merge shows one photograph only; the rest of
    // the mask is empty.
    int64_t set = 0;
    for (char b : masks[0]) set += __builtin_popcount(uint8_t(b));
    EXPECT_GT(set, 720 * 1080 / 10);
    EXPECT_LT(set, 720 * 1080 / 2);
}

TEST_F(VeniceDeghosting, AutomaticAtStrengthFiftyAndCancel) {
    TV_REQUIRE_TESTDATA();
    MyDocument* doc = nullptr;
    PreprocessingController* c = prepare(&doc);
    if (!c) GTEST_SKIP() << "no Venice bracket in the shared test data";
    QPointer<MyDocument> d(doc);
    int threshold = 0;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->window()->show();
        dg->optDeghostAutomatic()->click();
        dg->updateDeghostingStrength(50, true);
        dg->chkPreviewDeghosting()->setChecked(true);
        dg->updateDeghostingStrength(50, true);
        threshold = dg->lastThreshold();
        dg->window()->grab().save(screens() + "/deghosting_automatic.png");
        dg->clickOK();
        return 1;
    });
    c->computeRadiance();
    ASSERT_TRUE(waitFor([&] { return d && !d->imageDataHDR().isEmpty(); }));
    settle();
    EXPECT_EQ(threshold, 70);
    EXPECT_FALSE(doc->ghostingMaskInfo().isEmpty()) << "automatic deghosting ran";
    EXPECT_EQ(UserDefaults::standard().integerForKey("DeghostingMode"), 1);
    EXPECT_TRUE(UserDefaults::standard().hasKey("WindowDimDeghostingOptionsV6"));
    saveMerge(screens() + "/deghosting_venice_automatic.png", doc->imageDataHDR(), doc->wImage(),
              doc->hImage());
    DocumentController::sharedDocumentController().closeDocument(doc);
    settle();

    // Cancel: no image, no progress window, no document.
    MyDocument* doc2 = nullptr;
    PreprocessingController* c2 = prepare(&doc2);
    QPointer<MyDocument> d2(doc2);
    bool cancelled = false;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->clickCancel();
        cancelled = true;
        return 0;
    });
    c2->computeRadiance();
    ASSERT_TRUE(waitFor([&] { return cancelled && !d2; }, 120000));
    for (WindowController* wc : WindowController::allControllers())
        EXPECT_NE(wc->windowNibName(), "Progress");
}

// ------------------------------------------------------- a moving figure

namespace {

// Three hand-held frames (1/60, 1/30 and 1/15 s, written out of exposure
// order) of a lit wall with a dark figure that walks from left to right:
// the figure of frame k stands in square k of the row.
struct WalkingFigure {
    static constexpr int w = 640, h = 400, side = 120;
    // Load order: 1/30, 1/60, 1/15; the figure's square follows the time.
    const int den[3] = {30, 60, 15};
    const int square[3] = {1, 0, 2};
    static QRect squareRect(int s) { return QRect(40 + 200 * s, 140, side, side); }
    static double radiance(int x, int y, int figureSquare) {
        if (squareRect(figureSquare).contains(x, y)) return 1.2;
        return 0.25 + 0.1 * double(x + y) / double(w + h);
    }
    tvtest::TempDir dir;
    QVariantList list;
    WalkingFigure() {
        for (int k = 0; k < 3; ++k) {
            QImage img(w, h, QImage::Format_RGB888);
            const double t = 60.0 / den[k] * 0.125;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const double v = 255.0 * std::pow(radiance(x, y, square[k]) * t, 1 / 2.2);
                    const int c = std::clamp(int(v + 0.5), 0, 255);
                    img.setPixel(x, y, qRgb(c, c, c));
                }
            const QString p = q(dir / ("frame" + std::to_string(k) + ".jpg"));
            img.save(p, "JPEG", 98);
            list << p << capture(1, den[k], 8, 1, 100);
        }
    }
    // The load-order photograph whose figure stands in square s.
    int photoOfSquare(int s) const {
        for (int k = 0; k < 3; ++k)
            if (square[k] == s) return k;
        return -1;
    }
};

// Mean luminance of a merged RgbeImage in a rectangle.
double meanLum(const QByteArray& rgbe, int w, const QRect& r) {
    const auto* p = reinterpret_cast<const uint8_t*>(rgbe.constData());
    double sum = 0;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const uint8_t* row = p + int64_t(y) * w * 4;
            const int e = row[3 * w + x];
            if (!e) continue;
            sum += (54 * row[x] + 183 * row[w + x] + 19 * row[2 * w + x]) / 256.0 *
                   std::ldexp(1.0, e - 136);
            ++n;
        }
    return n ? sum / n : 0;
}

// The figure's share of the wall's light in square s of a merge: near 0.1
// where the figure stands solid, near 1 where only the wall shows.
double figureShade(const QByteArray& rgbe, int s) {
    const QRect r = WalkingFigure::squareRect(s).adjusted(20, 20, -20, -20);
    const QRect above = r.translated(0, -120);
    return meanLum(rgbe, WalkingFigure::w, r) / meanLum(rgbe, WalkingFigure::w, above);
}

// A merge of the set shown with the wall at mid grey, saved as PNG.
bool saveWalk(const QString& path, const QByteArray& rgbe) {
    const int w = WalkingFigure::w, h = WalkingFigure::h;
    const double k = 0.25 / meanLum(rgbe, w, QRect(0, 0, w, 40));
    QImage img(w, h, QImage::Format_RGB888);
    const auto* p = reinterpret_cast<const uint8_t*>(rgbe.constData());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* row = p + int64_t(y) * w * 4;
            const double f = std::ldexp(1.0, row[3 * w + x] - 136) * k;
            auto c = [&](int ch) {
                return std::clamp(int(255 * std::pow(row[ch * w + x] * f, 1 / 2.2)), 0, 255);
            };
            img.setPixel(x, y, row[3 * w + x] ? qRgb(c(0), c(1), c(2)) : 0);
        }
    return img.save(path);
}

}  // namespace

class WalkingFigureDeghosting : public VeniceDeghosting {
  protected:
    struct Merged {
        QByteArray rgbe;
        QVariantMap ghostInfo;
        int basePhoto = -2;
    };
    // The set merged through the deghosting window with automatic
    // deghosting at `strength`, the list's row `row` chosen as base.
    Merged mergeThroughWindow(const WalkingFigure& set, int row, int strength) {
        DocumentController& dc = DocumentController::sharedDocumentController();
        MyDocument* doc = nullptr;
        PreprocessingController* c =
            mergeDocument(WalkingFigure::w, WalkingFigure::h, set.list, &doc);
        c->chkAlign()->setChecked(false);
        c->chkNR()->setChecked(false);
        QPointer<MyDocument> d(doc);
        Merged m;
        ModalRunner::setResponder([&](WindowController& w) {
            auto* dg = qobject_cast<DeghostingController*>(&w);
            if (!dg) return 0;
            if (!dg->optDeghostAutomatic()->isChecked()) dg->optDeghostAutomatic()->click();
            dg->txtDeghostingStrength()->setText(QString::number(strength));
            dg->typeDeghostingStrength();
            dg->tblSourcePhotoThumbnails()->selectRow(row);
            m.basePhoto = dg->valIndexBasePhoto();
            dg->clickOK();
            return 1;
        });
        c->computeRadiance();
        EXPECT_TRUE(waitFor([&] { return d && !d->imageDataHDR().isEmpty(); }));
        settle();
        if (d) {
            m.rgbe = d->imageDataHDR();
            m.ghostInfo = d->ghostingMaskInfo();
            dc.closeDocument(d);
        }
        settle();
        return m;
    }
};

TEST_F(WalkingFigureDeghosting, EachBasePhotographKeepsItsOwnFigure) {
    WalkingFigure set;
    for (int row = 0; row < 3; ++row) {
        // The list runs from the shortest time: row r is the figure of square r.
        const Merged m = mergeThroughWindow(set, row, 100);
        ASSERT_FALSE(m.rgbe.isEmpty());
        EXPECT_EQ(m.basePhoto, set.photoOfSquare(row));
        const QList<int32_t> planes = ghostPlanePhotos(m.ghostInfo);
        ASSERT_FALSE(planes.isEmpty()) << "row " << row << ": automatic deghosting ran";
        EXPECT_EQ(planes[0], set.photoOfSquare(row));
        for (int s = 0; s < 3; ++s) {
            const double shade = figureShade(m.rgbe, s);
            // The figure is nearly five times as bright as the wall.
            if (s == row)
                EXPECT_GT(shade, 1.8) << "row " << row << ": the chosen figure is kept";
            else
                EXPECT_LT(shade, 1.3) << "row " << row << ": no figure in square " << s;
        }
        saveWalk(screens() + QString("/deghosting_walking_base%1.png").arg(row), m.rgbe);
    }
}

TEST_F(WalkingFigureDeghosting, WindowAndCommandLineAgreeOnTheMask) {
    WalkingFigure set;
    // The command line's ghost removal: strength 70, no base photograph
    // named (the middle exposure), the photographs as they are decoded.
    tvbatch::BracketedRun run;
    run.options.ghost = true;
    run.options.ghostStrength = 70;
    run.options.mergeBasePhoto = false;
    run.options.nbProc = 4;
    run.iMax = WalkingFigure::w;
    run.jMax = WalkingFigure::h;
    run.spp = 3;
    run.bps = 8;
    run.kMax = 3;
    for (int k = 0; k < 3; ++k) {
        QImage img(set.list[2 * k].toString());
        ASSERT_FALSE(img.isNull());
        img = img.convertToFormat(QImage::Format_RGB888);
        for (int y = 0; y < img.height(); ++y)
            run.imagesBufData.insert(run.imagesBufData.end(), img.constScanLine(y),
                                     img.constScanLine(y) + img.width() * 3);
        run.arrDeltaT << set.list[2 * k + 1].toByteArray();
    }
    ASSERT_FALSE(run.processGenerateHDR(1, -1.0f, 0, nullptr).isEmpty());
    // The window at the same strength, on the middle row it starts on.
    const Merged m = mergeThroughWindow(set, 1, 70);
    ASSERT_FALSE(m.rgbe.isEmpty());
    EXPECT_EQ(ghostPlanePhotos(m.ghostInfo), ghostPlanePhotos(run.ghostingMaskInfo));
    const QByteArray mask = m.ghostInfo.value("ghostMask").toByteArray();
    ASSERT_FALSE(mask.isEmpty());
    EXPECT_EQ(mask, run.ghostingMaskInfo.value("ghostMask").toByteArray());
}

// ----------------------------------------------------- on a real X server

// The road a photographer takes, on a real X server (skipped elsewhere):
// the Venice bracket at 24 MP through the Selected Photos dialog, then the
// deghosting window in automatic mode on the brightest photograph, and the
// merge; screenshots of each step and the merged image go to screens/.
TEST_F(VeniceDeghosting, XServerWalkAt24MP) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    QVariantList list;
    QStringList paths;
    const fs::path venice = fs::path(TV_SOURCE_DIR) / "samples/venice";
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const fs::path out = dir / f;
        ASSERT_EQ(tvtest::run_tool({"convert", (venice / f).string(), "-resize", "4000x6000!",
                                    "-quality", "92", out.string()})
                      .exitCode,
                  0);
        paths << q(out);
        list << q(out) << captureRecord(q(out));
    }
    // The panel: Selected Photos at once.
    {
        auto* load = new LoadPhotosController;
        load->setInputFiles(paths);
        load->selectDialogTab();
        load->window()->show();
        settle();
        EXPECT_EQ(load->selectedTab(), "TabBracketedStandard");
        load->window()->grab().save(screens() + "/walk_selected_photos_24mp.png");
        load->close();
        delete load;
    }
    MyDocument* doc = nullptr;
    PreprocessingController* c = mergeDocument(4000, 6000, list, &doc);
    QPointer<MyDocument> d(doc);
    int base = -1;
    ModalRunner::setResponder([&](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->window()->show();
        settle();
        if (!dg->optDeghostAutomatic()->isChecked()) dg->optDeghostAutomatic()->click();
        dg->txtDeghostingStrength()->setText("80");
        dg->typeDeghostingStrength();
        const int last = dg->tblSourcePhotoThumbnails()->rowCount() - 1;
        dg->tblSourcePhotoThumbnails()->selectRow(last);
        base = dg->valIndexBasePhoto();
        settle();
        dg->window()->grab().save(screens() + "/walk_deghosting_automatic_24mp.png");
        dg->clickOK();
        return 1;
    });
    c->computeRadiance();
    ASSERT_TRUE(waitFor([&] { return d && !d->imageDataHDR().isEmpty(); }));
    settle();
    EXPECT_GE(base, 0);
    const QList<int32_t> planes = ghostPlanePhotos(doc->ghostingMaskInfo());
    ASSERT_FALSE(planes.isEmpty());
    EXPECT_EQ(planes[0], base) << "the chosen photograph fills the ghosts";
    saveMerge(screens() + "/walk_merge_24mp.png", doc->imageDataHDR(), doc->wImage(),
              doc->hImage());
}

// ------------------------------------------- the road under memory limits

namespace {

// The address space this process holds now, in bytes (0 when unknown).
int64_t addressSpaceNow() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// Limits the address space to what it holds now plus `roomMiB`.
void limitAddressSpace(int64_t roomMiB) {
    const rlim_t cap = rlim_t(addressSpaceNow() + (roomMiB << 20));
    const struct rlimit r { cap, cap };
    setrlimit(RLIMIT_AS, &r);
}

// The outcomes of one road run in a child: the merged picture or the memory alert.
enum RoadAnswer {
    kRoadPicture = 0,       // the document has its merged picture (saved as "merged")
    kRoadMemoryAlert = 10,  // ended with the memory alert, nothing of it left open
};

// Ends the road's program with its answer at once, without the teardown,
// but as a user's program ends: the document closed first, so that what it
// keeps in the temporary folder (the merge's source dump of 200 MB, its
// private folders) goes with it.
[[noreturn]] void endRoad(RoadAnswer answer) {
    DocumentController::sharedDocumentController().closeAllDocuments();
    settle();
    std::quick_exit(answer);
}

}  // namespace

// One road in a program of its own (run by the sweep below with
// TV_ROAD_DIR set, skipped otherwise): the 24 MP set in TV_ROAD_DIR through
// alignment, the deghosting window (automatic, the brightest photograph as
// base) and the merge, its address space limited to what it holds plus
// TV_ROAD_ROOM MiB, at the start (TV_ROAD_AT empty) or at the step
// TV_ROAD_AT. Its exit code is a RoadAnswer; anything else is a fault.
TEST_F(VeniceDeghosting, XServerRoadStep) {
    const QString dirEnv = qEnvironmentVariable("TV_ROAD_DIR");
    if (dirEnv.isEmpty()) GTEST_SKIP() << "run by XServerRoadUnderMemoryLimits";
    const QDir dir(dirEnv);
    const int64_t room = qEnvironmentVariableIntValue("TV_ROAD_ROOM");
    const std::string at = qEnvironmentVariable("TV_ROAD_AT").toStdString();
    QVariantList list;
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const QString p = dir.filePath(f);
        list << p << captureRecord(p);
    }
    MyDocument* doc = nullptr;
    PreprocessingController* c = mergeDocument(4000, 6000, list, &doc);
    c->chkAlign()->setChecked(true);
    QPointer<MyDocument> d(doc);
    ModalRunner::setResponder([&](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->window()->show();
        settle();
        if (!dg->optDeghostAutomatic()->isChecked()) dg->optDeghostAutomatic()->click();
        dg->txtDeghostingStrength()->setText("80");
        dg->typeDeghostingStrength();
        dg->tblSourcePhotoThumbnails()->selectRow(dg->tblSourcePhotoThumbnails()->rowCount() - 1);
        settle();
        dg->clickOK();
        return 1;
    });
    if (room > 0 && at.empty()) limitAddressSpace(room);
    if (room > 0 && !at.empty())
        MergeSequence::setStageObserver([at, room](const char* step) {
            if (at == step) limitAddressSpace(room);
        });
    c->computeRadiance();
    // The road ends one way or the other: a picture, or no document left.
    ASSERT_TRUE(waitFor([&] { return !d || !d->imageDataHDR().isEmpty(); }, 1200000))
        << "the road never ended";
    settle();
    MergeSequence::setStageObserver({});
    if (d) {
        QFile out(dir.filePath("merged"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(d->imageDataHDR()), d->imageDataHDR().size());
        out.close();
        endRoad(kRoadPicture);
    }
    // Ended: the memory alert said so, nothing of the road is left open,
    // and the program still answers (a new window shows and paints).
    ASSERT_EQ(alerts.size(), 1) << alerts.join("\n").toStdString();
    // "Insufficient memory to ..." (with what was missing when known), the
    // loader's "Could not allocate buffer W x H x B-bit for N images", or a
    // photograph the decoder had no room for ("... (needs 72.0 MB)").
    EXPECT_TRUE(alerts[0].contains("memory", Qt::CaseInsensitive) ||
                alerts[0].contains("Could not allocate buffer") ||
                alerts[0].contains(QRegularExpression("\\(needs [0-9.]+ [MG]B\\)")))
        << alerts[0].toStdString();
    EXPECT_TRUE(DocumentController::sharedDocumentController().documents().empty());
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << "left open: " << w->windowTitle().toStdString();
    QWidget probe;
    probe.resize(200, 100);
    probe.show();
    ASSERT_TRUE(tvtest::waitExposed(&probe));
    EXPECT_FALSE(probe.grab().isNull());
    if (!HasFailure()) endRoad(kRoadMemoryAlert);
}

// The road at 24 MP with alignment and automatic deghosting under a few
// limits on the address space, each in a program of its own on this X
// server: started under a limit, and limited while it runs (after the
// loading, after the alignment, after OK in the deghosting window, at the
// hand-over to the document). Every run ends with the picture of the run
// without a limit, or with the memory alert and the program answering with
// nothing of the road left open: never a stall, a vanished program or a
// silent end.
TEST_F(VeniceDeghosting, XServerRoadUnderMemoryLimits) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than the limits leave";
#endif
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    const fs::path venice = fs::path(TV_SOURCE_DIR) / "samples/venice";
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        ASSERT_EQ(tvtest::run_tool({"convert", (venice / f).string(), "-resize", "4000x6000!",
                                    "-quality", "92", (dir / f).string()})
                      .exitCode,
                  0);
    // One run; its answer, and the merged picture when there is one. Each
    // run has a temporary folder of its own, which it leaves as it found it
    // whatever its answer: what a run leaves there is noted in `left`.
    QStringList left;
    const auto road = [&](int roomMiB, const char* at, QByteArray* picture) {
        QFile::remove(q(dir / "merged"));
        const QString tmp = q(dir / "tmp");
        QDir(tmp).removeRecursively();
        if (!QDir().mkpath(tmp)) return -4;
        const auto noteLeft = qScopeGuard([&] {
            for (const QString& name : QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot))
                left << QString("room %1 MiB after '%2': %3").arg(roomMiB).arg(at, name);
            QDir(tmp).removeRecursively();
        });
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", tmp);
        env.insert("TV_ROAD_DIR", q(dir.path()));
        env.insert("TV_ROAD_ROOM", QString::number(roomMiB));
        env.insert("TV_ROAD_AT", at);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=VeniceDeghosting.XServerRoadStep"});
        if (!child.waitForStarted(60000)) return -1;
        if (!child.waitForFinished(1500000)) {
            child.kill();
            child.waitForFinished();
            return -2;  // a stall
        }
        if (child.exitStatus() != QProcess::NormalExit) return -3;  // the program vanished
        QFile merged(q(dir / "merged"));
        if (picture && merged.open(QIODevice::ReadOnly)) *picture = merged.readAll();
        return child.exitCode();
    };
    QByteArray unlimited;
    ASSERT_EQ(road(0, "", &unlimited), kRoadPicture);
    // Aligned and cropped: at most the photographs' size.
    ASSERT_GT(unlimited.size(), 0);
    ASSERT_LE(unlimited.size(), int64_t(4) * 4000 * 6000);
    struct Row {
        int roomMiB;     // above what the program holds when limited
        const char* at;  // the step after which the limit comes; "" at the start
        bool fails;      // the room is too small for what follows
    };
    const Row rows[] = {
        {150, "", true},                  // not even the set's buffer
        {900, "", false},                 // the loading and more, the rest as it comes
        {60, "load", true},               // no room left for the alignment
        {200, "alignment", false},        // the deghosting window's copies, perhaps more
        {40, "deghosting window", true},  // after OK: no room for the merge
        {30, "hand-over", false},         // the document's copies and screen image
        {4000, "", false},                // room for the whole road
    };
    int alerted = 0, pictures = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("room ") + std::to_string(row.roomMiB) + " MiB after '" + row.at +
                     "'");
        QByteArray picture;
        const int answer = road(row.roomMiB, row.at, &picture);
        std::printf("room %d MiB after '%s': %s\n", row.roomMiB, row.at,
                    answer == kRoadPicture       ? "the picture"
                    : answer == kRoadMemoryAlert ? "the memory alert"
                                                 : "a fault");
        ASSERT_TRUE(answer == kRoadPicture || answer == kRoadMemoryAlert) << "answer " << answer;
        if (answer == kRoadPicture) {
            EXPECT_TRUE(picture == unlimited) << "a picture other than the unlimited one";
        }
        if (row.fails) {
            EXPECT_EQ(answer, kRoadMemoryAlert);
        }
        alerted += answer == kRoadMemoryAlert;
        pictures += answer == kRoadPicture;
    }
    EXPECT_GT(alerted, 0);
    EXPECT_GT(pictures, 0);
    EXPECT_TRUE(left.isEmpty()) << "left in the temporary folder:\n"
                                << left.join("\n").toStdString();
}
