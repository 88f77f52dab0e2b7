// The Selected Photos dialog: exposure values, names and capture lines, the
// merge size, the source report and the Real Estate filter as tables; the
// inspection of real files (made with ImageMagick, tagged with exiftool);
// and the dialog driven by clicks, with screenshots of its pages.
#include "DocumentSaving.h"
#include "ImageDecode.h"
#include "JpegScreen.h"
#include "LoadPhotosController.h"
#include "MiscUtils.h"
#include "LoadPhotosModel.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "PromptMultipleDim.h"
#include "RawOptionsPage.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WorkflowControllers.h"
#include "WindowKeys.h"
#include "test_support.h"
#include "workflow_test_support.h"

#include "wq_metadata.h"
#include "window_waits.h"

#include <QApplication>
#include <QCheckBox>
#include <QWindow>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QSlider>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QRadioButton>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fs = std::filesystem;
using namespace LoadPhotosModel;
using wftest::q;
using wftest::screens;
using wftest::settle;

namespace {

// A capture record with exposure time tn/td s, f-number fn/fd and ISO.
QByteArray record(int tn, int td, int fn = 800, int fd = 100, int iso = 100) {
    MetadataBuf m{};
    m.v[MB_EXPOSURE_NUM] = tn;
    m.v[MB_EXPOSURE_DEN] = td;
    m.v[MB_FNUMBER_NUM] = fn;
    m.v[MB_FNUMBER_DEN] = fd;
    m.v[MB_ISO] = iso;
    return QByteArray(reinterpret_cast<const char*>(&m), sizeof m);
}

void expectEvs(const QList<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), qsizetype(want.size())) << what;
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[qsizetype(i)], want[i], 1e-4) << what << " photo " << i;
}

// A histogram of `total` pixels spread evenly over [lo, hi].
ReportPhoto photo(int lo, int hi, QByteArray rec = {}, bool checked = true) {
    ReportPhoto p;
    p.histo.assign(256, 0);
    for (int b = lo; b <= hi; ++b) p.histo[size_t(b)] = 100;
    p.total = int64_t(hi - lo + 1) * 100;
    p.hasHisto = true;
    p.checked = checked;
    p.record = std::move(rec);
    return p;
}

// The entropy-coded data of each scan of a JPEG file, as [begin, end).
std::vector<std::pair<size_t, size_t>> scanData(const std::vector<unsigned char>& j) {
    std::vector<std::pair<size_t, size_t>> scans;
    size_t pos = 2;
    while (pos + 4 <= j.size()) {
        while (pos < j.size() && j[pos] != 0xFF) ++pos;
        while (pos < j.size() && j[pos] == 0xFF) ++pos;
        if (pos + 2 >= j.size() || j[pos] == 0xD9) break;
        const int m = j[pos++];
        if (m >= 0xD0 && m <= 0xD7) continue;
        pos += size_t(j[pos]) << 8 | j[pos + 1];
        if (m != 0xDA) continue;
        size_t end = pos;
        while (end + 1 < j.size() &&
               !(j[end] == 0xFF && j[end + 1] != 0x00 && (j[end + 1] < 0xD0 || j[end + 1] > 0xD7)))
            ++end;
        scans.emplace_back(pos, end);
        pos = end;
    }
    return scans;
}

// Damaged forms of a whole Huffman-coded JPEG, each named: its longest scan
// cut at its middle and closed with an end marker, and a restart marker
// put in the middle of that scan. The marker walk of old passed both.
std::vector<std::pair<std::string, std::vector<unsigned char>>> damagedForms(
    const std::vector<unsigned char>& whole) {
    const auto scans = scanData(whole);
    EXPECT_FALSE(scans.empty());
    if (scans.empty()) return {};
    const auto longest = *std::max_element(scans.begin(), scans.end(), [](auto a, auto b) {
        return a.second - a.first < b.second - b.first;
    });
    size_t mid = (longest.first + longest.second) / 2;
    while (whole[mid - 1] == 0xFF) --mid;  // never inside a stuffed FF 00
    std::vector<unsigned char> closed(whole.begin(), whole.begin() + long(mid));
    closed.insert(closed.end(), {0xFF, 0xD9});
    std::vector<unsigned char> stray = whole;
    stray.insert(stray.begin() + long(mid), {0xFF, 0xD3});
    return {{"cut_closed", closed}, {"stray_restart", stray}};
}

// djpeg's verdict: true when it decodes the file without a warning.
bool djpegReadsCleanly(const QString& path, std::string* said) {
    const auto r = tvtest::run_tool({"djpeg", "-outfile", "/dev/null", path.toStdString()});
    *said = r.err;
    return r.exitCode == 0 && r.err.empty();
}

}  // namespace

// ---------------------------------------------------------------- EVs

TEST(ExposureValues, FromTheMetadata) {
    const EvValues three = evsFromExif({record(1, 125), record(1, 500), record(1, 30)});
    expectEvs(three.evs, {0, -2, 2}, "1/125 1/500 1/30");
    EXPECT_EQ(three.display, (QList<int>{1, 0, 2}));  // darkest first

    const EvValues five =
        evsFromExif({record(1, 400), record(1, 200), record(1, 100), record(1, 50), record(1, 25)});
    expectEvs(five.evs, {-2, -1, 0, 1, 2}, "five a stop apart");

    // f-number and ISO count: f/8 ISO 100 against f/4 ISO 100 at the same
    // time is two stops brighter; ISO 400 two more.
    const EvValues mixed =
        evsFromExif({record(1, 100, 800, 100, 100), record(1, 100, 400, 100, 100),
                     record(1, 100, 400, 100, 400)});
    expectEvs(mixed.evs, {-2, 0, 2}, "aperture and ISO");

    // The snapping ladder of the metadata.
    const struct {
        float log2Ratio, ev;
    } ladder[] = {{1.35f, 4.0f / 3}, {1.29f, 1}, {-1.5f, -1.5f}, {1.75f, 2},
                  {0.62f, 2.0f / 3}, {-0.2f, 0}, {2.45f, 2.5f}};
    for (const auto& c : ladder) EXPECT_NEAR(snapExifRatio(c.log2Ratio), c.ev, 1e-5) << c.log2Ratio;
    // Photographs without exposure data stay at 0 until their levels count.
    expectEvs(evsFromExif({QByteArray(240, '\0'), QByteArray(240, '\0')}).evs, {0, 0}, "no data");
}

TEST(ExposureValues, EstimatesSpacingAndWhenLevelsCount) {
    const struct {
        float stops, snapped;
    } ladder[] = {{-2.0f, -2},  {0, 0},           {1.1f, 1}, {1.2f, 4.0f / 3},
                  {0.5f, 0.5f}, {0.7f, 2.0f / 3}, {0.9f, 1}, {-0.25f, -1.0f / 3}};
    for (const auto& c : ladder) EXPECT_NEAR(snapEstimate(c.stops), c.snapped, 1e-5) << c.stops;

    // Levels of a bracket: the brightest photograph has the highest level;
    // the middle one of the order is the reference.
    const EvValues est = evsFromAverages({30 * 256, 120 * 256, 60 * 256});
    ASSERT_EQ(est.evs.size(), 3);
    EXPECT_EQ(est.display, (QList<int>{0, 2, 1}));
    EXPECT_FLOAT_EQ(est.evs[2], 0.0f);
    EXPECT_LT(est.evs[0], 0.0f);
    EXPECT_GT(est.evs[1], 0.0f);
    EXPECT_TRUE(evsFromAverages({100}).evs.isEmpty());

    // Spacing "1 1/2" is item 6.
    EXPECT_FLOAT_EQ(spacingForItem(6), 1.5f);
    EXPECT_FLOAT_EQ(spacingForItem(1), 1.0f / 3);
    EXPECT_FLOAT_EQ(spacingForItem(16), 4.0f);
    EXPECT_EQ(spacingMenuItems().size(), 17);
    EXPECT_EQ(spacingMenuItems()[1], "  1/3");
    expectEvs(evenlySpaced({0, 1, 2, 3, 4}, 5, 1.5f), {-3, -1.5f, 0, 1.5f, 3}, "five");
    expectEvs(evenlySpaced({0, 1, 2, 3}, 4, 1.5f), {-3, -1.5f, 0, 1.5f}, "four");
    // Rows follow the display order: row 0 is photograph 2.
    expectEvs(evenlySpaced({2, 0, 1}, 3, 1.0f), {0, 1, -1}, "display order");

    // Three sharing their metadata exposure, two with equal levels (two
    // ordered pairs): the metadata stays. Two sharing it with equal levels:
    // the levels count.
    EXPECT_FALSE(levelsReplaceMetadata({500, 500, 900}, 3));
    EXPECT_TRUE(levelsReplaceMetadata({500, 500}, 2));
    EXPECT_TRUE(levelsReplaceMetadata({500, 600}, 0));
}

// ---------------------------------------------------------------- names

TEST(SelectedPhotosText, CombinedNamesCaptureLinesAndShortNames) {
    const struct {
        QStringList paths;
        bool alphabetical;
        const char* name;
    } names[] = {
        {{"/a/IMG_4501.jpg", "/a/IMG_4502.jpg", "/a/IMG_4503.jpg"}, false, "IMG_4501_2_3"},
        {{"/a/IMG_4503.jpg", "/a/IMG_4501.jpg", "/a/IMG_4502.jpg"}, false, "IMG_4501_2_3"},
        {{"/a/DSC1.jpg", "/a/photo2.jpg"}, false, "DSC1And1more"},
        {{"/a/one.tif"}, false, "one"},
        {{"/a/b.jpg", "/a/A.jpg"}, true, "A"},
        {{"/a/IMG_1.jpg", "/a/IMG_2_long_suffix_here.jpg"}, false, "IMG_1And1more"},
    };
    for (const auto& c : names)
        EXPECT_EQ(combinedFileName(c.paths, c.alphabetical), c.name)
            << c.paths.join(",").toStdString();
    QStringList eight;
    for (int i = 1; i <= 8; ++i) eight << QString("/x/IMG_000%1.JPG").arg(i);
    EXPECT_EQ(combinedFileName(eight, false), "IMG_0001And7more");

    const struct {
        QByteArray rec;
        const char* line;
    } lines[] = {
        {record(1, 250, 8, 1, 200), "1/250 sec, f/8, ISO 200"},
        {record(25, 10, 11, 1, 100), "2.5 sec, f/11, ISO 100"},
        {record(2, 1, 56, 10, 100), "2 sec, f/5.6, ISO 100"},
        {record(1, 60, 795, 100, 1600), "1/60 sec, f/8, ISO 1600"},
        {record(0, 0, 0, 0, 0), ""},
    };
    for (const auto& c : lines) EXPECT_EQ(captureLine(c.rec), c.line);

    EXPECT_EQ(displayedFileName("short.jpg"), "short.jpg");
    const QString thirty = "ABCDEFGH_middle_part_tail1.jpg";
    ASSERT_EQ(thirty.size(), 30);
    EXPECT_EQ(displayedFileName(thirty), "ABCDEFGH...t_tail1.jpg");
}

