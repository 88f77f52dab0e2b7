// Saving documents: every type (JPEG, 8- and 16-bit TIFF, 8-bit TIFF of a
// 16-bit image, Radiance, OpenEXR, float TIFF), checked with outside tools;
// the IPTC keyword added once, the size choice, the quality default, and
// failed saves that leave an earlier file untouched and say why (a full
// folder named as such), and replacing a file on a FAT folder.
#include "exiftool.h"
#include "fat_mount.h"
#include "replacing_rows.h"
#include "scratch_mount.h"
#include "stopping_tools.h"
#include "test_support.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "DocumentOpening.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "MyDocument.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QUndoCommand>

#include "wq_xmp.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

std::string tool(const std::vector<std::string>& argv) {
    const auto r = tvtest::run_tool(argv);
    EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
    return r.out;
}

class SavingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{answer};
        });
        for (const char* k : {"TagKeyword", "GeneralQuality", "LastSaveFormat8bit",
                              "LastSaveFormat16bit", "DefaultSaveFileFormatHDR"})
            UserDefaults::standard().removeObject(k);
    }
    void TearDown() override {
        AlertPresenter::setResponder({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    // Opens a file into `doc` and gives it a document window.
    void openWithWindow(MyDocument& doc, const fs::path& p) {
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(p), DocumentOpening::typeNameForPath(q(p))))
            << DocumentOpening::lastOpenError().toStdString();
        doc.makeWindowControllers();
        ASSERT_NE(FakeRegistry::shared().wqWindowController, nullptr);
    }
    FakeWQWindowController* wq() { return FakeRegistry::shared().wqWindowController; }
    void choose(const fs::path& base, int format) {
        wq()->savePanelPath = q(base);
        wq()->savePanelFormat = format;
    }
    QStringList alerts;
    int answer = kAlertFirstButtonReturn;
};

void writeText(const fs::path& p, const std::string& text) {
    tvtest::write_file(p, text.data(), text.size());
}

// Saves the alert that `act` brings up, as the user sees it, under
// build/screens/<name>.png, and closes it with its button; its words.
QString shootAlert(const std::string& name, const std::function<void()>& act) {
    AlertPresenter::setResponder({});
    QString shown;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        shown = box->text() + "|" + box->informativeText();
        fs::create_directories(tvtest::build_dir() / "screens");
        box->grab().save(q(tvtest::build_dir() / "screens" / (name + ".png")));
        box->accept();
    });
    poll.start();
    act();
    poll.stop();
    return shown;
}

}  // namespace

TEST_F(SavingTest, EightBitJpegAndTiffCarryProfileKeywordAndMetadata) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("tiffinfo");
    TV_REQUIRE_TOOL("djpeg");
    tvtest::TempDir tmp;
    MyDocument doc;
    openWithWindow(doc, tvtest::shared_testdata() / "jpeg/Canon_40D.jpg");
    UserDefaults::standard().setObject("TagKeyword", "tonvantara-test");
    // A processed result embeds the settings of its method.
    doc.setIsResult(4);
    UserDefaults::standard().setObject("PreviousProcessingMethod", 1);
    std::vector<float> settings(60, 0.f);
    settings[1] = 70.f;
    UserDefaults::standard().setObject(
        "PreviousSettingsMethod1", QByteArray(reinterpret_cast<const char*>(settings.data()), 240));

    choose(tmp / "out", 0);  // "JPEG"
    EXPECT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    EXPECT_EQ(wq()->savePanelFormats, QStringList({"JPEG", "TIFF"}));
    const fs::path jpg = tmp / "out.jpg";
    ASSERT_TRUE(fs::exists(jpg));
    const std::string info =
        tool({"exiftool", "-IPTC:Keywords", "-Orientation", "-XMP-wqtm:all", jpg.string()});
    EXPECT_NE(info.find("tonvantara-test"), std::string::npos) << info;
    EXPECT_NE(info.find("Method"), std::string::npos) << info;
    tool({"djpeg", "-outfile", (tmp / "out.ppm").string(), jpg.string()});
    EXPECT_EQ(doc.keywordAdded(), 1);

    // Saved again as TIFF: the keyword is not added twice.
    const int iptcBefore = doc.iptcLength();
    choose(tmp / "out", 1);  // "TIFF"
    EXPECT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    EXPECT_EQ(doc.iptcLength(), iptcBefore);
    const fs::path tif = tmp / "out.tif";
    const std::string ti = tool({"tiffinfo", tif.string()});
    EXPECT_NE(ti.find("Bits/Sample: 8"), std::string::npos) << ti;
    EXPECT_NE(ti.find("Resolution: 72, 72"), std::string::npos) << ti;
    // The photograph's sRGB profile travels into both files.
    EXPECT_NE(ti.find("ICC Profile: <present>"), std::string::npos) << ti;
    EXPECT_NE(tool({"exiftool", "-s", "-ProfileDescription", jpg.string()}).find("sRGB"),
              std::string::npos);
    const std::string kw = tool({"exiftool", "-s", "-IPTC:Keywords", tif.string()});
    EXPECT_EQ(std::count(kw.begin(), kw.end(), '\n'), 1) << kw;
    EXPECT_NE(kw.find("tonvantara-test"), std::string::npos);
    // The camera's metadata was copied from the source photograph.
    EXPECT_NE(tool({"exiftool", "-s", "-Model", tif.string()}).find("Canon EOS 40D"),
              std::string::npos);
    // With the camera's metadata copied in, libtiff, ImageMagick and
    // exiftool's validation take both files without a remark, but for the
    // GPS tag a TIFF cannot honestly carry.
    tvtest::expect_reads_cleanly(jpg);
    tvtest::expect_reads_cleanly(tif, {tvtest::kTiffGpsProcessingMethod});
    EXPECT_EQ(doc.fileName(), q(tif));
}

