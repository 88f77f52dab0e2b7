// Document commands: rotate, crop, unwrap and the two reductions change
// the image and register one undo step each; undo gives back the original
// bytes and redo the result. Exposure and zoom change no pixels.
#include "test_support.h"

#include "DocumentCommands.h"
#include "HistoWindow.h"
#include "UserDefaults.h"
#include "DocumentOpening.h"
#include "MyDocument.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "WQBitmap.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUndoStack>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Copies the pixel state of a document by value, so a test can compare it by content after
// commands have replaced the document's buffers. HDR bytes and LDR samples sit side by side, and
// the one a document does not hold stays empty.
struct Snapshot {
    QByteArray hdr;
    std::vector<uint8_t> ldr;
    int w = 0, h = 0, spp = 0;
    static Snapshot of(const MyDocument& d) {
        Snapshot s{d.imageDataHDR(), {}, d.wImage(), d.hImage(), d.spp()};
        // A document without an LDR bitmap returns null here. The samples are copied rather than
        // the pointer kept, so a later change to the bitmap cannot alter the snapshot.
        if (d.imageDataLDR()) s.ldr = d.imageDataLDR()->pixels;
        return s;
    }
    // Bit depth, colour profile and exposure are not compared. A test that cares about them has to
    // check them itself, as the 16-bit unwrap and the exposure test do.
    bool operator==(const Snapshot& o) const {
        return hdr == o.hdr && ldr == o.ldr && w == o.w && h == o.h && spp == o.spp;
    }
};

// Runs each test with fake window controllers and with alerts and modal windows answered by code,
// so nothing waits for a user. The messages and nib names land in `alerts` and `modals` for the
// tests to inspect.
class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.message;
            return AlertAnswer{};
        });
        // `modalAnswer` is read when a window runs, not when the responder is set, so a test can
        // switch from accepting (1) to cancelling (0) halfway through.
        ModalRunner::setResponder([this](WindowController& c) {
            modals << c.windowNibName();
            return modalAnswer;
        });
    }
    void TearDown() override {
        // Both responders capture the fixture and must be cleared before it is destroyed.
        AlertPresenter::setResponder({});
        ModalRunner::setResponder({});
        // Deferred deletions are delivered by name because no event loop is running to do it. This
        // happens while the fake controllers are still installed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    void openDoc(MyDocument& doc, const fs::path& p) {
        // A failed ASSERT returns from this helper only. The window controllers are then not made,
        // while the calling test carries on.
        ASSERT_TRUE(
            DocumentOpening::readFromURL(doc, q(p), DocumentOpening::typeNameForPath(q(p))));
        doc.makeWindowControllers();
    }
    // Runs the main queue until the progress window is gone.
    static void waitForWorker(MyDocument& doc) {
        QElapsedTimer t;
        t.start();
        // `hasWinCtrl` gives an index, or -1 when there is no such window. Processing events is
        // what lets the worker's result arrive on this thread; the 30 second limit turns a stuck
        // worker into a failure instead of a hang.
        while (doc.hasWinCtrl("Progress") >= 0 && t.elapsed() < 30000)
            QCoreApplication::processEvents();
        ASSERT_EQ(doc.hasWinCtrl("Progress"), -1) << "worker did not hand back";
    }
    // Undo gives back `before`, redo `after`, twice over.
    static void expectUndoRedo(MyDocument& doc, const Snapshot& before, const QString& name) {
        // Taken on entry, so the command must be finished by now and be the latest step on the
        // stack.
        const Snapshot after = Snapshot::of(doc);
        // Without this check a command that does nothing would pass all the comparisons below.
        EXPECT_FALSE(after == before) << "the command changed nothing";
        QUndoStack* u = doc.undoManager();
        ASSERT_TRUE(u->canUndo());
        EXPECT_EQ(u->undoText(), name);
        // The second round catches a command whose stored state is used up or mixed up by the
        // first. The loop ends on a redo, so the caller gets the document back with the command
        // applied.
        for (int round = 0; round < 2; ++round) {
            u->undo();
            EXPECT_TRUE(Snapshot::of(doc) == before);
            u->redo();
            EXPECT_TRUE(Snapshot::of(doc) == after);
        }
    }
    QStringList alerts, modals;
    int modalAnswer = 1;
};

}  // namespace

