// The finishing room as the application installs it: the loupe made through
// its maker lives in a document beside the other windows (fakes here),
// keeps the last image it was given, and leaves the document when closed.
#include "FinishingControllers.h"
#include "MyDocument.h"
#include "ShellFakes.h"
#include "TMPreviewLoupe.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>

TEST(FinishingRoom, TheLoupeLivesInItsDocumentUntilClosed) {
    installFakeControllers();
    ShellControllers& m = ShellControllers::shared();
    installFinishingControllers(m);
    // The other finishing windows are still the fakes installed before.
    EXPECT_NE(qobject_cast<FakeFinalTouchController*>(
                  ShellControllers::make(m.finalTouchController).get()),
              nullptr);

    auto made = ShellControllers::make(m.tmPreviewLoupe);
    auto* loupe = qobject_cast<TMPreviewLoupe*>(made.get());
    ASSERT_NE(loupe, nullptr);
    EXPECT_EQ(made->windowNibName(), "TMPreviewLoupe");

    MyDocument doc;
    doc.setFileName("/photos/beach.hdr");
    doc.addWindowController(ShellControllers::make(m.wqWindowController).release());
    // Built before it joins the document, as the preview makes it.
    made->window();
    doc.addWindowController(made.release());
    QImage image(8, 4, QImage::Format_RGB888);
    image.fill(Qt::darkCyan);
    loupe->afficheLoupeImage(image, 3);
    EXPECT_EQ(loupe->loupeImage(), image);
    EXPECT_EQ(loupe->tmMethod(), 3);

    loupe->showWindow();
    ASSERT_TRUE(loupe->isVisible());
    EXPECT_EQ(loupe->window()->windowTitle(), "Loupe - beach.hdr");
    // A tool window that leaves the focus where it was.
    EXPECT_TRUE(loupe->window()->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(loupe->window()->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(doc.hasWinCtrl("TMPreviewLoupe"), 1);
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    EXPECT_TRUE(loupe->window()->grab().save(screens + "/finishing_loupe.png"));
    // Closing tells the adjustments window of the document.
    auto* adjust = new FakeSettingsAdjustments(1);
    doc.addWindowController(adjust);
    loupe->close();
    EXPECT_EQ(doc.hasWinCtrl("TMPreviewLoupe"), -1);
    EXPECT_TRUE(adjust->calls.contains("loupeClosed:YES"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    removeFakeControllers();
}

TEST(FinishingRoom, TheLoupeNoteAndItsHeight) {
    TMPreviewLoupe loupe;
    QImage image(400, 400, QImage::Format_RGB888);
    image.fill(Qt::gray);
    // Method 1 has the note and the full height; 2 has neither; 3 has both
    // again.
    const struct {
        int method;
        bool note;
    } steps[] = {{1, true}, {2, false}, {3, true}, {4, false}, {10, true}, {15, true}, {14, false}};
    const int full = loupe.window()->height();
    int noteHeight = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.method);
        loupe.afficheLoupeImage(image, s.method);
        EXPECT_EQ(loupe.isNoteVisible(), s.note);
        EXPECT_EQ(TMPreviewLoupe::methodHasNote(s.method), s.note);
        if (!s.note) noteHeight = full - loupe.window()->height();
        EXPECT_EQ(loupe.window()->height(), s.note ? full : full - noteHeight);
        EXPECT_EQ(loupe.tmMethod(), s.method);
    }
    EXPECT_GT(noteHeight, 0);
    EXPECT_EQ(loupe.window()->width(), 400);
}