TEST_F(SavingTest, SixteenBitDocumentWritesSixteenOrEightBitsAndResizes) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("tiffinfo");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    MyDocument doc;
    openWithWindow(doc, tvtest::shared_testdata() / "tiff/flower-rgb-contig-16.tif");
    const int w = doc.wImage(), h = doc.hImage();

    choose(tmp / "t16", 0);  // "TIFF 16-bit"
    ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    EXPECT_EQ(wq()->savePanelDefaultFormat, 2);
    std::string ti = tool({"tiffinfo", (tmp / "t16.tif").string()});
    EXPECT_NE(ti.find("Bits/Sample: 16"), std::string::npos) << ti;
    // Pixels written back are the opened ones.
    MyDocument back;
    ASSERT_TRUE(DocumentOpening::readFromURL(back, q(tmp / "t16.tif"), "TIFF"));
    ASSERT_TRUE(back.imageDataLDR());
    EXPECT_EQ(back.imageDataLDR()->pixels, doc.imageDataLDR()->pixels);

    choose(tmp / "t8", 1);  // "TIFF 8-bit"
    ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    ti = tool({"tiffinfo", (tmp / "t8.tif").string()});
    EXPECT_NE(ti.find("Bits/Sample: 8"), std::string::npos) << ti;

    // JPEG at half size.
    wq()->sizeForSaving = {
        {"SaveWithSizeType", "Half"}, {"WidthForSaving", w / 2}, {"HeightForSaving", h / 2}};
    UserDefaults::standard().setObject("GeneralQuality", 150);  // out of range: 100
    choose(tmp / "half", 2);
    ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    const std::string id = tool({"identify", "-format", "%w %h %Q", (tmp / "half.jpg").string()});
    EXPECT_EQ(id, std::to_string(w / 2) + " " + std::to_string(h / 2) + " 100");
    for (const char* f : {"t16.tif", "t8.tif", "half.jpg"}) tvtest::expect_reads_cleanly(tmp / f);
    EXPECT_EQ(UserDefaults::standard().integerForKey("LastSaveFormat16bit"), 2);
}

