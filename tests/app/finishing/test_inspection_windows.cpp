// The inspection windows on real documents, offscreen: histograms of real
// JPEGs and 16-bit TIFFs against ImageMagick, capture data against
// exiftool, the settings embedded in a rendered TIFF (and in a copy whose
// settings exiftool broke), the HDR viewer following the pointer, the
// unwrap of a mirror ball made from a real photograph (read back by
// tiffinfo, identify and pfsin) and the windows opened from the menu.
// Screenshots of every window in both schemes go to build/screens.
#include "AppDelegate.h"
#include "ControllerWiring.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "EmbeddedSettings.h"
#include "HDRViewerController.h"
#include "HistoWindow.h"
#include "HistogramController.h"
#include "InfoController.h"
#include "InspectionControllers.h"
#include "InspectionModel.h"
#include "MainMenu.h"
#include "MergeToHDR.h"
#include "MetaData.h"
#include "MyDocument.h"
#include "Panels.h"
#include "RemapController.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "TMPreviewLoupe.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"
#include "WQWindowController.h"
#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_radiance.h"
#include "wq_settings.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"
#include "window_waits.h"

#include <QApplication>
#include <QFontMetrics>
#include <QCheckBox>
#include <QMenu>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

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

// Grabs the window in the light and the dark scheme (built anew for each,
// as the scheme is applied when a window loads).
template <typename Make>
void screenshotBothSchemes(const QString& name, Make make) {
    for (const char* scheme : {"", "ColorSchemeDark"}) {
        if (*scheme)
            UserDefaults::standard().setObject("ColorScheme", scheme);
        else
            UserDefaults::standard().removeObject("ColorScheme");
        auto [controller, owner] = make();
        QWidget* w = controller->window();
        w->show();
        QCoreApplication::processEvents();
        const QString file =
            screens() + "/inspect_" + name + (*scheme ? "_dark" : "_light") + ".png";
        EXPECT_TRUE(w->grab().save(file)) << file.toStdString();
        w->hide();
    }
    UserDefaults::standard().removeObject("ColorScheme");
}

std::unique_ptr<MyDocument> openDoc(const fs::path& path, const QString& type) {
    auto doc = std::make_unique<MyDocument>();
    if (!DocumentOpening::readFromURL(*doc, q(path), type)) return nullptr;
    return doc;
}

// A controller of `T` living in `doc`, its window built.
template <typename T>
T* addTo(MyDocument& doc) {
    auto* c = new T;
    doc.addWindowController(c);
    c->window();
    return c;
}

struct Controllers : public ::testing::Test {
    void SetUp() override { installFakeControllers(); }
    void TearDown() override {
        ModalRunner::setResponder(nullptr);
        AlertPresenter::setResponder(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
};

}  // namespace

// ---------------------------------------------------------------- histograms

namespace {
// Brightness bins of ImageMagick's own weighted sum of an 8-bit RGB
// picture, taken at 16 bits and rounded to the nearest level. The weights
// put many sums exactly on a half level, which ImageMagick's 16-bit
// quantisation tips either way: those pixels, and only those, take the
// sum's own rounding.
std::vector<int64_t> imageMagickBins(const fs::path& ppm, const std::vector<uint8_t>& rgb) {
    tvtest::TempDir tmp;
    const fs::path out = tmp / "l.rgb";
    const auto r = tvtest::run_tool({"convert", ppm.string(), "-fx", "0.3*r+0.6*g+0.1*b", "-depth",
                                     "16", "-endian", "LSB", "rgb:" + out.string()});
    if (r.exitCode != 0) return {};
    const auto bytes = tvtest::read_file(out);
    if (bytes.size() != rgb.size() * 2) return {};
    std::vector<int64_t> bins(256, 0);
    for (size_t i = 0; i < rgb.size() / 3; ++i) {
        uint16_t v16 = 0;
        std::memcpy(&v16, &bytes[i * 6], 2);
        const double v = v16 / 257.0;
        int bin = int(std::lround(v));
        if (std::abs(v - std::floor(v) - 0.5) < 0.01)
            bin = int(std::rint(0.3 * rgb[i * 3] + 0.6 * rgb[i * 3 + 1] + 0.1 * rgb[i * 3 + 2]));
        ++bins[size_t(std::clamp(bin, 0, 255))];
    }
    return bins;
}

// 16-bit RGB samples as ImageMagick reads them, little-endian.
std::vector<uint16_t> imageMagickRgb16(const fs::path& file) {
    tvtest::TempDir tmp;
    const fs::path out = tmp / "p.rgb";
    const auto r = tvtest::run_tool(
        {"convert", file.string(), "-endian", "LSB", "-depth", "16", "rgb:" + out.string()});
    if (r.exitCode != 0) return {};
    const auto bytes = tvtest::read_file(out);
    std::vector<uint16_t> px(bytes.size() / 2);
    std::memcpy(px.data(), bytes.data(), px.size() * 2);
    return px;
}
}  // namespace

TEST_F(Controllers, BrightnessHistogramsOfRealPicturesMatchImageMagick) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick convert is not installed";
    const fs::path data = tvtest::shared_testdata();
    for (const char* name : {"jpeg/Canon_40D.jpg", "jpeg/landscape_6.jpg"}) {
        SCOPED_TRACE(name);
        auto doc = openDoc(data / name, "JPEG");
        ASSERT_TRUE(doc);
        auto* h = addTo<HistogramController>(*doc);
        // ImageMagick weighs the very pixels the window counts.
        const QImage shown = DocumentCommands::imageFromBitmap(*doc->imageDataLDR())
                                 .convertToFormat(QImage::Format_RGB888);
        tvtest::TempDir tmp;
        std::vector<uint8_t> rgb(size_t(shown.width()) * shown.height() * 3);
        for (int y = 0; y < shown.height(); ++y)
            std::memcpy(&rgb[size_t(y) * shown.width() * 3], shown.constScanLine(y),
                        size_t(shown.width()) * 3);
        tvtest::write_pnm(tmp / "shown.ppm", shown.width(), shown.height(), 3, rgb.data());
        const std::vector<int64_t> im = imageMagickBins(tmp / "shown.ppm", rgb);
        ASSERT_EQ(im.size(), 256u);
        int64_t total = 0, diff = 0, imWeighted = 0;
        for (int i = 0; i < 256; ++i) {
            total += im[size_t(i)];
            imWeighted += i * im[size_t(i)];
            diff += std::abs(im[size_t(i)] - h->histogram(0)[size_t(i)]);
        }
        ASSERT_EQ(total, int64_t(doc->wImage()) * doc->hImage());
        EXPECT_EQ(diff, 0);
        EXPECT_NEAR(h->mean(), double(imWeighted) / double(total), 1.0);
        EXPECT_EQ(h->histMean()->text(), QString::number(h->mean()));
        EXPECT_EQ(h->txtGrad256()->text(), "256");
        EXPECT_EQ(h->bps(), 8);
    }
    auto doc = openDoc(data / "jpeg/landscape_6.jpg", "JPEG");
    screenshotBothSchemes("histogram", [&] {
        auto* c = addTo<HistogramController>(*doc);
        return std::pair(c, doc.get());
    });
}