// ---------------------------------------------------------------- merge size

TEST(MergeSize, RotationsDifferencesAndTheRecords) {
    const QString x = QString(QChar(0x00A0)) + "x" + QChar(0x00A0);
    // Landscape, portrait, landscape: one rotation, the portrait is the
    // minority.
    const QList<QSize> three = {{4000, 3000}, {3000, 4000}, {4000, 3000}};
    SizeCheck c = analyseSizes(three);
    EXPECT_EQ(c.kind, SizeCheck::Rotated);
    EXPECT_EQ(c.message,
              "One of the photos is 3000" + x + "4000 while the others are 4000" + x + "3000.");
    EXPECT_EQ(orientationTreatment(three, c.minority, 0), (QList<int>{0, 90, 0}));
    EXPECT_EQ(orientationTreatment(three, c.minority, 1), (QList<int>{0, 270, 0}));
    const QVariantMap dico = dicoMultipleDim(c);
    EXPECT_EQ(dico.value("Option1").toString(), "Rotate 3000" + x + "4000 photo to the right");
    EXPECT_EQ(dico.value("Option2").toString(), "Rotate 3000" + x + "4000 photo to the left");

    // A tie: the second size is the minority.
    c = analyseSizes({{4000, 3000}, {3000, 4000}});
    EXPECT_EQ(c.minority, QSize(3000, 4000));
    EXPECT_EQ(c.message,
              "One of the photos is 3000" + x + "4000 while the other is 4000" + x + "3000.");

    // Different sizes: cropped to the smallest.
    c = analyseSizes({{4000, 3000}, {4000, 3000}, {3900, 2900}});
    EXPECT_EQ(c.kind, SizeCheck::Differ);
    EXPECT_EQ(c.smallest, QSize(3900, 2900));
    EXPECT_EQ(c.message,
              "One of the photos is 3900" + x + "2900 while the others are 4000" + x + "3000.");
    // A third size: "another photo".
    c = analyseSizes({{10, 10}, {20, 20}, {30, 30}});
    EXPECT_EQ(c.message,
              "One of the photos is 20" + x + "20 while another photo is 10" + x + "10.");

    EXPECT_EQ(analyseSizes({{4000, 3000}, {4000, 3000}}).kind, SizeCheck::Same);
    EXPECT_EQ(analyseSizes({}).kind, SizeCheck::Invalid);
    EXPECT_EQ(analyseSizes({{4000, 0}}).kind, SizeCheck::Invalid);

    EXPECT_TRUE(isPossiblePanorama(6000, 3000));
    EXPECT_FALSE(isPossiblePanorama(5000, 3000));
    EXPECT_FALSE(isPossiblePanorama(5000, 0));

    const QByteArray info = imageInfoRecord(4000, 3000, 3, 8);
    ASSERT_EQ(info.size(), 52);
    const auto* v = reinterpret_cast<const int32_t*>(info.constData());
    EXPECT_EQ(v[0], 4000);
    EXPECT_EQ(v[3], 8);
    EXPECT_EQ(v[12], 0);

    const QByteArray ev = recordWithEv(record(1, 125), -4.0f / 3);
    const auto* m = reinterpret_cast<const MetadataBuf*>(ev.constData());
    EXPECT_EQ(m->v[MB_EXPOSURE_NUM], 0);
    EXPECT_EQ(m->v[MB_EXPOSURE_DEN], 0);
    EXPECT_EQ(m->v[MB_USER_EV], -1333);
    EXPECT_EQ(m->v[MB_ISO], 100);  // the rest stays
}

// ---------------------------------------------------------------- report

TEST(SourceReport, SentencesRecommendationsAndTheFilter) {
    // Three photographs, the darkest covering the highlights, the brightest
    // the shadows: singular sentences.
    Analysis a = analyseSourcePhotos({photo(0, 200), photo(30, 230), photo(60, 255)});
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.report.value("ReportCoverSH").toString(),
              "The underexposed photo covers the brightest parts of the scene well.");
    EXPECT_EQ(a.report.value("ReportCoverHL").toString(),
              "The overexposed photo covers the darkest parts of the scene well.");
    // Four: plural.
    a = analyseSourcePhotos({photo(0, 200), photo(30, 230), photo(40, 240), photo(60, 255)});
    EXPECT_EQ(a.report.value("ReportCoverSH").toString(),
              "The underexposed photos cover the brightest parts of the scene well.");
    // Two whose brightest has over 1 % black: the darkest parts may be lost,
    // with the ISO advice.
    ReportPhoto blackCorners = photo(0, 255);
    blackCorners.histo[0] += 1000;
    blackCorners.total += 1000;
    a = analyseSourcePhotos({photo(0, 100), blackCorners});
    EXPECT_TRUE(
        a.report.value("ReportCoverHL")
            .toString()
            .startsWith(
                "The most overexposed photo may not cover the darkest parts of the scene."));
    EXPECT_TRUE(a.report.value("ReportCoverHL").toString().contains("increase the ISO"));
    // A darkest photograph with P99.7 and P99 at 255.
    a = analyseSourcePhotos({photo(254, 255), photo(255, 255)});
    EXPECT_EQ(a.report.value("ReportCoverSH").toString(),
              "None of the photos cover the brightest parts of the scene. ");

    // Spacing: two stops apart gives h = 2 (no entry); seven a third apart
    // "quite small"; one unchecked: no entry at all.
    QList<ReportPhoto> twoStops;
    const int times[] = {1000, 250, 60, 15, 4};
    for (int i = 0; i < 5; ++i) twoStops << photo(i * 10, 200 + i * 10, record(1, times[i]));
    a = analyseSourcePhotos(twoStops);
    EXPECT_FALSE(a.report.contains("RecommendationSpacing"));
    QList<ReportPhoto> thirds;
    for (int i = 0; i < 7; ++i)
        thirds << photo(i * 5, 200 + i * 5,
                        record(int(std::lround(100000 * std::pow(2.0, i / 3.0))), 100000000));
    a = analyseSourcePhotos(thirds);
    EXPECT_TRUE(a.report.value("RecommendationSpacing").toString().contains("quite small"));
    thirds[3].checked = false;
    a = analyseSourcePhotos(thirds);
    EXPECT_FALSE(a.report.contains("RecommendationSpacing"));
    EXPECT_TRUE(a.report.contains("ReportCoverSH"));

    // ISO: 1600 everywhere names it; mixed ISO gives the shooting-mode note.
    a = analyseSourcePhotos(
        {photo(0, 200, record(1, 100, 8, 1, 1600)), photo(50, 255, record(1, 25, 8, 1, 1600))});
    EXPECT_EQ(a.report.value("RecommendationISO").toString(),
              "The photos were taken at ISO 1600.  To limit noise, we recommend you keep the ISO "
              "under 800.");
    a = analyseSourcePhotos(
        {photo(0, 200, record(1, 100, 8, 1, 1600)), photo(50, 255, record(1, 100, 8, 1, 800))});
    EXPECT_FALSE(a.report.contains("RecommendationISO"));
    EXPECT_TRUE(a.report.value("RecommendationShootingMode").toString().contains("ISO changed"));

    // Real Estate: two dark candidates and a photograph with P99.7 < 250:
    // both candidates are dropped.
    a = analyseSourcePhotos(
        {photo(0, 30), photo(0, 50), photo(20, 200), photo(40, 255), photo(80, 255)});
    EXPECT_EQ(a.exclusion, (QList<int>{30, 50, -1, -1, -1}));
    // No photograph covers the highlights and the best candidate reaches 61:
    // it stays, the other goes.
    ReportPhoto tail = photo(0, 59);  // P99 59, P99.7 100
    tail.histo[100] += 40;
    tail.total += 40;
    a = analyseSourcePhotos({photo(0, 40), tail, photo(250, 255), photo(252, 255)});
    EXPECT_EQ(a.exclusion, (QList<int>{40, -1, -1, -1}));
    EXPECT_EQ(a.report.value("ReportTooDark").toString(),
              "The underexposed photos seem to be quite dark, too dark for good results.");
    // A checked photograph without histogram: no report at all.
    QList<ReportPhoto> missing = {photo(0, 200), photo(0, 255)};
    missing[1].hasHisto = false;
    EXPECT_FALSE(analyseSourcePhotos(missing).complete);
}

TEST(SourceReport, PagesAreHtmlThatXmllintReads) {
    TV_REQUIRE_TOOL("xmllint");
    const Analysis a = analyseSourcePhotos({photo(0, 100), photo(30, 230), photo(0, 255)});
    tvtest::TempDir dir;
    for (bool dark : {false, true}) {
        const QString page = reportPage(a.report, dark);
        EXPECT_TRUE(page.contains(dark ? "background-color: #494949; color: #F2F2F2; "
                                       : "background-color: #fff; color: black; "));
        EXPECT_TRUE(page.contains("<ul class='list'><li>"));
        EXPECT_TRUE(page.endsWith("</ul></body></html>"));
        for (const QString& p : {page, fewPhotosPage(dark)}) {
            const fs::path file = dir.path() / "report.html";
            const QByteArray bytes = p.toUtf8();
            tvtest::write_file(file, bytes.constData(), size_t(bytes.size()));
            const auto r = tvtest::run_tool({"xmllint", "--html", "--noout", file.string()});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "") << p.toStdString();
        }
    }
    EXPECT_TRUE(reportPage({{"ReportCoverSH", "x"}}, false).isEmpty());
}

// ---------------------------------------------------------------- real files