TEST_F(SavingTest, HdrDocumentSavesRadianceOpenExrAndFloatTiff) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exrheader");
    TV_REQUIRE_TOOL("tiffinfo");
    tvtest::TempDir tmp;
    MyDocument doc;
    openWithWindow(doc, tvtest::shared_testdata() / "hdr/rgb_32x32.hdr");

    choose(tmp / "r", 0);
    ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
    MyDocument r;
    ASSERT_TRUE(DocumentOpening::readFromURL(r, q(tmp / "r.hdr"), "Radiance RGBE"));
    EXPECT_EQ(r.imageDataHDR(), doc.imageDataHDR());

    choose(tmp / "e", 1);
    ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
    const std::string eh = tool({"exrheader", (tmp / "e.exr").string()});
    EXPECT_NE(eh.find("(0 0) - (31 31)"), std::string::npos) << eh;
    EXPECT_EQ(doc.fileType(), "OpenEXR");

    // Float TIFF asks first; "Cancel" writes nothing.
    answer = kAlertSecondButtonReturn;
    choose(tmp / "f", 2);
    EXPECT_EQ(DocumentSaving::saveHDR(doc), 0);
    EXPECT_FALSE(fs::exists(tmp / "f.tif"));
    answer = kAlertFirstButtonReturn;
    ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
    const std::string ti = tool({"tiffinfo", (tmp / "f.tif").string()});
    EXPECT_NE(ti.find("Bits/Sample: 32"), std::string::npos) << ti;
    EXPECT_NE(ti.find("Sample Format: IEEE floating point"), std::string::npos) << ti;
    for (const char* f : {"r.hdr", "e.exr", "f.tif"}) tvtest::expect_reads_cleanly(tmp / f);
    // No temporary file stays beside the destinations.
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A 24 MP HDR image takes a second or more to write: every HDR format is
// written on a worker behind the progress window while the program keeps
// answering, and the window goes when the file is in place.
TEST_F(SavingTest, HdrSavesShowTheProgressWindowWhileTheyLast) {
    TV_REQUIRE_TOOL("exrheader");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir tmp;
    MyDocument doc;
    const int w = 2000, h = 1500;
    QByteArray rgbe(qsizetype(4) * w * h, '\0');
    for (qsizetype i = 0; i < rgbe.size(); ++i) rgbe[i] = char((i * 131) >> 3);
    doc.setImageDataHDR(rgbe);
    doc.setW(w);
    doc.setH(h);
    doc.setBps(32);
    doc.setIsHdrType(1);
    doc.makeWindowControllers();
    const struct {
        int format;
        const char* written;
        const char* kind;  // what ImageMagick calls the file ("EXR": exrheader reads it)
    } cases[] = {{0, "p.hdr", "HDR"}, {1, "p.exr", "EXR"}, {2, "p.tif", "TIFF"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Runs whenever the program answers events during the save.
        QStringList seen;
        QTimer probe;
        probe.setInterval(0);
        QObject::connect(&probe, &QTimer::timeout, [&seen] {
            const FakeProgressController* p = FakeRegistry::shared().progressController;
            seen << (p ? p->text : QString("none"));
        });
        probe.start();
        choose(tmp / "p", c.format);
        ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
        probe.stop();
        ASSERT_FALSE(seen.isEmpty()) << "no event was answered while saving";
        EXPECT_EQ(seen.first(), "Saving the image...") << seen.join(";").toStdString();
        EXPECT_LT(doc.hasWinCtrl("Progress"), 0);
        const fs::path out = tmp / c.written;
        if (std::string(c.kind) == "EXR") {
            EXPECT_NE(tool({"exrheader", out.string()}).find("(0 0) - (1999 1499)"),
                      std::string::npos);
        } else {
            EXPECT_EQ(tool({"identify", "-format", "%m %w %h", out.string()}),
                      std::string(c.kind) + " 2000 1500");
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(FakeRegistry::shared().progressController.isNull());
}

TEST_F(SavingTest, FailedSaveLeavesTheEarlierFileAndSaysWhy) {
    tvtest::TempDir tmp;
    MyDocument doc;
    // A 32 x 32 RGBE image that the OpenEXR converter takes, then one it cannot.
    doc.setImageDataHDR(QByteArray(32 * 32 * 4, char(128)));
    doc.setW(32);
    doc.setH(32);
    doc.setBps(32);
    doc.setIsHdrType(1);
    doc.makeWindowControllers();
    const fs::path dest = tmp / "keep.hdr";
    tvtest::write_file(dest, "earlier", 7);

    // Pixels the OpenEXR converter is not given whole: the write fails.
    doc.setImageDataHDR(QByteArray(10, char(128)));
    const fs::path exr = tmp / "keep.exr";
    tvtest::write_file(exr, "earlier", 7);
    choose(tmp / "keep", 1);
    alerts.clear();
    EXPECT_LT(DocumentSaving::saveHDR(doc), 0);
    EXPECT_EQ(tvtest::read_file(exr),
              std::vector<unsigned char>({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    ASSERT_FALSE(alerts.isEmpty());
    EXPECT_TRUE(alerts.last().startsWith("Error|Could not save file"))
        << alerts.join(";").toStdString();
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "a temporary file stayed: " << e.path();
    doc.setImageDataHDR(QByteArray(32 * 32 * 4, char(128)));

    // Declining "Replace" writes nothing either.
    answer = kAlertSecondButtonReturn;
    choose(tmp / "keep", 0);
    EXPECT_EQ(DocumentSaving::saveHDR(doc), 0);
    EXPECT_EQ(tvtest::read_file(dest).size(), 7u);

    answer = kAlertFirstButtonReturn;
    // An 8-bit TIFF whose writer fails (a width the format cannot hold)
    // keeps the earlier file too.
    MyDocument wide;
    wide.setImageDataLDR(WQBitmap::make(70000, 1, 1, 8, false, "NSCalibratedWhiteColorSpace"));
    wide.setW(70000);
    wide.setH(1);
    wide.setBps(8);
    wide.setSpp(1);
    wide.makeWindowControllers();
    const fs::path tif = tmp / "wide.tif";
    tvtest::write_file(tif, "earlier", 7);
    choose(tmp / "wide", 1);
    alerts.clear();
    EXPECT_LT(DocumentSaving::saveDocumentAs(wide), 0);
    EXPECT_EQ(tvtest::read_file(tif).size(), 7u);
    ASSERT_FALSE(alerts.isEmpty());
    EXPECT_TRUE(alerts.last().startsWith("Error|Error when trying to save file"))
        << alerts.join(";").toStdString();
}

// A name typed with its extension was written with a second one
// ("result.jpg.jpg", "result.jpeg.jpg", "x.tiff.tif"), or in the format the
// panel remembered under another format's name ("venice_final.jpg" as a
// 16-bit TIFF). A typed extension of a format the document can be saved in
// selects that format; any other name gets the chosen format's extension.
TEST_F(SavingTest, ATypedNameGetsTheChosenFormatsExtensionOnce) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("exrheader");
    const struct Case {
        int bps;  // 8, 16, or 32 for an HDR document
        const char* typed;
        int format;  // index chosen in the panel's list
        const char* written;
        const char* kind;  // what ImageMagick calls the file ("EXR": exrheader reads it)
        int depth;         // bits per sample ImageMagick reads (0: not checked)
        int selected;      // index of the format written
    } cases[] = {
        {8, "result", 0, "result.jpg", "JPEG", 8, 0},
        {8, "result.jpg", 0, "result.jpg", "JPEG", 8, 0},
        {8, "result.JPG", 0, "result.JPG", "JPEG", 8, 0},
        {8, "result.jpeg", 0, "result.jpeg", "JPEG", 8, 0},
        {8, "result.Jpe", 0, "result.Jpe", "JPEG", 8, 0},
        {8, "result.Tif", 1, "result.Tif", "TIFF", 8, 1},
        {8, "x.tiff", 1, "x.tiff", "TIFF", 8, 1},
        {8, "my.photo", 1, "my.photo.tif", "TIFF", 8, 1},
        // A typed extension of the other format of the list selects it.
        {8, "result.jpg", 1, "result.jpg", "JPEG", 8, 0},
        {8, "x.TIFF", 0, "x.TIFF", "TIFF", 8, 1},
        // One of a format an 8-bit image is not saved in is part of the name.
        {8, "frob.hdr", 0, "frob.hdr.jpg", "JPEG", 8, 0},
        {8, "frob.exr", 1, "frob.exr.tif", "TIFF", 8, 1},
        {16, "result.tif", 0, "result.tif", "TIFF", 16, 0},  // TIFF 16-bit
        {16, "result.tif", 1, "result.tif", "TIFF", 8, 1},   // TIFF 8-bit
        {16, "result", 2, "result.jpg", "JPEG", 8, 2},
        // TIFF 16-bit remembered, a JPEG name typed.
        {16, "venice_final.jpg", 0, "venice_final.jpg", "JPEG", 8, 2},
        {16, "venice_final.JPEG", 1, "venice_final.JPEG", "JPEG", 8, 2},
        // JPEG chosen, a TIFF name typed: the full depth.
        {16, "x.tiff", 2, "x.tiff", "TIFF", 16, 0},
        {16, "x.Tif", 2, "x.Tif", "TIFF", 16, 0},
        {16, "x.hdr", 0, "x.hdr.tif", "TIFF", 16, 0},
        {32, "frob.hdr", 0, "frob.hdr", "HDR", 0, 0},
        {32, "frob.HDR", 0, "frob.HDR", "HDR", 0, 0},
        {32, "frob", 1, "frob.exr", "EXR", 0, 1},
        {32, "frob.hdr", 1, "frob.hdr", "HDR", 0, 0},
        {32, "frob.exr", 2, "frob.exr", "EXR", 0, 1},
        {32, "frob.tiff", 0, "frob.tiff", "TIFF", 32, 2},
        {32, "frob.tif", 2, "frob.tif", "TIFF", 32, 2},
        // JPEG is no format of an HDR image.
        {32, "frob.jpg", 1, "frob.jpg.exr", "EXR", 0, 1},
        {32, "frob.jpeg", 0, "frob.jpeg.hdr", "HDR", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " as format " + std::to_string(c.format) + " of " +
                     std::to_string(c.bps) + " bits");
        tvtest::TempDir tmp;
        MyDocument doc;
        const int w = 8, h = 6;
        if (c.bps == 32) {
            doc.setImageDataHDR(QByteArray(w * h * 4, char(128)));
            doc.setIsHdrType(1);
            doc.setIsResult(2);  // a merge, named by it
            doc.setFileName(q(tmp / "IMG_1_2_3.hdr"));
        } else {
            auto bmp = WQBitmap::make(w, h, 3, c.bps, false, "NSCalibratedRGBColorSpace");
            ASSERT_TRUE(bmp);
            for (size_t i = 0; i < bmp->pixels.size(); ++i) bmp->pixels[i] = uint8_t(i * 7);
            doc.setImageDataLDR(std::move(bmp));
            doc.setSpp(3);
        }
        doc.setW(w);
        doc.setH(h);
        doc.setBps(c.bps);
        doc.makeWindowControllers();
        choose(tmp / c.typed, c.format);
        alerts.clear();
        ASSERT_GT(c.bps == 32 ? DocumentSaving::saveHDR(doc) : DocumentSaving::saveDocumentAs(doc),
                  0);
        // Only the floating-point TIFF asks first.
        EXPECT_EQ(alerts.size(), c.bps == 32 && c.selected == 2 ? 1 : 0);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.written});
        const fs::path out = tmp / c.written;
        if (std::string(c.kind) == "EXR") {
            EXPECT_NE(tool({"exrheader", out.string()}).find("(0 0) - (7 5)"), std::string::npos);
        } else {
            EXPECT_EQ(tool({"identify", "-format", "%m %w %h", out.string()}),
                      std::string(c.kind) + " 8 6");
        }
        if (c.depth) {
            EXPECT_EQ(tool({"identify", "-format", "%z", out.string()}), std::to_string(c.depth));
        }
        // The document takes the name of the file written, a merged HDR
        // image as a result does; its image now lies in that file.
        EXPECT_EQ(doc.fileName().toStdString(), out.string());
        EXPECT_FALSE(doc.isDocumentEdited());
        // The format written is the one the panel offers next time.
        if (c.bps != 32) {
            EXPECT_EQ(UserDefaults::standard().integerForKey(
                          c.bps == 16 ? "LastSaveFormat16bit" : "LastSaveFormat8bit", -1),
                      c.selected);
        }
    }
    using DocumentSaving::pathWithFormatExtension;
    const QStringList hdr = DocumentSaving::formatList(32);
    EXPECT_EQ(pathWithFormatExtension("/a/frob.exr", hdr, 0), "/a/frob.hdr");
    EXPECT_EQ(pathWithFormatExtension("/a/frob.jpg", hdr, 0), "/a/frob.jpg.hdr");
    EXPECT_EQ(pathWithFormatExtension("/a/frob", hdr, 7), "/a/frob");
    // The panel's proposal follows a format changed in the pop-up.
    const QStringList ldr = DocumentSaving::formatList(8);
    EXPECT_EQ(pathWithFormatExtension("/a/x.jpeg", ldr, 1), "/a/x.tif");
    EXPECT_EQ(pathWithFormatExtension("/a/x.tiff", ldr, 0), "/a/x.jpg");
    EXPECT_EQ(pathWithFormatExtension("/a/x.JPE", ldr, 0), "/a/x.JPE");
}

TEST_F(SavingTest, MetadataSourceIsTheMiddlePhotographAndSettingsTextHasSixtyValues) {
    MyDocument doc;
    doc.setSourceFilePaths({"a", "b", "c"});
    const int32_t order[3] = {2, 0, 1};
    doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));
    EXPECT_EQ(DocumentSaving::metadataSourcePath(doc), "a");
    const int32_t bad[3] = {2, 7, 1};
    doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(bad), sizeof bad));
    EXPECT_EQ(DocumentSaving::metadataSourcePath(doc), "a");
    doc.setOrderedPhotosArr(QByteArray());
    EXPECT_EQ(DocumentSaving::metadataSourcePath(doc), "a");
    EXPECT_TRUE(DocumentSaving::getTMSettingsAsColonSeparatedString(doc).isNull());
}

