// Single raw photographs: the converter's option rules, a real raw opened
// as a document and compared with an independent decoder, its profile and
// capture data, the derived exposures, and files that are no usable raw.
#include "DocumentOpening.h"
#include "FileUtils.h"
#include "LoadPhotosController.h"
#include "Manip.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "RawController.h"
#include "RawOptionsPage.h"
#include "RawWhiteBalance.h"
#include "RawWhiteBalancePanel.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WorkflowControllers.h"
#include "test_support.h"

#include "quarnel.h"
#include "wq_exif.h"
#include "wq_metadata.h"
#include "wq_memory.h"
#include "wq_raw.h"
#include "wq_rawconv.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Runs the event loop by hand until the condition holds or the time is up. The condition is tested
// before the first pass, so one that already holds costs nothing, and once more at the end, so a
// change made during the last pass still counts. The default limit is two minutes.
bool waitFor(const std::function<bool()>& done, int ms = 120000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves DeferredDelete events alone when no event loop is running, as in a
        // test body. Without this call, objects released with deleteLater would stay alive and a
        // condition that waits for them to go would time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// Builds the nested map stored as SingleRawProcessingOptions. A negative wb leaves the WB key out
// altogether, which is different from storing 0 (as shot).
QVariantMap options(int wb, int temperature, int outColor, int fusion) {
    QVariantMap rcs{{"OutputColorSpace", outColor}, {"Temperature", temperature}};
    if (wb >= 0) rcs["WB"] = wb;
    return {{"EnableFusion", fusion}, {"RawConversionSettings", rcs}};
}

fs::path kdc() {
    return tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC";
}

// Keeps the user's stored raw options across a test and collects alerts as "title|message" instead
// of leaving them to be answered by hand. Tests may overwrite or remove SingleRawProcessingOptions
// freely, because SetUp has taken its copy first.
class RawConversion : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults& d = UserDefaults::standard();
        saved_ = d.objectForKey("SingleRawProcessingOptions");
        // Cleared at both ends of a test, so the thread rules start from an absent value and a
        // core count set by one test does not reach the next.
        d.removeObject("MaxNumberOfCores");
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
    }
    void TearDown() override {
        // The responder holds a pointer to this fixture, so it has to go before the fixture does;
        // an alert raised later would otherwise write to a destroyed list.
        AlertPresenter::setResponder({});
        UserDefaults& d = UserDefaults::standard();
        // An invalid QVariant means nothing was stored before the test. The key is then removed,
        // so that "no options stored" comes back as such and not as an empty entry.
        if (saved_.isValid())
            d.setObject("SingleRawProcessingOptions", saved_);
        else
            d.removeObject("SingleRawProcessingOptions");
        d.removeObject("MaxNumberOfCores");
    }
    QVariant saved_;
    QStringList alerts;
};

// Reads the 32-bit value at byte 4 * slot, so slot 5 starts at byte 20. memcpy avoids any demand
// on alignment. There is no bounds check: callers first assert that the record has its full 240
// bytes.
int32_t word(const QByteArray& rec, int slot) {
    int32_t v = 0;
    std::memcpy(&v, rec.constData() + 4 * slot, 4);
    return v;
}

}  // namespace

// ---------------------------------------------------------------- rules

TEST_F(RawConversion, WhiteBalanceAndThreadRules) {
    // Presets 0 to 6 ignore the other two arguments: WB 0 gives 0 although the current value is 9.
    // WB 7 takes the custom temperature, and WB 8 keeps the current one, so 4800 as custom with 0
    // as current gives 0.
    const struct {
        int wb, custom, current, expected;
    } cases[] = {{0, 0, 9, 0},    {1, 0, 0, -1},     {2, 0, 0, 5500}, {3, 0, 0, 6500},
                 {4, 0, 0, 7500}, {5, 0, 0, 2850},   {6, 0, 0, 3800}, {7, 4800, 0, 4800},
                 {8, 4800, 0, 0}, {8, 0, 3800, 3800}};
    for (const auto& c : cases)
        EXPECT_EQ(RawController::temperatureForWB(c.wb, c.custom, c.current), c.expected)
            << "WB " << c.wb;
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(RawController::threadCount(), 1) << "absent";
    // Pairs of stored core count and resulting thread count: 0 is raised to 1, 64 is cut to 32,
    // and 6 passes through. The controller is made after the value is stored, so its nbProc must
    // agree.
    const int cores[][2] = {{0, 1}, {64, 32}, {6, 6}};
    for (const auto& c : cores) {
        d.setObject("MaxNumberOfCores", c[0]);
        EXPECT_EQ(RawController::threadCount(), c[1]) << c[0];
        EXPECT_EQ(RawController().nbProc(), c[1]);
    }
}

// The temperature in the request comes from the second argument and not from the options: the
// options hold 0 here, the call passes 6500, and 6500 must come out. Empty options give an empty
// request.
TEST_F(RawConversion, RequestFollowsTheOptions) {
    EXPECT_TRUE(RawController::conversionRequest({}, 0).isEmpty());
    QVariantMap o = options(3, 0, 2, 1);
    QVariantMap lens{{"LensCorrectionIndex", 0}};
    o["LensCorrectionInfo"] = lens;
    const QVariantMap r = RawController::conversionRequest(o, 6500);
    EXPECT_EQ(r.value("ConversionType").toInt(), 1);
    EXPECT_EQ(r.value("Temperature").toInt(), 6500);
    EXPECT_EQ(r.value("OutputColorSpace").toInt(), 2);
    EXPECT_EQ(r.value("FlipNeeded").toInt(), 1);
    EXPECT_EQ(r.value("HighlightRecoveryNeeded").toInt(), 1);
    EXPECT_EQ(r.value("LensCorrectionInfo").toMap(), lens);
    EXPECT_FALSE(
        RawController::conversionRequest(options(0, 0, 0, 0), 0).contains("LensCorrectionInfo"));
}

// The record has 60 slots of 4 bytes. Fractions are stored as a numerator followed by its
// denominator: 435 over 100000 is the exposure time and 620000 over 100000 is f/6.2. The camera
// name starts at byte 92, which is slot 23.
TEST_F(RawConversion, CaptureRecordFromRawInfo) {
    RawInfo ri{};
    ri.v[7] = 435;  // 1/229.9 s x 100000
    ri.v[8] = 620000;
    ri.v[9] = 84;
    ri.v[11] = 0;  // no focal length: no denominator either
    ri.v[12] = 50;
    ri.v[13] = 12345;
    ri.v[14] = 3;
    // Copies the ten letters without a terminator; the zeroed structure supplies the zero that
    // follows them.
    std::memcpy(&ri.v[35], "Kodak DC50", 10);
    const QByteArray m = RawController::metadataFromRawInfo(
        QByteArray(reinterpret_cast<const char*>(&ri), sizeof ri));
    ASSERT_EQ(m.size(), 240);
    const int expected[][2] = {{0, 435},     {1, 100000}, {2, 620000}, {3, 100000}, {4, 0},
                               {5, 84},      {10, 0},     {11, 0},     {12, 50},    {13, 12345},
                               {14, 100000}, {15, 3},     {16, 0}};
    for (const auto& e : expected) EXPECT_EQ(word(m, e[0]), e[1]) << "slot " << e[0];
    EXPECT_EQ(m.mid(92, 10), QByteArray("Kodak DC50"));
    // A block of 100 bytes cannot be a RawInfo, and the answer is an empty record, not one filled
    // with zeros.
    EXPECT_TRUE(RawController::metadataFromRawInfo(QByteArray(100, '\0')).isEmpty());
}

