// The merge road: the options window's rules, the loader's and the merge's
// tables, and real brackets merged into a document that shows and saves.
#include "DeghostingController.h"
#include "DocumentSaving.h"
#include "FileUtils.h"
#include "ImageDecode.h"
#include "LoadPhotosController.h"
#include "Manip.h"
#include "MergeSequence.h"
#include "MergeToHDR.h"
#include "Keys.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "ProcessUtils.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "TempFiles.h"
#include "UserDefaults.h"
#include "WQImageView.h"
#include "WQWindowController.h"
#include "WorkflowControllers.h"
#include "test_support.h"
#include "workflow_test_support.h"

#include "wq_align_tasks.h"
#include "wq_exif.h"
#include "wq_memory.h"
#include "wq_workdiv.h"
#include "wq_metadata.h"
#include "wq_preview.h"
#include "wq_raw.h"
#include "wq_rawconv.h"
#include "window_waits.h"

#include <lcms2.h>

#include <QTest>
#include <QWindow>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

namespace fs = std::filesystem;
using wftest::q;
using wftest::screens;
using wftest::settle;
using wftest::waitFor;

namespace {

// The capture record of a photograph, as the Selected Photos dialog reads it.
QByteArray captureRecord(const QString& path) {
    ExifInfo info{};
    MetadataBuf meta{};
    GpsBuf gps{};
    if (getExifData(QFile::encodeName(path).constData(), 1, &info) > 0)
        metadataBufFromExifInfo(&info, &meta, &gps);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

// A record without exposure data whose exposure value was given by hand.
QByteArray evRecord(double ev) {
    MetadataBuf meta{};
    reinterpret_cast<int32_t*>(&meta)[4] = int32_t(ev * 1000);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

// What the process holds, in the two figures the memory checks compare.
// `space` is what it has mapped that can hold data (readable or writable),
// less the stacks of its threads: a thread's stack is an anonymous
// readable and writable mapping directly above its guard (a few pages
// without access), live or kept by the C library for the next thread. A
// worker of an ended road may still be ending, or a thread starting (its
// stack mapped without access until its guard is split off), when the
// road's alert shows; that says nothing of the buffers the road gave back.
// `heap` is what the allocator has handed out and not had back, whoever's
// thread asked: the road's buffers are there.
struct Footprint {
    int64_t space = -1;
    int64_t heap = -1;
};

Footprint footprint() {
    Footprint f;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return f;
    constexpr uint64_t kMostGuard = uint64_t(64) << 10;
    int64_t space = 0;
    uint64_t guardEnd = 0;  // the end of the guard just read, or 0
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0, inode = 0;
        char perms[8] = {};
        int pathAt = 0;
        if (std::sscanf(line, "%llx-%llx %7s %*s %*s %llu %n", &start, &end, perms, &inode,
                        &pathAt) < 4)
            continue;
        const bool anonymous = inode == 0 && (line[pathAt] == '\n' || line[pathAt] == '\0');
        const bool none = std::strncmp(perms, "---", 3) == 0;
        const bool stack = anonymous && guardEnd == start && std::strcmp(perms, "rw-p") == 0;
        if (!none && !stack) space += int64_t(end - start);
        guardEnd = anonymous && none && end - start <= kMostGuard ? end : 0;
    }
    std::fclose(maps);
    f.space = space;
    const struct mallinfo2 m = mallinfo2();
    f.heap = int64_t(m.uordblks + m.hblkhd);
    return f;
}

QSize jpegSize(const QString& path) {
    const auto r = tvtest::run_tool({"identify", "-format", "%w %h", path.toStdString()});
    int w = 0, h = 0;
    std::sscanf(r.out.c_str(), "%d %d", &w, &h);
    return QSize(w, h);
}

class MergeRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        wftest::installWorkflowRoom();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        AlertPresenter::installForPlatformAlerts();
        UserDefaults::standard().removeObject("PreprocessingSettings");
        UserDefaults::standard().removeObject("TopLeftPreprocessingWindow");
        UserDefaults::standard().setObject("MaxNumberOfCores", 4);
    }
    void TearDown() override {
        wftest::removeWorkflowRoom();
        AlertPresenter::setResponder({});
        WQWindowController::setPanelRunnerForTesting({});
    }

    // The untitled merge document and its options controller, made as the
    // Selected Photos dialog makes them.
    PreprocessingController* prepare(const QStringList& paths, const QList<QByteArray>& records,
                                     QSize size, MyDocument** docOut) {
        MyDocument* doc = LoadPhotosController::makeMergeDocument();
        auto* c = new PreprocessingController;
        int32_t rec[13] = {size.width(), size.height(), 3, 8};
        c->setImageDims(QByteArray(reinterpret_cast<const char*>(rec), sizeof rec));
        c->setIsPanoLoaded(size.height() > 0 && float(size.width()) / size.height() >= 1.9f);
        c->setIsRaw(false);
        c->setTrc(2.2f);
        doc->addWindowController(c);
        QVariantList list;
        for (int i = 0; i < paths.size(); ++i) list << paths[i] << records[i];
        c->separateSrc(list);
        *docOut = doc;
        return c;
    }

    QStringList alerts;
};

}  // namespace

// ---------------------------------------------------------------- tables

TEST(MergeRules, DeghostingThresholdsAndRequests) {
    const std::pair<float, int> table[] = {{1, 157}, {24, 102}, {25, 100}, {49, 71},
                                           {50, 70}, {70, 60},  {100, 45}};
    for (auto [s, t] : table) EXPECT_EQ(MergeSequence::thresholdForStrength(s), t) << s;
    struct Case {
        bool box;
        int method;
        float strength;
        bool masks;
        int mode, threshold;
    } cases[] = {{false, 1, 70, true, 0, 0},
                 {true, 1, 24, false, 2, 102},
                 {true, 1, 0, false, 0, 0},
                 {true, 0, 0, true, 1, 0},
                 {true, 0, 0, false, 0, 0}};
    for (const Case& c : cases) {
        const GhostRequest r = PreprocessingController::ghostRequestAfterSelection(
            c.box, c.method, c.strength, c.masks);
        EXPECT_EQ(r.mode, c.mode);
        if (c.mode == 2) {
            EXPECT_EQ(r.threshold, c.threshold);
        }
    }
}