TEST_F(CommandsTest, RotateUndoesToTheOriginalBytesForColourGreyAndHdr) {
    TV_REQUIRE_TESTDATA();
    for (const char* f : {"tiff/flower-rgb-contig-16.tif", "tiff/flower-minisblack-16.tif",
                          "jpeg/Canon_40D.jpg", "hdr/rgb_32x32.hdr"}) {
        SCOPED_TRACE(f);
        MyDocument doc;
        openDoc(doc, tvtest::shared_testdata() / f);
        const Snapshot before = Snapshot::of(doc);
        ASSERT_TRUE(DocumentCommands::rotate(doc, 90));
        // A quarter turn swaps the sides, which also shows on images that are not square.
        EXPECT_EQ(doc.wImage(), before.h);
        EXPECT_EQ(doc.hImage(), before.w);
        // Leaves the document turned by 90 degrees; that turn is the first of the four counted
        // below.
        expectUndoRedo(doc, before, "Rotate");
        // Four quarter turns come back to the original.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(DocumentCommands::rotate(doc, 90));
        EXPECT_TRUE(Snapshot::of(doc) == before);
        // 270 is the inverse of 90.
        ASSERT_TRUE(DocumentCommands::rotate(doc, 270));
        ASSERT_TRUE(DocumentCommands::rotate(doc, 90));
        EXPECT_TRUE(Snapshot::of(doc) == before);
        // Only the return value is checked here: an angle that is not a quarter turn is refused.
        EXPECT_FALSE(DocumentCommands::rotate(doc, 45));
    }
}

TEST_F(CommandsTest, HdrCropIsClippedToTheImageAndUndoable) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    openDoc(doc, tvtest::shared_testdata() / "hdr/rgb_32x32.hdr");
    const Snapshot before = Snapshot::of(doc);
    // The view is 64 points wide: 2 points a pixel. The rectangle starts at
    // pixel (10, 4) and reaches 20 pixels past the right edge.
    ASSERT_TRUE(DocumentCommands::crop(doc, QPointF(20, 8), QSizeF(84, 20), 64));
    // 84 points are 42 pixels. From column 10 they would end at column 52, but the image has 32,
    // so 32 - 10 = 22 columns remain.
    EXPECT_EQ(doc.wImage(), 22);
    // 20 points are 10 rows. Rows 4 to 13 lie inside the image, so the height is not clipped.
    EXPECT_EQ(doc.hImage(), 10);
    // One byte each for red, green, blue and exponent: 22 * 10 * 4 = 880 bytes, with no padding
    // between rows.
    ASSERT_EQ(doc.imageDataHDR().size(), 22 * 10 * 4);
    // The first row of the crop is row 4 of the original from column 10
    // (RgbeImage rows hold w red, then w green, w blue and w exponents).
    EXPECT_EQ(doc.imageDataHDR().mid(0, 22), before.hdr.mid(4 * 32 * 4 + 10, 22));
    expectUndoRedo(doc, before, "Cropping");

    // A negative origin becomes 0.
    MyDocument neg;
    openDoc(neg, tvtest::shared_testdata() / "hdr/rgb_32x32.hdr");
    ASSERT_TRUE(DocumentCommands::crop(neg, QPointF(-10, -10), QSizeF(20, 20), 32));
    // The view is 32 points wide for 32 pixels, so a point is a pixel. Moving the origin from -10
    // to 0 keeps the size: the result has 20 columns, not the 10 that would be left if the part
    // outside were cut off.
    EXPECT_EQ(neg.wImage(), 20);

    // An empty rectangle shows the note and changes nothing.
    const Snapshot unchanged = Snapshot::of(neg);
    // Forgets earlier modal windows, so the list compared below holds just what the next call
    // shows.
    modals.clear();
    // A width of 0 is enough to make the rectangle empty, although its height is 5.
    EXPECT_FALSE(DocumentCommands::crop(neg, QPointF(3, 3), QSizeF(0, 5), 32));
    EXPECT_EQ(modals, QStringList({"CropMessage"}));
    EXPECT_TRUE(Snapshot::of(neg) == unchanged);
}