TEST_F(RawConversion, TransferCurveIsRec709) {
    // 1179 is the last whole sample on the linear foot, since 0.018 x 65536 is 1179.6. The middle
    // sample, 32768, lies on the power part and comes out at about 46237. Together they cover both
    // branches and the order across the join.
    std::vector<uint16_t> s = {0, 100, 1179, 32768, 65535};
    RawController::applyTransferCurve(s.data(), int64_t(s.size()));
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 450) << "4.5 x on the linear foot";
    EXPECT_NEAR(s[3], (1.099 * std::pow(0.5, 0.45) - 0.099) * 65536, 1.0);
    EXPECT_LE(s[4], 65535);
    // The samples are 16 bits wide, so a result above the range would wrap round to a small
    // number. It is this lower bound that catches such a wrap.
    EXPECT_GT(s[4], 65500);
    EXPECT_LT(s[1], s[2]);
    EXPECT_LT(s[2], s[3]);
}

// ---------------------------------------------------------------- real files

TEST_F(RawConversion, KodakRawOpensAsADocumentLikeAnIndependentDecoder) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("dcraw_emu");
    TV_REQUIRE_TOOL("raw-identify");
    TV_REQUIRE_TOOL("exiftool");
    TV_REQUIRE_TOOL("convert");
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    // An outside tool first confirms the size and ISO of the test file. If another file has taken
    // its place, the test stops here and does not blame the converter for the difference.
    const auto id = tvtest::run_tool({"raw-identify", "-v", kdc().string()});
    ASSERT_NE(id.out.find("Output size:  768 x 512"), std::string::npos) << id.out;
    ASSERT_NE(id.out.find("ISO speed: 84"), std::string::npos);

    // The fakes go in first and the workflow controllers second, so where both set the same thing
    // the second one stands. removeFakeControllers at the end keeps them out of later tests.
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    // Colour space 1 is Adobe RGB, which the profile check further down relies on; fusion is off,
    // so the result is a single picture.
    UserDefaults::standard().setObject("SingleRawProcessingOptions", options(0, 0, 1, 0));
    MyDocument doc;
    doc.setSourceFilePaths({q(kdc())});
    // A result of 1 says that the opening has started, not that a picture exists. The image
    // reaches the document while the event loop runs, hence the wait that follows.
    ASSERT_EQ(DocumentOpening::loadSingleRawFile(doc, q(kdc())), 1);
    ASSERT_TRUE(waitFor([&] { return doc.imageDataLDR() != nullptr; }));
    const auto bmp = doc.imageDataLDR();
    EXPECT_EQ(bmp->width, 768);
    EXPECT_EQ(bmp->height, 512);
    EXPECT_EQ(bmp->bitsPerSample, 16);
    EXPECT_EQ(doc.isRaw(), 1);
    // Capture data as the decoder reports it: ISO 84, 1/229.9 s, f/6.2, 37 mm.
    const QByteArray exif = doc.exifInfo();
    ASSERT_EQ(exif.size(), 240);
    EXPECT_EQ(word(exif, 5), 84);
    // The quotient is compared, not the two stored numbers: 435 / 100000 is 0.00435, and 1 / 229.9
    // is about 0.0043497, well inside the tolerance.
    EXPECT_NEAR(double(word(exif, 0)) / word(exif, 1), 1 / 229.9, 1e-5);
    EXPECT_NEAR(double(word(exif, 2)) / word(exif, 3), 6.2, 0.05);
    EXPECT_NEAR(double(word(exif, 10)) / word(exif, 11), 37.0, 0.01);
    EXPECT_EQ(exif.mid(92, 10), QByteArray("Kodak DC50"));
    // The Adobe RGB (1998) profile, read back by an outside tool.
    tvtest::TempDir dir;
    const std::string icc = (dir.path() / "profile.icc").string();
    {
        // The file object lives in its own block so that it is flushed and closed before exiftool
        // reads the profile from disk.
        QFile f(QString::fromStdString(icc));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(doc.profileData());
    }
    const auto desc = tvtest::run_tool({"exiftool", "-icc_profile:all", icc});
    EXPECT_NE(desc.out.find("Adobe RGB (1998)"), std::string::npos) << desc.out;
    removeFakeControllers();

    // The same raw through the independent decoder (camera white balance,
    // sRGB), next to a link so that nothing is written beside the original.
    UserDefaults::standard().setObject("SingleRawProcessingOptions", options(0, 0, 0, 0));
    // The controller is used without a document here, and the result is ready as soon as the call
    // returns, so no event loop is needed.
    RawController rc;
    rc.setFilePath(q(kdc()));
    rc.processRawConversionOutsideUI();
    ASSERT_NE(rc.rawProcessedRep(), nullptr);
    fs::create_symlink(kdc(), dir.path() / "k.KDC");
    ASSERT_EQ(tvtest::run_tool({"dcraw_emu", "-w", "-T", (dir.path() / "k.KDC").string()}).exitCode,
              0);
    const std::string png = (dir.path() / "reference.png").string();
    // The TIFF is turned into a PNG because Qt reads PNG without an extra image plug-in.
    ASSERT_EQ(tvtest::run_tool({"convert", (dir.path() / "k.KDC.tiff").string(), png}).exitCode, 0);
    QImage ref(QString::fromStdString(png));
    ASSERT_FALSE(ref.isNull());
    // Three bytes a pixel in the order red, green, blue matches the sample order of the converted
    // bitmap, so the index 3 * x + c means the same channel in both pictures.
    ref = ref.convertToFormat(QImage::Format_RGB888);
    ASSERT_EQ(ref.size(), QSize(768, 512));
    // 16 x 16 blocks of both: every channel must follow the reference
    // (no seam, no swapped or missing channel) and keep its balance (no cast).
    const WQBitmap& ours = *rc.rawProcessedRep();
    // This gives 48 x 32, or 1536, blocks for every channel. Averaging over blocks evens out the
    // fine differences that two demosaicing methods leave in single pixels, while a seam or a
    // shifted area still shows.
    const int B = 16, bw = 768 / B, bh = 512 / B;
    // a collects the block means of our conversion and b those of the reference, both in the same
    // block order, so equal indexes belong to the same place in the picture.
    std::vector<double> a[3], b[3];
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            double sa[3] = {}, sb[3] = {};
            for (int y = by * B; y < (by + 1) * B; ++y) {
                const auto* ro = reinterpret_cast<const uint16_t*>(ours.row(y));
                const uchar* rr = ref.constScanLine(y);
                for (int x = bx * B; x < (bx + 1) * B; ++x)
                    for (int c = 0; c < 3; ++c) {
                        // Dividing by 257 brings 16-bit samples onto the 8-bit scale of the
                        // reference, since 65535 / 257 is exactly 255.
                        sa[c] += ro[3 * x + c] / 257.0;
                        sb[c] += rr[3 * x + c];
                    }
            }
            for (int c = 0; c < 3; ++c) {
                a[c].push_back(sa[c] / (B * B));
                b[c].push_back(sb[c] / (B * B));
            }
        }
    double mean[2][3] = {};
    for (int c = 0; c < 3; ++c) {
        const size_t n = a[c].size();
        double ma = 0, mb = 0;
        for (size_t i = 0; i < n; ++i) {
            ma += a[c][i];
            mb += b[c][i];
        }
        ma /= n;
        mb /= n;
        // Row 0 holds the channel means of our picture and row 1 those of the reference; the
        // balance check after the loop compares the two.
        mean[0][c] = ma;
        mean[1][c] = mb;
        double sab = 0, saa = 0, sbb = 0;
        for (size_t i = 0; i < n; ++i) {
            sab += (a[c][i] - ma) * (b[c][i] - mb);
            saa += (a[c][i] - ma) * (a[c][i] - ma);
            sbb += (b[c][i] - mb) * (b[c][i] - mb);
        }
        // This is the correlation of the block means. It does not react to a different brightness
        // or contrast, so it tests the structure of the picture. A channel that is flat gives 0 /
        // 0, and since NaN is not greater than 0.95, that fails too.
        EXPECT_GT(sab / std::sqrt(saa * sbb), 0.95) << "channel " << c;
    }
    // Correlation cannot see a colour cast, so the balance is tested separately. Dividing by green
    // cancels a difference in overall brightness: if red / green is 1.10 in the reference, ours
    // may lie between 0.98 and 1.22.
    EXPECT_NEAR(mean[0][0] / mean[0][1], mean[1][0] / mean[1][1], 0.12) << "red against green";
    EXPECT_NEAR(mean[0][2] / mean[0][1], mean[1][2] / mean[1][1], 0.12) << "blue against green";
    // Both pictures are saved side by side for a person to look at; nothing is asserted on them.
    // The shift by 8 keeps the high byte of every sample.
    QImage look(768, 512, QImage::Format_RGB888);
    for (int y = 0; y < 512; ++y) {
        const auto* ro = reinterpret_cast<const uint16_t*>(ours.row(y));
        for (int x = 0; x < 768 * 3; ++x) look.scanLine(y)[x] = uchar(ro[x] >> 8);
    }
    // QImage::save does not create missing folders, so the folder has to exist before the pictures
    // are written.
    fs::create_directories(tvtest::build_dir() / "screens");
    look.save(q(tvtest::build_dir() / "screens/raw_kodak_converted.png"));
    ref.save(q(tvtest::build_dir() / "screens/raw_kodak_reference.png"));
}

