// Process on the merged Venice bracket (../shared/testdata), offscreen, with
// the real live preview: the full-size 16-bit result of every method the
// window offers equals the engine's dispatcher run directly on the same
// settings, the document takes it with one undo step that brings the HDR
// image back, the saved TIFF and JPEG pass outside readers with the settings
// XMP, and a truncated source dump ends in the error alert with the
// document untouched. PNGs of the results go to build/screens/.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "AdjustmentsTables.h"
#include "Alerts.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "DocumentSaving.h"
#include "FinalRendering.h"
#include "FileUtilsHandBack.h"
#include "ImageDecode.h"
#include "Keys.h"
#include "Manip.h"
#include "MergeToHDR.h"
#include "Panels.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PreviewControllers.h"
#include "RenderingFailures.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreviewController.h"
#include "venice_window_test.h"
#include "jpeg_decode.h"
#include "exiftool.h"
#include "replacing_rows.h"
#include "test_support.h"
#include "wq_blend.h"
#include "wq_hdr_merge.h"
#include "wq_hdr_process.h"
#include "wq_tonemap.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QUndoStack>

#include <lcms2.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <mutex>

namespace fs = std::filesystem;

namespace {

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

using adjtest::Bracket;

class AdjustmentsProcess : public adjtest::VeniceWindowTest {
  protected:
    void SetUp() override {
        VeniceWindowTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Alerts::setPresenter([this](const QString& title, const QString& message, const QString&) {
            alerts << title + ": " + message;
        });
    }
    void TearDown() override {
        Alerts::setPresenter({});
        if (a) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    bool open() {
        if (!DocumentCommands::procToneMapping(doc)) return false;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        return a != nullptr;
    }
    // Chooses the method, waits for its preview, presses Process and waits
    // for the window to hand over; the settings it rendered with.
    QByteArray process(int method, const std::function<void(SettingsAdjustments&)>& edit = {}) {
        QComboBox* menu = a->methodMenu();
        for (int i = 0; i < menu->count(); ++i) {
            const QString title = menu->itemData(i).toString();
            if (adj::methodForTitle(title) == method) a->setMethod(title);
        }
        EXPECT_EQ(a->tmMethod(), method);
        if (edit) edit(*a);
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController())) {
            EXPECT_TRUE(pc->waitUntilIdle());
        }
        // The preset panel's thumbnail passes hold a close until they end.
        EXPECT_TRUE(
            QTest::qWaitFor([this] { return a->isThumbRefreshingInProgress() == 0; }, 120000));
        const QByteArray settings = a->storedSettings(method);
        presetUsed = a->currentPresetName();
        a->processButton()->click();
        EXPECT_TRUE(QTest::qWaitFor([this] { return !a || !a->isProcessing(); }, 300000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return settings;
    }
    // The dispatcher run directly at full size on the same input.
    std::vector<uint8_t> direct(int method, QByteArray settings, int bits = 16) const {
        const Bracket& b = *bracket_;
        std::vector<uint8_t> out(size_t(b.w) * b.h * 3 * size_t(bits / 8), 0);
        std::vector<uint8_t> cache(size_t(b.w) * b.h * 4, 0);
        std::vector<uint8_t> photos = b.photos;
        QByteArray hdr = b.rgbe;
        float stats[10] = {0};
        const bool fusion = method >= 10;
        const int rc =
            hdr_process(a ? a->nbProc() : 1, fusion ? 3 : 1, b.w, b.h, 3, 3 * b.w, fusion ? 8 : 32,
                        bits, method, reinterpret_cast<TmParam*>(settings.data()), nullptr, stats,
                        0, 0, 0, 0, method == 1 ? cache.data() : nullptr, nullptr, nullptr,
                        fusion ? static_cast<void*>(photos.data()) : static_cast<void*>(hdr.data()),
                        out.data());
        EXPECT_GE(rc, 0) << "method " << method;
        return out;
    }

    QPointer<SettingsAdjustments> a;
    QString presetUsed;
    QStringList alerts;
};

// The full-size Venice bracket, 8-bit RGB photographs one after the other;
// an empty string, or why it could not be read.
std::string decode_venice(std::vector<uint8_t>& src, int& w, int& h) {
    return tvtest::decode_bracket(tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
                                  {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}, 2, src, w, h);
}

}  // namespace

TEST_F(AdjustmentsProcess, EachMethodGivesTheFullSizeResultWithOneUndoStep) {
    struct Case {
        int method;
        const char* name;
        bool xmp;
    };
    const Case cases[] = {
        {1, "venice_Evoziviz", true},         {2, "venice_Zidezivava", true},
        {3, "venice_Rivudorid", true},        {4, "venice_Radedovo", true},
        {10, "venice_Fusion-Natural", true},  {11, "venice_Fusion-Intensive", true},
        {13, "venice_Fusion-2images", false}, {14, "venice_Average", false},
        {15, "venice_Fusion-Interior", true},
    };
    const QString folder = QString::fromStdString(tmp.path().string());
    // The engine's reports come from the rendering's threads, without a
    // sender; the window's own step texts carry it.
    std::mutex reportsLock;
    QList<float> reports;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kProgressReportUpdated, [&](const Notification& n) {
            if (n.sender) return;
            std::lock_guard<std::mutex> hold(reportsLock);
            reports << n.userInfo.value("progressStatus").toFloat();
        });
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method));
        ASSERT_TRUE(open());
        {
            std::lock_guard<std::mutex> hold(reportsLock);
            reports.clear();
        }
        const QByteArray settings = process(c.method);
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
        {
            // The bar moves through the long renderings and ends full.
            std::lock_guard<std::mutex> hold(reportsLock);
            QStringList shown;
            for (float r : reports) shown << QString::number(r, 'f', 1);
            const bool reporting =
                c.method == 1 || c.method == 3 || c.method == 10 || c.method == 15;
            if (reporting) {
                EXPECT_GE(reports.size(), 3);
                EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()))
                    << shown.join(" ").toStdString();
                if (!reports.isEmpty()) {
                    EXPECT_EQ(reports.last(), 100.0f);
                    EXPECT_LT(reports.first(), 50.0f);
                }
            } else {
                EXPECT_TRUE(reports.isEmpty()) << shown.join(" ").toStdString();
            }
            std::printf("method %d progress: %s\n", c.method, qPrintable(shown.join(" ")));
        }
        ASSERT_EQ(doc.isResult(), 4);
        const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->bitsPerSample, 16);
        EXPECT_EQ(r->samplesPerPixel, 3);
        EXPECT_EQ(r->rowBytes, int64_t(2) * 3 * bracket_->w);
        EXPECT_EQ(r->width, bracket_->w);
        EXPECT_EQ(r->height, bracket_->h);
        // The dispatcher's 16-bit rows, for every method (the final
        // rendering calls the "Zizudir Evoziviz" operator itself: at this
        // size without a pre-pass, the same bytes).
        EXPECT_TRUE(r->pixels == direct(c.method, settings));
        EXPECT_EQ(doc.bps(), 16);
        EXPECT_EQ(doc.isHdrType(), 0);
        EXPECT_EQ(doc.imagesCount(), 0);
        // The method's own preset names the result; without one, the method.
        EXPECT_EQ(doc.fileName(),
                  presetUsed.isEmpty() ? folder + "/" + c.name : folder + "/venice_" + presetUsed);
        EXPECT_EQ(!doc.xmpFinalData().isEmpty(), c.xmp);
        if (c.xmp) {
            EXPECT_EQ(doc.processingMethod(), c.method);
        }
        EXPECT_GE(doc.hasWinCtrl("FinalTouch"), 0) << "the Finishing Touch window opens";
        EXPECT_LT(doc.hasWinCtrl("Progress"), 0) << "the progress window closes";
        EXPECT_TRUE(a.isNull()) << "the adjustments window closes";
        // The document window shows the picture the worker made of the
        // result: the same as the one made from the bitmap on the spot.
        const QImage shown = DocumentCommands::imageFromBitmap(*r);
        EXPECT_TRUE(doc.screenRepImage() == shown);
        EXPECT_TRUE(shown.save(screensDir() + QString("/process_result_%1.png").arg(c.method)));
        // The click wrote the method and its settings to disk before the
        // rendering, for the next session.
        {
            QSettings onDisk(UserDefaults::standard().filePath(), QSettings::IniFormat);
            EXPECT_EQ(onDisk.value("PreviousProcessingMethod").toInt(), c.method);
            EXPECT_EQ(onDisk.value(QString("PreviousSettingsMethod%1").arg(c.method)).toByteArray(),
                      settings);
        }

        // One step, recognised by its id; undo brings the HDR document back.
        QUndoStack* undo = doc.undoManager();
        ASSERT_EQ(undo->count(), 1);
        EXPECT_EQ(undo->command(0)->id(), kHdrAdjustmentsUndoId);
        EXPECT_EQ(undo->undoText(), "HDR Adjustments");
        undo->undo();
        EXPECT_EQ(doc.isResult(), 0);
        EXPECT_EQ(doc.bps(), 32);
        EXPECT_EQ(doc.isHdrType(), 1);
        EXPECT_EQ(doc.imagesCount(), 3);
        EXPECT_EQ(doc.imageDataHDR(), bracket_->rgbe);
        EXPECT_FALSE(doc.imageDataLDR());
        EXPECT_EQ(doc.fileName(), folder + "/venice.hdr");
        EXPECT_EQ(doc.docType(), "Radiance RGBE");
        // Next case from the HDR document again.
        undo->clear();
        doc.setXmpFinalData({});
        doc.setProcessingMethod(0);
        for (WindowController* w : doc.windowControllers())
            if (w->windowNibName() == "FinalTouch") w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    NotificationCenter::defaultCenter().removeObserver(token);
    // The fusions read the source dump in place: whatever the engine does
    // with its input, the file keeps the photographs.
    QFile dump(dumpPath);
    ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
    const QByteArray kept = dump.readAll();
    EXPECT_TRUE(kept.size() == qsizetype(bracket_->photos.size()) &&
                std::memcmp(kept.constData(), bracket_->photos.data(), size_t(kept.size())) == 0);
}