TEST_F(CommandsTest, LdrCropOpensTheFinishingWindowOnItsCropTab) {
    MyDocument doc;
    // A grey bitmap made in memory, so this test needs no image files. Size and depth are set on
    // the document separately from the bitmap.
    doc.setImageDataLDR(WQBitmap::make(8, 8, 1, 8, false, "NSCalibratedWhiteColorSpace"));
    doc.setW(8);
    doc.setH(8);
    doc.setBps(8);
    doc.makeWindowControllers();
    // False means that no crop has been made: the call opens the window and leaves the undo stack
    // empty.
    EXPECT_FALSE(DocumentCommands::crop(doc));
    EXPECT_GE(doc.hasWinCtrl("FinalTouch"), 0);
    EXPECT_EQ(doc.undoManager()->count(), 0);
}

// A 16-bit photograph is unwrapped at 16 bits: the samples the window
// gives back are the document's, not their high bytes.
TEST_F(CommandsTest, UnwrapKeepsSixteenBits) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    openDoc(doc, tvtest::shared_testdata() / "tiff/flower-rgb-contig-16.tif");
    // Holds on to the bitmap from before the unwrap, so its samples can still be read once the
    // document has a new one.
    const auto src = doc.imageDataLDR();
    ASSERT_TRUE(src);
    ASSERT_EQ(src->bitsPerSample, 16);
    const int w = doc.wImage(), h = doc.hImage();
    ASSERT_TRUE(DocumentCommands::remap(doc));
    const auto out = doc.imageDataLDR();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bitsPerSample, 16);
    EXPECT_EQ(doc.bps(), 16);
    EXPECT_EQ(out->width, 2 * w);
    EXPECT_EQ(out->height, h);
    EXPECT_EQ(out->icc, src->icc);
    // The stand-in window repeats each pixel: every sample comes back whole.
    int lowBits = 0;
    // Every seventh row is compared, but in those rows each column and each colour.
    for (int y = 0; y < h; y += 7) {
        const auto* a = reinterpret_cast<const uint16_t*>(src->row(y));
        const auto* b = reinterpret_cast<const uint16_t*>(out->row(y));
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Pixel x appears at 2x and 2x + 1 in the result, and the first copy is compared.
                // For x = 5 and c = 1 that is result sample 31 against source sample 16 when the
                // source has 3 samples a pixel. The source index uses its own sample count, so an
                // extra sample would be skipped.
                ASSERT_EQ(b[2 * x * 3 + c], a[x * src->samplesPerPixel + c]) << x << "," << y;
                // Counts samples whose low byte is not zero. If there were none, a result reduced
                // to its high bytes could pass the comparison above as well.
                lowBits += (a[x * src->samplesPerPixel + c] & 0xff) != 0;
            }
    }
    EXPECT_GT(lowBits, 0) << "the photograph has 16-bit detail to keep";
}

TEST_F(CommandsTest, UnwrapDoublesTheWidthAndUndoes) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    openDoc(doc, tvtest::shared_testdata() / "hdr/rgb_32x32.hdr");
    const Snapshot before = Snapshot::of(doc);
    ASSERT_TRUE(DocumentCommands::remap(doc));
    EXPECT_EQ(doc.wImage(), 64);
    // The restriction on menus that goes with an open window is gone once the unwrap has returned.
    EXPECT_EQ(doc.noMenuAccess(), 0);
    expectUndoRedo(doc, before, "Unwrap");
    // Cancelled: nothing changes.
    modalAnswer = 0;
    // The undo check ended on a redo, so this is the 64 pixel wide image, and a cancelled unwrap
    // must leave that one alone.
    const Snapshot now = Snapshot::of(doc);
    EXPECT_FALSE(DocumentCommands::remap(doc));
    EXPECT_TRUE(Snapshot::of(doc) == now);
}

