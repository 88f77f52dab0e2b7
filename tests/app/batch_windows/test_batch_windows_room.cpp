// The window side of app/batch as the application installs it: the two
// batch windows made through their makers, shown in front, closed.
#include "BatchController.h"
#include "BatchControllers.h"
#include "ConvertController.h"
#include "ShellFakes.h"
#include "test_support.h"

#include <QDir>

// Puts the batch makers over the fake controllers, makes both windows through the shared registry,
// then shows each in turn and checks its type, nib name, title and place in front before closing
// both.
TEST(BatchWindowsRoom, BothBatchWindowsShowInFrontAndClose) {
    installFakeControllers();
    ShellControllers& m = ShellControllers::shared();
    // Comes after the fakes, so that these makers replace the fake ones for the two batch windows.
    installBatchControllers(m);
    // Their settings panel is still the fake installed before.
    EXPECT_NE(qobject_cast<FakeSettingsAdjustments*>(m.settingsAdjustments(2).get()), nullptr);

    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    // QPixmap::save creates no directories, so without this the save below would return false and
    // fail the test.
    QDir().mkpath(screens);
    auto batch = ShellControllers::make(m.batchController);
    auto convert = ShellControllers::make(m.convertController);
    EXPECT_NE(qobject_cast<BatchController*>(batch.get()), nullptr);
    EXPECT_NE(qobject_cast<ConvertController*>(convert.get()), nullptr);
    // Holds plain pointers; batch and convert keep the windows alive for both loops.
    const struct {
        WindowController* window;
        const char* nib;
        const char* title;
    } cases[] = {
        {batch.get(), "Batch", "Batch Processing"},
        {convert.get(), "BatchConvert", "Batch Convert"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.window, nullptr) << c.nib;
        EXPECT_EQ(c.window->windowNibName(), c.nib);
        c.window->showWindow();
        ASSERT_TRUE(c.window->isVisible()) << c.nib;
        // Batch is still open when Convert shows, so the second pass proves that a newly shown
        // window moves ahead of an open one.
        EXPECT_EQ(WindowController::orderedControllers().front(), c.window);
        EXPECT_EQ(c.window->window()->windowTitle(), c.title);
        EXPECT_TRUE(c.window->window()->grab().save(screens + "/batchwindows_" + c.nib + ".png"));
    }
    for (const auto& c : cases) {
        c.window->close();
        EXPECT_FALSE(c.window->isVisible()) << c.nib;
    }
    removeFakeControllers();
}