TEST_F(RawConversion, FusionGivesFourDerivedExposures) {
    TV_REQUIRE_TESTDATA();
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    UserDefaults::standard().setObject("SingleRawProcessingOptions", options(3, 0, 3, 1));
    RawController rc;
    rc.setFilePath(q(kdc()));
    ASSERT_TRUE(rc.runRawProcessing());
    EXPECT_EQ(rc.exposureCount(), 4);
    // The four exposures lie one after another in a single 8-bit buffer: 768 x 512 x 3 is
    // 1,179,648 bytes for one and 4,718,592 for the set.
    EXPECT_EQ(rc.derivedFakeExposures().size(), qsizetype(4) * 768 * 512 * 3);
    EXPECT_TRUE(rc.profileData().isEmpty()) << "colour space 3 has no profile";
    // The exposures grow brighter.
    const QByteArray& f = rc.derivedFakeExposures();
    double prev = -1;
    for (int k = 0; k < 4; ++k) {
        double sum = 0;
        // Every 97th byte is enough to compare brightness, which makes 12,162 samples for one
        // exposure. The cast to uchar matters: where char is signed, bytes above 127 would count
        // as negative and bright exposures would seem dark.
        for (qsizetype i = qsizetype(k) * 768 * 512 * 3; i < qsizetype(k + 1) * 768 * 512 * 3;
             i += 97)
            sum += uchar(f[i]);
        EXPECT_GT(sum, prev) << "exposure " << k;
        // Each sum becomes the bar for the next exposure, so two equal neighbours fail as well as
        // a reversed order.
        prev = sum;
    }
}

TEST_F(RawConversion, FilesThatAreNoUsableRawGiveNothing) {
    TV_REQUIRE_TESTDATA();
    // Colour space 1 and fusion are chosen on purpose: a conversion that went through would leave
    // both a profile and exposures behind, so finding them empty below means something.
    UserDefaults::standard().setObject("SingleRawProcessingOptions", options(0, 0, 1, 1));
    tvtest::TempDir dir;
    // The name says raw but the content is a JPEG, so the refusal has to come from reading the
    // file and not from its extension.
    const fs::path fakeRaw = dir.path() / "photo.NEF";
    fs::copy_file(tvtest::shared_testdata() / "brackets/venice_handheld_aeb/IMG_4209.jpg", fakeRaw);
    std::vector<fs::path> files = {fakeRaw, dir.path() / "missing.CR2"};
    // These samples join the list when they are present. The two made above are tested in any
    // case, so the loop has work even where the samples are absent.
    for (const char* f :
         {"exiftool_CanonRaw.cr2", "exiftool_CanonRaw.crw", "exiftool_DNG.dng",
          "exiftool_Nikon.nef", "exiftool_Panasonic.rw2", "exiv2_iphone12pro_pruned.dng"})
        if (fs::exists(tvtest::shared_testdata() / "raw" / f))
            files.push_back(tvtest::shared_testdata() / "raw" / f);
    for (const auto& p : files) {
        // A new controller for every file, so that the empty results cannot be left over from the
        // file before.
        RawController rc;
        rc.setFilePath(q(p));
        EXPECT_FALSE(rc.runRawProcessing()) << p;
        EXPECT_EQ(rc.rawProcessedRep(), nullptr) << p;
        EXPECT_EQ(rc.exposureCount(), 0) << p;
        EXPECT_TRUE(rc.profileData().isEmpty()) << p;
    }
    // The document gets no image either.
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    MyDocument doc;
    doc.setSourceFilePaths({q(fakeRaw)});
    ASSERT_EQ(DocumentOpening::loadSingleRawFile(doc, q(fakeRaw)), 1);
    // No picture will arrive that could be waited for, so the disappearance of the Progress
    // controller marks the end of the opening. A negative answer from hasWinCtrl means there is
    // none.
    waitFor([&] { return doc.hasWinCtrl("Progress") < 0; }, 30000);
    EXPECT_EQ(doc.imageDataLDR(), nullptr);
    EXPECT_TRUE(doc.exifInfo().isEmpty());
    removeFakeControllers();
}