namespace {

class SelectedPhotos : public ::testing::Test {
  protected:
    void SetUp() override {
        wftest::installWorkflowRoom();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            AlertAnswer a;
            a.button = alertAnswer;
            return a;
        });
        AlertPresenter::installForPlatformAlerts();
        ModalRunner::setResponder([this](WindowController& c) {
            if (auto* p = qobject_cast<PromptMultipleDim*>(&c)) {
                p->options[promptOption]->setChecked(true);
                return promptAnswer;
            }
            return 0;
        });
        for (const char* key : {"DefaultFilter", "SingleFileProcessingOptions", "BypassLoadDialog",
                                "BypassBothLoadAndMergeDialog", "ColorScheme", "DocumentNameRoot",
                                "TopLeftLoadPhotosWindow", "LastKeyWindow",
                                "SingleRawProcessingOptions", "PreprocessingSettings"})
            UserDefaults::standard().removeObject(key);
        UserDefaults::standard().setObject("MaxNumberOfCores", 2);
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "LoadBracketedPhotos") c->close();
        wftest::removeWorkflowRoom();
        AlertPresenter::setResponder({});
        ModalRunner::setResponder({});
        DocumentSaving::setApplicationHooks({});
    }

    // A JPEG of ImageMagick's `fill` (e.g. "gradient:gray20-gray80") with
    // exposure tags when `time` is given.
    QString jpeg(const std::string& name, const std::string& fill, const char* time = nullptr,
                 const char* fnumber = "8", const char* iso = "100", const char* size = "96x64") {
        const fs::path p = dir.path() / name;
        fs::create_directories(p.parent_path());
        auto r = tvtest::run_tool({"convert", "-size", size, fill, p.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (time) {
            r = tvtest::run_tool(
                {"exiftool", "-q", "-overwrite_original", std::string("-ExposureTime=") + time,
                 std::string("-FNumber=") + fnumber, std::string("-ISO=") + iso, p.string()});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            const auto check = tvtest::run_tool({"exiftool", "-s", "-ExposureTime", p.string()});
            EXPECT_NE(check.out.find("ExposureTime"), std::string::npos) << check.out;
        }
        return q(p);
    }
    QString tiff(const std::string& name, const char* depth, const char* type = "TrueColor") {
        const fs::path p = dir.path() / name;
        const auto r = tvtest::run_tool({"convert", "-size", "32x24", "gradient:gray20-gray80",
                                         "-type", type, "-depth", depth, p.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return q(p);
    }
    // A dialog as the delegate makes it, released by its window or by us.
    LoadPhotosController* dialog(const QStringList& paths) {
        auto* c = new LoadPhotosController;
        QObject::connect(c, &WindowController::windowWillClose, c, &QObject::deleteLater);
        c->setInputFiles(paths);
        return c;
    }

    tvtest::TempDir dir;
    QStringList alerts;
    int alertAnswer = kAlertFirstButtonReturn;
    int promptAnswer = 1, promptOption = 0;
};

void shoot(WindowController* c, const QString& name) {
    c->window()->show();
    settle();
    EXPECT_TRUE(c->window()->grab().save(screens() + "/" + name + ".png")) << name.toStdString();
}

}  // namespace

TEST_F(SelectedPhotos, TheInspectionChoosesThePageOrNamesTheFault) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QString a = jpeg("a.JPG", "gradient:gray10-gray60", "1/500");
    const QString b = jpeg("b.jpg", "gradient:gray30-gray80", "1/125");
    const QString c = jpeg("c.jpg", "gradient:gray50-gray99", "1/30");
    const QString bare = jpeg("bare.jpg", "gradient:gray40-gray90");
    const QString same = jpeg("same.jpg", "gradient:gray40-gray90", "1/125");
    const QString t8 = tiff("t8.tif", "8"), t16 = tiff("t16.tif", "16");
    const QString grey = tiff("grey.tif", "8", "Grayscale");
    // 16-bit grey leaving out SamplesPerPixel (libtiff: one), and a BigTIFF.
    const QString grey16 = tiff("grey16.tif", "16", "Grayscale");
    const QString bare16 = tiff("bare16.tif", "16", "Grayscale");
    ASSERT_EQ(tvtest::run_tool({"tiffset", "-u", "277", bare16.toStdString()}).exitCode, 0);
    const QString big = q(dir.path() / "big.tif");
    ASSERT_EQ(tvtest::run_tool({"tiffcp", "-8", t8.toStdString(), big.toStdString()}).exitCode, 0);

    const struct {
        QStringList paths;
        const char* tab;
        const char* alert;  // title of the alert, or null
        int sameExpo;
    } cases[] = {
        {{a, b, c}, "TabBracketedStandard", nullptr, 0},
        {{a, q(dir.path() / "x.tif")}, "", "File Type Mismatch", 0},
        {{bare, b, c}, "TabBracketedNoExif", nullptr, 0},
        {{a, b, bare}, "TabBracketedNoExif", nullptr, 0},
        {{b, same}, "TabBracketedNoExif", nullptr, 2},
        {{a, b, same}, "TabBracketedNoExif", nullptr, 2},
        {{t8, t16}, "", "Inconsistent Bit-Depth", 0},
        {{t8, grey}, "", "Inconsistent Colors", 0},
        {{grey16, bare16}, "TabBracketedNoExif", nullptr, 0},
        {{bare16, t16}, "", "Inconsistent Colors", 0},
        {{big}, "", "Unsupported File Format", 0},
        {{t16}, "TabSinglePhoto", nullptr, 0},
        {{a}, "TabSinglePhoto", nullptr, 0},
        {{q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr")}, "TabSingleHDR", nullptr, 0},
        {{q(tvtest::fixtures() / "builtin_presets.txt")}, "TabBrowse", nullptr, 0},
        {{}, "", nullptr, 0},
    };
    for (const auto& k : cases) {
        alerts.clear();
        LoadPhotosController ctl;
        ctl.setInputFiles(k.paths);
        EXPECT_EQ(ctl.getTabDialog(), k.tab) << k.paths.join(" ").toStdString();
        EXPECT_EQ(ctl.info.cntPhotosWithSameExpo, k.sameExpo) << k.paths.join(" ").toStdString();
        if (k.alert) {
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_TRUE(alerts[0].startsWith(QString(k.alert) + "|")) << alerts[0].toStdString();
            EXPECT_TRUE(ctl.inputFiles.isEmpty());
        } else {
            EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
        }
    }
    {
        LoadPhotosController ctl;
        ctl.setInputFiles({t8, t16});
        ctl.getTabDialog();
        EXPECT_EQ(alerts.last(),
                  "Inconsistent Bit-Depth|One of the images you selected is 8 "
                  "Bits/Channel and another is 16 Bits/Channel.");
        ctl.setInputFiles({b, q(dir.path() / "x.tif")});
        ctl.getTabDialog();
        EXPECT_EQ(alerts.last(),
                  "File Type Mismatch|One of the files you selected has the "
                  "extension jpg and another the extension tif.");
    }
    // The metadata EVs of the standard set, and its capture facts.
    LoadPhotosController ctl;
    ctl.setInputFiles({b, a, c});
    ASSERT_EQ(ctl.getTabDialog(), "TabBracketedStandard");
    expectEvs(ctl.evArr, {0, -2, 2}, "tagged set");
    EXPECT_EQ(ctl.info.imageDimensionArr, (QList<QSize>{{96, 64}, {96, 64}, {96, 64}}));
    EXPECT_EQ(ctl.info.bps, 8);
    EXPECT_EQ(ctl.info.spp, 1);  // ImageMagick writes grey gradients as greyscale JPEGs
    EXPECT_EQ(ctl.composedFileName, "aAnd2more");

    // A batch-preset plug-in run examines no exposure data.
    DocumentSaving::setApplicationHooks(
        {[] { return 1; },
         [] {
             return QVariantMap{{"PluginProcessType", "SetPresetForBatch"}};
         },
         [] {}});
    ctl.setInputFiles({bare, b, c});
    EXPECT_EQ(ctl.getTabDialog(), "TabBracketedStandard");
    EXPECT_TRUE(ctl.evArr.isEmpty());
}

// A file of the set that cannot be read leaves it, named with its reason,
// and the readable photographs go on; a set with none readable is refused.
TEST_F(SelectedPhotos, UnreadablePhotographsLeaveTheSetByName) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QString a = jpeg("a.jpg", "gradient:gray10-gray60", "1/500");
    const QString b = jpeg("b.jpg", "gradient:gray30-gray80", "1/125");
    const QString fake = q(dir.path() / "fake.jpg");
    tvtest::write_file(dir.path() / "fake.jpg", "not a photo\n", 13);
    // A real photograph cut inside its image data: its header and EXIF
    // still read well.
    const QString cut = q(dir.path() / "cut.jpg");
    {
        const auto whole = tvtest::read_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg");
        tvtest::write_file(dir.path() / "cut.jpg", whole.data(), whole.size() * 6 / 10);
    }
    struct Case {
        QStringList paths;
        const char* tab;
        QStringList kept;
        const char* alert;  // the start of the one alert
        const char* named;  // a text the alert holds; null: the second file's name
    };
    std::vector<Case> cases = {
        {{a, fake, b},
         "TabBracketedStandard",
         {a, b},
         "One photograph could not be read|",
         "fake.jpg (truncated or corrupt JPEG data)"},
        {{a, b, cut},
         "TabBracketedStandard",
         {a, b},
         "One photograph could not be read|",
         "cut.jpg (truncated JPEG data"},
        {{fake, a, cut}, "TabSinglePhoto", {a}, "2 photographs could not be read|", "cut.jpg"},
        {{fake, cut}, "", {}, "Unsupported File Format|None of the files could be read", "fake"},
        {{fake}, "", {}, "Unsupported File Format|The file fake.jpg (", "could not be read"},
    };
    // A scan cut and closed with an end marker, or with a stray restart
    // marker in it, sequential and progressive: the header and EXIF read
    // well, the merge's reader refuses it.
    for (const char* coding : {"sequential", "progressive"}) {
        const fs::path src = dir.path() / (std::string(coding) + ".jpg");
        std::vector<std::string> args = {"convert", "-size",          "160x120",     "-seed",
                                         "5",       "plasma:fractal", "-colorspace", "Gray"};
        if (std::string(coding) == "progressive") args.insert(args.end(), {"-interlace", "JPEG"});
        args.push_back(src.string());
        const auto r = tvtest::run_tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (const auto& [form, bytes] : damagedForms(tvtest::read_file(src))) {
            const fs::path damaged = dir.path() / (std::string(coding) + "_" + form + ".jpg");
            tvtest::write_file(damaged, bytes);
            cases.push_back({{a, q(damaged), b},
                             "TabBracketedStandard",
                             {a, b},
                             "One photograph could not be read|",
                             nullptr});
        }
    }
    for (auto& k : cases) {
        SCOPED_TRACE(k.paths.join(" ").toStdString());
        const QString named =
            k.named ? QString(k.named) : QFileInfo(k.paths[1]).fileName() + " (truncated";
        alerts.clear();
        LoadPhotosController ctl;
        ctl.setInputFiles(k.paths);
        EXPECT_EQ(ctl.getTabDialog(), k.tab);
        EXPECT_EQ(ctl.inputFiles, k.kept);
        ASSERT_EQ(alerts.size(), 1) << alerts.join(";").toStdString();
        EXPECT_TRUE(alerts[0].startsWith(k.alert)) << alerts[0].toStdString();
        EXPECT_TRUE(alerts[0].contains(named)) << alerts[0].toStdString();
    }
    // The set that goes on keeps the exposures of its photographs' EXIF.
    LoadPhotosController ctl;
    ctl.setInputFiles({b, cut, a});
    ASSERT_EQ(ctl.getTabDialog(), "TabBracketedStandard");
    EXPECT_FALSE(ctl.info.needsEvInput);
    EXPECT_EQ(ctl.evArr.size(), 2);
    // The dialog shows the two kept photographs, each with its thumbnail.
    alerts.clear();
    LoadPhotosController* shown = dialog({a, q(dir.path() / "progressive_cut_closed.jpg"), b});
    QPointer<LoadPhotosController> guard(shown);
    shown->window()->show();
    settle();
    EXPECT_EQ(shown->selectedTab(), "TabBracketedStandard");
    EXPECT_EQ(shown->tblBracketedStandard->rowCount(), 2);
    EXPECT_EQ(shown->filenameArr, (QStringList{"a.jpg", "b.jpg"}));
    for (const QImage& t : shown->thumbArr) EXPECT_FALSE(t.isNull());
    EXPECT_EQ(alerts.size(), 1);
    if (guard) guard->close();
    settle();
}

// The screening is the merge's own reader at an eighth of the size, so it
// refuses exactly what the decoder refuses: cuts anywhere (closed with an
// end marker or not, in sequential, progressive and restart-marked files),
// a stray restart marker inside a scan, a missing end, no JPEG at all, a
// frame far larger than its data, files closed after their first scan;
// whole files and padding after the end pass. djpeg, libjpeg's own tool,
// agrees on every row it can decode but the files closed after their first
// scan, which it reads without a word (grey components, flat blocks).
TEST_F(SelectedPhotos, ScreeningGivesTheDecodersVerdict) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("djpeg");
    TV_REQUIRE_TOOL("jpegtran");
    const fs::path d = dir.path();
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "convert");
        const auto r = tvtest::run_tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    run({"-size", "320x240", "-seed", "7", "plasma:fractal", "-quality", "90",
         (d / "base.jpg").string()});
    const std::string b = (d / "base.jpg").string();
    run({b, "-interlace", "JPEG", (d / "progressive.jpg").string()});
    run({b, "-define", "jpeg:restart-interval=1", (d / "restart.jpg").string()});
    run({b, "-colorspace", "CMYK", (d / "cmyk.jpg").string()});
    const auto whole = tvtest::read_file(d / "base.jpg");
    const auto write = [&](const std::string& name, const std::vector<unsigned char>& bytes) {
        tvtest::write_file(d / name, bytes);
        return q(d / name);
    };
    auto cut = [&](size_t n) {
        return std::vector<unsigned char>(whole.begin(), whole.begin() + long(n));
    };
    std::vector<unsigned char> padded = whole;
    padded.insert(padded.end(), 300, 0);
    // Closed after its first scan, which libjpeg reads without a warning:
    // flat blocks (progressive), a grey picture (one scan a component).
    const auto closedAfterFirstScan = [](std::vector<unsigned char> f) {
        size_t at = 2;
        while (at + 4 <= f.size() && !(f[at] == 0xFF && f[at + 1] == 0xDA))
            at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        at += 2 + (size_t(f[at + 2]) << 8 | f[at + 3]);
        while (at + 1 < f.size() &&
               !(f[at] == 0xFF && f[at + 1] != 0 && (f[at + 1] < 0xD0 || f[at + 1] > 0xD7)))
            ++at;
        f.resize(at);
        f.insert(f.end(), {0xFF, 0xD9});
        return f;
    };
    tvtest::write_file(d / "scans.txt", std::string("0;1;2;").data(), 6);
    ASSERT_EQ(tvtest::run_tool({"jpegtran", "-scans", (d / "scans.txt").string(), "-outfile",
                                (d / "one_scan_a_component.jpg").string(), b})
                  .exitCode,
              0);
    // A 60000 x 60000 frame claimed by a file of a few kilobytes.
    std::vector<unsigned char> claim = whole;
    for (size_t i = 2; i + 9 < claim.size(); ++i)
        if (claim[i] == 0xFF && (claim[i + 1] == 0xC0 || claim[i + 1] == 0xC2)) {
            claim[i + 5] = claim[i + 7] = 0xEA;
            claim[i + 6] = claim[i + 8] = 0x60;
            break;
        }
    enum Djpeg { kSkip, kClean, kRefused };
    struct Case {
        QString path;
        bool readable;
        Djpeg djpeg;
    };
    std::vector<Case> cases = {
        {q(d / "base.jpg"), true, kClean},
        {q(d / "progressive.jpg"), true, kClean},
        {q(d / "restart.jpg"), true, kClean},
        {write("padded.jpg", padded), true, kClean},
        {write("header_cut.jpg", cut(40)), false, kRefused},
        {write("scan_cut.jpg", cut(whole.size() * 7 / 10)), false, kRefused},
        {write("no_end.jpg", cut(whole.size() - 2)), false, kRefused},
        {write("not_jpeg.jpg", {'G', 'I', 'F', '8', '9', 'a', 0, 0}), false, kRefused},
        {write("claim.jpg", claim), false, kSkip},
        {write("progressive_first_scan.jpg",
               closedAfterFirstScan(tvtest::read_file(d / "progressive.jpg"))),
         false, kClean},
        {write("component_first_scan.jpg",
               closedAfterFirstScan(tvtest::read_file(d / "one_scan_a_component.jpg"))),
         false, kClean},
        // djpeg converts CMYK; the program takes grey and RGB only.
        {q(d / "cmyk.jpg"), false, kSkip},
        {q(d / "missing.jpg"), false, kSkip},
    };
    for (const char* coding : {"base", "progressive", "restart"})
        for (const auto& [form, bytes] :
             damagedForms(tvtest::read_file(d / (std::string(coding) + ".jpg"))))
            cases.push_back(
                {write(std::string(coding) + "_" + form + ".jpg", bytes), false, kRefused});
    QStringList paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        paths << c.path;
        const QString why = JpegScreen::problemOfFile(c.path);
        EXPECT_EQ(why.isEmpty(), c.readable) << why.toStdString();
        // The merge's whole decode gives the same verdict, for the same reason.
        QString decoderWhy;
        EXPECT_EQ(ImageDecode::readJpeg(c.path, &decoderWhy) != nullptr, c.readable);
        if (QFile::exists(c.path)) {
            EXPECT_EQ(decoderWhy, why);
        }
        if (c.djpeg != kSkip) {
            std::string said;
            EXPECT_EQ(djpegReadsCleanly(c.path, &said), c.djpeg == kClean)
                << "djpeg said: " << said;
        }
    }
    EXPECT_TRUE(JpegScreen::problemOfFile(q(d / "scan_cut.jpg")).startsWith("truncated JPEG data"));
    EXPECT_TRUE(
        JpegScreen::problemOfFile(q(d / "base_cut_closed.jpg")).startsWith("truncated JPEG data"));
    for (const char* name : {"progressive_first_scan.jpg", "component_first_scan.jpg"})
        EXPECT_EQ(JpegScreen::problemOfFile(q(d / name)),
                  "incomplete JPEG data: its scans do not cover the frame");

    // On workers: the same verdicts, in the order given, and for each file
    // that reads its picture; this one is too small to be reduced.
    const auto verdicts = JpegScreen::screen(paths, 3);
    ASSERT_EQ(verdicts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].path.toStdString());
        EXPECT_EQ(verdicts[i].problem, JpegScreen::problemOfFile(cases[i].path));
        ASSERT_EQ(verdicts[i].reduced != nullptr, cases[i].readable);
        if (!verdicts[i].reduced) continue;
        EXPECT_EQ(verdicts[i].reduced->width, 320);
        EXPECT_EQ(verdicts[i].reduced->height, 240);
    }
}