TEST_F(Controllers, SixteenBitTiffHistogramsAreCountedFromTheirOwnSamples) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("convert")) GTEST_SKIP() << "ImageMagick convert is not installed";
    const fs::path file = tvtest::shared_testdata() / "tiff/flower-rgb-contig-16.tif";
    auto doc = openDoc(file, "TIFF");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->bps(), 16);
    auto* h = addTo<HistogramController>(*doc);
    const std::vector<uint16_t> px = imageMagickRgb16(file);
    ASSERT_EQ(px.size(), size_t(doc->wImage()) * doc->hImage() * 3);
    Inspection::Bins256 lum{}, red{};
    for (size_t i = 0; i < px.size(); i += 3) {
        const double l = 0.3 * (px[i] >> 8) + 0.6 * (px[i + 1] >> 8) + 0.1 * (px[i + 2] >> 8);
        ++lum[size_t(std::rint(l))];
        ++red[px[i] / 256];
    }
    EXPECT_EQ(h->histogram(0), lum);
    EXPECT_EQ(h->histogram(1), red);
    EXPECT_EQ(h->bps(), 16);
    EXPECT_EQ(h->mean(), Inspection::getMoyenne(lum) << 8);
    EXPECT_EQ(h->median(), Inspection::getMedian(lum) << 8);
    EXPECT_EQ(h->txtGrad256()->text(), "65,536");

    // Each curve draws its own channel: the red view's path is the red
    // histogram's, not the last one handed over.
    QWidget* w = h->window();
    w->show();
    w->grab();
    const int32_t* r = h->histogram(1).data();
    HistoLumView* view = h->curveView(1);
    EXPECT_EQ(view->curHistoPath(),
              HistoLumView::curveFor(r, view->width(), float(view->height()), h->histMax()));
    EXPECT_NE(h->curveView(3)->curHistoPath(), view->curHistoPath());
    EXPECT_EQ(view->clr(), 1);

    // The deep window of a 16-bit document: absolute levels, no marks.
    auto* deep = addTo<Hist32Controller>(*doc);
    EXPECT_EQ(deep->window()->windowTitle(),
              "16-bit Brightness Histogram - flower-rgb-contig-16.tif");
    EXPECT_EQ(deep->field("lblLevel256")->text(), "65536");
    EXPECT_EQ(deep->field("txtDR")->text(), "n/a");
    for (QLabel* m : deep->marks()) EXPECT_TRUE(m->isHidden());
    EXPECT_EQ(deep->hist32View()->histo16Data().size(), 512u);
    int64_t sum = 0;
    for (int32_t n : deep->hist32View()->histo16Data()) sum += n;
    EXPECT_EQ(sum, int64_t(doc->wImage()) * doc->hImage());

    screenshotBothSchemes("histogram16", [&] {
        auto* c = addTo<HistogramController>(*doc);
        return std::pair(c, doc.get());
    });
    screenshotBothSchemes("hist16", [&] {
        auto* c = addTo<Hist32Controller>(*doc);
        return std::pair(c, doc.get());
    });
}

// The deep histogram window is moved as little as needed to have its whole
// frame inside the screen's available area (here 1280 x 970 above a panel).
TEST(Hist32Placement, TheFrameMovesInsideTheAvailableArea) {
    const QRect available(0, 0, 1280, 970);
    const struct {
        QRect frame, want;
    } cases[] = {
        {{100, 100, 660, 470}, {100, 100, 660, 470}},  // inside: stays
        {{100, 600, 660, 470}, {100, 500, 660, 470}},  // past the bottom edge
        {{700, 100, 660, 470}, {620, 100, 660, 470}},  // past the right edge
        {{-20, -10, 660, 470}, {0, 0, 660, 470}},      // above and left of it
        {{100, 100, 1400, 1100}, {0, 0, 1400, 1100}},  // larger: from the top-left
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hist32Controller::fittedFrame(c.frame, available), c.want)
            << c.frame.x() << "," << c.frame.y();
}