// Before any single-raw options were stored, a raw file is converted with
// the defaults the Selected Photos dialog would store (sRGB, as shot).
TEST_F(RawConversion, NoStoredOptionsConvertWithTheDefaults) {
    TV_REQUIRE_TESTDATA();
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    // SetUp has already saved the stored options, so removing them here does not lose them.
    UserDefaults::standard().removeObject("SingleRawProcessingOptions");
    RawController rc;
    rc.setFilePath(q(kdc()));
    ASSERT_TRUE(rc.runRawProcessing());
    ASSERT_NE(rc.rawProcessedRep(), nullptr);
    EXPECT_EQ(rc.rawProcessedRep()->width, 768);
    EXPECT_EQ(rc.exposureCount(), 0);
    // Colour space 0 is the expected default, so the profile has to be byte for byte the one Manip
    // gives for 0.
    EXPECT_EQ(rc.profileData(), Manip::profileData(0));
    EXPECT_EQ(rc.exifInfo().size(), 240);
    EXPECT_TRUE(rc.failureReason().isEmpty());
}

// A raw file opened on its own, as File > Open does it: the conversion
// ends in the document window and the adjustments window; a file that
// cannot be converted is named in an alert with its reason.
TEST_F(RawConversion, ARawOpenedAloneEndsInTheAdjustmentsWindowOrNamesItsReason) {
    TV_REQUIRE_TESTDATA();
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    UserDefaults::standard().removeObject("SingleRawProcessingOptions");
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    {
        // The document has its own block and is destroyed before the failing cases start, so none
        // of its windows can be mistaken for theirs.
        MyDocument doc;
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(kdc()), "RAW"));
        // Progress goes away on success and on failure alike. Which of the two it was is told by
        // the image, the controller and the alert list afterwards.
        ASSERT_TRUE(waitFor([&] { return doc.hasWinCtrl("Progress") < 0; }));
        ASSERT_NE(doc.imageDataLDR(), nullptr);
        EXPECT_NE(doc.wqController(), nullptr);
        ASSERT_NE(FakeRegistry::shared().settingsAdjustments, nullptr)
            << "the adjustments window opens";
        EXPECT_EQ(FakeRegistry::shared().settingsAdjustments->document(), &doc);
        EXPECT_EQ(FakeRegistry::shared().settingsAdjustments->profile, Manip::profileData(0));
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
    }

    tvtest::TempDir dir;
    const fs::path notRaw = dir.path() / "photo.NEF";
    fs::copy_file(tvtest::shared_testdata() / "jpeg/Canon_40D.jpg", notRaw);
    const fs::path cut = dir.path() / "cut.KDC";
    {
        const auto bytes = tvtest::read_file(kdc());
        // Keeps the first fortieth of the file: the beginning of a real raw is there, but most of
        // the picture data is not.
        tvtest::write_file(cut, bytes.data(), bytes.size() / 40);
    }
    // A conversion step memory does not allow names its need; anything else
    // that escapes the conversion's job still ends the opening, with its
    // cause. Opened with the address space a little short of what the
    // conversion needs, the photograph is refused with that need before the
    // converter's threads start (whose failure ended the program).
    const struct {
        fs::path file;
        // Text that the alert must contain. The case under a limit replaces it at run time,
        // because its number depends on the size of the photograph.
        const char* reason;
        // Name of the conversion step at which the observer throws; null means that no failure is
        // injected.
        const char* failAt = nullptr;
        // Chooses what is thrown at failAt: std::bad_alloc when true, a std::runtime_error with
        // its own text when false. It has no effect when failAt is null.
        bool memory = true;
        // Runs the opening with the address space of the process lowered, so that the shortage is
        // real and not thrown by the observer.
        bool underLimit = false;
    } cases[] = {
        {notRaw, "not a raw photograph"},
        {cut, "too little data"},
        {tvtest::shared_testdata() / "raw/exiftool_CanonRaw.crw", ""},
        {tvtest::shared_testdata() / "raw/exiftool_CanonRaw.cr2", ""},
        {kdc(), "Not enough memory to convert the raw photograph (needs 3.1 MB).",
         "raw conversion"},
        {kdc(), "the lens database went away", "raw conversion", false},
        {kdc(), "", nullptr, true, true},
    };
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    // The limit the process had comes back however the test ends.
    struct LimitBack {
        rlimit old;
        ~LimitBack() { setrlimit(RLIMIT_AS, &old); }
    } limitBack{before};
    for (const auto& c : cases) {
        if (!fs::exists(c.file)) continue;
        SCOPED_TRACE(c.file.string() + (c.failAt ? std::string(" failing at ") + c.failAt : "") +
                     (c.underLimit ? " under a limit" : ""));
        alerts.clear();
        QString reason = c.reason;
        if (c.underLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            continue;  // the sanitizer's own mappings take the room
#endif
            RawInfo info{};
            ColorSpaceInfo cs{};
            cs.v[0] = 1.0f;
            ASSERT_EQ(get_raw_info(c.file.c_str(), &cs, &info), kRawIdentified);
            // The conversion's own need, without the output buffer. The message adds that buffer
            // at 8 bytes a pixel, 3,145,728 bytes for a picture of 768 x 512. The product is
            // formed in 64 bits because large photographs would overflow an int.
            const int64_t own = raw_convert_need(info.v[4], info.v[5]);
            // The conversion's need beside its output buffer (8 bytes a
            // pixel), as the reason names it.
            reason = QString("Not enough memory to convert the raw photograph (%1).")
                         .arg(QString::fromStdString(
                             tv::memory_need(int64_t(8) * info.v[4] * info.v[5] + own)));
            // Allows what is in use now plus the conversion's own need, less 2 MiB, so the
            // conversion cannot fit. The hard limit stays as it was: an ordinary process may raise
            // its soft limit again up to the hard one, but could not undo a lowered hard limit.
            const rlimit shortOf{rlim_t(tv::address_space_used() + own - (int64_t(2) << 20)),
                                 before.rlim_max};
            ASSERT_EQ(setrlimit(RLIMIT_AS, &shortOf), 0);
        }
        // The observer is told the name of every step it is called for, returns at once for the
        // others and throws at the chosen one. It refers to the current case by reference, so it
        // is cleared before the loop moves on.
        if (c.failAt)
            FileUtils::setRawStepObserver([&c](const char* at) {
                if (std::string(c.failAt) != at) return;
                if (c.memory) throw std::bad_alloc();
                throw std::runtime_error("the lens database went away");
            });
        MyDocument doc;
        // Opening reports success even for files that will fail, because the conversion is still
        // to come; the failure arrives later as an alert.
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, q(c.file), "RAW"));
        // The outcome is kept and asserted two lines further down. An ASSERT here would leave the
        // function before the limit and the observer are put back, and the observer would outlive
        // the case it refers to.
        const bool ended = waitFor([&] { return doc.hasWinCtrl("Progress") < 0; }, 30000);
        // Put back right after the wait, so that the checks below and the next case have their
        // normal room. This does nothing for cases that never lowered it.
        setrlimit(RLIMIT_AS, &before);
        FileUtils::setRawStepObserver({});
        ASSERT_TRUE(ended) << "the opening did not end";
        EXPECT_EQ(doc.imageDataLDR(), nullptr);
        EXPECT_EQ(doc.wqController(), nullptr);
        // Exactly one alert: a failure that is reported by two layers would show up here as a
        // second entry.
        ASSERT_EQ(alerts.size(), 1);
        const QString name = QString::fromStdString(c.file.filename().string());
        EXPECT_TRUE(alerts.first().startsWith("Error|Could not open " + name + ".\n"))
            << alerts.first().toStdString();
        // section with index 1 returns all text after the first line break, so this measures the
        // reason alone, without the line that names the file.
        EXPECT_GT(alerts.first().section('\n', 1).size(), 10) << "a reason is given";
        EXPECT_TRUE(alerts.first().contains(reason)) << alerts.first().toStdString();
    }
    removeFakeControllers();
}

