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
    doc.addWindowController(ShellControllers::make(m.wqWindowController).release());
    doc.addWindowController(made.release());
    QImage image(8, 4, QImage::Format_RGB888);
    image.fill(Qt::darkCyan);
    loupe->afficheLoupeImage(image, 3);
    EXPECT_EQ(loupe->loupeImage(), image);
    EXPECT_EQ(loupe->tmMethod(), 3);

    loupe->showWindow();
    ASSERT_TRUE(loupe->isVisible());
    EXPECT_EQ(loupe->window()->windowTitle(), "Loupe");
    EXPECT_EQ(doc.hasWinCtrl("TMPreviewLoupe"), 1);
    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    EXPECT_TRUE(loupe->window()->grab().save(screens + "/finishing_loupe.png"));
    loupe->close();
    EXPECT_EQ(doc.hasWinCtrl("TMPreviewLoupe"), -1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    removeFakeControllers();
}