// The screening's picture is the photograph at an eighth of its size, or at
// the largest fraction that keeps a thumbnail's longer side, with the
// photograph's own levels.
TEST_F(SelectedPhotos, ScreeningReducesAsFarAsAThumbnailAllows) {
    TV_REQUIRE_TOOL("convert");
    const struct {
        const char* size;
        int width, height;  // of the reduced picture
    } cases[] = {
        {"2000x1000", 250, 125}, {"1000x600", 250, 150}, {"1601x900", 201, 113},
        {"1591x900", 398, 225},  {"600x400", 300, 200},  {"150x100", 150, 100},
    };
    QStringList paths;
    for (const auto& k : cases)
        paths << jpeg(std::string("g") + k.size + ".jpg", "gradient:gray20-gray80", nullptr, "8",
                      "100", k.size);
    const auto verdicts = JpegScreen::screen(paths, 4);
    ASSERT_EQ(verdicts.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].size);
        ASSERT_NE(verdicts[i].reduced, nullptr) << verdicts[i].problem.toStdString();
        const WQBitmap& r = *verdicts[i].reduced;
        EXPECT_EQ(r.width, cases[i].width);
        EXPECT_EQ(r.height, cases[i].height);
        const auto whole = ImageDecode::readJpeg(paths[qsizetype(i)]);
        ASSERT_NE(whole, nullptr);
        const auto mean = [](const WQBitmap& b) {
            double sum = 0;
            for (int y = 0; y < b.height; ++y)
                for (int x = 0; x < b.width * b.samplesPerPixel; ++x) sum += b.row(y)[x];
            return sum / (double(b.width) * b.height * b.samplesPerPixel);
        };
        EXPECT_NEAR(mean(r), mean(*whole), 1.5);
    }
}

// An arithmetic coder leaves out the last bytes of a scan whose last rows
// are uniform: such a file is whole, as djpeg reads it, and is screened in.
TEST_F(SelectedPhotos, ScreeningReadsAnArithmeticScanThatEndsEarly) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("jpegtran");
    TV_REQUIRE_TOOL("djpeg");
    const fs::path d = dir.path();
    auto r = tvtest::run_tool({"convert", "-size", "640x240", "-seed", "3", "plasma:fractal",
                               "-size", "640x240", "xc:black", "-append", "-quality", "90",
                               (d / "black_bottom.jpg").string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* progressive : {"", "-progressive"}) {
        const fs::path out = d / (std::string("arithmetic") + progressive + ".jpg");
        std::vector<std::string> args = {"jpegtran", "-arithmetic"};
        if (*progressive) args.push_back(progressive);
        args.insert(args.end(), {"-outfile", out.string(), (d / "black_bottom.jpg").string()});
        r = tvtest::run_tool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        SCOPED_TRACE(out.string());
        std::string said;
        EXPECT_TRUE(djpegReadsCleanly(q(out), &said)) << "djpeg said: " << said;
        const QString why = JpegScreen::problemOfFile(q(out));
        EXPECT_TRUE(why.isEmpty()) << why.toStdString();
        QString decoderWhy;
        EXPECT_NE(ImageDecode::readJpeg(q(out), &decoderWhy), nullptr) << decoderWhy.toStdString();
    }
}