TEST(MergeRules, LoaderTables) {
    // (count, pop-up index, photographs treated)
    const int nr[][3] = {{3, 0, 1}, {3, 1, 2}, {3, 2, 3}, {4, 0, 2}, {4, 1, 2}, {4, 2, 4}};
    for (const auto& c : nr) EXPECT_EQ(MergeSequence::photosToTreat(c[0], c[1]), c[2]);
    EXPECT_EQ(MergeSequence::shortName("abcdefghijklmnopqrstu"), "abcdefghijklmnopqrstu");
    EXPECT_EQ(MergeSequence::shortName("abcdefghijklmnopqrstuv"), "abcdefg...mnopqrstuv");

    MergeSequence seq;
    MetadataBuf m{};
    auto* w = reinterpret_cast<int32_t*>(&m);
    w[0] = 1, w[1] = 100, w[2] = 8, w[3] = 1, w[5] = 100;  // 1/100 s, f/8, ISO 100
    seq.separateSrc(
        {"a.jpg", QByteArray(reinterpret_cast<const char*>(&m), sizeof m), "b.jpg", evRecord(1.0)});
    ASSERT_EQ(seq.deltaT().size(), 2u);
    EXPECT_NEAR(seq.deltaT()[0], 0.01 * 100 * 20.64516 / 64, 1e-5);
    EXPECT_FLOAT_EQ(seq.deltaT()[1], 2.0f);
    EXPECT_EQ(seq.filePaths(), QStringList({"a.jpg", "b.jpg"}));
}

// A raw merge takes the built-in profile of its output colour space whole,
// as its header declares it and as lcms reads it, for each of the three.
TEST(MergeRules, ARawMergeTakesTheWholeBuiltInProfileOfItsColourSpace) {
    for (int cs = 0; cs <= 2; ++cs) {
        SCOPED_TRACE(cs);
        const QByteArray builtIn = Manip::profileData(cs);
        ASSERT_GT(builtIn.size(), 128) << "built-in profile " << cs << " missing";
        QFile f(Manip::profilePath(cs));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(builtIn, f.readAll());
        MergeSequence seq;
        seq.setShowsAlerts(false);
        seq.setIsRaw(true);
        MergeControls controls;
        controls.outColor = cs;
        seq.setControls(controls);
        seq.setImageDims(4, 4, 3, 16);
        // No photograph can be read: the profile is taken before loading.
        EXPECT_EQ(seq.loadImagesBufData({"/nonexistent/a.CR2", "/nonexistent/b.CR2"}, false), -1);
        EXPECT_EQ(seq.profileData(), builtIn);
        EXPECT_EQ(seq.iccLength(), builtIn.size());
        cmsHPROFILE h = cmsOpenProfileFromMem(seq.profileData().constData(),
                                              cmsUInt32Number(seq.profileData().size()));
        EXPECT_NE(h, nullptr);
        if (h) cmsCloseProfile(h);
    }
}

// A photograph of a bracket that gives no picture is named in the alert
// with its reason, as when it is opened alone: a raw file stripped or cut
// short, no raw at all, or missing; a JPEG or TIFF file cut short, decoded
// one by one or (JPEG, on two threads) straight into the set buffer.
TEST(MergeRules, APhotographThatCannotBeLoadedIsNamedWithItsReason) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir dir;
    const fs::path data = tvtest::shared_testdata();
    const auto cut = [&](const fs::path& from, const char* name, size_t divisor) {
        const auto bytes = tvtest::read_file(from);
        tvtest::write_file(dir.path() / name, bytes.data(), bytes.size() / divisor);
        return QString::fromStdString((dir.path() / name).string());
    };
    const QString kdc = QString::fromStdString((data / "raw/RAW_KODAK_DC50.KDC").string());
    const QString jpg = QString::fromStdString((data / "jpeg/Canon_40D.jpg").string());
    const QString tif = QString::fromStdString((data / "tiff/flower-rgb-contig-08.tif").string());
    fs::copy_file(data / "jpeg/Canon_40D.jpg", dir.path() / "notraw.KDC");
    const struct {
        QString good, bad;
        bool raw;
        QSize size;
        int threads;
        const char* reason;  // part of the reason; "" any reason
    } cases[] = {
        {kdc,
         cut(data / "raw/RAW_KODAK_DC50.KDC", "cut.KDC", 40),
         true,
         {768, 512},
         1,
         "stripped or cut short"},
        {kdc,
         QString::fromStdString((dir.path() / "notraw.KDC").string()),
         true,
         {768, 512},
         1,
         "not a raw photograph"},
        {kdc,
         QString::fromStdString((dir.path() / "missing.KDC").string()),
         true,
         {768, 512},
         1,
         "cannot be read"},
        {jpg, cut(data / "jpeg/Canon_40D.jpg", "cut.jpg", 3), false, {100, 68}, 1, ""},
        {jpg, cut(data / "jpeg/Canon_40D.jpg", "cut2.jpg", 3), false, {100, 68}, 2, ""},
        {tif, cut(data / "tiff/flower-rgb-contig-08.tif", "cut.tif", 2), false, {73, 43}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad.toStdString() + " on " + std::to_string(c.threads) + " thread(s)");
        MergeSequence seq;
        seq.setShowsAlerts(false);
        seq.setIsRaw(c.raw);
        seq.setNbProc(c.threads);
        seq.setImageDims(c.size.width(), c.size.height(), 3, c.raw ? 16 : 8);
        EXPECT_EQ(seq.loadImagesBufData({c.good, c.bad}, false), -1);
        const QStringList alert = seq.loadAlert();
        ASSERT_EQ(alert.size(), 2);
        EXPECT_EQ(alert[0], "Error");
        EXPECT_TRUE(alert[1].startsWith("Could not load file: " + c.bad + "\n\n"))
            << alert[1].toStdString();
        const QString why = alert[1].section("\n\n", 1);
        EXPECT_GT(why.size(), 10) << "a reason is given";
        EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
    }
}

// ---------------------------------------------------------------- the options window

