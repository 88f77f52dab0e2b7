// The workflow room as the application installs it: its makers fill their
// own slots only, and the deghosting window they make lives in a document
// beside the other windows (fakes here) until it is closed.
#include "AttentionController.h"
#include "DeghostingController.h"
#include "MyDocument.h"
#include "ProgressController.h"
#include "ShellFakes.h"
#include "WQWindowController.h"
#include "WorkflowControllers.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>

namespace {

class WorkflowRoom : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakeControllers();
        installWorkflowControllers(ShellControllers::shared());
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
};

}  // namespace

TEST_F(WorkflowRoom, TheDeghostingWindowLivesInItsDocumentUntilClosed) {
    ShellControllers& m = ShellControllers::shared();
    // The room's own windows replaced their fakes; the others stay.
    auto documentWindow = ShellControllers::make(m.wqWindowController);
    ASSERT_NE(qobject_cast<WQWindowController*>(documentWindow.get()), nullptr);
    EXPECT_NE(qobject_cast<ProgressController*>(ShellControllers::make(m.progressController).get()),
              nullptr);
    EXPECT_NE(
        qobject_cast<AttentionController*>(ShellControllers::make(m.attentionController).get()),
        nullptr);
    EXPECT_NE(
        qobject_cast<FakeHDRViewerController*>(ShellControllers::make(m.hdrViewerController).get()),
        nullptr);

    auto made = ShellControllers::make(m.deghostingController);
    ASSERT_NE(qobject_cast<DeghostingController*>(made.get()), nullptr);
    EXPECT_EQ(made->windowNibName(), "DeghostingOptions");
    EXPECT_FALSE(made->isWindowLoaded());

    MyDocument doc;
    doc.addWindowController(documentWindow.release());
    IDeghostingController* deghosting = made.get();
    doc.addWindowController(made.release());
    deghosting->calculateBestExposure({{"areaMarked", "Yes"}});
    deghosting->showWindow();
    ASSERT_TRUE(deghosting->isVisible());
    EXPECT_EQ(deghosting->window()->windowTitle(), "Deghosting");
    EXPECT_EQ(doc.hasWinCtrl("DeghostingOptions"), 1);

    const QString screens = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(screens);
    EXPECT_TRUE(deghosting->window()->grab().save(screens + "/workflow_deghosting.png"));

    deghosting->close();
    EXPECT_EQ(doc.hasWinCtrl("DeghostingOptions"), -1);
    EXPECT_EQ(doc.hasWinCtrl("MyDocument"), 0);
}