TEST_F(Controllers, DeepHistogramAndPropertiesOfARealHdrAgree) {
    TV_REQUIRE_TESTDATA();
    auto doc = openDoc(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", "Radiance RGBE");
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->histo32().size(), 65536 * 4);
    auto* deep = addTo<Hist32Controller>(*doc);
    EXPECT_EQ(deep->window()->windowTitle(), "32-bit Brightness Histogram - mpi_atrium_3.hdr");
    const Inspection::DeepStats& s = deep->stats();
    EXPECT_GT(s.dynamicRange, 1);
    EXPECT_LE(s.lowPerc, s.median);
    EXPECT_LE(s.median, s.highPerc);
    EXPECT_EQ(deep->field("txtDR")->text(), Inspection::dynamicRangeText(s.dynamicRange));
    EXPECT_EQ(deep->field("txtMaxAbs")->text(), Inspection::fmtValue(doc->pixMax()));
    // The marks that stay visible lie between the limits, in order.
    int lastX = -1, shown = 0;
    for (QLabel* m : deep->marks()) {
        if (m->isHidden()) continue;
        ++shown;
        EXPECT_GT(m->x(), lastX);
        EXPECT_LT(m->x(), deep->hist32View()->geometry().right() - 15);
        lastX = m->x();
    }
    EXPECT_GE(shown, 3);
    EXPECT_EQ(deep->marks()[4]->text(), "0");
    // Shown, the window lies inside the screen's available area, the
    // window manager's frame included once it is up (under_xserver.sh).
    deep->showWindow();
    QTest::qWait(500);
    const QRect available = deep->window()->screen()->availableGeometry();
    const QRect frame = deep->window()->frameGeometry();
    EXPECT_TRUE(available.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    deep->window()->hide();

    // The image properties show the same range, and "-" for capture data.
    auto* info = addTo<InfoController>(*doc);
    EXPECT_EQ(info->field("txtDR")->text(), deep->field("txtDR")->text());
    EXPECT_EQ(info->field("txtDepth")->text(), "96 bits");
    EXPECT_EQ(info->field("txtExposure")->text(), "-");
    EXPECT_EQ(info->field("txtWidth")->text(), QString::number(doc->wImage()));
    // pixMin 0 shows no range at all.
    doc->setPixMin(0);
    auto* none = addTo<InfoController>(*doc);
    EXPECT_EQ(none->field("txtDR")->text(), "");

    auto fresh = openDoc(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", "Radiance RGBE");
    screenshotBothSchemes("hist32", [&] {
        auto* c = addTo<Hist32Controller>(*fresh);
        return std::pair(c, fresh.get());
    });
    screenshotBothSchemes("properties_hdr", [&] {
        auto* c = addTo<InfoController>(*fresh);
        return std::pair(c, fresh.get());
    });
}

// A float EXR spanning about 1e-38 to 1e38 (openexr-images' WideFloatRange):
// the deep histogram and the image properties show its whole range, as
// worked out from the percentiles, not an int's limit.
TEST_F(Controllers, AWideFloatRangeIsShownWhole) {
    TV_REQUIRE_TESTDATA();
    auto doc = openDoc(tvtest::shared_testdata() / "exr/WideFloatRange.exr", "OpenEXR");
    ASSERT_TRUE(doc);
    auto* deep = addTo<Hist32Controller>(*doc);
    const Inspection::DeepStats& s = deep->stats();
    ASSERT_GT(doc->pixMin(), 0.f);
    // About 4e30: far past an int.
    EXPECT_GT(s.dynamicRange, 2147483647.0);
    EXPECT_LE(s.dynamicRange, double(doc->pixMax()) / double(doc->pixMin()));
    EXPECT_EQ(deep->field("txtDR")->text(), Inspection::dynamicRangeText(s.dynamicRange));
    EXPECT_NE(deep->field("txtDR")->text(), "2,147,483,647:1");
    auto* info = addTo<InfoController>(*doc);
    EXPECT_EQ(info->field("txtDR")->text(), deep->field("txtDR")->text());
}

// Escape closes the windows that only show something, as their close button
// does, whichever of their controls has the focus: the image properties,
// both histogram windows, the histogram panel and the loupe.
TEST_F(Controllers, EscapeClosesTheWindowsThatOnlyShow) {
    TV_REQUIRE_TESTDATA();
    auto hdr = openDoc(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", "Radiance RGBE");
    auto jpeg = openDoc(tvtest::shared_testdata() / "jpeg/landscape_6.jpg", "JPEG");
    ASSERT_TRUE(hdr && jpeg);
    const struct {
        const char* name;
        std::function<WindowController*()> make;
    } windows[] = {
        {"image properties", [&] { return addTo<InfoController>(*hdr); }},
        {"32-bit histogram", [&] { return addTo<Hist32Controller>(*hdr); }},
        {"histogram", [&] { return addTo<HistogramController>(*jpeg); }},
        {"histogram panel", [&] { return addTo<HistoSettings>(*jpeg); }},
        {"loupe", [&] { return addTo<TMPreviewLoupe>(*hdr); }},
    };
    for (const auto& c : windows) {
        SCOPED_TRACE(c.name);
        QPointer<WindowController> controller = c.make();
        ASSERT_TRUE(controller);
        Document* doc = controller->document();
        QPointer<QWidget> w = controller->window();
        controller->showWindow();
        w->activateWindow();
        ASSERT_TRUE(tvtest::waitExposed(w));
        // Tab to the first control that takes the focus, if any.
        QTest::keyClick(w, Qt::Key_Tab);
        QWidget* target = w->focusWidget() ? w->focusWidget() : w.data();
        // A modifier makes it another key: the window stays.
        QTest::keyClick(target, Qt::Key_Escape, Qt::ShiftModifier);
        ASSERT_TRUE(w && w->isVisible());
        QTest::keyClick(target, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(!w || !w->isVisible()) << "Escape left the window open";
        const auto& held = doc->windowControllers();
        EXPECT_EQ(std::count(held.begin(), held.end(), controller.data()), 0)
            << "the document still holds the closed window";
    }
}

// ---------------------------------------------------------------- image properties

TEST_F(Controllers, CaptureDataOfRealCameraJpegsMatchExiftool) {
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const fs::path dir = tvtest::shared_testdata() / "jpeg";
    int checked = 0;
    for (const char* name : {"Canon_40D.jpg", "canon_s40_exif_bigendian.jpg", "nikon_p6000_gps.jpg",
                             "sony-alpha-6000.jpg", "olympus_e510_xmp.jpg"}) {
        SCOPED_TRACE(name);
        const auto r = tvtest::run_tool({"exiftool", "-s", "-n", "-EXIF:ExposureTime",
                                         "-EXIF:FNumber", "-EXIF:ISO", "-EXIF:Model",
                                         "-EXIF:DateTimeOriginal", (dir / name).string()});
        ASSERT_EQ(r.exitCode, 0);
        std::map<std::string, std::string> tags;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon), value = line.substr(colon + 1);
            key.erase(key.find_last_not_of(' ') + 1);
            value.erase(0, value.find_first_not_of(' '));
            tags[key] = value;
        }
        auto doc = openDoc(dir / name, "JPEG");
        ASSERT_TRUE(doc);
        auto* info = addTo<InfoController>(*doc);
        EXPECT_EQ(info->field("txtDepth")->text(), "24 bits");
        if (tags.count("Model")) {
            // exiftool drops the trailing blanks the camera wrote.
            EXPECT_EQ(info->field("txtModel")->text().trimmed().toStdString(), tags["Model"]);
        }
        if (tags.count("DateTimeOriginal")) {
            EXPECT_EQ(info->field("txtDate")->text().toStdString(), tags["DateTimeOriginal"]);
        }
        // No speed in the EXIF block (some cameras keep it in their maker
        // notes only): "-".
        EXPECT_EQ(info->field("txtISO")->text().toStdString(),
                  tags.count("ISO") && !tags["ISO"].empty() ? tags["ISO"] : "-");
        if (tags.count("FNumber")) {
            const QString f = info->field("txtAperture")->text();
            ASSERT_TRUE(f.startsWith("f/")) << f.toStdString();
            EXPECT_NEAR(f.mid(2).toDouble(), std::stod(tags["FNumber"]), 0.051);
        }
        if (tags.count("ExposureTime")) {
            // "1/250 sec." or "2.50 sec." against exiftool's number.
            QString t = info->field("txtExposure")->text();
            ASSERT_TRUE(t.endsWith(" sec.")) << t.toStdString();
            t.chop(5);
            const double shown = t.startsWith("1/") ? 1.0 / t.mid(2).toDouble() : t.toDouble();
            EXPECT_NEAR(shown / std::stod(tags["ExposureTime"]), 1.0, 0.02);
            ++checked;
        }
    }
    EXPECT_GE(checked, 3);
    auto doc = openDoc(dir / "Canon_40D.jpg", "JPEG");
    screenshotBothSchemes("properties_jpeg", [&] {
        auto* c = addTo<InfoController>(*doc);
        return std::pair(c, doc.get());
    });
}

// ---------------------------------------------------------------- embedded settings

namespace {
// The settings packet the final rendering stores with its result.
QByteArray settingsPacket(int method, const float* settings) {
    const int32_t n = embed_xmp(0, method, settings, 0, nullptr, nullptr);
    if (n <= 0) return {};
    QByteArray out(n + 1, '\0');
    if (embed_xmp(1, method, settings, 0, nullptr, out.data()) <= 0) return {};
    out.truncate(n);
    return out;
}

// A copy of a real JPEG carrying `packet` as its XMP, written by exiftool.
bool jpegWithXmp(const fs::path& out, const std::string& packet, const fs::path& tmp) {
    fs::copy_file(tvtest::shared_testdata() / "jpeg/Canon_40D.jpg", out,
                  fs::copy_options::overwrite_existing);
    const fs::path xmp = tmp / "packet.xmp";
    tvtest::write_file(xmp, packet.data(), packet.size());
    return tvtest::run_tool({"exiftool", "-m", "-q", "-overwrite_original", "-XMP<=" + xmp.string(),
                             out.string()})
               .exitCode == 0;
}
}  // namespace

TEST_F(Controllers, EmbeddedSettingsOfAResultAndOfBrokenCopies) {
    installInspectionControllers(ShellControllers::shared());
    float p[60] = {0};
    def_param(3, p);
    p[3] = 0.6f;
    p[12] = 1.5f;
    const QByteArray packet = settingsPacket(3, p);
    ASSERT_FALSE(packet.isEmpty());

    // A result just rendered: its settings are the document's final ones.
    MyDocument result;
    result.setFileName("/photos/result.tif");
    result.setXmpFinalData(packet);
    result.setProcessingMethod(3);
    DocumentSaving::getEmbeddedSettings(result);
    const int at = result.hasWinCtrl("EmbeddedSettings");
    ASSERT_GE(at, 0);
    auto* es = qobject_cast<EmbeddedSettings*>(result.windowControllerAt(at));
    ASSERT_NE(es, nullptr);
    EXPECT_TRUE(es->isVisible());
    EXPECT_EQ(es->window()->windowTitle(), "HDR Settings - result.tif");
    EXPECT_EQ(es->txtMethod()->text(), "Devareze Rivudorid");
    ASSERT_EQ(es->rows().size(), 11u);
    EXPECT_EQ(es->window()->findChild<QLabel*>("settingLabel4")->text(), "White Clip:");
    EXPECT_EQ(es->window()->findChild<QLabel*>("settingValue4")->text(), "4.0");
    EXPECT_EQ(es->window()->findChild<QLabel*>("settingValue8")->text(), "1.5");
    // The rows fit the window: the last one ends above its bottom.
    auto* last = es->window()->findChild<QLabel*>("settingValue10");
    ASSERT_NE(last, nullptr);
    EXPECT_LE(last->geometry().bottom(), es->window()->height());
    es->close();
    // Every label and value of every method is shown whole ("Lighting
    // Adjustments:" was cut to "ighting Adjustments:").
    for (int method : {1, 2, 3, 4, 10, 11, 15}) {
        SCOPED_TRACE(method);
        float m[60] = {0};
        def_param(method, m);
        MyDocument d;
        d.setXmpFinalData(settingsPacket(method, m));
        d.setProcessingMethod(method);
        auto* c = addTo<EmbeddedSettings>(d);
        c->showWindow();
        for (QLabel* l : c->window()->findChildren<QLabel*>()) {
            if (!l->objectName().startsWith("setting")) continue;
            EXPECT_LE(l->fontMetrics().horizontalAdvance(l->text()), l->width())
                << l->text().toStdString();
            EXPECT_LE(l->fontMetrics().height(), l->height()) << l->text().toStdString();
            EXPECT_LE(l->geometry().right(), c->window()->width()) << l->text().toStdString();
        }
        c->close();
    }
    screenshotBothSchemes("embedded_settings", [&] {
        auto* c = addTo<EmbeddedSettings>(result);
        return std::pair(c, &result);
    });

    // Settings of methods without a table never show.
    for (int method : {13, 14}) {
        SCOPED_TRACE(method);
        MyDocument d;
        d.setXmpFinalData(settingsPacket(method, p));
        d.setProcessingMethod(method);
        DocumentSaving::getEmbeddedSettings(d);
        EXPECT_EQ(d.hasWinCtrl("EmbeddedSettings"), -1);
        auto* c = new EmbeddedSettings;
        d.addWindowController(c);
        c->showWindow();
        EXPECT_EQ(d.hasWinCtrl("EmbeddedSettings"), -1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Real files: the packet written into a camera JPEG by exiftool opens
    // the window; a packet exiftool wrote cut short, or no packet at all,
    // closes it and nothing crashes.
    TV_REQUIRE_TESTDATA();
    if (!tvtest::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    tvtest::TempDir tmp;
    const std::string good = packet.toStdString();
    std::string cut = good;
    const auto method = cut.find("<wqtm:Method>");
    ASSERT_NE(method, std::string::npos);
    cut.erase(method + 20, 300);  // the method's name and the rows after it
    const struct {
        const char* name;
        std::string packet;
        bool opens;
    } files[] = {{"intact", good, true}, {"cut", cut, false}, {"removed", "", false}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const fs::path file = tmp / (std::string(f.name) + ".jpg");
        if (f.packet.empty()) {
            fs::copy_file(tvtest::shared_testdata() / "jpeg/Canon_40D.jpg", file);
            ASSERT_EQ(tvtest::run_tool(
                          {"exiftool", "-q", "-overwrite_original", "-XMP:all=", file.string()})
                          .exitCode,
                      0);
        } else {
            ASSERT_TRUE(jpegWithXmp(file, f.packet, tmp.path()));
        }
        auto d = openDoc(file, "JPEG");
        ASSERT_TRUE(d);
        DocumentSaving::getEmbeddedSettings(*d);
        const int i = d->hasWinCtrl("EmbeddedSettings");
        EXPECT_EQ(i >= 0, f.opens);
        if (i >= 0) {
            auto* c = qobject_cast<EmbeddedSettings*>(d->windowControllerAt(i));
            EXPECT_EQ(c->window()->findChild<QLabel*>("settingValue4")->text(), "4.0");
        }
        // A window made anyway closes itself unless it has rows to show.
        auto* c = new EmbeddedSettings;
        d->addWindowController(c);
        c->showWindow();
        EXPECT_EQ(d->hasWinCtrl("EmbeddedSettings") >= 0, f.opens);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// ---------------------------------------------------------------- HDR viewer

TEST_F(Controllers, TheViewerShowsThePixelUnderThePointerOfATinyPicture) {
    MyDocument doc;
    // 2 x 2 with distinct corners; only (1, 1) lies inside the viewer's
    // rule (column 0 and the top row are never shown).
    QByteArray rgbe(16, '\0');
    const uint8_t rows[2][8] = {{10, 20, 30, 40, 50, 60, 136, 137},
                                {70, 80, 90, 100, 110, 120, 138, 139}};
    std::memcpy(rgbe.data(), rows[0], 8);
    std::memcpy(rgbe.data() + 8, rows[1], 8);
    doc.setImageDataHDR(rgbe);
    doc.setW(2);
    doc.setH(2);
    doc.setBps(32);
    doc.setSpp(3);
    doc.setIsHdrType(1);
    auto* wq = new FakeWQWindowController;
    doc.addWindowController(wq);
    auto* viewer = addTo<HDRViewerController>(doc);
    viewer->setAbsoluteEchelle(1.f);
    const float s = std::ldexp(1.f, 139 - 136);
    const struct {
        float x, y;
        bool inside;
        const char* val;
    } moves[] = {
        {1.f, 1.f, true, ""},  // the bottom-right pixel (1, row 1)
        {0.f, 1.f, false, " "},
        {1.f, 2.f, false, " "},
        {1.2f, 0.8f, true, ""},
    };
    for (const auto& m : moves) {
        NotificationCenter::defaultCenter().post("coordChange", wq,
                                                 {{"coordX", m.x}, {"coordY", m.y}});
        if (m.inside) {
            EXPECT_EQ(viewer->readout("txtX"), "1");
            EXPECT_EQ(viewer->readout("txtY"), "1");
            EXPECT_EQ(viewer->readout("txtR"), QString::asprintf("%.4g", double(80 * s * 255)));
            EXPECT_EQ(viewer->readout("txtB"), QString::asprintf("%.4g", double(120 * s * 255)));
            EXPECT_EQ(viewer->readout("txtVal"),
                      QString::asprintf("%.4g", (0.3 * 80 + 0.6 * 100 + 0.1 * 120) * s * 255));
            EXPECT_FALSE(viewer->shownImage().isNull());
        } else {
            EXPECT_EQ(viewer->readout("txtX"), " ");
            EXPECT_EQ(viewer->readout("txtVal"), " ");
            EXPECT_TRUE(viewer->shownImage().isNull());
            // The channel readouts keep their last texts.
            EXPECT_NE(viewer->readout("txtR"), "");
        }
    }
    // Posts from another window are not followed (followed, this one
    // would blank the readouts).
    FakeWQWindowController other;
    viewer->setAbsoluteEchelle(1.f);
    NotificationCenter::defaultCenter().post("coordChange", &other,
                                             {{"coordX", 0.f}, {"coordY", 0.f}});
    EXPECT_EQ(viewer->readout("txtX"), "1");
    // The zoom commands keep the scale in step.
    viewer->setAbsoluteEchelle(2.f);
    viewer->setEchelle(4.f);
    EXPECT_FLOAT_EQ(viewer->echelle(), 0.5f);
    // A document that stopped being HDR is not followed.
    doc.setIsHdrType(0);
    NotificationCenter::defaultCenter().post("coordChange", wq, {{"coordX", 2.f}, {"coordY", 2.f}});
    EXPECT_EQ(viewer->readout("txtX"), "1");

    // Its tone-mapping button hands over to the adjustments window, which
    // closes the viewer first.
    doc.setIsHdrType(1);
    viewer->btnTM()->click();
    EXPECT_EQ(doc.hasHDRViewer(), -1);
    EXPECT_GE(doc.hasWinCtrl("PreviewAndAdjust"), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(Controllers, TheViewerFollowsTheMouseOverAMergedBracket) {
    TV_REQUIRE_TESTDATA();
    installInspectionControllers(ShellControllers::shared());
    // A real bracket merged as the merge road does, at half size.
    const auto dir = tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb";
    const std::initializer_list<const char*> files = {"IMG_4209.jpg", "IMG_4210.jpg",
                                                      "IMG_4211.jpg"};
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(tvtest::decode_bracket(dir, files, 2, src, w, h), "");
    QList<QByteArray> records;
    for (const char* f : files) {
        const auto b = tvtest::read_file(dir / f);
        records << MetaData::getMetaData(
            QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size())));
    }
    MergeToHDR merge;
    merge.setImageDims(w, h, 3, 8);
    merge.setImageCount(3);
    merge.setDeltaT(MetaData::getEV(records));
    merge.setCamCurve(merge.makeCurve(2.2f, 0));
    GhostRequest none{0, 0};
    const QByteArray merged = merge.mergeImagesToHDR(1, src.data(), src.size(), 1, 0.f, &none);
    ASSERT_EQ(merged.size(), 4 * w * h);
    auto doc = std::make_unique<MyDocument>();
    doc->setImageDataHDR(merged);
    doc->setW(w);
    doc->setH(h);
    doc->setBps(32);
    doc->setSpp(3);
    doc->setIsHdrType(1);
    doc->setDocType("Radiance RGBE");
    doc->setPixMin(merge.imMin());
    doc->setPixMax(merge.imMax());
    doc->setPixMoy(merge.imMoy());
    doc->setFileName("/photos/venice.hdr");
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc->addWindowController(wq);
    wq->showWindow();
    wq->scaleImageTo(1.f);
    wq->createHDRViewer();
    const int at = doc->hasHDRViewer();
    ASSERT_GE(at, 0);
    auto* viewer = qobject_cast<HDRViewerController*>(doc->windowControllerAt(at));
    ASSERT_NE(viewer, nullptr);
    // The whole title fits in the window manager's bar (the title in a bold
    // face beside the bar's buttons), also after a save under a longer
    // name; the views stay in the middle of the wider window.
    const auto titleFits = [&](const char* when) {
        SCOPED_TRACE(when);
        QWidget* vw = viewer->window();
        QFont bold = QApplication::font("QMdiSubWindowTitleBar");
        bold.setBold(true);
        const QFontMetrics fm(bold);
        EXPECT_TRUE(vw->windowTitle().startsWith("HDR Viewer - "))
            << vw->windowTitle().toStdString();
        EXPECT_GE(vw->width(), fm.horizontalAdvance(vw->windowTitle()) + 3 * fm.height());
        const QRect shown = viewer->hdrView()->geometry();
        EXPECT_NEAR(shown.left(), vw->width() - shown.right() - 1, 1) << "off the middle";
        // Beside the document window, not over its picture.
        EXPECT_LE(vw->frameGeometry().right(), wq->window()->frameGeometry().left());
    };
    titleFits("opened");
    doc->setFileName("/photos/venice_canal_at_dusk.hdr");
    titleFits("renamed");
    viewer->window()->grab().save(screens() + "/inspect_hdr_viewer_long_title.png");
    // A window the user opens takes the keyboard.
    EXPECT_FALSE(viewer->window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    // One picture pixel a point at 100 %: the readouts are the pixel's.
    viewer->setAbsoluteEchelle(1.f);
    QWidget* view = wq->imageView();
    const int W = doc->wImage();
    const auto* px = reinterpret_cast<const uint8_t*>(doc->imageDataHDR().constData());
    for (QPoint p : {QPoint(40, 30), QPoint(200, 120), QPoint(W - 5, 10)}) {
        if (p.x() >= view->width() || p.y() >= view->height()) continue;
        QTest::mouseMove(view, p);
        QCoreApplication::processEvents();
        const int x = p.x(), row = doc->hImage() - (view->height() - p.y());
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(row));
        ASSERT_EQ(viewer->readout("txtX"), QString::number(x));
        ASSERT_EQ(viewer->readout("txtY"), QString::number(row));
        const uint8_t* line = px + int64_t(row) * 4 * W;
        const float s = std::ldexp(1.f, int(line[3 * W + x]) - 136);
        EXPECT_EQ(viewer->readout("txtG"),
                  QString::asprintf("%.4g", double(line[W + x] * s * 255)));
        EXPECT_EQ(viewer->shownImage().size(), viewer->hdrView()->size());
    }
    const QString shot = screens() + "/inspect_hdr_viewer_with_document.png";
    viewer->window()->grab().save(shot);

    // The help area opens and closes at the bottom and is remembered.
    const int open = viewer->window()->height();
    viewer->clickHDRHelp(false);
    EXPECT_LT(viewer->window()->height(), open);
    EXPECT_TRUE(viewer->btnTM()->isHidden());
    viewer->close();
    EXPECT_EQ(UserDefaults::standard().stringForKey("HideHDRHelp"), "YES");
    EXPECT_EQ(doc->hasHDRViewer(), -1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* again = addTo<HDRViewerController>(*doc);
    EXPECT_FALSE(again->isHelpOpen());
    EXPECT_FALSE(again->btnHDRHelp()->isChecked());
    again->clickHDRHelp(true);
    again->saveSettings();
    EXPECT_EQ(UserDefaults::standard().stringForKey("HideHDRHelp"), "NO");

    screenshotBothSchemes("hdr_viewer", [&] {
        auto* c = addTo<HDRViewerController>(*doc);
        c->setAbsoluteEchelle(1.f);
        c->hdrDisplay(w / 2, h / 2, 0);
        return std::pair(c, doc.get());
    });
    wq->close();
}

// ---------------------------------------------------------------- unwrap

namespace {

// Renders an equirectangular panorama (2w x h, 8-bit RGB) onto a mirror
// ball filling a w x h picture, the inverse of the unwrap's mapping.
std::vector<uint8_t> renderBall(const std::vector<uint8_t>& pano, int w, int h) {
    const int W = 2 * w;
    std::vector<uint8_t> ball(size_t(w) * h * 3, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = 2.0 * (x + 0.5) / w - 1, v = 1 - 2.0 * (y + 0.5) / h;
            const double r = std::hypot(u, v);
            if (r >= 1) continue;
            const double b = std::atan2(v, u), a = 2 * std::asin(r);
            const double theta = std::acos(std::clamp(std::sin(a) * std::sin(b), -1.0, 1.0));
            const double phi = std::atan2(std::cos(a), -std::sin(a) * std::cos(b));
            double j = phi * (W - 1) / (2 * M_PI) + W / 4;
            j = std::fmod(j + W, double(W));
            const int pj = std::clamp(int(std::lround(j)) % W, 0, W - 1);
            const int pi = std::clamp(int(std::lround(theta * (h - 1) / M_PI)), 0, h - 1);
            std::memcpy(&ball[(size_t(y) * w + x) * 3], &pano[(size_t(pi) * W + pj) * 3], 3);
        }
    return ball;
}

// RGBE bytes of 8-bit RGB (value / 255 as the linear value).
QByteArray rgbeOf(const std::vector<uint8_t>& px, int w, int h) {
    QByteArray out(w * h * 4, '\0');
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &px[(size_t(y) * w + x) * 3];
            const double m = std::max({p[0], p[1], p[2]}) / 255.0;
            if (m <= 1e-32) continue;
            int e = 0;
            const double f = std::frexp(m, &e);
            uint8_t* row = reinterpret_cast<uint8_t*>(out.data()) + y * 4 * w;
            for (int c = 0; c < 3; ++c) row[c * w + x] = uint8_t(p[c] / 255.0 * f * 256 / m);
            row[3 * w + x] = uint8_t(e + 128);
        }
    return out;
}

}  // namespace

TEST_F(Controllers, UnwrapOfAMirrorBallMadeFromARealPhotograph) {
    TV_REQUIRE_TESTDATA();
    // The panorama: a real landscape stretched to 2:1.
    const QImage photo(q(tvtest::shared_testdata() / "jpeg/landscape_6.jpg"));
    ASSERT_FALSE(photo.isNull());
    const int w = 256, h = 256, W = 2 * w;
    const QImage panoImage = photo.scaled(W, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> pano(size_t(W) * h * 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(&pano[size_t(y) * W * 3], panoImage.constScanLine(y), size_t(W) * 3);
    const std::vector<uint8_t> ball = renderBall(pano, w, h);
    QImage ballImage(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        std::memcpy(ballImage.scanLine(y), &ball[size_t(y) * w * 3], size_t(w) * 3);
    ballImage.save(screens() + "/inspect_unwrap_ball.png");

    RemapController remap;
    remap.window();
    EXPECT_TRUE(remap.progressBar()->isHidden());
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        remap.setInterpolation(mode);
        const QImage out = remap.ldrRemap(ballImage);
        ASSERT_EQ(out.size(), QSize(W, h));
        // While it ran the dialog showed only its bar, which ended full.
        EXPECT_FALSE(remap.progressBar()->isHidden());
        EXPECT_TRUE(remap.btnOK()->isHidden());
        ASSERT_FALSE(remap.progressShown().empty());
        EXPECT_EQ(remap.progressShown().back(), 100);
        EXPECT_TRUE(std::is_sorted(remap.progressShown().begin(), remap.progressShown().end()));
        // The unwrap gives the panorama back, away from the poles and the
        // ball's rim (the direction straight behind, at the panorama's
        // left and right ends).
        double diff = 0;
        int n = 0;
        for (int y = h / 5; y < 4 * h / 5; ++y)
            for (int x = W / 8; x < 7 * W / 8; ++x) {
                const uint8_t* a = out.constScanLine(y) + x * 3;
                const uint8_t* b = &pano[(size_t(y) * W + x) * 3];
                for (int c = 0; c < 3; ++c) diff += std::abs(int(a[c]) - int(b[c]));
                n += 3;
            }
        EXPECT_LT(diff / n, 16.0);
        out.save(screens() + QString("/inspect_unwrap_%1.png").arg(mode));
    }

    // The 32-bit road: saved as .hdr and as TIFF, read by outside tools.
    remap.setInterpolation(MirrorBall::Spline16);
    const QByteArray hdrOut = remap.hdrRemap(rgbeOf(ball, w, h), w, h);
    ASSERT_EQ(hdrOut.size(), W * h * 4);
    tvtest::TempDir tmp;
    const fs::path hdrFile = tmp / "unwrapped.hdr";
    ASSERT_EQ(wq_io_rgbe_write(hdrFile.string().c_str(), W, h, nullptr, nullptr,
                               reinterpret_cast<const uint8_t*>(hdrOut.constData())),
              h);
    const QImage ldr = remap.ldrRemap(ballImage);
    const fs::path tifFile = tmp / "unwrapped.tif";
    ImageInfoRecord info{};
    info.width = W;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 72;
    info.orientation = 1;
    ASSERT_EQ(buf2tif(ldr.constBits(), &info, int(ldr.bytesPerLine()), nullptr, nullptr, nullptr, 0,
                      nullptr, 0, nullptr, 0, nullptr, tifFile.string().c_str()),
              h);
    if (tvtest::have_tool("tiffinfo")) {
        const auto r = tvtest::run_tool({"tiffinfo", tifFile.string()});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Image Width: 512 Image Length: 256"), std::string::npos) << r.out;
    }
    if (tvtest::have_tool("identify")) {
        const auto r = tvtest::run_tool({"identify", "-format", "%w %h", hdrFile.string()});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "512 256");
    }
    if (tvtest::have_tool("pfsin") && tvtest::have_tool("pfsout")) {
        const fs::path pfm = tmp / "unwrapped.pfm";
        const fs::path stream = tmp / "unwrapped.pfs";
        ASSERT_EQ(tvtest::run_redirected({"pfsin", hdrFile.string()}, {}, stream), 0);
        ASSERT_EQ(tvtest::run_redirected({"pfsout", pfm.string()}, stream, {}), 0);
        tvtest::FloatImage img;
        ASSERT_TRUE(tvtest::read_pfm(pfm, img));
        EXPECT_EQ(img.w, W);
        EXPECT_EQ(img.h, h);
        // The HDR unwrap carries the same picture as the 8-bit one.
        double diff = 0;
        int n = 0;
        for (int y = h / 5; y < 4 * h / 5; y += 3)
            for (int x = W / 8; x < 7 * W / 8; x += 3) {
                const float v = img.rgb[(size_t(y) * W + x) * 3 + 1];
                diff += std::abs(std::clamp(v, 0.f, 1.f) * 255 - ldr.constScanLine(y)[x * 3 + 1]);
                ++n;
            }
        EXPECT_LT(diff / n, 3.0);
    }

    // A picture below 4 x 4 is refused with an "Error" alert.
    QString title;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        title = r.title;
        return AlertAnswer{};
    });
    EXPECT_TRUE(remap.ldrRemap(QImage(3, 3, QImage::Format_RGB888)).isNull());
    EXPECT_EQ(title, "Error");
    title.clear();
    EXPECT_TRUE(remap.hdrRemap(QByteArray(36, '\x40'), 3, 3).isEmpty());
    EXPECT_EQ(title, "Error");
}

TEST_F(Controllers, TheDocumentsUnwrapCommandRunsTheDialog) {
    installInspectionControllers(ShellControllers::shared());
    MyDocument doc;
    auto bmp = WQBitmap::make(8, 8, 3, 8, false, "NSCalibratedRGBColorSpace");
    for (size_t i = 0; i < bmp->pixels.size(); ++i) bmp->pixels[i] = uint8_t(i);
    doc.setImageDataLDR(std::move(bmp));
    doc.setW(8);
    doc.setH(8);
    doc.setBps(8);
    doc.setSpp(3);
    // Cancel changes nothing; OK makes the picture twice as wide.
    int calls = 0;
    ModalRunner::setResponder([&](WindowController& c) {
        ++calls;
        auto* r = qobject_cast<RemapController*>(&c);
        EXPECT_NE(r, nullptr);
        EXPECT_EQ(c.window()->windowTitle(), "Unwrap Mirror Ball - Untitled");
        return calls == 1 ? 0 : 1;
    });
    EXPECT_FALSE(DocumentCommands::remap(doc));
    EXPECT_EQ(doc.wImage(), 8);
    EXPECT_TRUE(DocumentCommands::remap(doc));
    EXPECT_EQ(doc.wImage(), 16);
    EXPECT_EQ(doc.hImage(), 8);
    EXPECT_EQ(doc.hasWinCtrl("RemapWindow"), -1);

    // 16-bit pictures keep their depth, and the fourth sample of the
    // output (declared without alpha) follows the nearest source pixel.
    QImage deep(8, 8, QImage::Format_RGBA64);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            deep.setPixelColor(x, y,
                               QColor::fromRgba64(qRgba64(quint16(x * 8000), quint16(y * 8000),
                                                          30000, quint16(60000 - x))));
    RemapController remap;
    remap.setInterpolation(MirrorBall::Spline16);
    const QImage out = remap.ldrRemap(deep);
    ASSERT_EQ(out.size(), QSize(16, 8));
    EXPECT_EQ(out.format(), QImage::Format_RGBX64);
    for (int y = 0; y < 8; ++y) {
        const auto* row = reinterpret_cast<const quint16*>(out.constScanLine(y));
        for (int x = 0; x < 16; ++x) {
            EXPECT_GE(row[x * 4 + 3], 60000 - 7);
            EXPECT_NEAR(row[x * 4 + 2], 30000, 1);
        }
    }

    // A 16-bit document through the real window and OK: the unwrapped
    // picture keeps 16-bit samples that no 8-bit picture could hold.
    MyDocument deepDoc;
    auto deepBmp = WQBitmap::make(8, 8, 3, 16, false, "NSCalibratedRGBColorSpace");
    ASSERT_TRUE(deepBmp);
    const quint16 colour[3] = {12345, 30001, 54321};
    for (int y = 0; y < 8; ++y) {
        auto* row = reinterpret_cast<quint16*>(deepBmp->row(y));
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) row[3 * x + c] = colour[c];
    }
    deepDoc.setImageDataLDR(std::move(deepBmp));
    deepDoc.setW(8);
    deepDoc.setH(8);
    deepDoc.setBps(16);
    deepDoc.setSpp(3);
    ModalRunner::setResponder([&](WindowController& c) {
        EXPECT_NE(qobject_cast<RemapController*>(&c), nullptr);
        return 1;
    });
    ASSERT_TRUE(DocumentCommands::remap(deepDoc));
    ModalRunner::setResponder({});
    EXPECT_EQ(deepDoc.wImage(), 16);
    EXPECT_EQ(deepDoc.hImage(), 8);
    const std::shared_ptr<WQBitmap> unwrapped = deepDoc.imageDataLDR();
    ASSERT_TRUE(unwrapped);
    ASSERT_EQ(unwrapped->bitsPerSample, 16);
    ASSERT_EQ(unwrapped->width, 16);
    int off = 0;
    for (int y = 0; y < unwrapped->height; ++y) {
        const auto* row = reinterpret_cast<const quint16*>(unwrapped->row(y));
        for (int x = 0; x < unwrapped->width; ++x)
            for (int c = 0; c < 3; ++c)
                off += std::abs(int(row[x * unwrapped->samplesPerPixel + c]) - colour[c]) > 1;
    }
    EXPECT_EQ(off, 0);

    screenshotBothSchemes("unwrap", [&] {
        auto* c = addTo<RemapController>(doc);
        return std::pair(c, &doc);
    });
}

// Unwrap Mirror Ball opened in a far corner of the screen, away from the
// picture it unwraps: it opens beside the document window, right then left
// where the screen has the room, else over the window's right edge; always
// on the screen's free area. Also on a real X server with its window
// manager (test_unwrap_placement_xserver).
TEST_F(Controllers, UnwrapOpensBesideItsDocumentWindow) {
    installInspectionControllers(ShellControllers::shared());
    ShellControllers::shared().wqWindowController = [] {
        return std::make_unique<WQWindowController>();
    };
    const QRect s = QGuiApplication::primaryScreen()->availableGeometry();
    const int third = s.width() / 3;
    const struct Case {
        const char* what;
        QRect doc;  // the document window's place and size
        int side;   // +1 on its right, -1 on its left, 0 over its right edge
    } cases[] = {
        {"room on the right", {s.x() + 20, s.y() + 60, third, 300}, +1},
        {"room on the left only", {s.right() - third - 20, s.y() + 80, third, 300}, -1},
        {"no room beside it", {s.x() + 10, s.y() + 40, s.width() - 40, 300}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MyDocument doc;
        auto bmp = WQBitmap::make(64, 48, 3, 8, false, "NSCalibratedRGBColorSpace");
        for (size_t i = 0; i < bmp->pixels.size(); ++i) bmp->pixels[i] = uint8_t(i);
        doc.setImageDataLDR(std::move(bmp));
        doc.setW(64);
        doc.setH(48);
        doc.setBps(8);
        doc.setSpp(3);
        doc.makeWindowControllers();
        ASSERT_NE(doc.wqController(), nullptr);
        QWidget* docWindow = doc.wqController()->window();
        doc.wqController()->showWindow();
        ASSERT_TRUE(tvtest::waitExposed(docWindow));
        docWindow->setGeometry(c.doc);
        QTest::qWait(300);  // the window manager's frame
        QRect docFrame, frame;
        bool shown = false;
        // The real dialog, shown modally: its frame is read once it is on
        // the screen, then it is cancelled.
        QTimer poll;
        QElapsedTimer waited;
        waited.start();
        QObject::connect(&poll, &QTimer::timeout, [&] {
            const int i = doc.hasWinCtrl("RemapWindow");
            auto* r = i >= 0 ? qobject_cast<RemapController*>(doc.windowControllerAt(i)) : nullptr;
            if (!r) return;
            if (!r->window()->isVisible() && waited.elapsed() < 5000) return;
            if (!shown) {
                shown = r->window()->isVisible();
                waited.restart();
                return;
            }
            if (waited.elapsed() < 400) return;
            frame = r->window()->frameGeometry();
            docFrame = docWindow->frameGeometry();
            // The screen as the photographer sees it (on the offscreen
            // platform: the windows' contents only).
            const bool saved = QGuiApplication::primaryScreen()->grabWindow(0).save(
                screens() + "/unwrap_beside_" + QString::number(c.side + 1) + ".png");
            EXPECT_TRUE(saved);
            r->kiesCancel();
        });
        poll.start(20);
        EXPECT_FALSE(DocumentCommands::remap(doc));
        poll.stop();
        ASSERT_TRUE(shown);
        const std::string where =
            std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " +
            std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + " beside " +
            std::to_string(docFrame.x()) + "," + std::to_string(docFrame.y()) + " " +
            std::to_string(docFrame.width()) + "x" + std::to_string(docFrame.height());
        EXPECT_TRUE(s.contains(frame)) << where;
        // Top edges together (the two title bars may differ a little).
        EXPECT_NEAR(frame.y(), docFrame.y(), c.side ? 12 : 24) << where;
        if (c.side > 0) {
            EXPECT_GE(frame.left(), docFrame.right()) << where;
            EXPECT_LE(frame.left() - docFrame.right(), 24) << where;
        } else if (c.side < 0) {
            EXPECT_LE(frame.right(), docFrame.left()) << where;
            EXPECT_LE(docFrame.left() - frame.right(), 24) << where;
        } else {
            EXPECT_TRUE(frame.intersects(docFrame)) << where;
            EXPECT_NEAR(frame.right(), docFrame.right() + 20, 12) << where;
        }
        doc.closeAllWindows();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// ---------------------------------------------------------------- from the menu

TEST(InspectionMenu, TheViewMenuOpensTheRealWindows) {
    installFakeControllers();
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    delegate.installMainMenu();
    ShellControllers& m = ShellControllers::shared();
    // The makers give the real windows.
    EXPECT_NE(
        qobject_cast<HistogramController*>(ShellControllers::make(m.histogramController).get()),
        nullptr);
    EXPECT_NE(qobject_cast<Hist32Controller*>(ShellControllers::make(m.hist32Controller).get()),
              nullptr);
    EXPECT_NE(qobject_cast<InfoController*>(ShellControllers::make(m.infoController).get()),
              nullptr);
    EXPECT_NE(qobject_cast<EmbeddedSettings*>(ShellControllers::make(m.embeddedSettings).get()),
              nullptr);
    EXPECT_NE(qobject_cast<RemapController*>(ShellControllers::make(m.remapController).get()),
              nullptr);
    EXPECT_NE(
        qobject_cast<HDRViewerController*>(ShellControllers::make(m.hdrViewerController).get()),
        nullptr);
    EXPECT_EQ(ShellControllers::make(m.prefController)->windowNibName(), "Preferences");

    // A 32-bit document in front.
    auto made = std::make_unique<MyDocument>();
    QByteArray rgbe(64 * 32 * 4, '\0');
    for (int y = 0; y < 32; ++y)
        for (int i = 0; i < 4 * 64; ++i)
            rgbe[y * 256 + i] = char(i < 192 ? (i * 3 + y) % 256 : 130 + y % 4);
    made->setImageDataHDR(rgbe);
    made->setW(64);
    made->setH(32);
    made->setBps(32);
    made->setSpp(3);
    made->setIsHdrType(1);
    made->setDocType("Radiance RGBE");
    auto* doc = static_cast<MyDocument*>(
        DocumentController::sharedDocumentController().addDocument(std::move(made)));
    auto* wq = new WQWindowController;
    wq->setSkipProgress(true);
    doc->addWindowController(wq);
    wq->showWindow();
    wq->window()->activateWindow();
    QCoreApplication::processEvents();

    QString seen;
    ModalRunner::setResponder([&](WindowController& c) {
        seen = c.metaObject()->className();
        return 1;
    });
    // The View menu's deep histogram runs the real window modally.
    QAction* hist32 = nullptr;
    for (QAction* top : delegate.mainMenu()->model()->actions())
        if (top->menu())
            for (QAction* item : top->menu()->actions())
                if (item->objectName() == "viewHist32:") hist32 = item;
    ASSERT_NE(hist32, nullptr);
    delegate.mainMenu()->validate();
    ASSERT_TRUE(hist32->isEnabled());
    hist32->trigger();
    EXPECT_EQ(seen, "Hist32Controller");
    EXPECT_EQ(doc->hasWinCtrl("Hist32Window"), -1);
    // The 8-bit histogram of the document window (window mode 0; the menu
    // offers it only from the adjustments window, whose panel it opens).
    DocumentCommands::viewHistogram(*doc);
    EXPECT_EQ(seen, "HistogramController");
    EXPECT_EQ(doc->hasWinCtrl("HistogramWindow"), -1);
    DocumentCommands::getImageInfo(*doc);
    EXPECT_NE(
        qobject_cast<InfoController*>(doc->windowControllerAt(doc->hasWinCtrl("ImageProperty"))),
        nullptr);

    delegate.showHDRViewer(delegate.hdrViewerItem());
    const int at = doc->hasHDRViewer();
    ASSERT_GE(at, 0);
    EXPECT_NE(qobject_cast<HDRViewerController*>(doc->windowControllerAt(at)), nullptr);

    ModalRunner::setResponder(nullptr);
    DocumentController::sharedDocumentController().closeAllDocuments();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    removeFakeControllers();
}