TEST_F(MergeRoad, OptionsWindowRules) {
    MyDocument* doc = nullptr;
    PreprocessingController* c =
        prepare({"a.jpg", "b.jpg"}, {evRecord(-1), evRecord(1)}, QSize(400, 300), &doc);
    // Stored choices: strength 49 ignored, the rest restored.
    UserDefaults::standard().setObject(
        "PreprocessingSettings",
        QVariantMap{{"AlignmentSettings", QVariantMap{{"NeedAlignment", 1},
                                                      {"Crop", 1},
                                                      {"WithPerspectiveCorrection", 1},
                                                      {"MaxShift", 12},
                                                      {"ShowAlignmentSettings", 1}}},
                    {"NeedGhostRemoval", 0},
                    {"NoiseSettings", QVariantMap{{"NeedNoiseReduction", 1},
                                                  {"NoiseReductionWho", 1},
                                                  {"NoiseReductionStrength", 49}}}});
    c->showWindow();
    EXPECT_EQ(c->window()->windowTitle(), "Merge to HDR Options");
    EXPECT_TRUE(c->chkAlign()->isChecked());
    EXPECT_TRUE(c->chkNR()->isChecked());
    EXPECT_EQ(c->cmbWhoNR()->currentIndex(), 1);
    EXPECT_EQ(c->sldNR()->value(), 100) << "49 is outside 50..150";
    EXPECT_EQ(c->txtNR()->text(), "100%");
    EXPECT_TRUE(c->btnShowHideRawOptions()->isHidden()) << "no raw sources";
    EXPECT_EQ(c->cmbAlignmentPreset()->currentText(), "Hand-held (standard)");
    EXPECT_EQ(c->txtAlignmentShift()->text(), "12%");
    c->window()->grab().save(screens() + "/workflow_merge_options.png");

    // Presets: perspective and shift choose the preset, or "None".
    struct Preset {
        bool perspective;
        int shift;
        const char* title;
    } presets[] = {{true, 12, "Hand-held (standard)"},
                   {false, 15, "None"},
                   {false, 5, "On Tripod"},
                   {true, 20, "Hand-held (large shifts)"},
                   {false, 12, "Hand-held (minimal movement)"}};
    for (const Preset& p : presets) {
        c->chkPerspective()->setChecked(p.perspective);
        c->sldAlignmentShift()->setValue(p.shift);
        EXPECT_EQ(c->cmbAlignmentPreset()->currentText(), p.title) << p.shift;
    }
    c->cmbAlignmentPreset()->setCurrentIndex(0);  // "On Tripod"
    c->changeAlignmentPreset();
    EXPECT_FALSE(c->chkPerspective()->isChecked());
    EXPECT_EQ(c->sldAlignmentShift()->value(), 5);

    // OK titles.
    struct Title {
        bool ghost, align;
        const char* title;
    } titles[] = {{true, true, "Align & Show Deghosting"},
                  {true, false, "Show Deghosting Options"},
                  {false, true, "Align & Merge to HDR"},
                  {false, false, "Merge to HDR"}};
    for (const Title& t : titles) {
        c->chkGhost()->setChecked(t.ghost);
        c->chkAlign()->setChecked(t.align);
        EXPECT_EQ(c->btnOK()->text().replace("&&", "&"), t.title);
    }
    // Alignment off: crop checked and disabled; on again keeps crop on.
    c->chkAlign()->setChecked(true);
    c->chkCrop()->setChecked(false);
    c->chkAlign()->setChecked(false);
    EXPECT_TRUE(c->chkCrop()->isChecked());
    EXPECT_FALSE(c->chkCrop()->isEnabled());
    c->chkAlign()->setChecked(true);
    EXPECT_TRUE(c->chkCrop()->isChecked());
    EXPECT_TRUE(c->chkCrop()->isEnabled());
    // Noise off disables its slider and pop-up.
    c->chkNR()->setChecked(false);
    EXPECT_FALSE(c->sldNR()->isEnabled());
    EXPECT_FALSE(c->cmbWhoNR()->isEnabled());

    // The dictionary stored by OK.
    c->chkNR()->setChecked(true);
    c->sldNR()->setValue(150);
    const QVariantMap s = c->settingsDictionary();
    EXPECT_EQ(s.value("NoiseSettings").toMap().value("NoiseReductionStrength").toInt(), 150);
    EXPECT_EQ(s.value("AlignmentSettings").toMap().value("NeedAlignment").toInt(), 1);
    EXPECT_FALSE(s.contains("RawConversionSettings"));
    EXPECT_FALSE(s.contains("GhostingSettings"));
    DocumentController::sharedDocumentController().closeDocument(doc);

    // The dark scheme.
    UserDefaults::standard().setObject("ColorScheme", "ColorSchemeDark");
    c = prepare({"a.jpg", "b.jpg"}, {evRecord(-1), evRecord(1)}, QSize(400, 300), &doc);
    c->showWindow();
    c->window()->grab().save(screens() + "/workflow_merge_options_dark.png");
    UserDefaults::standard().removeObject("ColorScheme");
    DocumentController::sharedDocumentController().closeDocument(doc);
}

TEST_F(MergeRoad, StoredStrengthLimitsAndPlacement) {
    const QRect v = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        int stored, shown;
        QVariantList topLeft;
        bool storedPlace;
    } cases[] = {{49, 100, {double(v.x() - 50), 100.0}, false},
                 {50, 50, {double(v.x() + 40), double(v.y() + 60)}, true},
                 {150, 150, {}, false},
                 {151, 100, {double(v.x() + 40), double(v.bottom() + 10)}, false}};
    for (const Case& k : cases) {
        UserDefaults::standard().setObject(
            "PreprocessingSettings",
            QVariantMap{{"NoiseSettings", QVariantMap{{"NoiseReductionStrength", k.stored}}}});
        if (k.topLeft.isEmpty())
            UserDefaults::standard().removeObject("TopLeftPreprocessingWindow");
        else
            UserDefaults::standard().setObject("TopLeftPreprocessingWindow", k.topLeft);
        MyDocument* doc = nullptr;
        PreprocessingController* c =
            prepare({"a.jpg", "b.jpg"}, {evRecord(-1), evRecord(1)}, QSize(400, 300), &doc);
        c->window();
        EXPECT_EQ(c->sldNR()->value(), k.shown) << k.stored;
        const QPoint at = c->window()->pos();
        if (k.storedPlace) {
            EXPECT_EQ(at, QPoint(k.topLeft[0].toInt(), k.topLeft[1].toInt()));
        } else {
            EXPECT_EQ(at.x(), v.x() + (v.width() - c->window()->frameGeometry().width()) / 2)
                << "default placement, centred";
        }
        DocumentController::sharedDocumentController().closeDocument(doc);
        settle();
    }
}

TEST_F(MergeRoad, WarningsAskBeforeTheMerge) {
    MyDocument* doc = nullptr;
    PreprocessingController* c =
        prepare({"a.jpg", "b.jpg"}, {evRecord(-1), evRecord(1)}, QSize(800, 400), &doc);
    c->window();
    UserDefaults& d = UserDefaults::standard();
    d.removeObject("SuppressAlignPanoMessage");
    d.removeObject("SuppressDeghostingWithRealEstateMessage");
    d.setObject("DefaultFilter", "RealEstate");
    c->chkAlign()->setChecked(true);
    c->chkGhost()->setChecked(true);
    QStringList asked;
    int answer = kAlertFirstButtonReturn;
    bool suppress = false;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        asked << r.title;
        EXPECT_EQ(r.buttons, QStringList({"OK", "Ignore"}));
        return AlertAnswer{answer, suppress};
    });
    // OK returns to the window; Ignore goes on; a suppressed warning lets
    // the next one speak.
    EXPECT_FALSE(c->checkConsistencySelectedOptions());
    answer = kAlertSecondButtonReturn;
    suppress = true;
    EXPECT_TRUE(c->checkConsistencySelectedOptions());
    EXPECT_EQ(d.stringForKey("SuppressAlignPanoMessage"), "YES");
    suppress = false;
    answer = kAlertFirstButtonReturn;
    EXPECT_FALSE(c->checkConsistencySelectedOptions());
    EXPECT_EQ(asked, QStringList({"Images may be panoramas while alignment is enabled",
                                  "Images may be panoramas while alignment is enabled",
                                  "Scene may be static while ghost removal is enabled"}));
    c->chkGhost()->setChecked(false);
    EXPECT_TRUE(c->checkConsistencySelectedOptions());
    d.removeObject("DefaultFilter");
    d.removeObject("SuppressAlignPanoMessage");
    DocumentController::sharedDocumentController().closeDocument(doc);
}