// Keys on the real window, as in a dialog: Return and Enter press a focused
// button (Cancel cancels) and otherwise the default button ("Next: Choose
// Merge Options"), but an EV being typed takes its own Return first; Escape
// closes the window and opens nothing, not even the single photograph
// "Open Only" opens.
TEST_F(SelectedPhotos, ReturnPressesTheFocusedOrDefaultButtonAndEscapeCloses) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList tagged = {jpeg("k1.jpg", "gradient:gray10-gray60", "1/500"),
                                jpeg("k2.jpg", "gradient:gray30-gray80", "1/125")};
    const QStringList bare = {jpeg("n1.jpg", "gradient:gray5-gray40"),
                              jpeg("n2.jpg", "gradient:gray40-gray95")};
    enum Focus { kTable, kCheckBox, kOkButton, kCancelButton, kEvEditor };
    const struct {
        QStringList paths;
        Focus focus;
        Qt::Key key;
        bool merges;  // OK pressed: a merge document is made
    } cases[] = {
        {tagged, kTable, Qt::Key_Return, true},
        {tagged, kTable, Qt::Key_Enter, true},
        {tagged, kCheckBox, Qt::Key_Return, true},
        {tagged, kCancelButton, Qt::Key_Return, false},
        {tagged, kOkButton, Qt::Key_Return, true},
        {bare, kEvEditor, Qt::Key_Return, true},
        {tagged, kTable, Qt::Key_Escape, false},
        {{tagged.first()}, kTable, Qt::Key_Escape, false},
        {bare, kEvEditor, Qt::Key_Escape, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.paths.size() << " photos, focus " << k.focus << ", key "
                     << QKeySequence(k.key).toString().toStdString());
        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
        LoadPhotosController* c = dialog(k.paths);
        QPointer<LoadPhotosController> guard(c);
        QWidget* w = c->window();
        w->show();
        w->activateWindow();
        ASSERT_TRUE(tvtest::waitActive(w));
        if (k.paths.size() > 1) {
            EXPECT_EQ(c->btnOK->text(), "Next: Choose Merge Options");
        }
        QTableWidget* table = c->tblSinglePhoto;
        if (c->selectedTab() == "TabBracketedStandard") table = c->tblBracketedStandard;
        if (c->selectedTab() == "TabBracketedNoExif") table = c->tblBracketedNoExif;
        QWidget* focus = table;
        if (k.focus == kCheckBox) focus = c->checkboxArr.first();
        if (k.focus == kOkButton) focus = c->btnOK;
        if (k.focus == kCancelButton) focus = c->btnCancel;
        focus->setFocus();
        if (k.focus == kEvEditor) {
            ASSERT_EQ(c->selectedTab(), "TabBracketedNoExif");
            table->setCurrentCell(0, 4);
            table->editItem(table->item(0, 4));
            settle();
            auto* editor = table->findChild<QLineEdit*>();
            ASSERT_NE(editor, nullptr);
            editor->selectAll();
            QTest::keyClicks(editor, "-1.5");
            // The editor's key: it ends the edit, the window stays.
            QTest::keyClick(editor, k.key);
            settle();
            ASSERT_TRUE(guard);
            EXPECT_TRUE(w->isVisible());
            if (k.key == Qt::Key_Return) {
                EXPECT_NEAR(c->evArr[0], -1.5f, 1e-4) << "the typed value is taken";
            }
            EXPECT_TRUE(DocumentController::sharedDocumentController().documents().empty());
            focus = QApplication::focusWidget() ? QApplication::focusWidget() : w;
        }
        QTest::keyClick(focus, k.key);
        settle();
        EXPECT_FALSE(guard && guard->isVisible()) << "the window closes";
        const auto docs = DocumentController::sharedDocumentController().documents();
        EXPECT_EQ(docs.size(), k.merges ? 1u : 0u) << "a merge document, or nothing opened";
        if (k.merges && docs.size() == 1) {
            EXPECT_GE(static_cast<MyDocument*>(docs.front())->hasWinCtrl("PreprocessingOptions"),
                      0);
        }
        if (guard) guard->close();
        settle();
    }
}

// By keyboard alone: Tab and Shift+Tab go from the photographs to the
// options and the buttons and come back, the list one stop whose row the
// focus passing by does not move; Space on a row unticks and ticks its
// photograph, so a photograph can be left out of the merge.
TEST_F(SelectedPhotos, TabGoesRoundAndSpaceTicksAPhotograph) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList paths = {jpeg("t1.jpg", "gradient:gray10-gray60", "1/500"),
                               jpeg("t2.jpg", "gradient:gray30-gray80", "1/125"),
                               jpeg("t3.jpg", "gradient:gray50-white", "1/30")};
    LoadPhotosController* c = dialog(paths);
    QPointer<LoadPhotosController> guard(c);
    QWidget* w = c->window();
    ASSERT_EQ(c->selectedTab(), "TabBracketedStandard");
    ASSERT_TRUE(windowkeys::activate(w));
    QTableWidget* table = c->tblBracketedStandard;
    table->setCurrentCell(1, 2);
    const auto state = [&] {
        QString s = QString("row %1 ticks").arg(table->currentRow());
        for (const QCheckBox* b : c->checkboxArr) s += b->isChecked() ? " on" : " off";
        return s.toStdString();
    };
    const std::string before = state();
    for (const bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
        const windowkeys::Walk walk = windowkeys::walkTabs(w, table, backwards);
        EXPECT_TRUE(walk.cameRound) << walk.describe();
        // Every stop shows its focus; every control is a stop.
        EXPECT_EQ(windowkeys::classFaults(w, walk), "") << walk.describe();
        for (QWidget* control :
             {static_cast<QWidget*>(c->chkRealEstateView), static_cast<QWidget*>(c->btnCancel),
              static_cast<QWidget*>(c->btnOK)})
            EXPECT_TRUE(walk.contains(control)) << walk.describe();
        for (QCheckBox* b : c->checkboxArr)
            EXPECT_FALSE(walk.contains(b)) << "the list is one stop: " << walk.describe();
        EXPECT_EQ(state(), before);
    }
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_EQ(state(), "row 1 ticks on off on");
    EXPECT_EQ(c->getNumberOfSelectedPhotos(), 2);
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_EQ(state(), "row 2 ticks on off off");
    EXPECT_FALSE(c->btnOK->isEnabled()) << "one photograph left cannot be merged";
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_EQ(state(), "row 2 ticks on off on");
    EXPECT_TRUE(c->btnOK->isEnabled());
    if (guard) guard->close();
    settle();
}

// A bracket of seven photographs: the list takes seven whole rows where the
// screen has room for them (its usual height holds five); where it has not,
// the window stays within the screen's height and the list gives back whole
// rows, down to its usual height, and scrolls. Run offscreen and on a real X
// server at 1280 x 800 and 1600 x 1000 (test_workflow_lists_*).
TEST_F(SelectedPhotos, TheListTakesTheRowsTheBracketNeeds) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const char* times[] = {"1/1000", "1/500", "1/250", "1/125", "1/60", "1/30", "1/15"};
    QStringList paths;
    for (int i = 0; i < 7; ++i)
        paths << jpeg(
            "s" + std::to_string(i) + ".jpg",
            "gradient:gray" + std::to_string(5 + 10 * i) + "-gray" + std::to_string(30 + 10 * i),
            times[i]);
    LoadPhotosController* c = dialog(paths);
    QPointer<LoadPhotosController> guard(c);
    QWidget* w = c->window();
    ASSERT_EQ(c->selectedTab(), "TabBracketedStandard");
    ASSERT_TRUE(windowkeys::activate(w));
    settle();
    QTableWidget* t = c->tblBracketedStandard;
    ASSERT_EQ(t->rowCount(), 7);
    const QRect area = w->screen()->availableGeometry();
    const QRect port = t->viewport()->rect();
    int whole = 0;
    for (int r = 0; r < t->rowCount(); ++r)
        whole += port.contains(t->visualRect(t->model()->index(r, 1)));
    const int rowHeight = t->rowHeight(0);
    // The window without the list, and what seven rows need.
    const int rest = w->frameGeometry().height() - t->height();
    const int needed = t->horizontalHeader()->height() + 2 * t->frameWidth() + 7 * rowHeight;
    const QString tag = QString("%1x%2").arg(area.width()).arg(area.height());
    EXPECT_TRUE(w->grab().save(screens() + "/selected_photos_seven_" + tag + ".png"));
    if (rest + needed <= area.height()) {
        EXPECT_EQ(whole, 7) << "room for seven rows on " << tag.toStdString();
        EXPECT_FALSE(t->verticalScrollBar()->isVisible());
    } else {
        EXPECT_GE(whole, 5);
        EXPECT_TRUE(t->verticalScrollBar()->isVisible());
        if (t->height() > 300) {
            EXPECT_LE(w->frameGeometry().height(), area.height());
        }
    }
    // No row is cut at the list's bottom edge while the list is at rest.
    const QRect last = t->visualRect(t->model()->index(whole, 1));
    if (whole < 7) {
        EXPECT_GE(last.top(), port.bottom() - rowHeight) << "a row cut in half";
    }
    if (guard) guard->close();
    settle();
}