TEST_F(CommandsTest, ReductionsRunOnAWorkerAndUndo) {
    TV_REQUIRE_TESTDATA();
    for (const char* f :
         {"tiff/flower-rgb-contig-08.tif", "tiff/flower-rgb-contig-16.tif", "hdr/rgb_32x32.hdr"}) {
        SCOPED_TRACE(f);
        {
            // Each reduction gets a freshly opened document in its own scope, so neither sees the
            // pixels or undo steps of the other.
            MyDocument doc;
            openDoc(doc, tvtest::shared_testdata() / f);
            const Snapshot before = Snapshot::of(doc);
            ASSERT_TRUE(DocumentCommands::reduceNoise(doc));
            // The command returns true while the work is still under way, so pixels and undo stack
            // are looked at only after the progress window has gone.
            waitForWorker(doc);
            EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
            // Noise reduction may leave a picture as it was, and `expectUndoRedo` insists on a
            // change. In that case only the registered step is checked.
            if (!(Snapshot::of(doc) == before))
                expectUndoRedo(doc, before, "Reduce Noise");
            else
                EXPECT_EQ(doc.undoManager()->undoText(), "Reduce Noise");
        }
        {
            MyDocument doc;
            openDoc(doc, tvtest::shared_testdata() / f);
            const Snapshot before = Snapshot::of(doc);
            ASSERT_TRUE(DocumentCommands::reduceCA(doc));
            waitForWorker(doc);
            EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
            EXPECT_EQ(doc.undoManager()->undoText(), "Reduce Chromatic Aberrations");
            // Undo must restore the original bytes whether or not the correction changed any, so
            // no difference is demanded first.
            doc.undoManager()->undo();
            EXPECT_TRUE(Snapshot::of(doc) == before);
        }
    }
    // Grey documents have no chromatic aberrations to reduce.
    MyDocument grey;
    grey.setImageDataLDR(WQBitmap::make(8, 8, 1, 8, false, "NSCalibratedWhiteColorSpace"));
    grey.setSpp(1);
    EXPECT_FALSE(DocumentCommands::reduceCA(grey));
}