// ---------------------------------------------------------------- real brackets

namespace {

struct Bracket {
    QStringList paths;
    QList<QByteArray> records;
    QSize size;
};

Bracket bracket(const fs::path& folder, const std::vector<std::string>& files) {
    Bracket b;
    for (const auto& f : files) {
        const QString p = q(folder / f);
        b.paths << p;
        b.records << captureRecord(p);
    }
    b.size = jpegSize(b.paths.first());
    return b;
}

}  // namespace

TEST_F(MergeRoad, StLouisOnATripodBecomesADocumentWithItsSources) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("identify");
    const fs::path folder = tvtest::shared_testdata() / "brackets/stlouis_arch";
    if (!fs::exists(folder)) GTEST_SKIP() << "no St. Louis bracket in the shared test data";
    const Bracket b =
        bracket(folder, {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV+1.18.jpeg",
                         "StLouisArchMultExpEV-1.82.jpeg", "StLouisArchMultExpEV+4.09.jpeg"});
    MyDocument* doc = nullptr;
    PreprocessingController* c = prepare(b.paths, b.records, b.size, &doc);
    QPointer<MyDocument> d(doc);
    QStringList progressTexts;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "progressReportUpdated", [&](const Notification& n) {
            progressTexts << n.userInfo.value("progressText").toString();
        });
    // OK, as the user presses it: the options window is off the screen
    // before the merge takes the processors, not left as an empty frame.
    c->showWindow();
    ASSERT_TRUE(tvtest::waitExposed(c->window()));
    QTest::mouseClick(c->btnOK(), Qt::LeftButton);
    EXPECT_FALSE(c->window()->isVisible());
    ASSERT_NE(c->window()->windowHandle(), nullptr);
    EXPECT_FALSE(c->window()->windowHandle()->isExposed()) << "still on screen as the merge starts";
    EXPECT_GE(doc->hasWinCtrl("Progress"), 0);
    ASSERT_TRUE(waitFor([&] {
        return d && !d->imageDataHDR().isEmpty() && d->hasWinCtrl("PreprocessingOptions") < 0;
    }));
    settle();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_TRUE(progressTexts.contains("Loading StLouis...-4.72.jpeg..."))
        << progressTexts.join("|").toStdString();
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();

    EXPECT_EQ(QSize(doc->wImage(), doc->hImage()), QSize(2816, 2112));
    EXPECT_EQ(doc->imageDataHDR().size(), 2816 * 2112 * 4);
    EXPECT_EQ(doc->imagesCount(), 4);
    EXPECT_EQ(doc->bpsSourcePhotos(), 8);
    EXPECT_GT(doc->pixMoy(), 0);
    EXPECT_GT(doc->estimatedDynamicRange(), 1);
    EXPECT_EQ(doc->histo32().size(), 262144);
    EXPECT_EQ(doc->sourceFilePaths(), b.paths);
    EXPECT_EQ(doc->hasWinCtrl("Progress"), -1);
    // Exposure order: the -4.72, -1.82, +1.18, +4.09 photographs.
    ASSERT_EQ(doc->orderedPhotosArr().size(), 16);
    const auto* order = reinterpret_cast<const int32_t*>(doc->orderedPhotosArr().constData());
    EXPECT_EQ(std::vector<int32_t>(order, order + 4), (std::vector<int32_t>{0, 2, 1, 3}));
    // Low-resolution copies at the level nearest 1024 pixels.
    int32_t lw = 0, lh = 0;
    levelForTargetDim(1024, 2816, 2112, &lw, &lh);
    EXPECT_EQ(doc->lowResSourceImages().size(), qsizetype(4) * lw * lh * 3);

    // The dump holds the decoded sources in load order, 0600.
    const QString dump = doc->sourceImagesDumpPath();
    ASSERT_FALSE(dump.isEmpty());
    EXPECT_TRUE(QFileInfo(dump).fileName().startsWith("com.kelvory.tonvantara.source.temp"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dump).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    tvtest::TempDir tmp;
    std::vector<unsigned char> bodies;
    for (const QString& p : b.paths) {
        const fs::path pnm = tmp / (QFileInfo(p).completeBaseName().toStdString() + ".ppm");
        ASSERT_EQ(tvtest::run_redirected({"djpeg", "-pnm", p.toStdString()}, {}, pnm), 0);
        auto bytes = tvtest::read_file(pnm);
        // Header "P6\n<w> <h>\n255\n": the body follows the third newline.
        size_t at = 0;
        for (int nl = 0; nl < 3 && at < bytes.size(); ++at)
            if (bytes[at] == '\n') ++nl;
        bodies.insert(bodies.end(), bytes.begin() + long(at), bytes.end());
    }
    const auto dumped = tvtest::read_file(dump.toStdString());
    EXPECT_EQ(dumped.size(), bodies.size());
    EXPECT_TRUE(dumped == bodies) << "the dump equals the decoded photographs";

    // Shown in its window, and the adjustments window opened.
    auto* wq = qobject_cast<WQWindowController*>(doc->wqController());
    ASSERT_NE(wq, nullptr);
    EXPECT_TRUE(wq->isVisible());
    EXPECT_EQ(wq->imageView()->image().size(), QSize(2816, 2112));
    ASSERT_NE(FakeRegistry::shared().settingsAdjustments, nullptr);
    wq->window()->grab().save(screens() + "/workflow_document_stlouis.png");

    // Saved as OpenEXR and as floating-point TIFF, read by outside tools.
    struct Save {
        int format;
        const char* ext;
        const char* tool;
    } saves[] = {{1, ".exr", "exrheader"}, {2, ".tif", "tiffinfo"}};
    for (const Save& s : saves) {
        const fs::path out = tmp / ("stlouis" + std::string(s.ext));
        WQWindowController::setPanelRunnerForTesting([&](QFileDialog& panel) {
            panel.findChild<QComboBox*>("cmbFormat")->setCurrentIndex(s.format);
            panel.selectFile(q(tmp / "stlouis"));
            return int(QDialog::Accepted);
        });
        AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{}; });
        EXPECT_GT(DocumentSaving::saveHDR(*doc), 0) << s.ext;
        ASSERT_TRUE(fs::exists(out)) << out;
        if (tvtest::have_tool(s.tool)) {
            const auto r = tvtest::run_tool({s.tool, out.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            if (std::string(s.ext) == ".tif") {
                EXPECT_NE(r.out.find("Bits/Sample: 32"), std::string::npos) << r.out;
            } else {
                EXPECT_NE(r.out.find("2815"), std::string::npos) << r.out;  // data window
            }
        }
    }
    // The dump goes with the document.
    DocumentController::sharedDocumentController().closeDocument(doc);
    settle();
    EXPECT_FALSE(QFile::exists(dump));
}