// The document window's picture of a result, made over several threads,
// is the one the document commands make from the bitmap: grey from one or
// two samples, the first three otherwise, the high byte of 16-bit samples.
TEST(ResultScreenRows, GivesTheDocumentWindowsPicture) {
    struct Case {
        int spp, bits, threads;
    };
    const Case cases[] = {{1, 16, 1},  {2, 16, 3}, {3, 16, 1}, {3, 16, 4},
                          {4, 16, 16}, {3, 8, 2},  {1, 8, 5},  {4, 8, 1}};
    const int w = 7, h = 5;  // odd rows: the picture's rows are padded
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.spp << " samples, " << c.bits << " bits, " << c.threads << " threads");
        std::unique_ptr<WQBitmap> b = WQBitmap::make(w, h, c.spp, c.bits, c.spp == 4, "");
        ASSERT_TRUE(b);
        for (size_t i = 0; i < b->pixels.size(); ++i) b->pixels[i] = uint8_t(i * 37 + i / 3);
        const QImage expected = DocumentCommands::imageFromBitmap(*b);
        QImage shown(w, h, c.spp <= 2 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
        shown.fill(0xAB);
        adj::resultScreenRows(*b, shown.bits(), shown.bytesPerLine(), c.threads);
        EXPECT_TRUE(shown == expected);
    }
}

TEST_F(AdjustmentsProcess, TheSavedResultCarriesItsSettings) {
    for (const char* tool : {"tiffinfo", "exiftool", "djpeg"})
        if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(open());
    process(1);
    ASSERT_EQ(doc.isResult(), 4);
    const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
    ASSERT_TRUE(r);
    const std::string tif = (tmp / "result.tif").string();
    const std::string jpg = (tmp / "result.jpg").string();
    EXPECT_GT(FileUtilsHandBack::saveProcessedImage(*r, QString::fromStdString(tif), &doc, {}), 0);
    EXPECT_GT(FileUtilsHandBack::saveProcessedImage(*r, QString::fromStdString(jpg), &doc, {}), 0);

    const tvtest::ToolResult info = tvtest::run_tool({"tiffinfo", tif});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("Bits/Sample: 16"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(std::to_string(bracket_->w)), std::string::npos) << info.out;
    const tvtest::ToolResult xmp = tvtest::run_tool({"exiftool", "-XMP-wqtm:all", tif});
    EXPECT_EQ(xmp.exitCode, 0) << xmp.err;
    EXPECT_NE(xmp.out.find("Method"), std::string::npos) << xmp.out;
    const tvtest::ToolResult valid =
        tvtest::run_tool({"exiftool", "-validate", "-warning", "-a", tif});
    EXPECT_EQ(valid.exitCode, 0) << valid.err;
    EXPECT_EQ(valid.out.find("Warning"), std::string::npos) << valid.out;
    const tvtest::ToolResult decoded =
        tvtest::run_tool({"djpeg", "-outfile", (tmp / "result.ppm").string(), jpg});
    EXPECT_EQ(decoded.exitCode, 0) << decoded.err;
}