TEST_F(SavingTest, EmbeddedSettingsBecomeAPresetFileAndText) {
    tvtest::TempDir tmp;
    MyDocument doc;
    doc.setFileName("/photos/IMG_7.tif");
    // A settings packet as the writers embed it: write a preset, read it back.
    std::vector<float> values(60, 0.f);
    values[1] = 70.f;
    const fs::path seed = tmp / "seed.xmp";
    ASSERT_EQ(write_xmp(seed.c_str(), 1, values.data()), 1);
    QByteArray packet = QByteArray(reinterpret_cast<const char*>(tvtest::read_file(seed).data()),
                                   int(tvtest::read_file(seed).size()));
    packet.append('\0');
    doc.setXmpOrigData(packet);
    doc.setXmpOrigLength(int(packet.size() - 1));
    ASSERT_TRUE(DocumentSaving::hasEmbeddedSettings(doc));
    // File > Save Settings as Preset… is enabled for such a document in its
    // main window, and, as every document item, not while the adjustments
    // window (mode 2) or a modal inspection window (mode 1) is open.
    EXPECT_TRUE(DocumentCommands::validateMenuItem(doc, "saveTMSettings:", true));
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "saveTMSettings:", false));
    for (const int mode : {1, 2}) {
        doc.setNoMenuAccess(mode);
        EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "saveTMSettings:", true)) << mode;
    }
    doc.setNoMenuAccess(0);
    const QString text = DocumentSaving::getTMSettingsAsColonSeparatedString(doc);
    EXPECT_TRUE(text.startsWith("1:0.000000:70.000000")) << text.toStdString();
    EXPECT_EQ(text.count(':'), 60);
    EXPECT_EQ(DocumentSaving::defaultPresetName(doc, 1), "IMG_7.xmp");
    EXPECT_EQ(DocumentSaving::presetFileName("/a/b.XMP"), "/a/b.XMP");
    EXPECT_EQ(DocumentSaving::presetFileName("/a/b.txt"), "/a/b.xmp");
    EXPECT_EQ(DocumentSaving::presetFileName("/a/b"), "/a/b.xmp");
    const QString written = DocumentSaving::saveTMSettingsTo(doc, q(tmp / "mine.txt"));
    EXPECT_EQ(written, q(tmp / "mine.xmp"));
    EXPECT_EQ(tvtest::read_file(tmp / "mine.xmp"), tvtest::read_file(seed));
    MyDocument none;
    EXPECT_EQ(DocumentSaving::defaultPresetName(none, 11), "FusionSettings.xmp");
    EXPECT_TRUE(DocumentSaving::saveTMSettingsTo(none, q(tmp / "x.xmp")).isNull());
}

TEST_F(SavingTest, ClosePromptSavesCancelsOrDiscards) {
    MyDocument doc;
    openWithWindow(doc, tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    doc.undoManager()->push(new QUndoCommand("Rotate"));
    answer = kAlertSecondButtonReturn;  // Cancel
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    // "Save" whose save writes nothing (here: its panel cancelled) keeps the
    // document and its changes.
    wq()->savePanelPath = QString();
    answer = kAlertFirstButtonReturn;
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_FALSE(doc.undoManager()->isClean());
    EXPECT_NE(doc.hdrProcessType(), -1);
    answer = kAlertThirdButtonReturn;  // Don't Save
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_EQ(doc.hdrProcessType(), -1);
    EXPECT_TRUE(doc.undoManager()->isClean());
    // Clean documents and waiting plug-in runs close without asking.
    alerts.clear();
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, false));
    doc.undoManager()->push(new QUndoCommand("Rotate"));
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, true));
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(SavingTest, ClosePromptClosesOnceTheSaveWrote) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    MyDocument doc;
    openWithWindow(doc, tvtest::shared_testdata() / "jpeg/Canon_40D.jpg");
    doc.undoManager()->push(new QUndoCommand("Rotate"));
    answer = kAlertFirstButtonReturn;  // Save
    choose(tmp / "closing", 0);        // "JPEG"
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_TRUE(fs::exists(tmp / "closing.jpg"));
    EXPECT_EQ(doc.hdrProcessType(), -1);
}