TEST_F(MergeRoad, VeniceHandHeldAlignedWithNoiseAndAberrations) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    const Bracket b = bracket(folder, {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"});
    MyDocument* doc = nullptr;
    PreprocessingController* c = prepare(b.paths, b.records, b.size, &doc);
    QPointer<MyDocument> d(doc);
    c->window();
    c->chkAlign()->setChecked(true);
    c->chkCrop()->setChecked(true);
    c->chkNR()->setChecked(true);
    c->cmbWhoNR()->setCurrentIndex(0);
    c->chkCA()->setChecked(true);
    c->chkGhost()->setChecked(true);
    c->chkShowHDR()->setChecked(true);
    // Ghost removal opens the deghosting window: automatic, medium strength.
    ModalRunner::setResponder([](WindowController& w) {
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->optDeghostAutomatic()->click();
        dg->chkPreviewDeghosting()->setChecked(true);
        dg->updateDeghostingStrength(50, true);
        dg->clickOK();
        return 1;
    });
    c->computeRadiance();
    ASSERT_TRUE(waitFor([&] {
        return d && !d->imageDataHDR().isEmpty() && d->hasWinCtrl("PreprocessingOptions") < 0;
    }));
    ModalRunner::setResponder({});
    settle();
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
    // Aligned with crop: no larger than the photographs.
    EXPECT_LE(doc->wImage(), b.size.width());
    EXPECT_LE(doc->hImage(), b.size.height());
    EXPECT_GT(doc->wImage(), b.size.width() / 2);
    EXPECT_EQ(doc->imageDataHDR().size(), qsizetype(doc->wImage()) * doc->hImage() * 4);
    EXPECT_EQ(doc->postProcessingFusedResult(), 1);
    EXPECT_FALSE(doc->ghostingMaskInfo().isEmpty()) << "automatic deghosting ran";
    int32_t lw = 0, lh = 0;
    levelForTargetDim(1024, doc->wImage(), doc->hImage(), &lw, &lh);
    EXPECT_EQ(doc->lowResSourceImages().size(), qsizetype(3) * lw * lh * 3);
    // The merged image stays on view: no adjustments window.
    EXPECT_EQ(FakeRegistry::shared().settingsAdjustments, nullptr);
    auto* wq = qobject_cast<WQWindowController*>(doc->wqController());
    ASSERT_NE(wq, nullptr);
    EXPECT_TRUE(wq->isVisible());
    wq->window()->grab().save(screens() + "/workflow_document_venice.png");
    DocumentController::sharedDocumentController().closeDocument(doc);
}

// With several threads the photographs are decoded straight into the set
// buffer, and the histogram, low-resolution copies and dump are made on
// threads; one thread takes the road one photograph at a time through a
// bitmap. Every count gives what one thread gives, whichever way round the
// set's size was given (the first photograph turns it).
TEST_F(MergeRoad, ThreadCountChangesNothingOnTheEngineSteps) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    const Bracket b = bracket(folder, {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"});
    struct Result {
        QSize size;
        QByteArray buffer, radiance, histogram, stats, lowRes, dump;
    };
    const auto run = [&](int threads, bool turned) {
        Result r;
        MergeSequence seq;
        seq.setNbProc(threads);
        seq.setShowsAlerts(false);
        if (turned)
            seq.setImageDims(b.size.height(), b.size.width(), 3, 8);
        else
            seq.setImageDims(b.size.width(), b.size.height(), 3, 8);
        QVariantList list;
        for (int i = 0; i < b.paths.size(); ++i) list << b.paths[i] << b.records[i];
        seq.separateSrc(list);
        EXPECT_EQ(seq.loadImagesBufData(seq.filePaths(), false), 1);
        r.size = QSize(seq.wImage(), seq.hImage());
        r.buffer = seq.imagesBufData();
        const MergeOutcome out = seq.merge({0, 0}, -1);
        r.radiance = out.radianceMap;
        r.histogram = out.histo32;
        const float stats[4] = {out.imMin, out.imMax, out.imMoy, out.dynamicRange};
        r.stats = QByteArray(reinterpret_cast<const char*>(stats), sizeof stats);
        r.lowRes = ProcessUtils::createLowResSourceImagesFrom(seq.imagesBufData(),
                                                              seq.imageDimsDico(), threads);
        seq.startSourceDump();
        const QString dump = seq.takeSourceDump();
        QFile f(dump);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << dump.toStdString();
        r.dump = f.readAll();
        f.close();
        QFile::remove(dump);
        return r;
    };
    const Result one = run(1, false);
    ASSERT_EQ(one.size, b.size);
    ASSERT_EQ(one.buffer.size(), qsizetype(3) * b.size.width() * b.size.height() * 3);
    ASSERT_FALSE(one.radiance.isEmpty());
    ASSERT_EQ(one.histogram.size(), 262144);
    EXPECT_EQ(one.dump, one.buffer);
    for (const auto& [threads, turned] :
         {std::pair{1, true}, std::pair{2, false}, std::pair{4, true}, std::pair{8, false}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, turned " << turned);
        const Result r = run(threads, turned);
        EXPECT_EQ(r.size, one.size);
        EXPECT_TRUE(r.buffer == one.buffer) << "the decoded photographs";
        EXPECT_TRUE(r.radiance == one.radiance) << "the merged image";
        EXPECT_EQ(r.histogram, one.histogram);
        EXPECT_EQ(r.stats, one.stats);
        EXPECT_TRUE(r.lowRes == one.lowRes) << "the low-resolution copies";
        EXPECT_TRUE(r.dump == one.dump) << "the dump";
    }
}

// The dump written beside the merge goes with a merge that ends before the
// document takes it (a cancelled or failed merge): no file is left behind.
TEST_F(MergeRoad, ADumpNobodyTookIsRemoved) {
    const QDir tmp(TempFiles::systemFolder());
    const QStringList pattern{"com.kelvory.tonvantara.source.temp*"};
    const QStringList before = tmp.entryList(pattern, QDir::Files);
    {
        MergeSequence seq;
        seq.setImageDims(4, 2, 3, 8);
        tvtest::TempDir dir;
        const fs::path jpg = dir / "a.jpg";
        QImage img(4, 2, QImage::Format_RGB888);
        img.fill(Qt::gray);
        ASSERT_TRUE(img.save(q(jpg), "JPEG"));
        seq.separateSrc({q(jpg), evRecord(0)});
        ASSERT_EQ(seq.loadImagesBufData(seq.filePaths(), false), 1);
        seq.startSourceDump();
        seq.startSourceDump();  // once only
    }
    EXPECT_EQ(tmp.entryList(pattern, QDir::Files), before);
}

// A grey frame among colour ones (ImageMagick writes an all-grey frame as
// one-sample grey by itself): copied straight into its slot, or through a
// picture of its own size when it is larger than the set, it gives its grey
// to all three channels, as the all-RGB copy of the same frames does.
TEST_F(MergeRoad, AGreyFrameFillsItsSlotAsItsColourCopy) {
    TV_REQUIRE_TOOL("convert");
    tvtest::TempDir dir;
    const fs::path scene = dir / "scene.png";
    ASSERT_EQ(
        tvtest::run_tool({"convert", "-size", "48x32", "gradient:gray15-gray85", "(", "-size",
                          "48x32", "pattern:checkerboard", "-colorspace", "Gray", "-evaluate",
                          "add", "30%", ")", "-compose", "multiply", "-composite", scene.string()})
            .exitCode,
        0);
    const struct {
        const char* name;
        int depth;
        const char* extent;  // the grey frame's own size, or none for the set's
    } cases[] = {{"8 bits, the set's size", 8, nullptr}, {"16 bits, larger", 16, "56x40"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto load = [&](const char* greyType) {
            QVariantList list;
            for (int k = 0; k < 3; ++k) {
                const fs::path to = dir / (std::string(greyType) + std::to_string(c.depth) + "p" +
                                           std::to_string(k) + ".tif");
                std::vector<std::string> argv = {"convert",
                                                 scene.string(),
                                                 "-evaluate",
                                                 "multiply",
                                                 k == 0 ? "0.4" : k == 1 ? "1" : "2.5",
                                                 "-depth",
                                                 std::to_string(c.depth)};
                if (k == 1 && c.extent)
                    argv.insert(argv.end(), {"-gravity", "center", "-background", "gray50",
                                             "-extent", c.extent});
                argv.insert(argv.end(), {"-type", k == 1 ? greyType : "TrueColor", to.string()});
                const auto r = tvtest::run_tool(argv);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                list << q(to) << evRecord(2.0 * (k - 1));
            }
            MergeSequence seq;
            seq.setNbProc(3);
            seq.setShowsAlerts(false);
            seq.setImageDims(48, 32, 3, c.depth);
            seq.separateSrc(list);
            EXPECT_EQ(seq.loadImagesBufData(seq.filePaths(), false), 1);
            return seq.imagesBufData();
        };
        const QByteArray mixed = load("Grayscale"), rgb = load("TrueColor");
        ASSERT_EQ(mixed.size(), qsizetype(3) * 48 * 32 * 3 * (c.depth / 8));
        EXPECT_TRUE(mixed == rgb) << "the set differs from its all-RGB copy";
    }
}

TEST_F(MergeRoad, ALargerPhotographGivesItsCentreAndABrokenOneStopsTheMerge) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("convert");
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    tvtest::TempDir tmp;
    // Three small photographs, the last one made larger around its centre.
    QStringList paths;
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const fs::path out = tmp / f;
        ASSERT_EQ(tvtest::run_tool({"convert", (folder / f).string(), "-resize", "120x180!",
                                    "-quality", "95", out.string()})
                      .exitCode,
                  0);
        paths << q(out);
    }
    const fs::path big = tmp / "big.jpg";
    ASSERT_EQ(
        tvtest::run_tool({"convert", paths[2].toStdString(), "-gravity", "center", "-background",
                          "white", "-extent", "160x220", "-quality", "95", big.string()})
            .exitCode,
        0);
    paths[2] = q(big);
    MyDocument* doc = nullptr;
    PreprocessingController* c =
        prepare(paths, {evRecord(-2), evRecord(0), evRecord(2)}, QSize(120, 180), &doc);
    QPointer<MyDocument> d(doc);
    c->window();
    c->chkShowHDR()->setChecked(true);
    c->computeRadiance();
    ASSERT_TRUE(waitFor([&] {
        return d && !d->imageDataHDR().isEmpty() && d->hasWinCtrl("PreprocessingOptions") < 0;
    }));
    settle();
    // The larger photograph's slot holds its centre (the white border
    // outside it is cut away), never black.
    const auto dumped = tvtest::read_file(d->sourceImagesDumpPath().toStdString());
    ASSERT_EQ(dumped.size(), size_t(3 * 120 * 180 * 3));
    const unsigned char* slot = dumped.data() + 2 * 120 * 180 * 3;
    long sum = 0, white = 0;
    for (int i = 0; i < 120 * 180 * 3; ++i) {
        sum += slot[i];
        white += slot[i] >= 250;
    }
    EXPECT_GT(sum, 120 * 180 * 3 * 10) << "not black";
    EXPECT_LT(white, 120 * 180 * 3 / 4) << "the white border stays outside the slot";
    DocumentController::sharedDocumentController().closeDocument(doc);
    settle();

    // A truncated photograph: the alert, then no document and no progress.
    const fs::path broken = tmp / "broken.jpg";
    {
        auto bytes = tvtest::read_file(fs::path(paths[0].toStdString()));
        bytes.resize(bytes.size() / 3);
        tvtest::write_file(broken, bytes);
    }
    alerts.clear();
    const size_t before = DocumentController::sharedDocumentController().documents().size();
    c = prepare({paths[1], q(broken)}, {evRecord(0), evRecord(2)}, QSize(120, 180), &doc);
    d = doc;
    // Return in the options window presses its default button, as a click
    // on it would, wherever the focus is.
    c->showWindow();
    settle();
    ASSERT_TRUE(c->btnOK()->isDefault());
    c->chkAlign()->setFocus();
    QTest::keyClick(c->chkAlign(), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return d.isNull(); }));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].startsWith("Error|Could not load file: ")) << alerts[0].toStdString();
    EXPECT_EQ(DocumentController::sharedDocumentController().documents().size(), before);
    for (WindowController* w : WindowController::allControllers())
        EXPECT_NE(w->windowNibName(), "Progress");
}