// The built-in profile of each colour space survives the whole road: saved
// into a Radiance file's header, read back from it when the file is opened
// again, processed, and embedded into the TIFF and JPEG results byte for
// byte, where exiftool validates it and lcms opens it.
TEST_F(AdjustmentsProcess, ABuiltInProfileTravelsWholeFromTheReopenedHdrIntoTheResults) {
    for (const char* tool : {"exiftool", "tiffinfo"})
        if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    QStringList asked;
    AlertPresenter::setResponder([&asked](const AlertRequest& r) {
        asked << r.title + "|" + r.message;
        return AlertAnswer{kAlertFirstButtonReturn};
    });
    struct Reset {
        ~Reset() { AlertPresenter::setResponder({}); }
    } reset;
    for (int cs = 0; cs <= 2; ++cs) {
        SCOPED_TRACE("colour space " + std::to_string(cs));
        const QByteArray builtIn = Manip::profileData(cs);
        ASSERT_FALSE(builtIn.isEmpty()) << "no built-in profile " << cs;
        {
            QFile f(Manip::profilePath(cs));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            ASSERT_EQ(builtIn, f.readAll()) << "the whole file is the profile";
        }
        doc.setProfileData(builtIn);
        doc.setIccLength(int(builtIn.size()));
        doc.setImageDataHDR(bracket_->rgbe);
        doc.setDocType("Radiance RGBE");
        doc.setBps(32);
        doc.setIsHdrType(1);
        doc.setW(bracket_->w);
        doc.setH(bracket_->h);
        if (!doc.wqController()) doc.makeWindowControllers();
        FakeWQWindowController* wq = FakeRegistry::shared().wqWindowController;
        ASSERT_NE(wq, nullptr);
        const fs::path base = tmp / ("cs" + std::to_string(cs));
        wq->savePanelPath = QString::fromStdString(base.string());
        wq->savePanelFormat = 0;  // Radiance
        ASSERT_GT(DocumentSaving::saveHDR(doc), 0) << asked.join(";").toStdString();

        // Opened again, the document takes the profile its header names.
        const QString hdr = QString::fromStdString(base.string() + ".hdr");
        doc.setProfileData(QByteArray());
        doc.setIccLength(0);
        doc.setExifInfo(QByteArray());
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, hdr, "Radiance RGBE"));
        ASSERT_EQ(doc.profileData(), builtIn);
        EXPECT_EQ(doc.iccLength(), builtIn.size());
        doc.setImagesCount(3);
        doc.setSourceImagesDumpPath(dumpPath);

        ASSERT_TRUE(open());
        process(1);
        ASSERT_EQ(doc.isResult(), 4);
        for (int format : {0, 2}) {  // TIFF 16-bit, JPEG
            wq->savePanelPath = QString::fromStdString(base.string() + "_result");
            wq->savePanelFormat = format;
            ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0) << asked.join(";").toStdString();
            const std::string out = base.string() + (format == 0 ? "_result.tif" : "_result.jpg");
            const tvtest::ToolResult icc =
                tvtest::run_tool({"exiftool", "-b", "-ICC_Profile", out});
            ASSERT_EQ(icc.exitCode, 0) << icc.err;
            EXPECT_TRUE(QByteArray::fromStdString(icc.out) == builtIn)
                << out << ": embedded " << icc.out.size() << " bytes, built-in " << builtIn.size();
            cmsHPROFILE h = cmsOpenProfileFromMem(icc.out.data(), cmsUInt32Number(icc.out.size()));
            EXPECT_NE(h, nullptr) << out;
            if (h) cmsCloseProfile(h);
            const tvtest::ToolResult valid =
                tvtest::run_tool({"exiftool", "-validate", "-warning", "-a", out});
            EXPECT_EQ(valid.exitCode, 0) << valid.err;
            EXPECT_EQ(valid.out.find("ICC"), std::string::npos) << valid.out;
        }
        doc.undoManager()->clear();
    }
}

TEST_F(AdjustmentsProcess, ATruncatedSourceDumpEndsInTheAlertWithTheDocumentUntouched) {
    const Bracket& b = *bracket_;
    tvtest::write_file(tmp / "dump.raw", b.photos.data(), b.photos.size() - 7);
    ASSERT_TRUE(open());
    process(10);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].contains("Error code -6")) << alerts[0].toStdString();
    EXPECT_EQ(doc.isResult(), 0);
    EXPECT_EQ(doc.imageDataHDR(), b.rgbe);
    EXPECT_FALSE(doc.imageDataLDR());
    EXPECT_TRUE(doc.xmpFinalData().isEmpty());
    EXPECT_EQ(doc.undoManager()->count(), 0);
    EXPECT_LT(doc.hasWinCtrl("Progress"), 0);
    EXPECT_LT(doc.hasWinCtrl("FinalTouch"), 0);
}