// The Selected Photos dialog's follow-up on a single photograph: noise
// reduction, then aberration correction, then the adjustments window, which
// opens on the reduced pixels the document window now shows.
TEST_F(CommandsTest, ReductionsFollowedUpEndInTheAdjustmentsWindowOnTheReducedPixels) {
    TV_REQUIRE_TESTDATA();
    // `noise` picks the command that starts the chain, `next` is the follow-up it is asked for,
    // and `steps` lists the undo texts expected at the end, oldest first.
    const struct {
        bool noise;
        const char* next;
        QStringList steps;
    } cases[] = {
        {true, "ReduceCA", {"Reduce Noise", "Reduce Chromatic Aberrations"}},
        {true, "GoToAdjustAndPreview", {"Reduce Noise"}},
        {false, "GoToAdjustAndPreview", {"Reduce Chromatic Aberrations"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steps.join(", ").toStdString());
        MyDocument doc;
        openDoc(doc, tvtest::shared_testdata() / "jpeg/Canon_40D.jpg");
        auto* wq = FakeRegistry::shared().wqWindowController.data();
        ASSERT_NE(wq, nullptr);
        const auto original = doc.imageDataLDR();
        // Gives the fake window the unreduced picture, so the comparison further down can only
        // succeed if the chain has put the new pixels there.
        wq->view.setImage(DocumentCommands::imageFromBitmap(*original));
        const QVariantMap request{{"NextProcessToLaunch", c.next}, {"NoiseReductionStrength", 80}};
        ASSERT_TRUE(c.noise ? DocumentCommands::reduceNoise(doc, request)
                            : DocumentCommands::reduceCA(doc, request));
        QElapsedTimer t;
        t.start();
        // Waits for the adjustments window, the end of the chain, and not for the progress window,
        // since the first case runs two reductions.
        while (!FakeRegistry::shared().settingsAdjustments && t.elapsed() < 60000)
            QCoreApplication::processEvents();
        ASSERT_NE(FakeRegistry::shared().settingsAdjustments, nullptr)
            << "the adjustments window opens";
        EXPECT_EQ(FakeRegistry::shared().settingsAdjustments->document(), &doc);
        EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
        QStringList steps;
        for (int i = 0; i < doc.undoManager()->count(); ++i) steps << doc.undoManager()->text(i);
        EXPECT_EQ(steps, c.steps);
        // Compares pointers, not samples: a reduction installs a new bitmap. `original` keeps the
        // old one alive, so its address cannot be reused by the new one.
        ASSERT_NE(doc.imageDataLDR(), original) << "the pixels were reduced";
        const QImage reduced = DocumentCommands::imageFromBitmap(*doc.imageDataLDR());
        EXPECT_TRUE(wq->retourneView()->image() == reduced) << "the window shows them";
        EXPECT_TRUE(doc.screenRepImage() == reduced) << "the adjustments start from them";
        // The window must be closed and really deleted before the next case, whose wait loop would
        // otherwise end at once on this one.
        FakeRegistry::shared().settingsAdjustments->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(CommandsTest, ADocumentClosedWhileItsReductionsRunGetsNothingBack) {
    TV_REQUIRE_TESTDATA();
    // Held by pointer so that the test can destroy the document while work is pending.
    auto doc = std::make_unique<MyDocument>();
    openDoc(*doc, tvtest::shared_testdata() / "tiff/flower-rgb-contig-16.tif");
    ASSERT_TRUE(DocumentCommands::reduceNoise(*doc, {{"NextProcessToLaunch", "ReduceCA"}}));
    ASSERT_TRUE(DocumentCommands::reduceCA(*doc));
    // Waits for the reduction that runs and drops the other; whatever comes
    // back afterwards must not reach the freed document.
    doc.reset();
    // Delivers whatever was posted for this thread, so a late result would show up here and not in
    // a later test.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join(";").toStdString();
}

TEST_F(CommandsTest, ExposureAndZoomChangeNoPixels) {
    TV_REQUIRE_TESTDATA();
    MyDocument doc;
    openDoc(doc, tvtest::shared_testdata() / "hdr/rgb_32x32.hdr");
    // Sets a known start: the two calls below multiply the level, 1 to 2 and then 2 to 4.
    doc.setExposureLevel(1.0f);
    const Snapshot before = Snapshot::of(doc);
    DocumentCommands::exposureAdjust(doc, 2.0f);
    DocumentCommands::exposureAdjust(doc, 2.0f);
    EXPECT_FLOAT_EQ(doc.exposureLevel(), 4.0f);
    auto* wq = FakeRegistry::shared().wqWindowController.data();
    ASSERT_TRUE(wq);
    // The fake window logs its calls with their argument. Level 4 must have been drawn exactly
    // once, by the second call.
    EXPECT_EQ(wq->count("rgbeScreenRep:4"), 1);
    DocumentCommands::zoomIn(doc);
    EXPECT_FLOAT_EQ(wq->zoom, 1.2f);
    DocumentCommands::zoomOut(doc);
    // Zooming out reverses the step of zooming in: 1.0 to 1.2 and back to 1.0.
    EXPECT_FLOAT_EQ(wq->zoom, 1.0f);
    DocumentCommands::zoom100(doc);
    // Holds although the exposure level is now 4, because a snapshot contains pixels and sizes
    // only.
    EXPECT_TRUE(Snapshot::of(doc) == before);
    EXPECT_EQ(doc.undoManager()->count(), 0);
}

TEST_F(CommandsTest, MenuItemsFollowTheDocumentState) {
    MyDocument doc;
    // No bitmap is set in this test: the answers have to come from the depth, sample count, image
    // count and flags given here.
    doc.setBps(32);
    doc.setSpp(3);
    doc.setImagesCount(1);
    struct Case {
        const char* action;
        bool want;
    } single32[] = {{"rotate90:", true},        {"crop:", true},
                    {"viewHist32:", true},      {"viewHistogram:", false},
                    {"reduceCA:", true},        {"postProcess:", false},
                    {"exposureUp:", true},      {"saveDocumentAs:", true},
                    {"saveTMSettings:", false}, {"togglePresetOrientation:", false},
                    {"somethingElse:", true}};
    // The last argument says whether there is a main window. The unknown action in the table is
    // allowed, so an item is enabled unless a rule turns it off.
    for (const Case& c : single32)
        EXPECT_EQ(DocumentCommands::validateMenuItem(doc, c.action, true), c.want) << c.action;
    // Several sources of a 32-bit image: no geometry, no reductions.
    doc.setImagesCount(3);
    for (const char* a :
         {"rotate90:", "rotate270:", "crop:", "remap:", "reduceNoise:", "reduceCA:"})
        EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, a, true)) << a;
    // Without a main window.
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "saveDocumentAs:", false));
    // An 8-bit grey image: no chromatic aberrations, finishing allowed.
    doc.setBps(8);
    // One sample a pixel marks the image as grey. The image count is still 3 here, yet finishing
    // is allowed, so the limit on several sources does not reach it at 8 bits.
    doc.setSpp(1);
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "reduceCA:", true));
    EXPECT_TRUE(DocumentCommands::validateMenuItem(doc, "postProcess:", true));
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "exposureDown:", true));
    // With the adjustments window open only the histogram panel is offered.
    doc.setNoMenuAccess(2);
    EXPECT_TRUE(DocumentCommands::validateMenuItem(doc, "viewHistogram:", true));
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "saveDocumentAs:", true));
    // State 1 is stricter than state 2: it refuses the histogram panel too.
    doc.setNoMenuAccess(1);
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "viewHistogram:", true));
    // A document a host handed over disables everything.
    doc.setNoMenuAccess(0);
    // Menu access is back at 0, so the refusal below can only come from this flag. The same
    // unknown action was allowed in the first table.
    doc.setIsInvokedFromPsPlugin(1);
    EXPECT_FALSE(DocumentCommands::validateMenuItem(doc, "somethingElse:", true));
}