// Merge to HDR Options has no Cancel: closed before its merge started (the
// window manager's close request, Escape, the Close command), it takes its
// untitled document with it, so that nothing is left that the user never
// saw; Return in it merges.
TEST_F(SelectedPhotos, ClosingMergeOptionsLeavesNoDocumentBehind) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList tagged = {jpeg("c1.jpg", "gradient:gray10-gray60", "1/500"),
                                jpeg("c2.jpg", "gradient:gray30-gray80", "1/125"),
                                jpeg("c3.jpg", "gradient:gray50-gray95", "1/30")};
    enum How { kCloseEvent, kEscape, kCloseCommand, kReturn };
    const struct {
        const char* name;
        How how;
        bool keepsDocument;
    } cases[] = {
        {"the window manager's close request", kCloseEvent, false},
        {"Escape", kEscape, false},
        {"the Close command", kCloseCommand, false},
        {"Return merges", kReturn, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
        LoadPhotosController* c = dialog(tagged);
        QWidget* w = c->window();
        w->show();
        c->btnOK->click();
        settle();
        auto docs = DocumentController::sharedDocumentController().documents();
        ASSERT_EQ(docs.size(), 1u);
        auto* doc = static_cast<MyDocument*>(docs.front());
        const int i = doc->hasWinCtrl("PreprocessingOptions");
        ASSERT_GE(i, 0);
        auto* options = qobject_cast<PreprocessingController*>(doc->windowControllerAt(i));
        ASSERT_NE(options, nullptr);
        options->showWindow();
        settle();
        QWidget* ow = options->window();
        ASSERT_TRUE(ow->isVisible());
        switch (k.how) {
            case kCloseEvent:
                // The path of the window system's close request (a
                // spontaneous close event), as the title-bar button sends it.
                ASSERT_NE(ow->windowHandle(), nullptr);
                ow->windowHandle()->close();
                break;
            case kEscape:
                options->chkAlign()->setFocus();
                QTest::keyClick(options->chkAlign(), Qt::Key_Escape);
                break;
            case kCloseCommand:
                options->performClose();
                break;
            case kReturn:
                options->chkAlign()->setFocus();
                QTest::keyClick(options->chkAlign(), Qt::Key_Return);
                break;
        }
        settle();
        docs = DocumentController::sharedDocumentController().documents();
        EXPECT_EQ(docs.size(), k.keepsDocument ? 1u : 0u);
        if (k.keepsDocument) {
            ASSERT_TRUE(tvtest::waitWindow([] {
                const auto d = DocumentController::sharedDocumentController().documents();
                return d.size() == 1 &&
                       static_cast<MyDocument*>(d.front())->hasWinCtrl("PreprocessingOptions") < 0;
            })) << "the merge ended";
            EXPECT_FALSE(static_cast<MyDocument*>(
                             DocumentController::sharedDocumentController().documents().front())
                             ->imageDataHDR()
                             .isEmpty());
        }
    }
    DocumentController::sharedDocumentController().closeAllDocuments();
    settle();
}

TEST_F(SelectedPhotos, ALibraryPreviewAsksOnceAndADeclineClosesSilently) {
    TV_REQUIRE_TOOL("convert");
    const QString p1 = jpeg("Photos.aplibrary/Masters/p1.jpg", "xc:gray50");
    const QString p2 = jpeg("Photos.aplibrary/Masters/p2.jpg", "xc:gray60");
    EXPECT_TRUE(draggedFromAperture(p1));
    EXPECT_FALSE(draggedFromAperture(q(dir.path() / "aplibrary.jpg")));
    alertAnswer = kAlertSecondButtonReturn;
    LoadPhotosController ctl;
    ctl.setInputFiles({p1, p2});
    EXPECT_EQ(ctl.getTabDialog(), "");
    ASSERT_EQ(alerts.size(), 1);  // the question, no error alert after it
    EXPECT_TRUE(alerts[0].contains("96 x 64 i.e. 0 MegaPixels")) << alerts[0].toStdString();
    alerts.clear();
    alertAnswer = kAlertFirstButtonReturn;
    ctl.setInputFiles({p1, p2});
    EXPECT_NE(ctl.getTabDialog(), "");
    EXPECT_EQ(alerts.size(), 1);  // asked once for the two
}

// Long names of one set differ at their end: the name column takes the
// room the exposure text leaves, a name shows whole where that room allows
// and loses its start, never the end that tells the photographs apart,
// where it does not; its tooltip always carries the whole name.
TEST_F(SelectedPhotos, LongNamesKeepTheirDistinguishingEnd) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const std::string stem = "Grand_Canal_from_the_Rialto_at_sunset_";
    const QStringList paths = {jpeg(stem + "bracket_minus2.jpg", "xc:gray20", "1/250"),
                               jpeg(stem + "bracket_plus2.jpg", "xc:gray70", "1/15")};
    LoadPhotosController* c = dialog(paths);
    QPointer<LoadPhotosController> guard(c);
    c->window();
    ASSERT_EQ(c->selectedTab(), "TabBracketedStandard");
    c->window()->show();
    settle();
    QTableWidget* t = c->tblBracketedStandard;
    int file = -1, exif = -1;
    for (int k = 0; k < t->columnCount(); ++k) {
        const QString name = t->horizontalHeaderItem(k)->data(Qt::UserRole).toString();
        if (name == "colFilename") file = k;
        if (name == "colExif") exif = k;
    }
    ASSERT_GE(file, 0);
    ASSERT_GE(exif, 0);
    const QFontMetrics fm = t->fontMetrics();
    EXPECT_GE(t->columnWidth(exif), fm.horizontalAdvance(t->item(0, exif)->text()))
        << "the exposure text is whole";
    QStringList shown;
    for (int r = 0; r < 2; ++r) {
        const QString whole = QFileInfo(paths[c->photoForRow(r)]).fileName();
        EXPECT_EQ(t->item(r, file)->text(), whole);
        EXPECT_EQ(t->item(r, file)->toolTip(), whole);
        shown << fm.elidedText(whole, t->textElideMode(), t->columnWidth(file) - 8);
    }
    EXPECT_NE(shown[0], shown[1]);
    // Narrower than the name: its end stays.
    for (const QString& s : shown) EXPECT_TRUE(s.endsWith("2.jpg")) << s.toStdString();
    const QString minus = QString::fromStdString(stem + "bracket_minus2.jpg");
    EXPECT_TRUE(fm.elidedText(minus, t->textElideMode(), fm.horizontalAdvance(minus) / 2)
                    .endsWith("minus2.jpg"));
    shoot(c, "selected_photos_long_names");
    if (guard) guard->close();
}

// Names of 26 characters show whole in the window as it opens and at 533
// pixels wide, on the page with capture data and the one without: the name
// column takes the room the window gives it.
TEST_F(SelectedPhotos, NamesOf26CharactersShowWholeIn533Pixels) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList tagged = {jpeg("t/fresh_harbour_b_0_ev-2.jpg", "xc:gray20", "1/250"),
                                jpeg("t/fresh_harbour_b_0_ev+0.jpg", "xc:gray50", "1/60"),
                                jpeg("t/fresh_harbour_b_0_ev+2.jpg", "xc:gray80", "1/15")};
    const QStringList bare = {jpeg("n/fresh_harbour_b_0_ev-2.jpg", "gradient:gray5-gray40"),
                              jpeg("n/fresh_harbour_b_0_ev+0.jpg", "gradient:gray30-gray70"),
                              jpeg("n/fresh_harbour_b_0_ev+2.jpg", "gradient:gray60-gray95")};
    ASSERT_EQ(QFileInfo(tagged[0]).fileName().size(), 26);
    const struct {
        QStringList paths;
        const char* tab;
    } cases[] = {{tagged, "TabBracketedStandard"}, {bare, "TabBracketedNoExif"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tab);
        LoadPhotosController* c = dialog(k.paths);
        QPointer<LoadPhotosController> guard(c);
        c->window();
        ASSERT_EQ(c->selectedTab(), k.tab);
        QTableWidget* t = QString(k.tab) == "TabBracketedNoExif" ? c->tblBracketedNoExif
                                                                 : c->tblBracketedStandard;
        int file = -1;
        for (int col = 0; col < t->columnCount(); ++col)
            if (t->horizontalHeaderItem(col)->data(Qt::UserRole).toString() == "colFilename")
                file = col;
        ASSERT_GE(file, 0);
        c->window()->show();
        settle();
        for (int width : {c->window()->width(), 533}) {
            SCOPED_TRACE(width);
            c->window()->resize(width, c->window()->height());
            settle();
            const QFontMetrics fm = t->fontMetrics();
            for (int r = 0; r < t->rowCount(); ++r) {
                const QString whole = QFileInfo(k.paths[c->photoForRow(r)]).fileName();
                EXPECT_EQ(t->item(r, file)->text(), whole);
                EXPECT_EQ(t->item(r, file)->toolTip(), whole);
                EXPECT_GE(t->columnWidth(file), fm.horizontalAdvance(whole) + 12)
                    << "shown whole, not cut";
            }
            // The columns fill the table, no more.
            int sum = 0;
            for (int col = 0; col < t->columnCount(); ++col)
                if (!t->isColumnHidden(col)) sum += t->columnWidth(col);
            EXPECT_LE(sum, t->viewport()->width());
        }
        shoot(c, QString("selected_photos_26_character_names_") +
                     (QString(k.tab) == "TabBracketedNoExif" ? "noexif" : "standard"));
        if (guard) guard->close();
        settle();
    }
}

// The dialog follows the colour scheme when it is shown again (the delegate
// shows the open dialog again for new photographs): its background, its
// tables and their rows, from light to dark and back, and dark from the
// start.
TEST_F(SelectedPhotos, TheDialogAndItsRowsFollowTheColourSchemeWhenShownAgain) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList set = {jpeg("s1.jpg", "gradient:gray5-gray50", "1/250"),
                             jpeg("s2.jpg", "gradient:gray25-gray80", "1/60"),
                             jpeg("s3.jpg", "gradient:gray50-white", "1/15")};
    // The lightness of the window's background and of an empty part of the
    // first row's exposure cell, as drawn.
    auto lightness = [](LoadPhotosController* c) {
        QTableWidget* t = c->tblBracketedStandard;
        t->clearSelection();
        t->setCurrentItem(nullptr);
        settle();
        const QImage window = c->window()->grab().toImage();
        int exif = -1;
        for (int col = 0; col < t->columnCount(); ++col)
            if (t->horizontalHeaderItem(col)->data(Qt::UserRole).toString() == "colExif")
                exif = col;
        const QRect cell = t->visualItemRect(t->item(0, exif));
        const QImage rows = t->viewport()->grab().toImage();
        const QPoint inCell(cell.right() - 3, cell.bottom() - 3);
        return std::make_pair(window.pixelColor(3, window.height() - 3).lightness(),
                              rows.pixelColor(inCell).lightness());
    };
    const struct {
        const char* first;
        const char* then;
    } cases[] = {{"ColorSchemeLight", "ColorSchemeDark"},
                 {"ColorSchemeDark", "ColorSchemeLight"},
                 {"ColorSchemeDark", "ColorSchemeDark"}};
    for (const bool shownAgain : {true, false})
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.first) + " then " + k.then +
                         (shownAgain ? ", shown again" : ", changed while open"));
            UserDefaults::standard().setObject("ColorScheme", QString(k.first));
            LoadPhotosController* c = dialog(set);
            QPointer<LoadPhotosController> guard(c);
            c->showWindow();
            settle();
            ASSERT_EQ(c->selectedTab(), "TabBracketedStandard");
            auto [window, row] = lightness(c);
            const bool firstDark = QString(k.first) == "ColorSchemeDark";
            EXPECT_EQ(window < 128, firstDark) << window;
            EXPECT_EQ(row < 128, firstDark) << row;
            // Shown again after the scheme changed, or left open while the user
            // changes it: either way it follows.
            if (shownAgain) {
                UserDefaults::standard().setObject("ColorScheme", QString(k.then));
                c->showWindow();
            } else {
                MiscUtils::setColorScheme(QString(k.then) == "ColorSchemeDark");
            }
            settle();
            EXPECT_EQ(c->selectedTab(), "TabBracketedStandard") << "the page stays";
            std::tie(window, row) = lightness(c);
            const bool thenDark = QString(k.then) == "ColorSchemeDark";
            EXPECT_EQ(window < 128, thenDark) << window;
            EXPECT_EQ(row < 128, thenDark) << row;
            // The rows' text stays readable on their background, and so do the
            // column titles: the header's darkest and lightest pixels differ.
            const QPalette p = c->tblBracketedStandard->viewport()->palette();
            EXPECT_GT(
                std::abs(p.color(QPalette::Text).lightness() - p.color(QPalette::Base).lightness()),
                100);
            const QImage header = c->tblBracketedStandard->horizontalHeader()->grab().toImage();
            int darkest = 255, lightest = 0;
            for (int y = 0; y < header.height(); ++y)
                for (int x = 0; x < header.width(); ++x) {
                    const int l = header.pixelColor(x, y).lightness();
                    darkest = std::min(darkest, l);
                    lightest = std::max(lightest, l);
                }
            EXPECT_GT(lightest - darkest, 120) << "column titles readable";
            shoot(c, QString("selected_photos_scheme_") + (thenDark ? "dark" : "light") +
                         "_after_" + (firstDark ? "dark" : "light") +
                         (shownAgain ? "" : "_while_open"));
            if (guard) guard->close();
            settle();
        }
}