// A picture flat to within rounding (one grey, as a bracket of three
// identical frames merges) has nothing for "Zode Zidezivava" to stretch: its
// preview alert and Process say so in the batches' words, shown in real
// message boxes answered by their button (pictures under build/screens/),
// and the document stays as it was. The same code from another method (a
// fusion without its source photographs) keeps its bare code.
TEST_F(AdjustmentsProcess, AFlatPictureIsRefusedInTheFlatWordsAndOtherCodesKeepTheirs) {
    const Bracket& b = *bracket_;
    // Row-planar RGBE rows (red, green, blue, exponent) of a grey whose
    // levels differ by one step of the mantissa, the rounding of a merge.
    QByteArray flat(qint64(4) * b.w * b.h, '\0');
    for (int y = 0; y < b.h; ++y) {
        char* row = flat.data() + qint64(4) * b.w * y;
        for (int x = 0; x < b.w; ++x) {
            const char level = char((x + y) % 2 ? 201 : 200);
            row[x] = row[b.w + x] = row[2 * b.w + x] = level;
            row[3 * b.w + x] = char(128);
        }
    }
    const QString flatWords =
        "the picture is flat: every pixel has the same brightness, so there is no range of "
        "brightness to map";
    const struct Case {
        const char* name;
        int method;
        bool flatDocument;
        QString preview;  // every preview alert after the method is chosen; empty: none
        QString process;  // the alert of Process
    } cases[] = {
        {"flat_Zidezivava", 2, true,
         // The preview shows the whole document at this size.
         QString("Error: Could not render Preview image %1 x %2 - %3")
             .arg(b.w)
             .arg(b.h)
             .arg(flatWords),
         "Error: Could not process the image - " + flatWords},
        {"nodump_Fusion-Natural", 10, false, "",
         "Error: Could not process the image - Error code -5"},
    };
    QStringList shown;
    int shots = 0;
    const char* shotName = "";
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        shown << box->text() + ": " + box->informativeText();
        const QString png = screensDir() + QString("/alert_%1_%2.png").arg(shotName).arg(++shots);
        EXPECT_TRUE(box->grab().save(png)) << png.toStdString();
        const QList<QAbstractButton*> buttons = box->buttons();
        EXPECT_EQ(buttons.size(), 1);
        if (!buttons.isEmpty()) QTest::mouseClick(buttons[0], Qt::LeftButton);
    });
    AlertPresenter::installForPlatformAlerts();
    answer.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shotName = c.name;
        shots = 0;
        shown.clear();
        const QByteArray image = c.flatDocument ? flat : b.rgbe;
        doc.setImageDataHDR(image);
        if (!c.flatDocument) doc.setSourceImagesDumpPath(QString());
        ASSERT_TRUE(open());
        // The preview of the method the window opens with is not the case's.
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController())) {
            ASSERT_TRUE(pc->waitUntilIdle());
        }
        shown.clear();
        process(c.method);
        // The window asks for more than one preview of the new method; each
        // that fails says why.
        ASSERT_FALSE(shown.isEmpty());
        EXPECT_EQ(shown.takeLast().toStdString(), c.process.toStdString());
        EXPECT_EQ(shown.isEmpty(), c.preview.isEmpty());
        for (const QString& alert : shown) EXPECT_EQ(alert.toStdString(), c.preview.toStdString());
        EXPECT_EQ(doc.isResult(), 0);
        EXPECT_EQ(doc.imageDataHDR(), image);
        EXPECT_EQ(doc.undoManager()->count(), 0);
        if (a) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    answer.stop();
}