// ---------------------------------------------------------------- white balance

namespace {

// Collects alerts as "title|message" in the order they come, so tests can address the first as
// alerts[0]. The responder points to the fixture and is cleared in TearDown for that reason.
class WhiteBalance : public ::testing::Test {
  protected:
    void SetUp() override {
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        AlertPresenter::installForPlatformAlerts();
    }
    void TearDown() override { AlertPresenter::setResponder({}); }
    QStringList alerts;
};

// Sets the size and the flip code and leaves the rest zero, so the record carries no camera name.
// The page test uses this to see the lens check box hidden.
QByteArray rawInfo(int w, int h, int flip) {
    RawInfo ri{};
    ri.v[0] = w;
    ri.v[1] = h;
    ri.v[18] = flip;
    return QByteArray(reinterpret_cast<const char*>(&ri), sizeof ri);
}

// Reads the record of the real file. A negative result from get_raw_info gives an empty array, so
// a failed read cannot pass for a record full of zeros.
QByteArray kdcRawInfo() {
    RawInfo ri{};
    ColorSpaceInfo cs{};
    cs.v[0] = 1.0f;
    if (get_raw_info(QFile::encodeName(q(kdc())).constData(), &cs, &ri) < 0) return {};
    return QByteArray(reinterpret_cast<const char*>(&ri), sizeof ri);
}

void shoot(QWidget* w, const QString& name) {
    fs::create_directories(tvtest::build_dir() / "screens");
    w->grab().save(q(tvtest::build_dir() / "screens" / name.toStdString()));
}

}  // namespace

TEST(WhiteBalanceRules, PresetsLimitsAndLabels) {
    const int temps[] = {0, -1, 5500, 6500, 7500, 2850, 3800};
    // The seven presets must map both ways without loss. That needs seven different temperatures,
    // which is why 0 (as shot) and -1 have their own places in the table.
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(RawWhiteBalance::temperatureForIndex(i), temps[i]);
        EXPECT_EQ(RawWhiteBalance::indexForTemperature(temps[i]), i);
    }
    EXPECT_EQ(RawWhiteBalance::indexForTemperature(4321), 7) << "any other value is Custom";
    // Both ends of the range, 2000 and 50000, are themselves allowed: 1999 is raised to 2000,
    // while 2000 and 50000 stay.
    const int clamps[][2] = {
        {1500, 2000}, {1999, 2000}, {2000, 2000}, {50000, 50000}, {60000, 50000}};
    for (const auto& c : clamps) EXPECT_EQ(RawWhiteBalance::clampTemperature(c[0]), c[1]);
    const struct {
        double x;
        bool fr;
        const char* label;
    } labels[] = {{1.35, false, "+1 1/3 EV"}, {0.5, false, "+  1/2 EV"},
                  {0, false, " 0 EV"},        {-2, false, "-2 EV"},
                  {2, true, "+2 IL"},         {-1.0 / 3, false, "-  1/3 EV"},
                  {-1.5, false, "-1 1/2 EV"}, {0.75, false, "+1 EV"}};
    // Fractions snap to a near third or half: 1.35 reads as 1 1/3, while 0.75 goes up to 1. A
    // missing whole part leaves blanks, zero has a blank in place of its sign, and the flag
    // changes the unit from EV to IL.
    for (const auto& l : labels)
        EXPECT_EQ(RawWhiteBalance::exposureLabel(l.x, l.fr), l.label) << l.x;
}

TEST(WhiteBalanceRules, PreviewSizesAndLensMenus) {
    // The longer side is fitted to 300 and the other follows: 6000 x 4000 shrinks by 20 to 300 x
    // 200, and the portrait form gives 200 x 300.
    EXPECT_EQ(RawWhiteBalance::previewSize(300, 6000, 4000), QSize(300, 200));
    EXPECT_EQ(RawWhiteBalance::previewSize(300, 4000, 6000), QSize(200, 300));
    const QStringList two = {"A 50mm", "B 50mm"}, three = {"C", "D", "E"};
    // The first list comes before the second with an empty entry between them as a separator. With
    // the second list empty the separator is dropped; with the first empty, a prompt takes the
    // first place.
    const QStringList items = RawWhiteBalance::lensMenuItems(two, three);
    EXPECT_EQ(items, (QStringList{"A 50mm", "B 50mm", "", "C", "D", "E"}));
    EXPECT_EQ(RawWhiteBalance::lensMenuItems({"A"}, {}), QStringList{"A"});
    const QStringList onlyCompatible = RawWhiteBalance::lensMenuItems({}, three);
    EXPECT_EQ(onlyCompatible.first(), "--- Select a compatible lens ---");
    // Entry 0 is the prompt and not a lens, so confirming it gives -1. With the first argument
    // false the answer is -1 whatever entry is selected.
    EXPECT_EQ(RawWhiteBalance::lensIndexOnConfirm(true, 0, onlyCompatible), -1);
    EXPECT_EQ(RawWhiteBalance::lensIndexOnConfirm(true, 3, onlyCompatible), 3)
        << "the separator counts";
    EXPECT_EQ(RawWhiteBalance::lensIndexOnConfirm(false, 3, onlyCompatible), -1);
}