TEST_F(SelectedPhotos, UncheckingToOnePhotoStopsTheMergeAndTheFilterDropsDarkPhotos) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    // Five photographs: two too dark to use, one that covers the highlights.
    const QStringList paths = {jpeg("IMG_0101.jpg", "xc:gray6", "1/1000"),
                               jpeg("IMG_0102.jpg", "xc:gray12", "1/250"),
                               jpeg("IMG_0103.jpg", "gradient:gray20-gray75", "1/60"),
                               jpeg("IMG_0104.jpg", "gradient:gray40-white", "1/15"),
                               jpeg("IMG_0105.jpg", "gradient:gray60-white", "1/4")};
    LoadPhotosController* c = dialog(paths);
    QPointer<LoadPhotosController> guard(c);
    c->window();
    EXPECT_EQ(c->selectedTab(), "TabBracketedStandard");
    EXPECT_EQ(c->window()->windowTitle(), "Selected Photos - IMG_0101_2_3_4_5");
    EXPECT_EQ(c->btnOK->text(), "Next: Choose Merge Options");
    ASSERT_EQ(c->checkboxArr.size(), 5);
    EXPECT_EQ(c->tblBracketedStandard->rowCount(), 5);
    EXPECT_EQ(c->objectValue("colExif", 0), "1/1000 sec, f/8, ISO 100");
    EXPECT_TRUE(c->btnRecommendations->isEnabled());

    for (int row = 4; row >= 1; --row) c->checkboxArr[row]->click();
    EXPECT_EQ(c->getNumberOfSelectedPhotos(), 1);
    EXPECT_FALSE(c->btnOK->isEnabled());
    EXPECT_FALSE(c->chkRealEstateView->isEnabled());
    EXPECT_EQ(c->lblInfoMergeStandard->text(),
              "Note: Merging to HDR requires at least two photos.");
    EXPECT_EQ(c->lblInfoSelectionStandard->text(),
              "If you prefer to render only one photo, click on the 'Cancel' button and then load "
              "the photo.");
    c->btnRecommendations->click();
    EXPECT_TRUE(c->wbvReport->toHtml().contains("Please select at least two photos"));
    for (int row = 1; row <= 4; ++row) c->checkboxArr[row]->click();
    EXPECT_TRUE(c->btnOK->isEnabled());
    EXPECT_TRUE(c->chkRealEstateView->isEnabled());
    EXPECT_EQ(c->lblInfoMergeStandard->text(),
              "Tonvantara will load the above photos, then merge them to HDR.");

    c->btnRecommendations->click();
    EXPECT_FALSE(c->wbvReport->isHidden());
    EXPECT_TRUE(c->wbvReport->toPlainText().contains("Based on an analysis"))
        << c->wbvReport->toPlainText().toStdString();
    shoot(c, "selected_photos_report_light");

    // OK with the Real Estate box: the merge gets the three usable photos.
    c->chkRealEstateView->setChecked(true);
    c->btnOK->click();
    settle();
    EXPECT_FALSE(guard);
    EXPECT_EQ(UserDefaults::standard().stringForKey("DefaultFilter"), "RealEstate");
    MyDocument* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->docType(), "Radiance RGBE");
    const int index = doc->hasWinCtrl("PreprocessingOptions");
    ASSERT_GE(index, 0);
    auto* options = qobject_cast<PreprocessingController*>(doc->windowControllers()[size_t(index)]);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->sequence().filePaths(), paths.mid(2));
    EXPECT_TRUE(options->isVisible());
    EXPECT_EQ(UserDefaults::standard().stringForKey("LastKeyWindow"), "PreprocessingOptions");
    EXPECT_EQ(QFileInfo(doc->fileName()).fileName(), "IMG_0103_4_5");
}

TEST_F(SelectedPhotos, TheNoExifPageEstimatesEditsAndHandsTheValuesToTheMerge) {
    TV_REQUIRE_TOOL("convert");
    const QStringList paths = {jpeg("s1.jpg", "gradient:gray5-gray40"),
                               jpeg("s2.jpg", "gradient:gray40-gray95"),
                               jpeg("s3.jpg", "gradient:gray15-gray70")};
    LoadPhotosController* c = dialog(paths);
    c->window();
    ASSERT_EQ(c->selectedTab(), "TabBracketedNoExif");
    EXPECT_EQ(c->txtIntro->text(),
              "Tonvantara could not find exposure information in the metadata of your images.");
    EXPECT_TRUE(c->tblBracketedNoExif->isColumnHidden(3));
    // Darkest first; the middle photograph is the reference.
    EXPECT_EQ(c->indexDisplayedObjectInInputList, (QList<int>{0, 2, 1}));
    ASSERT_EQ(c->evArr.size(), 3);
    EXPECT_FLOAT_EQ(c->evArr[2], 0.0f);
    EXPECT_LT(c->evArr[0], 0.0f);
    EXPECT_GT(c->evArr[1], 0.0f);
    const QList<float> estimated = c->evArr;
    shoot(c, "selected_photos_noexif_light");

    // Typed values, the spacing menu, and "Default" back to the estimate.
    c->tblBracketedNoExif->item(0, 4)->setText("-1.3333");
    EXPECT_NEAR(c->evArr[0], -1.3333f, 1e-4);
    c->cmbEV->setCurrentIndex(6);
    emit c->cmbEV->activated(6);
    expectEvs(c->evArr, {-1.5f, 1.5f, 0}, "1 1/2 spacing");
    emit c->cmbEV->activated(0);
    expectEvs(c->evArr, {estimated[0], estimated[1], estimated[2]}, "Default");
    c->tblBracketedNoExif->item(0, 4)->setText("-1.3333");

    c->btnOK->click();
    settle();
    MyDocument* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    ASSERT_NE(doc, nullptr);
    const int index = doc->hasWinCtrl("PreprocessingOptions");
    ASSERT_GE(index, 0);
    auto* options = qobject_cast<PreprocessingController*>(doc->windowControllers()[size_t(index)]);
    ASSERT_EQ(options->sequence().exifExpoArr().size(), 3);
    const auto* m =
        reinterpret_cast<const MetadataBuf*>(options->sequence().exifExpoArr()[0].constData());
    EXPECT_EQ(m->v[MB_USER_EV], -1333);
}

TEST_F(SelectedPhotos, SizesThatDifferAskAndACancelClosesTheMergeDocument) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList paths = {jpeg("w1.jpg", "xc:gray40", "1/100", "8", "100", "96x64"),
                               jpeg("w2.jpg", "xc:gray60", "1/25", "8", "100", "64x96"),
                               jpeg("w3.jpg", "xc:gray20", "1/400", "8", "100", "96x64")};
    // The rotation prompt: turning the portrait one to the right merges at
    // the landscape size.
    LoadPhotosController* c = dialog(paths);
    c->window();
    c->btnOK->click();
    settle();
    auto* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    ASSERT_NE(doc, nullptr);
    auto* options = qobject_cast<PreprocessingController*>(
        doc->windowControllers()[size_t(doc->hasWinCtrl("PreprocessingOptions"))]);
    ASSERT_NE(options, nullptr);
    DocumentController::sharedDocumentController().closeAllDocuments();

    // Cancelled: the merge is abandoned and its document goes.
    promptAnswer = 0;
    c = dialog(paths);
    c->window();
    c->btnOK->click();
    settle();
    EXPECT_TRUE(DocumentController::sharedDocumentController().documents().empty());

    // A single photograph: "Open Only" opens it, nothing else.
    c = dialog({paths[0]});
    c->window();
    EXPECT_EQ(c->selectedTab(), "TabSinglePhoto");
    EXPECT_EQ(c->btnCancel->text(), "Open Only");
    EXPECT_EQ(c->window()->windowTitle(), "Selected Photo - w1");
    c->chkNR->setChecked(true);
    EXPECT_TRUE(c->sldNR->isEnabled());
    EXPECT_EQ(c->txtNR->text(), "100%");
    c->btnCancel->click();
    settle();
    ASSERT_EQ(DocumentController::sharedDocumentController().documents().size(), 1u);
    EXPECT_FALSE(UserDefaults::standard().hasKey("SingleFileProcessingOptions"));
}