// The alert's words for each failure: the picture's own refusals with
// "Zode Zidezivava" in their words, every other method's code as it was.
TEST(FinalRendering, TheProcessAlertNamesTheRefusalOfThePicture) {
    const struct {
        int method, code;
        const char* alert;
    } cases[] = {
        {2, -5,
         "Could not process the image - the picture is flat: every pixel has the same "
         "brightness, so there is no range of brightness to map"},
        {2, -3,
         "Could not process the image - the picture's brightness statistics are not finite "
         "numbers (code -3)"},
        {2, -1, "Could not process the image - Error code -1"},
        // A photograph that only its conversion made flat: the tones read
        // as one, where they lie at its depth.
        {2, kZodeSaturatedTonesMerged8,
         "Could not process the image - the photograph has a range of brightness, but this method "
         "reads all its tones from 254 of 255 up as one, the brightest of the others, and what "
         "remains has no range"},
        {2, kZodeDarkAndSaturatedTonesMerged16,
         "Could not process the image - the photograph has a range of brightness, but this method "
         "reads all its tones below about 1280 of 65535 as one, the darkest of the others, and all "
         "from about 65024 of 65535 up as one, the brightest of the others, and what remains has "
         "no range"},
        {1, kZodeDarkTonesMerged16, "Could not process the image - Error code -6"},
        {1, -5, "Could not process the image - Error code -5"},
        {10, -5, "Could not process the image - Error code -5"},
        {3, -3, "Could not process the image - Error code -3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adj::processFailureMessage(c.method, c.code).toStdString(), c.alert)
            << "method " << c.method << ", code " << c.code;
}

// A dark 16-bit grey (291 to 694) with a 2 x 2 star of 3000 has a range,
// but the conversion reads every other sample as the star: Process and the
// preview refuse it in words true of the photograph, at 16 bits and at 8,
// while a photograph flat itself keeps the flat words.
TEST(FinalRendering, APhotographFlatOnlyAfterItsConversionIsRefusedInWordsTrueOfIt) {
    QString error;
    const std::unique_ptr<WQBitmap> star = ImageDecode::readTiff(
        QString::fromStdString((tvtest::fixtures() / "grey16_star.tif").string()), &error);
    ASSERT_TRUE(star) << error.toStdString();
    ASSERT_EQ(star->samplesPerPixel, 1);
    ASSERT_EQ(star->bitsPerSample, 16);
    const int w = star->width, h = star->height;
    // The photograph at `bits`, or flat at the star's level.
    auto photo = [&](int bits, bool flat) {
        std::shared_ptr<WQBitmap> b =
            WQBitmap::make(w, h, 1, bits, false, "NSCalibratedWhiteColorSpace");
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint16_t v =
                    flat ? uint16_t(3000) : reinterpret_cast<const uint16_t*>(star->row(y))[x];
                if (bits == 8)
                    b->row(y)[x] = uint8_t((v + 128) / 257);
                else
                    reinterpret_cast<uint16_t*>(b->row(y))[x] = v;
            }
        return b;
    };
    const QString flatWords = tv::flatPictureWords();
    const struct Case {
        const char* name;
        int bits;
        bool flat;
        QString words;
    } cases[] = {
        {"16-bit star", 16, false,
         "the photograph has a range of brightness, but this method reads all its tones below "
         "about 1280 of 65535 as one, the darkest of the others, and what remains has no range"},
        {"8-bit star", 8, false,
         "the photograph has a range of brightness, but this method reads all its tones below 5 "
         "of 255 as one, the darkest of the others, and what remains has no range"},
        {"flat 16-bit grey", 16, true, flatWords},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<WQBitmap> b = photo(c.bits, c.flat);
        ASSERT_EQ(b->rowBytes, int64_t(w) * c.bits / 8);  // the dispatcher's packed rows
        // Process: the full-size rendering and its alert.
        adj::FinalRenderInput in;
        in.method = 2;
        in.settings = QByteArray(240, '\0');
        def_param(2, reinterpret_cast<float*>(in.settings.data()));
        in.w = w, in.h = h, in.spp = 1, in.nbProc = 2;
        in.docType = c.bits == 16 ? 1 : 2;
        in.imageLDR = b;
        const adj::FinalRenderResult out = adj::renderFinal(in);
        EXPECT_LT(out.code, 0);
        EXPECT_EQ(adj::processFailureMessage(2, out.code).toStdString(),
                  ("Could not process the image - " + c.words).toStdString());
        // The preview: the dispatcher at its 8-bit output, and the words its
        // alert takes for the code.
        QByteArray settings = in.settings;
        std::vector<uint8_t> shown(size_t(w) * h);
        float stats[10] = {};
        const int rc =
            hdr_process(2, 1, w, h, 1, w, c.bits, 8, 2, reinterpret_cast<TmParam*>(settings.data()),
                        nullptr, stats, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                        const_cast<uint8_t*>(b->row(0)), shown.data());
        EXPECT_EQ(rc, out.code);
        EXPECT_EQ(tv::pictureRefusalWords(2, rc).toStdString(), c.words.toStdString());
    }
}

// Blending at full size: the photograph nearest the chosen exposure mixed
// into the rendering at the chosen opacity, as the engine's blend does it on
// the same inputs; without exposure values for every photograph the blend is
// skipped rather than read past the list.
TEST_F(AdjustmentsProcess, TheBlendMixesTheChosenPhotographIn) {
    const Bracket& b = *bracket_;
    enum class Source { Photos, None, OwnImage };
    const struct Case {
        const char* name;
        int images;
        bool times;
        Source expected;
    } cases[] = {
        {"the +2 EV photograph", 3, true, Source::Photos},
        {"no exposure values: skipped", 3, false, Source::None},
        {"one photograph: the document's own image", 1, false, Source::OwnImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float times[3] = {1 / 80.f, 1 / 320.f, 1 / 20.f};
        doc.setImagesCount(c.images);
        doc.setDeltaT(c.times ? QByteArray(reinterpret_cast<const char*>(times), sizeof times)
                              : QByteArray());
        ASSERT_TRUE(open());
        EXPECT_EQ(a->listEvPerPhoto().size(), c.times ? 12 : 0);
        const QByteArray settings = process(2, [](SettingsAdjustments& w) {
            QByteArray s = w.storedSettings(2);
            reinterpret_cast<float*>(s.data())[51] = 60;  // opacity
            reinterpret_cast<float*>(s.data())[52] = 2;   // the +2 EV photograph
            w.updateBaseOrSelectionHdrRenderingParam(2, s);
        });
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
        ASSERT_EQ(doc.isResult(), 4);
        const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
        ASSERT_TRUE(r);
        const std::vector<uint8_t> plain = direct(2, settings);
        std::vector<uint8_t> expected = plain;
        const auto* params = reinterpret_cast<const TmParam*>(settings.data());
        const DimParam d = make_dim_param(b.w, b.h, 3, 8, 16, 3 * b.w, 3 * b.w);
        if (c.expected == Source::Photos) {
            const float evs[3] = {0, -2, 2};
            ASSERT_GT(wq_blend(a ? a->nbProc() : 1, 3, params, evs, nullptr, b.photos.data(), d,
                               expected.data()),
                      0);
        } else if (c.expected == Source::OwnImage) {
            // The HDR image as an 8-bit picture (no average: scale 1).
            const QByteArray picture = adj::rgbeToBlendPicture(b.rgbe, b.w, b.h, 3, 1.0f);
            ASSERT_GT(wq_blend(a ? a->nbProc() : 1, 1, params, nullptr, nullptr,
                               picture.constData(), d, expected.data()),
                      0);
        }
        if (c.expected != Source::None) {
            ASSERT_NE(expected, plain);
        }
        EXPECT_TRUE(r->pixels == expected);
        if (c.expected == Source::Photos) {
            EXPECT_TRUE(DocumentCommands::imageFromBitmap(*r).save(screensDir() +
                                                                   "/process_result_blended.png"));
        }
        doc.undoManager()->undo();
        doc.undoManager()->clear();
        for (WindowController* w : doc.windowControllers())
            if (w->windowNibName() == "FinalTouch") w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// "Fusion/2 images" renders the two photographs chosen in the lists.
TEST_F(AdjustmentsProcess, FusionTwoImagesRendersTheChosenPhotographs) {
    doc.setSourceFilePaths(
        {"/photos/IMG_4209.jpg", "/photos/IMG_4210.jpg", "/photos/IMG_4211.jpg"});
    ASSERT_TRUE(open());
    // The second list leaves out photograph 0: its row 1 is photograph 2.
    a->tableViewSelectionDidChange(2, 1);
    ASSERT_EQ(a->indexOfSelectedFile2(), 2);
    ASSERT_EQ(a->vignettes().size(), 3);
    QComboBox* menu = a->methodMenu();
    for (int i = 0; i < menu->count(); ++i)
        if (adj::methodForTitle(menu->itemData(i).toString()) == 13)
            a->setMethod(menu->itemData(i).toString());
    QCoreApplication::processEvents();
    EXPECT_TRUE(a->window()->grab().save(screensDir() + "/adjustments_fusion2_venice.png"));
    const QByteArray settings = process(13);
    EXPECT_EQ(reinterpret_cast<const float*>(settings.constData())[0], 0.0f);
    EXPECT_EQ(reinterpret_cast<const float*>(settings.constData())[1], 2.0f);
    ASSERT_EQ(doc.isResult(), 4);
    const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->pixels == direct(13, settings));
    QByteArray same = settings;
    reinterpret_cast<float*>(same.data())[1] = 0;
    EXPECT_FALSE(r->pixels == direct(13, same)) << "photograph 0 with itself";
    EXPECT_TRUE(DocumentCommands::imageFromBitmap(*r).save(screensDir() +
                                                           "/process_result_fusion2_0_2.png"));
}

// A host waiting through shared memory: the outcome reaches it before the
// pixels, which are the rendering byte for byte; a refused transfer answers
// "CancelToneMappingPlugin" and leaves the document as it was.
TEST_F(AdjustmentsProcess, AWaitingHostGetsTheResultOrTheCancel) {
    struct Case {
        bool hostTakesIt;
        const char* lastAnswer;
    };
    for (const Case c :
         {Case{true, "SavedForToneMappingPlugin"}, Case{false, "CancelToneMappingPlugin"}}) {
        SCOPED_TRACE(c.lastAnswer);
        QVariantMap run{{"useSharedMemory", 1},
                        {"PluginProcessType", "ToneMap"},
                        {"outputPath", "/tv_test_block"}};
        int wait = 1, terminated = 0;
        QStringList events;
        QByteArray sent;
        DocumentSaving::setApplicationHooks(
            {[&] { return wait; }, [&] { return run; }, [&] { ++terminated; },
             [&](int v) { wait = v; },
             [&](const std::function<void(QVariantMap&)>& edit) { edit(run); }});
        DocumentSaving::setHandBackHooks({[&](const WQBitmap& b, const QString& path, MyDocument&) {
                                              events << "pixels to " + path;
                                              sent = QByteArray(
                                                  reinterpret_cast<const char*>(b.pixels.data()),
                                                  qsizetype(b.pixels.size()));
                                              return c.hostTakesIt;
                                          },
                                          {},
                                          {}});
        const auto token = NotificationCenter::defaultCenter().addObserver(
            "userAction",
            [&](const Notification& n) { events << n.userInfo.value("actionTaken").toString(); });
        // The host asked to skip finishing: the result goes straight back.
        UserDefaults::standard().setObject("ToneMappingPluginShowFinishing", "NO");
        ASSERT_TRUE(open());
        EXPECT_TRUE(a->needsSaveAndReimport());
        const QByteArray settings = process(2);
        NotificationCenter::defaultCenter().removeObserver(token);
        DocumentSaving::setApplicationHooks({});
        DocumentSaving::setHandBackHooks({});

        ASSERT_GE(events.size(), 2) << events.join(", ").toStdString();
        EXPECT_EQ(events[0], "SavedForToneMappingPlugin");
        EXPECT_EQ(events[1], "pixels to /tv_test_block");
        // The pixels follow the answer; a refusal is answered with a cancel.
        EXPECT_EQ(events.size(), c.hostTakesIt ? 2 : 3);
        if (!c.hostTakesIt) {
            EXPECT_EQ(events.last(), c.lastAnswer);
        }
        EXPECT_EQ(run.value("PluginAdjustWindowAction").toString(), "Processing");
        const std::vector<uint8_t> expected = direct(2, settings);
        EXPECT_TRUE(sent == QByteArray(reinterpret_cast<const char*>(expected.data()),
                                       qsizetype(expected.size())));
        EXPECT_EQ(terminated, c.hostTakesIt ? 1 : 0);
        EXPECT_EQ(doc.isResult(), 0);
        EXPECT_EQ(doc.undoManager()->count(), 0);
        if (!c.hostTakesIt) {
            EXPECT_EQ(doc.imageDataHDR(), bracket_->rgbe);
            EXPECT_EQ(doc.bps(), 32);
            EXPECT_TRUE(doc.xmpFinalData().isEmpty());
            EXPECT_TRUE(a.isNull()) << "the adjustments window closes";
        }
        if (a) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UserDefaults::standard().removeObject("ToneMappingPluginShowFinishing");
        // The hand-over emptied the document: fill it again.
        SetUp();
    }
}

// A "SetPresetForBatch" run: Process asks a name, writes the preset into the
// host's output folder and answers "Saved"; without an output path the user
// sees the error and the host gets "Cancel".
TEST_F(AdjustmentsProcess, ABatchPresetRunWritesThePresetOrAnswersCancel) {
    if (!tvtest::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const QString folder = QString::fromStdString(tmp.path().string());
    for (const bool withOutput : {true, false}) {
        SCOPED_TRACE(withOutput ? "with outputPath" : "without outputPath");
        QVariantMap run{{"PluginProcessType", "SetPresetForBatch"}};
        if (withOutput) run.insert("outputPath", folder + "/result.tif");
        int wait = 1, terminated = 0;
        QStringList answers;
        DocumentSaving::setApplicationHooks(
            {[&] { return wait; }, [&] { return run; }, [&] { ++terminated; },
             [&](int v) { wait = v; },
             [&](const std::function<void(QVariantMap&)>& edit) { edit(run); }});
        const auto token = NotificationCenter::defaultCenter().addObserver(
            "userAction",
            [&](const Notification& n) { answers << n.userInfo.value("actionTaken").toString(); });
        ASSERT_TRUE(open());
        ASSERT_TRUE(a->isSetPresetForBatchPlugin());
        a->setCurrentPresetName(QString());
        a->processButton()->click();
        QInputDialog* panel = a->presetNamePanel();
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->textValue(), "My HDR Preset");
        panel->setTextValue("Sunset 1.5");
        panel->accept();
        NotificationCenter::defaultCenter().removeObserver(token);
        DocumentSaving::setApplicationHooks({});

        EXPECT_EQ(terminated, 1);
        EXPECT_EQ(run.value("PluginAdjustWindowAction").toString(), "Processing");
        ASSERT_EQ(answers.size(), 1);
        const std::string preset = (tmp / "Sunset 1.xmp").string();
        if (withOutput) {
            EXPECT_EQ(answers[0], "Saved");
            EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
            const tvtest::ToolResult xmp = tvtest::run_tool({"exiftool", "-XMP-wqtm:all", preset});
            EXPECT_EQ(xmp.exitCode, 0) << xmp.err;
            EXPECT_NE(xmp.out.find("Method"), std::string::npos) << xmp.out;
        } else {
            EXPECT_EQ(answers[0], "Cancel");
            ASSERT_EQ(alerts.size(), 1);
            EXPECT_TRUE(alerts[0].startsWith("Error"));
        }
        if (a) a->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::filesystem::remove(tmp / "Sunset 1.xmp");
        alerts.clear();
        SetUp();
    }
}

// The host's preset through the replacing write's rows: a size limit and a
// full folder keep the old preset a link leads to whole and the link a
// link; a link is written through. Each save is a "SetPresetForBatch" run
// whose output lies in the rows' folder.
TEST_F(AdjustmentsProcess, TheHostsPresetKeepsTheOldFileOnAFailureAndWritesThroughALink) {
    tvtest::TempDir dir;
    tvtest::expectReplacingRows(
        dir.path(),
        {"the host's preset", "Sunset.xmp", [&](const fs::path& dest) {
             QVariantMap run{
                 {"PluginProcessType", "SetPresetForBatch"},
                 {"outputPath", QString::fromStdString((dest.parent_path() / "r.tif").string())}};
             int wait = 1;
             QString answer;
             DocumentSaving::setApplicationHooks(
                 {[&] { return wait; }, [&] { return run; }, [] {}, [&](int v) { wait = v; },
                  [&](const std::function<void(QVariantMap&)>& edit) { edit(run); }});
             const auto token = NotificationCenter::defaultCenter().addObserver(
                 "userAction", [&](const Notification& n) {
                     answer = n.userInfo.value("actionTaken").toString();
                 });
             EXPECT_TRUE(open());
             if (a) {
                 a->setCurrentPresetName(QString());
                 a->processButton()->click();
                 if (QInputDialog* panel = a->presetNamePanel()) {
                     panel->setTextValue("Sunset");
                     panel->accept();
                 }
             }
             NotificationCenter::defaultCenter().removeObserver(token);
             DocumentSaving::setApplicationHooks({});
             if (a) a->close();
             QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
             alerts.clear();
             // The hand-over emptied the document: fill it again.
             SetUp();
             return answer == "Saved"    ? tvtest::Saved::kYes
                    : answer == "Cancel" ? tvtest::Saved::kNo
                                         : tvtest::Saved::kUnsaid;
         }});
}

// Process of a merge deghosted from the user's regions: the mask holds a
// plane per photograph the regions name (two of three), and the fusion
// renders with those planes and the document's photograph per plane, as the
// dispatcher does when given them directly.
TEST(FinalRendering, AFusionUsesTheMergesGhostPlanes) {
    if (tvtest::shared_testdata().empty())
        GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(decode_venice(src, w, h), "");
    auto region = [&](int x0, int y0, int x1, int y1) {
        QByteArray m((qint64(w) * h + 7) / 8, '\0');
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const qint64 p = qint64(y) * w + x;
                m[p >> 3] = char(m[p >> 3] | (0x80 >> (p & 7)));
            }
        return m;
    };
    MergeToHDR merge;
    merge.setImageDims(w, h, 3, 8);
    merge.setImageCount(3);
    merge.setDeltaT({1 / 80.f, 1 / 320.f, 1 / 20.f});
    merge.setGhostedMasks({region(20, 200, 140, 330), region(200, 40, 330, 200)});
    merge.setPhotoAssignedGhostedRects({2, 0});
    GhostRequest ghost{1, 0};
    std::vector<uint8_t> copy = src;
    const QByteArray rgbe = merge.mergeImagesToHDR(1, copy.data(), copy.size(), 1, 0.0f, &ghost);
    ASSERT_EQ(rgbe.size(), qint64(4) * w * h);
    const QVariantMap ghosts = merge.finalGhostingMaskInfo();
    const QList<int32_t> list = ghostPlanePhotos(ghosts);
    ASSERT_EQ(list, (QList<int32_t>{2, 0, -1}));

    tvtest::TempDir tmp;
    const QString dump = QString::fromStdString((tmp / "sources.dump").string());
    QFile f(dump);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(reinterpret_cast<const char*>(src.data()), qint64(src.size())),
              qint64(src.size()));
    f.close();

    adj::FinalRenderInput in;
    in.method = 10;
    in.settings = QByteArray(240, '\0');
    def_param(10, reinterpret_cast<float*>(in.settings.data()));
    in.w = w, in.h = h, in.spp = 3, in.docType = 0, in.nbProc = 4;
    in.imageHDR = rgbe;
    in.imagesCount = 3;
    in.sourceDumpPath = dump;
    in.fixedPhotoList = list;
    in.ghostMasks = ghosts.value("ghostMask").toByteArray();
    const adj::FinalRenderResult out = adj::renderFinal(in);
    ASSERT_GE(out.code, 0);
    ASSERT_TRUE(out.bitmap);

    auto direct = [&](bool withPlanes) {
        QByteArray settings = in.settings, mask = in.ghostMasks;
        std::vector<uint8_t> photos = src, pixels(size_t(w) * h * 6, 0);
        std::vector<int32_t> fixed(list.begin(), list.end());
        if (!withPlanes) fixed.assign(3, -1);
        float stats[10] = {0};
        EXPECT_GE(hdr_process(4, 3, w, h, 3, 3 * w, 8, 16, 10,
                              reinterpret_cast<TmParam*>(settings.data()), nullptr, stats, 0, 0, 0,
                              0, nullptr, fixed.data(),
                              withPlanes ? reinterpret_cast<uint8_t*>(mask.data()) : nullptr,
                              photos.data(), pixels.data()),
                  0);
        return pixels;
    };
    EXPECT_TRUE(out.bitmap->pixels == direct(true));
    EXPECT_FALSE(out.bitmap->pixels == direct(false));
}

// The result's memory readied while the settings are tuned: a block of
// the result's size is the result (zeroed before the rendering writes it,
// so the pixels are those of a rendering without it) and is used once; a
// block of another size is left alone.
TEST(FinalRendering, ReadiedPixelsOfTheResultsSizeBecomeItsPixels) {
    adj::ReadyPixels ready;
    EXPECT_TRUE(ready.take(4096).empty()) << "nothing readied yet";
    ready.start(1 << 20);
    ASSERT_EQ(ready.bytes(), size_t(1) << 20);
    EXPECT_TRUE(ready.take(4096).empty()) << "another size";
    const std::vector<uint8_t> block = ready.take(1 << 20);
    ASSERT_EQ(block.size(), size_t(1) << 20);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(ready.bytes(), 0u);
    EXPECT_TRUE(ready.take(1 << 20).empty()) << "taken once";

    const int w = 96, h = 64;
    std::shared_ptr<WQBitmap> photo =
        WQBitmap::make(w, h, 3, 8, false, "NSCalibratedRGBColorSpace");
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                photo->row(y)[x * 3 + c] = uint8_t((x * 255 / (w - 1) + y * (c + 1)) & 0xff);
    const size_t resultBytes = size_t(w) * h * 3 * 2;
    for (const int method : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "method " << method);
        adj::FinalRenderInput in;
        in.method = method;
        in.settings = QByteArray(240, '\0');
        def_param(method, reinterpret_cast<float*>(in.settings.data()));
        in.w = w, in.h = h, in.spp = 3, in.docType = 2, in.nbProc = 3;
        in.imageLDR = photo;
        const adj::FinalRenderResult plain = adj::renderFinal(in);
        ASSERT_GE(plain.code, 0);
        ASSERT_TRUE(plain.bitmap);

        in.readyPixels = std::make_shared<adj::ReadyPixels>();
        in.readyPixels->start(resultBytes + 2);
        const adj::FinalRenderResult other = adj::renderFinal(in);
        ASSERT_TRUE(other.bitmap);
        EXPECT_TRUE(other.bitmap->pixels == plain.bitmap->pixels);
        EXPECT_EQ(in.readyPixels->bytes(), resultBytes + 2) << "a block of another size stays";

        in.readyPixels = std::make_shared<adj::ReadyPixels>();
        in.readyPixels->start(resultBytes);
        const adj::FinalRenderResult readied = adj::renderFinal(in);
        ASSERT_TRUE(readied.bitmap);
        EXPECT_TRUE(readied.bitmap->pixels == plain.bitmap->pixels);
        EXPECT_EQ(in.readyPixels->bytes(), 0u) << "the result took the block";
    }
}