// Memory running out inside the alignment, while its progress shows: the
// engine's task hook throws as an allocation of a task would, once the
// first pair's progress was reported. A task the first pair does not need
// (the third photograph's, the second pair's, the touch of the work image)
// waits on a helper thread for that report, so that the failure comes with
// the progress shown whichever thread takes what.
namespace alignfailure {
std::atomic<bool> armed{false}, progressed{false}, thrown{false};
std::atomic<std::thread::id> roadThread{};

void taskHook(const tv::align::AlignTasks::Task& t) {
    if (!armed.load()) return;
    if (t.kind != tv::align::AlignTasks::Touch && t.index < 2) return;
    if (std::this_thread::get_id() != roadThread.load())
        for (int wait = 0; wait < 2000 && !progressed.load(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (progressed.load() && !thrown.exchange(true)) throw std::bad_alloc();
}
}  // namespace alignfailure

// Memory that runs out at any step of the road (on the worker, on the
// threads beside it, in a raw conversion's step asked for, in the worker's
// job outside its steps, or on this thread while the document takes the
// picture, inside the alignment with its progress shown, in the noise and
// chromatic-aberration reductions asked for, or a raw conversion short of
// room under a real limit) ends the road with the memory alert, the step's
// own with its need where the step has one, and nothing of it stays open:
// no document, no progress or options window, no stall. The steps are
// reached through their stage marks, where the observer throws as an
// allocation would; a dump that memory did not allow leaves no file and no
// error. What the ended road took is given back, before its alert shows:
// the address space is near its figure before the road, and under a limit
// just above that a small photograph still opens.
TEST_F(MergeRoad, MemoryRunningOutAtAnyStepEndsTheRoadWithTheAlert) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("identify");
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    const Bracket b = bracket(folder, {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"});
    const QString kdc = q(tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC");
    const QDir tmp(TempFiles::systemFolder());
    const QStringList pattern{"com.kelvory.tonvantara.source.temp*"};
    const QStringList dumpsBefore = tmp.entryList(pattern, QDir::Files);
    struct Case {
        bool ghost;
        const char* stage;
        bool raw = false;
        const char* need = "";  // what the alert says is needed, when known
        bool noise = false, ca = false;
        // The alert's text up to its need; the need in MB or GB follows.
        const char* alert = nullptr;
    };
    const char* kAlignAlert = "Error|Insufficient memory to align the source photos (needs ";
    const Case cases[] = {
        {false, "load"},
        {false, "alignment"},
        {false, "merge"},
        {false, "histogram"},
        {false, "hand-over"},
        {false, "low-resolution copies"},
        {false, "screen image"},
        {false, "copies and dump taken"},
        {false, "job's end"},
        {true, "load"},
        {true, "alignment"},
        {true, "deghosting window"},
        {true, "merge with deghosting"},
        {true, "hand-over"},
        {true, "document shown"},
        {true, "job's end"},
        // The lens correction asked for: the 768 x 512 raw picture's
        // conversion buffer and the corrected copy (8 + 6 bytes a pixel).
        {false, "lens correction", true, " (needs 5.5 MB)"},
        // Inside the engine's alignment, its progress shown.
        {false, "alignment's tasks", false, "", false, false, kAlignAlert},
        {true, "alignment's tasks", false, "", false, false, kAlignAlert},
        // The steps asked for beside the merge, each with its own alert.
        {false, "noise reduction buffers", false, "", true, false,
         "Error|Insufficient memory to reduce noise on the source photos (needs "},
        {false, "chromatic aberrations reduction", false, "", false, true,
         "Error|Insufficient memory for chromatic aberrations reduction (needs "},
        // A raw photograph opened with the address space a little short of
        // what its conversion needs: refused before the converter's threads
        // start (whose failure would end the program), with that need.
        {false, "raw conversion under a limit", true},
    };
    // The roads run under a limit on the address space, as a user's may:
    // what a thread of the road reserves counts then. The figure before the
    // first road is the idle one. What every road keeps stays within kKept
    // of it: the image threads' and the engine's threads' stacks, the
    // stacks the C library keeps of ended threads (40 MiB at most) and the
    // fonts and windows the first road loads.
    const int64_t kKept = (int64_t(128) << 20) + (int64_t(2) << 20) * QThread::idealThreadCount();
    const int64_t idle = tv::address_space_used();
    // What the allocator has handed out may grow by the caches the first
    // roads fill (fonts, the lens database), far less than a picture's
    // buffers that every road would keep.
    const int64_t idleHeap = footprint().heap;
    const int64_t kKeptHeap = int64_t(8) << 20;
    // What may still be held when the alert shows: less than one buffer of
    // the smallest picture the roads make.
    const int64_t kHeldAtAlert = int64_t(2) << 20;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    rlimit roadLimit = before;
    // The limit the process had comes back however the test ends.
    struct LimitBack {
        rlimit old;
        ~LimitBack() { setrlimit(RLIMIT_AS, &old); }
    } limitBack{before};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool underLimit = false;  // the sanitizer's own mappings dwarf the figures
#else
    // Roads that ran earlier in this process without a limit left the C
    // library's arenas of their threads behind (the image threads are kept
    // once a road ran): the figures then say nothing, and the checks are
    // left to this test's own entry, a process whose first road is this.
    const bool firstRoad = QThreadPool::globalInstance()->expiryTimeout() != -1;
    if (!firstRoad)
        std::fprintf(stderr,
                     "Roads ran earlier in this process: the address-space checks are "
                     "made by test_workflow_merge_road_memory\n");
    const bool underLimit = firstRoad && idle > 0 && before.rlim_cur == RLIM_INFINITY;
#endif
    if (underLimit) {
        roadLimit.rlim_cur = rlim_t(idle + (int64_t(3) << 30));
        ASSERT_EQ(setrlimit(RLIMIT_AS, &roadLimit), 0);
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.ghost ? "deghosting, " : "") + "at '" + k.stage + "'");
        alerts.clear();
        std::atomic<bool> thrown{false};
        const std::string stage = k.stage;
        const auto observer = [&thrown, stage](const char* step) {
            if (stage == step && !thrown.exchange(true)) throw std::bad_alloc();
        };
        const bool underRawLimit = stage == "raw conversion under a limit";
        const bool inAlignment = stage == "alignment's tasks";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (underRawLimit) continue;  // the sanitizer's own mappings take the room
#endif
        MergeSequence::setStageObserver([&, observer, inAlignment](const char* step) {
            // The thread that aligns is the one that loaded the set.
            if (inAlignment && std::strcmp(step, "load") == 0)
                alignfailure::roadThread = std::this_thread::get_id();
            observer(step);
        });
        FileUtils::setRawStepObserver(observer);
        MergeToHDR::setStepObserver(observer);
        alignfailure::progressed = false;
        alignfailure::thrown = false;
        alignfailure::armed = inAlignment;
        tv::align::set_task_hook(inAlignment ? &alignfailure::taskHook : nullptr);
        const auto progressToken = NotificationCenter::defaultCenter().addObserver(
            NotificationName::kProgressReportUpdated, [](const Notification& n) {
                if (n.userInfo.value("progressText").toString() == "Aligning source images..." &&
                    n.userInfo.value("progressStatus").toDouble() > 0)
                    alignfailure::progressed = true;
            });
        // What the process holds when the alert shows.
        Footprint atAlert;
        AlertPresenter::setResponder([&](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            atAlert = footprint();
            return AlertAnswer{};
        });
        MyDocument* doc = nullptr;
        PreprocessingController* c =
            k.raw ? prepare({kdc, kdc}, {evRecord(-1), evRecord(1)}, QSize(768, 512), &doc)
                  : prepare(b.paths, b.records, b.size, &doc);
        if (k.raw) {
            int32_t rec[13] = {768, 512, 3, 16};
            c->setImageDims(QByteArray(reinterpret_cast<const char*>(rec), sizeof rec));
            c->setIsRaw(true);
            c->setLensCorrectionInfo({{"LensCorrectionIndex", 0}});
        }
        QPointer<MyDocument> d(doc);
        c->window();
        c->chkAlign()->setChecked(true);
        c->chkGhost()->setChecked(k.ghost);
        c->chkNR()->setChecked(k.noise);
        c->chkCA()->setChecked(k.ca);
        c->chkShowHDR()->setChecked(true);
        ModalRunner::setResponder([](WindowController& w) {
            auto* dg = qobject_cast<DeghostingController*>(&w);
            if (!dg) return 0;
            if (!dg->optDeghostAutomatic()->isChecked()) dg->optDeghostAutomatic()->click();
            dg->txtDeghostingStrength()->setText("50");
            dg->typeDeghostingStrength();
            dg->clickOK();
            return 1;
        });
        // The conversion's need beside its output buffer (8 bytes a pixel),
        // for the photograph's identified size.
        QString rawNeed;
        if (underRawLimit) {
            RawInfo info{};
            ColorSpaceInfo cs{};
            cs.v[0] = 1.0f;
            ASSERT_EQ(get_raw_info(QFile::encodeName(kdc).constData(), &cs, &info), kRawIdentified);
            const int64_t own = raw_convert_need(info.v[4], info.v[5]);
            rawNeed =
                QString::fromStdString(tv::memory_need(int64_t(8) * info.v[4] * info.v[5] + own));
            // A little less than the conversion needs beside what the
            // process holds now: its buffer alone takes more than that.
            const rlimit shortOf{rlim_t(tv::address_space_used() + own - (int64_t(2) << 20)),
                                 roadLimit.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &shortOf), 0);
            thrown = true;  // no step is made to fail: the limit does it
        }
        // The threads the process runs before the road: those the road
        // keeps (the image threads, the engine's team) are already among
        // them once a road or two ran.
        const int threadsBefore = tv::thread_count();
        c->computeRadiance();
        const bool ended = waitFor([&] { return !d; });
        if (underRawLimit) {
            ASSERT_EQ(setrlimit(RLIMIT_AS, &roadLimit), 0);
        }
        MergeSequence::setStageObserver({});
        FileUtils::setRawStepObserver({});
        MergeToHDR::setStepObserver({});
        tv::align::set_task_hook(nullptr);
        alignfailure::armed = false;
        NotificationCenter::defaultCenter().removeObserver(progressToken);
        ModalRunner::setResponder({});
        settle();
        if (inAlignment) {
            EXPECT_TRUE(alignfailure::progressed.load()) << "no progress of the alignment shown";
            thrown = alignfailure::thrown.load();
        }
        EXPECT_TRUE(thrown.load()) << "the step was not reached";
        ASSERT_TRUE(ended) << "the road did not end";
        ASSERT_EQ(alerts.size(), 1) << alerts.join("; ").toStdString();
        if (k.alert) {
            // The step's own alert, with its need.
            EXPECT_TRUE(alerts[0].startsWith(k.alert)) << alerts[0].toStdString();
            EXPECT_TRUE(alerts[0].contains(QRegularExpression("\\(needs [0-9.]+ [MG]B\\)$")))
                << alerts[0].toStdString();
        } else {
            EXPECT_TRUE(alerts[0].startsWith("Error|Insufficient memory to merge to HDR"))
                << alerts[0].toStdString();
            const QString need = underRawLimit ? " (" + rawNeed + ")" : QString(k.need);
            EXPECT_TRUE(alerts[0].endsWith(need))
                << alerts[0].toStdString() << ", not ending in " << need.toStdString();
        }
        EXPECT_TRUE(DocumentController::sharedDocumentController().documents().empty());
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(w->isVisible()) << "left open: " << w->windowTitle().toStdString();
        // What the road took is given back: near the figure before it, and
        // under a limit just above that figure a small photograph opens.
        if (!underLimit) continue;
        // Read once the road's own threads are gone. The first roads start
        // the threads they keep, so the count does not come back there; the
        // wait lets their passing threads end too. What the road freed at
        // the top of the heap is given back as the alert does it.
        waitFor([&] { return tv::thread_count() <= threadsBefore; }, 60000);
        settle();
        malloc_trim(0);
        const int64_t now = tv::address_space_used();
        EXPECT_LT(now, idle + kKept)
            << "address space " << now / 1'000'000 << " MB, idle " << idle / 1'000'000 << " MB";
        // Given back before the alert shows, not once the user has read it
        // (the road's buffers, tens to hundreds of MB): what the allocator
        // handed out, and what the process has mapped beside the threads'
        // stacks, are then near their figures after the road.
        const Footprint after = footprint();
        ASSERT_GE(atAlert.heap, 0) << "no figure at the alert";
        EXPECT_LT(after.heap, idleHeap + kKeptHeap)
            << "handed out " << after.heap / 1'000'000 << " MB, idle " << idleHeap / 1'000'000
            << " MB";
        EXPECT_LE(atAlert.heap, after.heap + kHeldAtAlert)
            << "handed out " << atAlert.heap / 1'000'000 << " MB with the alert, "
            << after.heap / 1'000'000 << " MB after the road";
        EXPECT_LE(atAlert.space, after.space + kHeldAtAlert)
            << "mapped beside the threads' stacks " << atAlert.space / 1'000'000
            << " MB with the alert, " << after.space / 1'000'000 << " MB after the road";
        const rlimit tight{rlim_t(idle + kKept + (int64_t(32) << 20)), roadLimit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        QString why;
        const bool opened = ImageDecode::readJpeg(b.paths[0], &why) != nullptr;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &roadLimit), 0);
        EXPECT_TRUE(opened) << why.toStdString();
    }
    // The dumps of the ended roads went with them.
    EXPECT_TRUE(waitFor([&] { return tmp.entryList(pattern, QDir::Files) == dumpsBefore; }));
}