// A merged image lies in no file: it has unsaved changes without any undo
// step, until it is saved (here as Radiance).
TEST_F(SavingTest, AMergedImageAsksUntilItIsSaved) {
    tvtest::TempDir tmp;
    MyDocument doc;
    doc.setImageDataHDR(QByteArray(8 * 6 * 4, char(128)));
    doc.setW(8);
    doc.setH(6);
    doc.setBps(32);
    doc.setIsHdrType(1);
    doc.setIsResult(2);
    doc.makeWindowControllers();
    ASSERT_TRUE(doc.undoManager()->isClean());
    EXPECT_TRUE(doc.isDocumentEdited());
    answer = kAlertSecondButtonReturn;  // Cancel
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    ASSERT_EQ(alerts.size(), 1);
    // Opening the adjustments window makes it "loaded" again: still unsaved.
    doc.setIsResult(0);
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    // A cancelled save keeps it unsaved.
    wq()->savePanelPath = QString();
    answer = kAlertFirstButtonReturn;  // Save
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_TRUE(doc.isDocumentEdited());
    // Saved: closes without a question.
    choose(tmp / "merged", 0);
    ASSERT_GT(DocumentSaving::saveHDR(doc), 0);
    EXPECT_TRUE(fs::exists(tmp / "merged.hdr"));
    EXPECT_FALSE(doc.isDocumentEdited());
    alerts.clear();
    EXPECT_TRUE(DocumentSaving::canCloseDocument(doc, false));
    EXPECT_TRUE(alerts.isEmpty());
}

// A save that cannot write (its folder is a plain file, which no user,
// root included, can write into) keeps the document edited under its old
// name, so closing it still asks.
TEST_F(SavingTest, AFailedSaveKeepsTheChangesAndClosingStillAsks) {
    TV_REQUIRE_TESTDATA();
    tvtest::TempDir tmp;
    MyDocument doc;
    const fs::path src = tvtest::shared_testdata() / "jpeg/Canon_40D.jpg";
    openWithWindow(doc, src);
    doc.undoManager()->push(new QUndoCommand("Rotate"));
    tvtest::write_file(tmp / "not_a_folder", "x", 1);
    for (int format : {0, 1}) {  // JPEG, TIFF
        choose(tmp / "not_a_folder" / "out", format);
        alerts.clear();
        EXPECT_LT(DocumentSaving::saveDocumentAs(doc), 0) << format;
        EXPECT_TRUE(alerts.join(";").startsWith("Error|")) << alerts.join(";").toStdString();
        EXPECT_FALSE(doc.undoManager()->isClean()) << format;
        EXPECT_EQ(doc.fileName(), q(src));
    }
    alerts.clear();
    answer = kAlertSecondButtonReturn;  // Cancel
    EXPECT_FALSE(DocumentSaving::canCloseDocument(doc, false));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().startsWith("Do you want to save the changes"))
        << alerts.first().toStdString();
}

TEST_F(SavingTest, ClosingDuringAHostsRunTerminatesOnlyForToneMapAndMerge) {
    const struct {
        int wait;
        bool handedOver;
        const char* type;
        bool terminates;
    } cases[] = {
        {1, false, "ToneMap", true},
        {3, false, "C1PluginMergeToHDR", true},
        {0, false, "ToneMap", false},  // no client waits
        {1, true, "ToneMap", false},   // the host's own image
        {1, false, "SetPresetForBatch", false},
        {1, false, "", false},
    };
    // Where the prompt shows (no client waits), the user lets the document go.
    answer = kAlertThirdButtonReturn;  // Don't Save
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " wait " + std::to_string(c.wait));
        int terminations = 0;
        QVariantMap dico;
        if (*c.type) dico["PluginProcessType"] = c.type;
        DocumentSaving::setApplicationHooks({[&c] { return c.wait; }, [dico] { return dico; },
                                             [&terminations] { ++terminations; }});
        // The document goes away in the answer, as a closing window does it.
        auto* doc = new MyDocument;
        doc->makeWindowControllers();  // clears the hand-over flag: set it after
        doc->setIsInvokedFromPsPlugin(c.handedOver);
        doc->undoManager()->push(new QUndoCommand("Rotate"));
        bool answered = false;
        EXPECT_TRUE(DocumentSaving::canCloseDocumentWithDelegate(*doc, [&](bool close) {
            answered = close;
            delete doc;
        }));
        EXPECT_TRUE(answered);
        EXPECT_EQ(terminations, c.terminates ? 1 : 0);
        // A waiting client never sees the prompt.
        if (c.wait > 0) {
            EXPECT_TRUE(alerts.isEmpty());
        }
        alerts.clear();
    }
    // Without hooks nothing waits and nothing ends.
    DocumentSaving::setApplicationHooks({});
    MyDocument doc;
    EXPECT_TRUE(DocumentSaving::canCloseDocumentWithDelegate(doc, {}));
}