// In a fresh process: a 16-bit result of `w` x `h` pixels that a limit on
// the address space does not allow (room for 64 MB more than the process
// holds, the 8-bit document already in it); whether the rendering ends for
// memory and its alert states what it needed (exit status 0) or not. It
// ends with quick_exit, which removes what the test program's main made in
// the temporary folder.
[[noreturn]] void processUnderTightLimit(int w, int h, const char* alert) {
    adj::FinalRenderInput in;
    in.method = 2;
    in.settings = QByteArray(240, '\0');
    def_param(2, reinterpret_cast<float*>(in.settings.data()));
    in.w = w, in.h = h, in.spp = 3, in.docType = 2, in.nbProc = 1;
    in.imageLDR = WQBitmap::make(w, h, 3, 8, false, "NSCalibratedRGBColorSpace");
    if (!in.imageLDR) std::quick_exit(2);
    long long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (f && std::fscanf(f, "%lld", &pages) != 1) pages = 0;
    if (f) std::fclose(f);
    const rlim_t room = rlim_t(pages) * rlim_t(getpagesize()) + (rlim_t(64) << 20);
    const rlimit limit{room, room};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::quick_exit(3);
    const adj::FinalRenderResult out = adj::renderFinal(in);
    if (out.code != -4) std::quick_exit(4);
    std::quick_exit(adj::processFailureMessage(in.method, out.code, out.need) == alert ? 0 : 5);
}