TEST(WhiteBalanceRules, EntriesOfABracketAndTheirGroups) {
    // Entries keep the load order, but the exposure index follows brightness: sorted, the values
    // are 0.25, 0.5, 1, 2, 4, so the first photograph has index 2. Being the middle, it is the 0
    // EV reference and counts as over-exposed; 0.25 is two stops below it.
    const std::vector<float> e = {1.0f, 0.25f, 4.0f, 0.5f, 2.0f};
    QVariantList entries = RawWhiteBalance::entriesFor(e, "As Shot", 0, false);
    ASSERT_EQ(entries.size(), 5);
    const QVariantMap middle = entries[0].toMap();
    EXPECT_EQ(middle.value("IndexOrderedByIncreasingEV").toInt(), 2);
    EXPECT_EQ(middle.value("DisplayedEV").toString(), " 0 EV");
    EXPECT_EQ(middle.value("ExposureSide").toString(), "IsOverExposed");
    EXPECT_EQ(entries[1].toMap().value("ExposureSide").toString(), "IsUnderExposed");
    EXPECT_EQ(entries[1].toMap().value("DisplayedEV").toString(), "-2 EV");
    EXPECT_FALSE(RawWhiteBalance::photographsDiffer(entries));
    // Group 1 is the photographs darker than the middle, here 0.25 and 0.5. Group 2 takes the
    // other three including the middle, so after both calls all five agree again.
    RawWhiteBalance::applyToGroup(entries, 1, "Tungsten", 2850);
    EXPECT_TRUE(RawWhiteBalance::photographsDiffer(entries));
    int tungsten = 0;
    for (const QVariant& v : entries) tungsten += v.toMap().value("Temperature").toInt() == 2850;
    EXPECT_EQ(tungsten, 2) << "the two darker photographs";
    RawWhiteBalance::applyToGroup(entries, 2, "Tungsten", 2850);
    EXPECT_FALSE(RawWhiteBalance::photographsDiffer(entries));
    // Rows run from dark to bright, not in load order: row 4 is the photograph with 4.0, which is
    // +2 EV, though it was loaded third.
    EXPECT_EQ(RawWhiteBalance::entryForRow(entries, 4).value("DisplayedEV").toString(), "+2 EV");
}

TEST_F(WhiteBalance, RawPageMenusAndPreviewSheet) {
    RawOptionsPage page;
    // The file does not exist on purpose: menus and sizes come from the two records, and the
    // preview below has to cope with a conversion that fails.
    page.prepareForRaw("/nonexistent/photo.NEF", rawInfo(4000, 6000, 6), QByteArray(240, '\0'));
    EXPECT_EQ(page.cmbWB()->currentIndex(), 0);
    EXPECT_FALSE(page.txtTemperature()->isEnabled());
    EXPECT_EQ(page.cmbOutColor()->currentText(), "Adobe RGB");
    EXPECT_TRUE(page.chkLensCorrection()->isHidden()) << "no camera model, no lens answer";
    page.cmbWB()->setCurrentIndex(2);
    // setWB turns the selected entry into a temperature and shows it. Entry 1 stands for -1, which
    // is not a temperature to show, so the field is emptied.
    page.setWB();
    EXPECT_EQ(page.valTemperature(), 5500);
    EXPECT_EQ(page.txtTemperature()->text(), "5500");
    page.cmbWB()->setCurrentIndex(1);
    page.setWB();
    EXPECT_EQ(page.valTemperature(), -1);
    EXPECT_TRUE(page.txtTemperature()->text().isEmpty());
    // A portrait raw turned by code 6: the conversion is asked for the
    // unturned size; an unreadable file shows no sheet.
    page.setPreviewRaw();
    EXPECT_EQ(page.previewSize(), QSize(200, 300));
    EXPECT_EQ(page.requestedSize(), QSize(300, 200));
    EXPECT_FALSE(page.rawPreview()->isVisible());
    // Apply on the sheet: a custom 1500 becomes 2000 with a note; nothing
    // typed is refused.
    page.cmbPreviewWB()->setCurrentIndex(7);
    page.txtPreviewTemperature()->setText("1500");
    page.applyWB();
    EXPECT_EQ(page.txtPreviewTemperature()->text(), "2000");
    EXPECT_EQ(page.previewTemperature(), 2000);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(
        alerts[0].startsWith("Note|Temperature can not be lower than 2000.  1500 has been "
                             "replaced by 2000"));
    page.txtPreviewTemperature()->clear();
    page.applyWB();
    // value(1) gives an empty string when there is no second alert, so the check fails in the
    // ordinary way instead of reading past the end of the list.
    EXPECT_TRUE(alerts.value(1).startsWith("Error|Invalid value for temperature."));
    // Daylight and OK: the page follows; Cancel leaves it.
    page.cmbPreviewWB()->setCurrentIndex(2);
    page.setPreviewWB();
    page.cancelRawPreview();
    EXPECT_EQ(page.cmbWB()->currentIndex(), 1);
    // Cancelling kept the page at entry 1 but did not clear the choice on the sheet, so OK can
    // still hand Daylight over to the page.
    page.okRawPreview();
    EXPECT_EQ(page.cmbWB()->currentText(), "Daylight");
    EXPECT_EQ(page.txtTemperature()->text(), "5500");
    const QVariantMap o = page.singleRawProcessingOptions();
    EXPECT_EQ(o.value("RawConversionSettings").toMap().value("WB").toInt(), 2);
    EXPECT_EQ(o.value("RawConversionSettings").toMap().value("Temperature").toInt(), 5500);
    EXPECT_EQ(o.value("RawConversionSettings").toMap().value("OutputColorSpace").toInt(), 1);
}

TEST_F(WhiteBalance, RawPagePreviewOfARealRaw) {
    TV_REQUIRE_TESTDATA();
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    RawOptionsPage page;
    page.prepareForRaw(q(kdc()), kdcRawInfo(), QByteArray(240, '\0'));
    page.show();
    shoot(&page, "raw_page.png");
    page.cmbWB()->setCurrentIndex(5);
    page.setWB();
    page.setPreviewRaw();
    ASSERT_TRUE(page.rawPreview()->isVisible());
    EXPECT_EQ(page.previewSize(), QSize(300, 200));
    EXPECT_EQ(page.previewImage().size(), QSize(300, 200));
    // A QImage copy keeps its own pixels when the page later replaces its preview, so this one can
    // still be compared after the second conversion.
    const QImage tungsten = page.previewImage();
    shoot(page.rawPreview(), "raw_page_wb_sheet.png");
    {
        // The same sheet in the dark scheme.
        UserDefaults::standard().setObject("ColorScheme", "ColorSchemeDark");
        // The sheet is closed and opened again after the scheme has changed, so the picture shows
        // it as it opens in the dark scheme.
        page.cancelRawPreview();
        page.setPreviewRaw();
        shoot(page.rawPreview(), "raw_page_wb_sheet_dark.png");
        MiscUtils skin;
        skin.setColorSchemeForWindows({&page});
        shoot(&page, "raw_page_dark.png");
        UserDefaults::standard().removeObject("ColorScheme");
    }
    // Daylight chosen and applied on the sheet converts again with 5500 K
    // (this camera has no colour matrix, so the decoder keeps its own
    // balance: the picture itself may not change).
    page.cmbPreviewWB()->setCurrentIndex(2);
    page.setPreviewWB();
    page.applyWB();
    EXPECT_EQ(page.previewTemperature(), 5500);
    EXPECT_EQ(page.previewImage().size(), tungsten.size());
    page.okRawPreview();
    EXPECT_EQ(page.valTemperature(), 5500);
}