TEST_F(SelectedPhotos, SinglePhotographOptionsAreStoredAndDropsNeedListedExtensions) {
    TV_REQUIRE_TOOL("convert");
    const QString one = jpeg("one.jpg", "gradient:gray10-gray90");
    const QString two = jpeg("two.jpg", "gradient:gray30-gray99");
    LoadPhotosController* c = dialog({one});
    c->window();
    ASSERT_EQ(c->selectedTab(), "TabSinglePhoto");
    // Drops: a name whose extension is not listed in that exact spelling,
    // or a folder, is refused; listed files replace the photographs.
    const QString odd = q(dir.path() / "odd.jPg");
    QFile::copy(one, odd);
    EXPECT_FALSE(dropFilesOn(c->window(), {odd}));
    EXPECT_FALSE(dropFilesOn(c->window(), {q(dir.path())}));
    EXPECT_TRUE(dropFilesOn(c->window(), {one, two}));
    EXPECT_EQ(c->inputFiles, (QStringList{one, two}));
    EXPECT_EQ(c->selectedTab(), "TabBracketedNoExif");
    EXPECT_TRUE(dropFilesOn(c->window(), {one}));
    ASSERT_EQ(c->selectedTab(), "TabSinglePhoto");

    c->btnMoreOptions->click();
    EXPECT_FALSE(c->boxMoreOptionsSinglePhoto->isHidden());
    c->chkCA->setChecked(true);
    c->sldNR->setValue(40);
    c->btnOK->click();
    settle();
    const QVariantMap stored =
        UserDefaults::standard().objectForKey("SingleFileProcessingOptions").toMap();
    EXPECT_EQ(stored.value("ShowMoreOptions").toInt(), 1);
    EXPECT_EQ(stored.value("NeedNoiseReduction").toInt(), 0);
    EXPECT_EQ(stored.value("NeedCAReduction").toInt(), 1);
    EXPECT_FLOAT_EQ(stored.value("NoiseReductionStrength").toFloat(), 40.0f);
    EXPECT_EQ(UserDefaults::standard().stringForKey("DefaultFilter"), "None");
    ASSERT_EQ(DocumentController::sharedDocumentController().documents().size(), 1u);

    // The next dialog restores them.
    c = dialog({two});
    c->window();
    EXPECT_TRUE(c->btnMoreOptions->isChecked());
    EXPECT_TRUE(c->chkCA->isChecked());
    EXPECT_EQ(c->sldNR->value(), 40);
    EXPECT_FALSE(c->sldNR->isEnabled());

    // Placement: centred, a quarter of its height above three quarters up
    // the visible frame (y up), or a stored point on the screen.
    const QRectF v(0, 40, 1920, 1040);
    EXPECT_EQ(LoadPhotosController::placedTopLeft(v, {600, 400}, {}), QPointF(660, 40 + 780 + 100));
    EXPECT_EQ(LoadPhotosController::placedTopLeft(v, {600, 400}, {100, 900}), QPointF(100, 900));
    EXPECT_EQ(LoadPhotosController::placedTopLeft(v, {600, 400}, {-5, 900}),
              QPointF(660, 40 + 780 + 100));
}

TEST_F(SelectedPhotos, Screenshots) {
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("exiftool");
    const QStringList set = {jpeg("IMG_4501.jpg", "gradient:gray5-gray50", "1/250", "8", "200"),
                             jpeg("IMG_4502.jpg", "gradient:gray25-gray80", "1/60", "8", "200"),
                             jpeg("IMG_4503.jpg", "gradient:gray50-white", "2.5", "11", "200")};
    const QString bare1 = jpeg("n1.jpg", "gradient:gray5-gray50");
    const QString bare2 = jpeg("n2.jpg", "gradient:gray40-gray95");
    const struct {
        QStringList paths;
        const char* name;
        const char* tab;
    } pages[] = {
        {set, "standard", "TabBracketedStandard"},
        {{bare1, bare2}, "noexif", "TabBracketedNoExif"},
        {{set[0]}, "single_photo", "TabSinglePhoto"},
        {{q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr")}, "single_hdr", "TabSingleHDR"},
        {{q(tvtest::fixtures() / "builtin_presets.txt")}, "browse", "TabBrowse"},
    };
    for (const char* scheme : {"ColorSchemeLight", "ColorSchemeDark"}) {
        UserDefaults::standard().setObject("ColorScheme", QString(scheme));
        const QString suffix = QString(scheme) == "ColorSchemeDark" ? "_dark" : "_light";
        for (const auto& p : pages) {
            LoadPhotosController* c = dialog(p.paths);
            c->window();
            EXPECT_EQ(c->selectedTab(), p.tab);
            if (QString(p.tab) == "TabBracketedStandard") {
                EXPECT_EQ(c->window()->windowTitle(), "Selected Photos - IMG_4501_2_3");
                EXPECT_EQ(c->objectValue("colExif", 2), "2.5 sec, f/11, ISO 200");
                c->showRecommendations(true);
                shoot(c, "selected_photos_report" + suffix);
                c->showRecommendations(false);
            }
            shoot(c, "selected_photos_" + QString(p.name) + suffix);
            c->close();
            settle();
        }
    }
}

// The page of one raw photograph carries the raw options: filled from the
// dialog's own inspection of the file (its preview needs the raw's size),
// one fusion check box, and on OK the page's choices stored for the
// conversion, with no lens answer of an earlier photograph left behind.
TEST_F(SelectedPhotos, ASingleRawShowsItsRawOptionsAndStoresThemOnOK) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC";
    if (!fs::exists(kdc)) GTEST_SKIP() << "no Kodak raw in the shared test data";
    UserDefaults::standard().setObject(
        "SingleRawProcessingOptions",
        QVariantMap{{"LensCorrectionInfo", QVariantMap{{"LensCorrectionIndex", 3}}},
                    {"RawConversionSettings", QVariantMap{{"WB", 6}}}});
    for (const char* scheme : {"ColorSchemeLight", "ColorSchemeDark"}) {
        UserDefaults::standard().setObject("ColorScheme", QString(scheme));
        LoadPhotosController* shown = dialog({q(kdc)});
        shown->window();
        shown->btnMoreOptions->click();
        shown->chkEnableFusion->setChecked(true);
        shoot(shown, QString("selected_photos_single_raw_") +
                         (QString(scheme) == "ColorSchemeDark" ? "dark" : "light"));
        shown->close();
        settle();
    }
    UserDefaults::standard().removeObject("ColorScheme");

    LoadPhotosController* c = dialog({q(kdc)});
    c->window();
    ASSERT_EQ(c->selectedTab(), "TabSinglePhoto");
    ASSERT_NE(c->rawOptions, nullptr);
    EXPECT_TRUE(c->boxRawOptions->isAncestorOf(c->rawOptions));
    RawOptionsPage* page = c->rawOptions;
    EXPECT_EQ(page->cmbWB()->count(), 8);
    EXPECT_EQ(page->cmbWB()->currentText(), "As Shot");
    EXPECT_FALSE(page->txtTemperature()->isEnabled());
    EXPECT_EQ(page->cmbOutColor()->currentText(), "Adobe RGB");
    EXPECT_EQ(c->lensCorrectionInfo, page->lensCorrectionInfo());
    EXPECT_EQ(c->btnCancel->text(), "Cancel");

    // The raw box follows the more options; fusion shows either way, once.
    auto fusionBoxesShown = [c] {
        QStringList shown;
        for (QCheckBox* b : c->window()->findChildren<QCheckBox*>())
            if (b->text().contains("fusion", Qt::CaseInsensitive) && b->isVisibleTo(c->window()))
                shown << b->text();
        return shown;
    };
    c->window()->show();
    settle();
    EXPECT_TRUE(c->boxRawOptions->isHidden());
    EXPECT_EQ(fusionBoxesShown(), QStringList{"Enable Exposure Fusion"});
    c->btnMoreOptions->click();
    EXPECT_FALSE(c->boxRawOptions->isHidden());
    EXPECT_EQ(fusionBoxesShown(), QStringList{"Enable Exposure Fusion"});

    // The preview converts the file the dialog inspected, at its proportions.
    page->setPreviewRaw();
    ASSERT_TRUE(page->rawPreview()->isVisible()) << "the dialog handed over the raw's info";
    EXPECT_EQ(page->previewSize(), QSize(300, 200));
    page->cmbPreviewWB()->setCurrentIndex(2);
    page->setPreviewWB();
    page->okRawPreview();
    EXPECT_EQ(page->cmbWB()->currentText(), "Daylight");
    page->cmbOutColor()->setCurrentIndex(2);
    c->chkEnableFusion->setChecked(true);
    c->chkCA->setChecked(true);

    // OK closes (and releases) the dialog: what the lens box says is taken first.
    const int applyLens =
        page->chkLensCorrection()->isHidden() || page->chkLensCorrection()->isChecked();
    const QVariantMap lens = page->lensCorrectionInfo();
    c->btnOK->click();
    settle();
    const QVariantMap stored =
        UserDefaults::standard().objectForKey("SingleRawProcessingOptions").toMap();
    EXPECT_EQ(stored.value("EnableFusion").toInt(), 1);
    EXPECT_EQ(stored.value("ShowMoreOptions").toInt(), 1);
    EXPECT_EQ(stored.value("NeedCAReduction").toInt(), 1);
    const QVariantMap settings = stored.value("RawConversionSettings").toMap();
    EXPECT_EQ(settings.value("WB").toInt(), 2);
    EXPECT_EQ(settings.value("Temperature").toInt(), 5500);
    EXPECT_EQ(settings.value("OutputColorSpace").toInt(), 2);
    EXPECT_EQ(settings.value("ApplyLensCorrection").toInt(), applyLens);
    EXPECT_EQ(stored.value("LensCorrectionInfo").toMap(), lens)
        << "this photograph's lens answer, or none";
}

// A raw set looks its lens up on the first photograph, and the merge gets
// that answer.
TEST_F(SelectedPhotos, ARawSetHandsTheLensOfItsFirstPhotographToTheMerge) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC";
    if (!fs::exists(kdc)) GTEST_SKIP() << "no Kodak raw in the shared test data";
    QStringList paths;
    for (const char* name : {"dc1.KDC", "dc2.KDC"}) {
        fs::copy_file(kdc, dir.path() / name);
        paths << q(dir.path() / name);
    }
    LoadPhotosController* c = dialog(paths);
    c->window();
    ASSERT_TRUE(c->selectedTab().startsWith("TabBracketed")) << c->selectedTab().toStdString();
    const QVariantMap lens = c->rawOptions->lensCorrectionInfo();
    ASSERT_FALSE(lens.isEmpty()) << "the lookup answers for this camera";
    EXPECT_TRUE(lens.value("CameraModel").toByteArray().startsWith("Kodak DC50"));
    c->btnOK->click();
    settle();
    MyDocument* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    ASSERT_NE(doc, nullptr);
    const int index = doc->hasWinCtrl("PreprocessingOptions");
    ASSERT_GE(index, 0);
    auto* options = qobject_cast<PreprocessingController*>(doc->windowControllers()[size_t(index)]);
    EXPECT_EQ(options->sequence().lensCorrectionInfo(), lens);
}