TEST_F(CommandsTest, AdjustmentsWindowOpensWithTheDocumentsProfileAndMode) {
    MyDocument doc;
    // Four 16-bit samples a pixel, the fourth being alpha, which gives the command something to
    // drop.
    auto bmp = WQBitmap::make(6, 4, 4, 16, true, "NSCalibratedRGBColorSpace");
    bmp->icc = QByteArray(20, 'c');
    doc.setImageDataLDR(std::move(bmp));
    doc.setDocType("TIFF");
    doc.setW(6);
    doc.setH(4);
    doc.setBps(16);
    doc.setSpp(4);
    doc.makeWindowControllers();
    ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
    auto* adj = FakeRegistry::shared().settingsAdjustments.data();
    ASSERT_TRUE(adj);
    // 2 is the state in which the menu rules leave the histogram panel available, and the panel is
    // opened at the end of this test.
    EXPECT_EQ(doc.noMenuAccess(), 2);
    EXPECT_EQ(doc.isResult(), 0);
    // The alpha sample is dropped before the window gets the image.
    EXPECT_EQ(doc.spp(), 3);
    EXPECT_FALSE(doc.imageDataLDR()->hasAlpha);
    // 6 pixels of 3 samples at 2 bytes make 36 bytes a row; with alpha it would be 48. The rows
    // are packed anew, not just relabelled.
    EXPECT_EQ(doc.imageDataLDR()->rowBytes, 6 * 3 * 2);
    EXPECT_GE(doc.hasWinCtrl("PreviewAndAdjust"), 0);
    EXPECT_EQ(UserDefaults::standard().stringForKey("LastKeyWindow"), "PreviewAndAdjust");

    // The histogram panel in mode 2 follows the adjustments window.
    HistoSettings* panel = DocumentCommands::viewHistogram(doc);
    ASSERT_TRUE(panel);
    // Opening the panel must make the adjustments window draw its histogram. The number of times
    // is left open.
    EXPECT_GE(adj->count("displayHisto"), 1);
}