TEST_F(WhiteBalance, MergeWhiteBalancePerGroup) {
    RawWhiteBalancePanel panel;
    // The same five exposures as in the rules test: the darkest is b.NEF with 0.25 and the middle
    // is a.NEF with 1.0.
    panel.setPhotographs({"a.NEF", "b.NEF", "c.NEF", "d.NEF", "e.NEF"},
                         {1.0f, 0.25f, 4.0f, 0.5f, 2.0f});
    ASSERT_EQ(panel.whiteBalanceInfoPerPhoto().size(), 5);
    panel.cmbWB()->setCurrentIndex(2);
    panel.updateGlobalWB();
    EXPECT_EQ(panel.txtTemperature()->text(), "5500");
    for (const QVariant& v : panel.whiteBalanceInfoPerPhoto())
        EXPECT_EQ(v.toMap().value("Temperature").toInt(), 5500);
    panel.cmbWB()->setCurrentIndex(1);
    panel.updateGlobalWB();
    EXPECT_EQ(panel.valTemperature(), -1);
    EXPECT_TRUE(panel.txtTemperature()->text().isEmpty());
    panel.cmbWB()->setCurrentIndex(7);
    panel.txtTemperature()->clear();
    panel.updateGlobalWB();
    // Custom with nothing typed falls back to 6500 and writes it into the field. This global value
    // is also what the brighter photographs keep further down.
    EXPECT_EQ(panel.txtTemperature()->text(), "6500");
    EXPECT_EQ(panel.valTemperature(), 6500);

    // Typed temperatures are brought into range.
    panel.cmbApplyWB()->setCurrentIndex(7);
    for (const auto& t : {std::pair{"1500", 2000}, std::pair{"60000", 50000}}) {
        panel.txtApplyTemperature()->setText(t.first);
        panel.typeApplyTemperature();
        EXPECT_EQ(panel.applyTemperature(), t.second);
        EXPECT_EQ(panel.txtApplyTemperature()->text(), QString::number(t.second));
    }
    // Tungsten on the underexposed photographs: "Multiple", no temperature.
    panel.cmbApplyWB()->setCurrentIndex(5);
    panel.chooseApplyWB();
    EXPECT_EQ(panel.applyTemperature(), 2850);
    // Entry 1 limits the change to the underexposed photographs. Table rows go by brightness, so
    // row 0 is the darkest and turns to Tungsten, while row 4, the brightest, keeps the Custom
    // 6500 set before.
    panel.cmbPhotosToApplyWB()->setCurrentIndex(1);
    panel.applyWhiteBalancePerPhoto();
    EXPECT_EQ(panel.tblWhiteBalanceInfoPerPhoto()->item(0, 1)->text(), "Tungsten");
    EXPECT_EQ(panel.tblWhiteBalanceInfoPerPhoto()->item(0, 2)->text(), "2850");
    EXPECT_EQ(panel.tblWhiteBalanceInfoPerPhoto()->item(4, 1)->text(), "Custom");
    panel.okRawPreview();
    EXPECT_EQ(panel.cmbWB()->currentText(), "Multiple");
    auto* model = qobject_cast<QStandardItemModel*>(panel.cmbWB()->model());
    ASSERT_NE(model, nullptr);
    // "Multiple" describes a mixed state and cannot be applied as a choice, so its entry is
    // disabled and a user cannot pick it.
    EXPECT_FALSE(model->item(8)->isEnabled());
    EXPECT_TRUE(panel.txtTemperature()->text().isEmpty());
    // Custom with text in the field previews As Shot until a value is typed.
    panel.cmbPreviewWB()->setCurrentIndex(7);
    panel.txtPreviewTemperature()->setText("4000");
    EXPECT_EQ(
        panel.handleTemperatureDisplayForText(panel.txtPreviewTemperature(), panel.cmbPreviewWB()),
        0);
}

TEST_F(WhiteBalance, MergeSheetCancelRestoresAndPreviewsTheMiddleExposure) {
    TV_REQUIRE_TESTDATA();
    if (!fs::exists(kdc())) GTEST_SKIP() << "no Kodak raw in the shared test data";
    const QString k = q(kdc());
    RawWhiteBalancePanel panel;
    // One file stands in for the three photographs; the exposures alone set them apart, and the
    // third, with 1.0, is the middle one.
    panel.setPhotographs({k, k, k}, {2.0f, 0.5f, 1.0f});
    const QVariantList before = panel.whiteBalanceInfoPerPhoto();
    panel.show();
    panel.setPreviewRaw();
    ASSERT_TRUE(panel.rawPreview()->isVisible());
    EXPECT_FALSE(panel.previewImage().isNull());
    EXPECT_EQ(panel.previewImage().width(), 320);
    panel.cmbApplyWB()->setCurrentIndex(3);
    panel.chooseApplyWB();
    panel.cmbPhotosToApplyWB()->setCurrentIndex(2);
    panel.applyWhiteBalancePerPhoto();
    shoot(panel.rawPreview(), "merge_wb_sheet.png");
    UserDefaults::standard().setObject("ColorScheme", "ColorSchemeDark");
    panel.refreshPreviewWB();
    panel.applyColorScheme();
    shoot(panel.rawPreview(), "merge_wb_sheet_dark.png");
    UserDefaults::standard().removeObject("ColorScheme");
    // Makes sure the sheet really changed something; otherwise the comparison after Cancel would
    // hold without anything being restored.
    EXPECT_NE(panel.whiteBalanceInfoPerPhoto(), before);
    panel.cancelRawPreview();
    EXPECT_EQ(panel.whiteBalanceInfoPerPhoto(), before);
    EXPECT_EQ(panel.valTemperature(), 0);
    EXPECT_EQ(panel.cmbWB()->currentIndex(), 0);
}

// ---------------------------------------------------------------- a raw bracket