// The Process step's memory alert states what the rendering needed, as the
// merge's alerts do: the document (144 MB) and the 16-bit result (288 MB).
// Without a known need it reads as it always did.
TEST(FinalRendering, AResultMemoryDoesNotAllowEndsInTheAlertWithItsNeed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own mappings need more room than a tight limit leaves";
#endif
    // The engine's kept threads do not cross a fork: the child is a fresh
    // run of this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(processUnderTightLimit(8000, 6000,
                                       "Not enough memory for processing (needs 0.4 GB). \r\n\r\n"),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(adj::processFailureMessage(2, -4), "Not enough memory for processing. \r\n\r\n");
}

// Process of a grey document (one sample a pixel) with each method that
// renders colour only: "Zizudir Evoziviz" and "Ravu Radedovo" from an 8- and
// a 16-bit grey photograph, "Fusion/Interior" from grey photographs. The
// 16-bit result has one sample, the blue channel of Process of the same
// document in three equal channels. PNGs under build/screens.
TEST(FinalRendering, GreyDocumentsProcessAsTheBlueOfTheirThreeChannelRender) {
    if (tvtest::shared_testdata().empty())
        GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    ASSERT_EQ(decode_venice(src, w, h), "");
    const qint64 n = qint64(w) * h;
    std::vector<uint8_t> grey(size_t(3 * n));
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] = uint8_t((54 * src[3 * i] + 183 * src[3 * i + 1] + 19 * src[3 * i + 2]) >> 8);
    tvtest::TempDir tmp;
    // The document in one or three samples: `spp` samples of `bits`.
    auto input = [&](int method, int spp, int bits) {
        adj::FinalRenderInput in;
        in.method = method;
        in.settings = QByteArray(240, '\0');
        def_param(method, reinterpret_cast<float*>(in.settings.data()));
        in.w = w, in.h = h, in.spp = spp, in.nbProc = 4;
        in.docType = bits == 16 ? 1 : 2;
        std::shared_ptr<WQBitmap> b =
            WQBitmap::make(w, h, spp, bits, false,
                           spp == 1 ? "NSCalibratedWhiteColorSpace" : "NSCalibratedRGBColorSpace");
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < spp; ++c) {
                    const uint8_t v = grey[size_t(n + qint64(y) * w + x)];  // the middle photo
                    if (bits == 8)
                        b->row(y)[x * spp + c] = v;
                    else
                        reinterpret_cast<uint16_t*>(b->row(y))[x * spp + c] =
                            uint16_t(v * 257 + (x % 5) * 11);
                }
        in.imageLDR = b;
        if (method >= 10) {
            const QString dump = QString::fromStdString(
                (tmp / ("sources" + std::to_string(spp) + ".dump")).string());
            QFile f(dump);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            for (uint8_t v : grey) f.write(QByteArray(spp, char(v)));
            f.close();
            in.imagesCount = 3;
            in.sourceDumpPath = dump;
            in.estimatedDynamicRange = 11.5f;
        }
        return in;
    };
    struct Case {
        int method, bits;
    };
    for (const Case c : {Case{1, 8}, Case{1, 16}, Case{4, 8}, Case{4, 16}, Case{15, 8}}) {
        SCOPED_TRACE(testing::Message() << "method " << c.method << ", " << c.bits << " bits");
        const adj::FinalRenderResult one = adj::renderFinal(input(c.method, 1, c.bits));
        const adj::FinalRenderResult three = adj::renderFinal(input(c.method, 3, c.bits));
        ASSERT_GE(three.code, 0);
        ASSERT_GE(one.code, 0);
        ASSERT_TRUE(one.bitmap && three.bitmap);
        EXPECT_EQ(one.bitmap->samplesPerPixel, 1);
        EXPECT_EQ(one.bitmap->bitsPerSample, 16);
        EXPECT_EQ(one.bitmap->colorSpaceName, "NSCalibratedWhiteColorSpace");
        QImage look(w, h, QImage::Format_Grayscale8);
        bool same = true;
        for (int y = 0; y < h; ++y) {
            const auto* g = reinterpret_cast<const uint16_t*>(one.bitmap->row(y));
            const auto* rgb = reinterpret_cast<const uint16_t*>(three.bitmap->row(y));
            for (int x = 0; x < w; ++x) {
                same = same && g[x] == rgb[3 * x + 2];
                look.scanLine(y)[x] = uchar(g[x] >> 8);
            }
        }
        EXPECT_TRUE(same) << "the blue channel of the three-channel Process";
        if (c.bits == 8) look.save(screensDir() + QString("/process_grey_m%1.png").arg(c.method));
    }
}