TEST_F(SavingTest, ClosingTheAdjustmentsWindowRebuildsTheDocumentWindow) {
    QImage screen(30, 20, QImage::Format_RGB888);
    screen.fill(QColor(10, 200, 30));
    struct Case {
        const char* what;
        int nibType;   // of the closing adjustments window; 0: another window
        int isResult;  // 0 loaded, 4 processed
        bool reimport, hasWindow, hasScreenImage;
        bool rebuilt;
    };
    const Case cases[] = {
        {"loaded image, closed without processing", 1, 0, false, false, true, true},
        {"batch settings panel", 2, 0, false, false, false, true},
        {"processed result", 1, 4, false, false, true, false},
        {"result waits for the host", 1, 0, true, false, true, false},
        {"document window still open", 1, 0, false, true, true, false},
        {"not the adjustments window", 0, 0, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MyDocument doc;
        doc.setNoMenuAccess(2);
        doc.setIsResult(c.isResult);
        if (c.hasScreenImage) doc.setScreenRepImage(screen);
        if (c.hasWindow) doc.makeWindowControllers();
        WindowController* closing = nullptr;
        if (c.nibType) {
            auto adjust = ShellControllers::shared().settingsAdjustments(c.nibType);
            static_cast<FakeSettingsAdjustments*>(adjust.get())->saveAndReimport = c.reimport;
            closing = adjust.release();
        } else {
            closing =
                ShellControllers::make(ShellControllers::shared().progressController).release();
        }
        doc.addWindowController(closing);
        UserDefaults::standard().setObject("LastKeyWindow", closing->windowNibName());
        const int made = FakeRegistry::shared().made;

        DocumentSaving::handleCloseAdjustWindow(doc, closing);
        EXPECT_EQ(doc.noMenuAccess(), 0);
        EXPECT_FALSE(UserDefaults::standard().hasKey("LastKeyWindow"));
        EXPECT_EQ(FakeRegistry::shared().made - made, c.rebuilt ? 1 : 0);
        if (!c.rebuilt) continue;
        FakeWQWindowController* wq = FakeRegistry::shared().wqWindowController;
        ASSERT_NE(wq, nullptr);
        EXPECT_EQ(doc.wqController(), wq);
        EXPECT_TRUE(wq->skipProgress);
        EXPECT_TRUE(wq->isVisible());
        if (c.hasScreenImage) {
            EXPECT_EQ(wq->view.image(), screen);
        } else {
            EXPECT_EQ(wq->view.setCount, 0);
        }
    }
    // Another window's name in "LastKeyWindow" stays.
    MyDocument doc;
    auto adjust = ShellControllers::shared().settingsAdjustments(1);
    WindowController* closing = adjust.release();
    doc.addWindowController(closing);
    UserDefaults::standard().setObject("LastKeyWindow", "LoadBracketedPhotos");
    DocumentSaving::handleCloseAdjustWindow(doc, closing);
    EXPECT_EQ(UserDefaults::standard().stringForKey("LastKeyWindow"), "LoadBracketedPhotos");
    UserDefaults::standard().removeObject("LastKeyWindow");
}

namespace {

// The names in `folder` that start with a dot: what a save left beside its file.
std::vector<std::string> hidden(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

// A FAT folder (through FUSE, as desktops mount USB sticks) keeps no file
// modes: the 8- and 16-bit formats are saved, then saved again over the
// file (the user chose to replace it), whole each time as an outside
// reader shows, and nothing is left beside them.
TEST_F(SavingTest, SavingTwiceToOneNameOnAFatFolderReplacesTheFileInEveryFormat) {
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir dir;
    const fs::path folder = dir / "fat";
    tvtest::FatMount fat(dir.path(), folder, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    const struct {
        int bps;
        int format;
        const char* name;
        const char* identified;  // format, width, height, depth
    } cases[] = {{8, 0, "e.jpg", "JPEG 64 48 8"},
                 {8, 1, "e.tif", "TIFF 64 48 8"},
                 {16, 0, "s.tif", "TIFF 64 48 16"},
                 {16, 1, "s8.tif", "TIFF 64 48 8"},
                 {16, 2, "s.jpg", "JPEG 64 48 8"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MyDocument doc;
        auto bitmap = WQBitmap::make(64, 48, 3, c.bps, false, "NSCalibratedRGBColorSpace");
        for (size_t i = 0; i < bitmap->pixels.size(); ++i) bitmap->pixels[i] = uint8_t(i * 7);
        doc.setImageDataLDR(std::move(bitmap));
        doc.setW(64);
        doc.setH(48);
        doc.setBps(c.bps);
        doc.setSpp(3);
        doc.makeWindowControllers();
        const fs::path out = folder / c.name;
        choose(out, c.format);
        for (int round = 0; round < 2; ++round) {
            alerts.clear();
            ASSERT_GT(DocumentSaving::saveDocumentAs(doc), 0)
                << "round " << round << ": " << alerts.join(";").toStdString();
            EXPECT_EQ(tool({"identify", "-format", "%m %w %h %z", out.string()}), c.identified);
            EXPECT_EQ(hidden(folder), std::vector<std::string>{});
        }
    }
}

// A full folder: the alert and the log say so, the earlier file stays
// whole, nothing is left beside it.
TEST_F(SavingTest, AFullFolderIsNamedAsTheReasonAndKeepsTheEarlierFile) {
    tvtest::TempDir dir;
    const fs::path folder = dir / "full";
    tvtest::ScratchMount full(folder, 64 * 1024);
    if (!full.mounted()) GTEST_SKIP() << full.why();
    MyDocument doc;
    doc.setImageDataLDR(WQBitmap::make(300, 200, 3, 8, false, "NSCalibratedRGBColorSpace"));
    doc.setW(300);
    doc.setH(200);
    doc.setBps(8);
    doc.setSpp(3);
    doc.makeWindowControllers();
    const fs::path tif = folder / "big.tif";
    tvtest::write_file(tif, "earlier", 7);
    choose(tif, 1);
    alerts.clear();
    EXPECT_LT(DocumentSaving::saveDocumentAs(doc), 0);
    ASSERT_FALSE(alerts.isEmpty());
    EXPECT_TRUE(alerts.last().contains("No space left on device"))
        << alerts.join(";").toStdString();
    EXPECT_EQ(tvtest::read_file(tif).size(), 7u);
    EXPECT_EQ(hidden(folder), std::vector<std::string>{});

    MyDocument hdr;
    // Pixels that run-length coding cannot shrink below the folder's room.
    QByteArray rgbe(200 * 200 * 4, '\0');
    for (qsizetype i = 0; i < rgbe.size(); ++i) rgbe[i] = char(i % 4 == 3 ? 128 : (i * 37) >> 2);
    hdr.setImageDataHDR(rgbe);
    hdr.setW(200);
    hdr.setH(200);
    hdr.setBps(32);
    hdr.setIsHdrType(1);
    hdr.makeWindowControllers();
    choose(folder / "big", 0);
    alerts.clear();
    EXPECT_LT(DocumentSaving::saveHDR(hdr), 0);
    ASSERT_FALSE(alerts.isEmpty());
    EXPECT_TRUE(alerts.last().contains("No space left on device"))
        << alerts.join(";").toStdString();
    EXPECT_FALSE(fs::exists(folder / "big.hdr"));
    EXPECT_EQ(hidden(folder), std::vector<std::string>{});
}

// A save onto a symbolic link writes the file it leads to, the camera's
// metadata copied into that file too, and the link stays a link (8-bit
// JPEG and float TIFF: both copy the metadata before the file takes its place).
// A link that leads nowhere or round in a loop is refused, and the alert
// and the log say why.
TEST_F(SavingTest, ASaveOntoALinkWritesTheFileItLeadsToAndADeadLinkIsRefused) {
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir dir;
    const fs::path photos = dir / "photos", elsewhere = dir / "elsewhere";
    fs::create_directories(photos);
    fs::create_directories(elsewhere);
    const struct {
        const char* opened;
        const char* link;
        const char* leadsTo;
        int format;
        const char* identified;  // of the file written; nullptr: refused
        const char* reason;
    } cases[] = {
        {"exif_canon_s40_mm.jpg", "l.jpg", "../elsewhere/t.jpg", 0, "JPEG", nullptr},
        {"radiance_mesh_cyl_render.hdr", "f.tif", "../elsewhere/f.tif", 2, "TIFF", nullptr},
        {"exif_canon_s40_mm.jpg", "d.jpg", "../elsewhere/none.jpg", 0, nullptr,
         "No such file or directory"},
        {"radiance_mesh_cyl_render.hdr", "d.hdr", "../elsewhere/none.hdr", 0, nullptr,
         "No such file or directory"},
        {"exif_canon_s40_mm.jpg", "loop.jpg", "loop.jpg", 0, nullptr,
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        MyDocument doc;
        openWithWindow(doc, tvtest::fixtures() / c.opened);
        // The Radiance file holds no camera's metadata: it is taken from the
        // photograph.
        doc.setSourceFilePaths({q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")});
        const fs::path link = photos / c.link;
        fs::create_symlink(c.leadsTo, link);
        const fs::path file = photos / c.leadsTo;
        if (c.identified) tvtest::write_file(file, "earlier", 7);
        choose(link, c.format);
        alerts.clear();
        testing::internal::CaptureStderr();
        const int r =
            doc.bps() == 32 ? DocumentSaving::saveHDR(doc) : DocumentSaving::saveDocumentAs(doc);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::is_symlink(link)) << "the link became a file";
        EXPECT_EQ(fs::read_symlink(link).string(), c.leadsTo);
        if (c.identified) {
            EXPECT_GT(r, 0) << alerts.join(";").toStdString();
            EXPECT_EQ(tool({"identify", "-format", "%m", file.string()}), c.identified);
            EXPECT_NE(tool({"exiftool", "-s", "-Model", file.string()}).find("S40"),
                      std::string::npos);
        } else {
            EXPECT_LT(r, 0);
            ASSERT_FALSE(alerts.isEmpty());
            EXPECT_TRUE(alerts.last().contains(c.reason)) << alerts.join(";").toStdString();
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        }
        EXPECT_EQ(hidden(photos), std::vector<std::string>{});
        EXPECT_EQ(hidden(elsewhere), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(elsewhere / "none.jpg"));
    EXPECT_FALSE(fs::exists(elsewhere / "none.hdr"));
}

// A metadata tool that stops answering (stopped by SIGSTOP, as a stalled
// share stops it) is ended once quiet for the bound and named in the log,
// through both saves that copy metadata: a JPEG and a float TIFF. The file
// stays saved, without the copied tags and with nothing left beside it. One
// that keeps working longer than the bound (spinning the CPU, then copying)
// is never ended: the tags are copied. The copy runs behind the progress
// window, so the program answers events meanwhile. The bound is made small
// through TV_TOOL_WAIT_MS.
TEST_F(SavingTest, AMetadataToolThatStopsAnsweringIsEndedAndNamedABusyOneIsNot) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("exiftool");
    qputenv("TV_TOOL_WAIT_MS", "1000");
    const struct {
        const char* opened;
        const char* saved;
        int format;
        const char* identified;
    } cases[] = {{"exif_canon_s40_mm.jpg", "s.jpg", 0, "JPEG"},
                 {"radiance_mesh_cyl_render.hdr", "f.tif", 2, "TIFF"}};
    for (const bool stops : {true, false}) {
        tvtest::TempDir dir, resources;
        ASSERT_NO_FATAL_FAILURE(
            tvtest::use_resources_with_exiftool(resources.path(), [stops](const fs::path& tool) {
                if (stops)
                    tvtest::write_stopping_tool(tool);
                else
                    tvtest::write_busy_tool(tool, tvtest::program_on_path("exiftool"), 3);
            }));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.saved) + (stops ? ", stopped" : ", busy"));
            alerts.clear();
            MyDocument doc;
            openWithWindow(doc, tvtest::fixtures() / c.opened);
            doc.setSourceFilePaths({q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")});
            choose(dir / c.saved, c.format);
            QStringList seen;
            QTimer probe;
            probe.setInterval(0);
            QObject::connect(&probe, &QTimer::timeout, [&seen] {
                const FakeProgressController* p = FakeRegistry::shared().progressController;
                if (p) seen << p->text;
            });
            probe.start();
            testing::internal::CaptureStderr();
            QElapsedTimer clock;
            clock.start();
            const int r = doc.bps() == 32 ? DocumentSaving::saveHDR(doc)
                                          : DocumentSaving::saveDocumentAs(doc);
            const qint64 took = clock.elapsed();
            const std::string log = testing::internal::GetCapturedStderr();
            probe.stop();
            EXPECT_GT(r, 0) << alerts.join(";").toStdString();
            EXPECT_GE(took, 1000);
            EXPECT_LT(took, 30000) << "the wait passed its bound";
            EXPECT_TRUE(seen.contains("Saving the image...")) << "no event was answered meanwhile";
            const fs::path file = dir / c.saved;
            EXPECT_EQ(tool({"identify", "-format", "%m", file.string()}), c.identified);
            if (stops) {
                EXPECT_NE(log.find("exiftool did not answer within 1 s and was ended"),
                          std::string::npos)
                    << log;
                // The user is told too, not only the log (after the float
                // TIFF's own note).
                ASSERT_FALSE(alerts.isEmpty());
                EXPECT_TRUE(
                    alerts.last().startsWith(QString("“%1” was saved without all of its "
                                                     "metadata.|")
                                                 .arg(c.saved)) &&
                    alerts.last().contains("could not be copied into " + q(file)) &&
                    alerts.last().endsWith("exiftool did not answer within 1 s and was ended"))
                    << alerts.join(";").toStdString();
            } else {
                EXPECT_FALSE(alerts.join(";").contains("without all of its metadata"))
                    << alerts.join(";").toStdString();
                EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
                EXPECT_EQ(tool({"exiftool", "-s3", "-Make", file.string()}), "Canon\n");
            }
            EXPECT_FALSE(fs::exists(file.string() + "_exiftool_tmp"));
            EXPECT_EQ(hidden(dir.path()), std::vector<std::string>{});
        }
        AppPaths::setResourcesFolder(QString());
    }
    qunsetenv("TV_TOOL_WAIT_MS");
}

// File > Save Settings and Save As of a picture through the replacing
// write's rows: a size limit and a full folder keep the old file a link
// leads to whole and the link a link; a link is written through.
TEST_F(SavingTest, SaveSettingsAndSaveAsKeepTheOldFileOnAFailureAndWriteThroughALink) {
    tvtest::TempDir dir;
    MyDocument settings;
    std::vector<float> values(60, 0.f);
    values[1] = 70.f;
    const fs::path seed = dir / "seed.xmp";
    ASSERT_EQ(write_xmp(seed.c_str(), 1, values.data()), 1);
    QByteArray packet = QByteArray(reinterpret_cast<const char*>(tvtest::read_file(seed).data()),
                                   int(tvtest::read_file(seed).size()));
    packet.append('\0');
    settings.setXmpOrigData(packet);
    settings.setXmpOrigLength(int(packet.size() - 1));
    tvtest::expectReplacingRows(
        dir / "settings", {"Save Settings", "mine.xmp", [&](const fs::path& dest) {
                               return DocumentSaving::saveTMSettingsTo(settings, q(dest)).isNull()
                                          ? tvtest::Saved::kNo
                                          : tvtest::Saved::kYes;
                           }});

    MyDocument picture;
    openWithWindow(picture, tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    tvtest::expectReplacingRows(dir / "picture",
                                {"Save As", "photo.jpg", [&](const fs::path& dest) {
                                     choose(dest, 0);
                                     return DocumentSaving::saveDocumentAs(picture) > 0
                                                ? tvtest::Saved::kYes
                                                : tvtest::Saved::kNo;
                                 }});
}

// A metadata tool that cannot start (its interpreter gone) leaves the
// picture saved, and a notice after Save As names the file and why its
// metadata is missing, as a batch report does.
TEST_F(SavingTest, AMetadataToolThatCannotStartLeavesThePictureAndSaysSo) {
    TV_REQUIRE_TOOL("identify");
    tvtest::TempDir dir, resources;
    ASSERT_NO_FATAL_FAILURE(
        tvtest::use_resources_with_exiftool(resources.path(), [](const fs::path& tool) {
            writeText(tool, "#!/nonexistent/perl\n");
            fs::permissions(tool, fs::perms::owner_all);
        }));
    MyDocument doc;
    openWithWindow(doc, tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    doc.setSourceFilePaths({q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")});
    choose(dir / "s.jpg", 0);
    EXPECT_GT(DocumentSaving::saveDocumentAs(doc), 0);
    EXPECT_EQ(tool({"identify", "-format", "%m", (dir / "s.jpg").string()}), "JPEG");
    ASSERT_EQ(alerts.size(), 1) << alerts.join(";").toStdString();
    EXPECT_TRUE(alerts[0].startsWith(
        "“s.jpg” was saved without all of its metadata.|The "
        "metadata of " +
        q(tvtest::fixtures() / "exif_canon_s40_mm.jpg") + " could not be copied into " +
        q(dir / "s.jpg") + ": exiftool could not be started"))
        << alerts[0].toStdString();
    // As the user sees it.
    choose(dir / "t.jpg", 0);
    const QString shown =
        shootAlert("save_as_metadata_not_copied", [&] { DocumentSaving::saveDocumentAs(doc); });
    EXPECT_TRUE(shown.contains("exiftool could not be started")) << shown.toStdString();
    AppPaths::setResourcesFolder(QString());
}

// "Open saved image with": an application that cannot start (gone, not a
// program, a desktop entry whose program is gone) is named in an alert with
// the saved file, which stays saved; one that starts is handed the file and
// nothing is said.
TEST_F(SavingTest, AnApplicationToOpenTheSavedImageThatCannotStartIsNamedWithTheFile) {
    tvtest::TempDir dir, apps;
    AlertPresenter::installForPlatformAlerts();
    const fs::path opened = dir / "opened-with.txt";
    const fs::path viewer = apps / "viewer";
    writeText(viewer, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".part' && mv '" +
                          opened.string() + ".part' '" + opened.string() + "'\n");
    fs::permissions(viewer, fs::perms::owner_all);
    const fs::path plain = apps / "plain";
    writeText(plain, "not a program\n");
    const fs::path entry = apps / "gone.desktop";
    writeText(entry, "[Desktop Entry]\nType=Application\nName=Gone Viewer\nExec=" +
                         (apps / "no-such-program").string() + " %f\n");
    const struct {
        const char* what;
        fs::path app;
        const char* named;  // in the alert; none when it starts
    } cases[] = {
        {"a program that starts", viewer, nullptr},
        {"a program that is gone", apps / "removed", "“removed” could not be started"},
        {"a file that is no program", plain, "“plain” could not be started"},
        {"a desktop entry whose program is gone", entry, "“Gone Viewer” could not be started"},
    };
    MyDocument doc;
    openWithWindow(doc, tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts.clear();
        const fs::path saved = dir / ("photo" + std::to_string(++n) + ".jpg");
        choose(saved, 0);
        wq()->appPaths = {q(c.app)};
        wq()->savePanelApp = 0;
        EXPECT_GT(DocumentSaving::saveDocumentAs(doc), 0);
        EXPECT_TRUE(fs::exists(saved));
        if (!c.named) {
            EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
            const auto handed = [&] { return fs::exists(opened); };
            for (int i = 0; i < 500 && !handed(); ++i) QTest::qWait(20);
            ASSERT_TRUE(handed()) << "the program was not started";
            const auto got = tvtest::read_file(opened);
            EXPECT_EQ(std::string(got.begin(), got.end()), saved.string());
            continue;
        }
        ASSERT_EQ(alerts.size(), 1) << alerts.join(";").toStdString();
        EXPECT_TRUE(alerts[0].startsWith(c.named)) << alerts[0].toStdString();
        EXPECT_TRUE(alerts[0].contains(q(c.app))) << alerts[0].toStdString();
        EXPECT_TRUE(alerts[0].endsWith("\n\n" + q(saved))) << alerts[0].toStdString();
    }
    // As the user sees it.
    choose(dir / "shown.jpg", 0);
    wq()->appPaths = {q(apps / "removed")};
    const QString shown = shootAlert("open_saved_image_with_cannot_start",
                                     [&] { DocumentSaving::saveDocumentAs(doc); });
    EXPECT_TRUE(shown.contains(q(dir / "shown.jpg"))) << shown.toStdString();
    Alerts::setPresenter({});
}