namespace {

// When no Exif data can be read, the record stays zeroed but keeps its full size, so callers get
// the same layout either way.
QByteArray jpegRecord(const QString& path) {
    ExifInfo info{};
    MetadataBuf meta{};
    GpsBuf gps{};
    if (getExifData(QFile::encodeName(path).constData(), 1, &info) > 0)
        metadataBufFromExifInfo(&info, &meta, &gps);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

// A small linear DNG made from a JPEG photograph.
bool writeDng(const QString& jpeg, const std::string& dng, QSize size) {
    QImage img(jpeg);
    if (img.isNull()) return false;
    // The aspect ratio is ignored so that the result has exactly the requested size; the row
    // arithmetic below depends on it.
    img = img.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
              .convertToFormat(QImage::Format_RGB888);
    std::vector<uint16_t> px(size_t(size.width()) * size.height() * 3);
    // Multiplying by 257 spreads 8 bits over the full 16-bit range, since 255 x 257 is 65535. Rows
    // are fetched one by one because QImage may pad them, while the output has no gaps.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width() * 3; ++x)
            px[size_t(y) * size.width() * 3 + x] = uint16_t(img.constScanLine(y)[x] * 257);
    // The writer returns a count of rows, so success is the full height and a file cut short
    // counts as a failure.
    return wq_write_int16_dng(dng.c_str(), size.width(), size.height(), 3, size.width() * 3, 0,
                              px.data()) == size.height();
}

// Mean red over blue of an RgbeImage (planar rows).
double redOverBlue(const QByteArray& rgbe, int w, int h) {
    double r = 0, b = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(rgbe.constData());
    for (int y = 0; y < h; ++y) {
        // A row is 4 * w bytes: w reds, w greens, w blues, then w shared exponents. That is why
        // blue is found at 2 * w + x and the exponent at 3 * w + x.
        const uint8_t* row = p + int64_t(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            const int e = row[3 * w + x];
            // An exponent of 0 marks a black pixel in this format, so it adds nothing to either
            // sum.
            if (!e) continue;
            // Scales the 8-bit values by a power of two: with e = 129, a red of 100 counts as 200.
            // The format's constant factor is left out because it cancels in the ratio.
            const double s = std::ldexp(1.0, e - 128);
            r += row[x] * s;
            b += row[2 * w + x] * s;
        }
    }
    return r / std::max(b, 1e-9);
}

}  // namespace

TEST_F(WhiteBalance, ThreeDngBracketMergesWithAWhiteBalancePerGroup) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("raw-identify");
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    tvtest::TempDir dir;
    QStringList paths;
    QList<QByteArray> records;
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}) {
        const QString jpeg = q(folder / f);
        const std::string dng = (dir.path() / (std::string(f) + ".dng")).string();
        ASSERT_TRUE(writeDng(jpeg, dng, {240, 360}));
        // An outside decoder confirms that the file just written is readable as a raw of the right
        // size, before the merge depends on it.
        const auto id = tvtest::run_tool({"raw-identify", "-v", dng});
        ASSERT_NE(id.out.find("Image size:   240 x 360"), std::string::npos) << id.out;
        paths << QString::fromStdString(dng);
        // The DNG is written from pixels alone, so the capture record is taken from the JPEG it
        // was made of.
        records << jpegRecord(jpeg);
    }
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    DocumentController::sharedDocumentController().setDocumentFactory(
        [](const QString&) { return std::make_unique<MyDocument>(); });
    UserDefaults::standard().removeObject("PreprocessingSettings");
    // Runs one complete merge and returns its radiance picture, or an empty array on failure. It
    // returns a value, so it uses EXPECT throughout: the ASSERT macros leave with a plain return,
    // which does not compile here. The callers assert on the result.
    auto merge = [&](bool tungstenOnTheDarkOne) -> QByteArray {
        DocumentController& dc = DocumentController::sharedDocumentController();
        // The merge document as the Selected Photos dialog makes it.
        MyDocument* doc = LoadPhotosController::makeMergeDocument();
        alerts.clear();
        auto* c = new PreprocessingController;
        // Width, height, channels and bits a sample; the other nine words stay zero.
        int32_t rec[13] = {240, 360, 3, 16};
        c->setImageDims(QByteArray(reinterpret_cast<const char*>(rec), sizeof rec));
        c->setIsRaw(true);
        c->setTrc(2.2f);
        doc->addWindowController(c);
        QVariantList list;
        // separateSrc takes one flat list in which each path is followed by the record of the same
        // photograph, so the order inside the pairs matters.
        for (int i = 0; i < 3; ++i) list << paths[i] << records[i];
        c->separateSrc(list);
        c->window();
        c->chkShowHDR()->setChecked(true);
        RawWhiteBalancePanel* wb = c->whiteBalancePanel();
        EXPECT_EQ(wb->whiteBalanceInfoPerPhoto().size(), 3);
        if (tungstenOnTheDarkOne) {
            // Entry 5 is Tungsten, 2850. With three photographs, the underexposed group chosen
            // below holds just the one that is darker than the middle.
            wb->cmbApplyWB()->setCurrentIndex(5);
            wb->chooseApplyWB();
            wb->cmbPhotosToApplyWB()->setCurrentIndex(1);
            wb->applyWhiteBalancePerPhoto();
            wb->okRawPreview();
            EXPECT_EQ(wb->cmbWB()->currentText(), "Multiple");
        }
        // A QPointer turns null when the document is deleted. The merge may close the document
        // while events run, and the plain pointer could not tell.
        QPointer<MyDocument> d(doc);
        c->computeRadiance();
        // What the loader converts each photograph with, in load order:
        // tungsten for the darkest one only.
        const std::vector<float>& e = c->sequence().deltaT();
        EXPECT_EQ(e.size(), 3u);
        // The position of the smallest exposure in load order, which is the order the temperatures
        // are listed in. The others must stay at 0, as shot.
        const int darkest = int(std::min_element(e.begin(), e.end()) - e.begin());
        QList<int> temperatures, expected;
        for (const QVariant& v : c->sequence().whiteBalanceInfoPerPhoto())
            temperatures << v.toMap().value("Temperature").toInt();
        for (int i = 0; i < 3; ++i) expected << (tungstenOnTheDarkOne && i == darkest ? 2850 : 0);
        EXPECT_EQ(temperatures, expected);
        bool done = waitFor([&] { return d && !d->imageDataHDR().isEmpty(); });
        // A road that gives up after the document took the picture closes
        // it a moment later, with an alert: no merge either.
        QTest::qWait(50);
        // The document may have gone during the extra 50 ms, so the earlier answer is combined
        // with a fresh look at the pointer.
        done = done && d;
        EXPECT_TRUE(done) << "the merged document stays open";
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
        QByteArray out = done ? d->imageDataHDR() : QByteArray();
        if (done) {
            EXPECT_EQ(d->wImage(), 240);
            EXPECT_EQ(d->hImage(), 360);
            EXPECT_FALSE(d->profileData().isEmpty()) << "raw sources carry the output profile";
        }
        // The picture has been taken into its own array before this, so it outlasts the document,
        // and the second merge starts without the first one open.
        if (d) dc.closeDocument(d);
        return out;
    };
    const QByteArray asShot = merge(false);
    const QByteArray perGroup = merge(true);
    // The shared controllers and the document factory are reset before the assertions, because a
    // failed ASSERT would leave the test and pass them on to the next one.
    removeFakeControllers();
    DocumentController::sharedDocumentController().setDocumentFactory({});
    ASSERT_FALSE(asShot.isEmpty());
    ASSERT_FALSE(perGroup.isEmpty());
    // Both merges give a picture of the set (the decoder keeps its own
    // balance for these linear files, so the colours may not differ).
    EXPECT_NEAR(redOverBlue(perGroup, 240, 360), redOverBlue(asShot, 240, 360), 0.2);
}
