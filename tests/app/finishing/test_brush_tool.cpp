// The brush and lasso panel offscreen: what it posts when it opens and when
// a setting changes (recorded in order on the notification centre), typed
// values held to the slider's range, the buttons following the selection
// events, the edge-image readiness, closing, and screenshots of both tabs
// in both session types.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

#include "BrushToolController.h"
#include "NotificationCenter.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "test_support.h"
#include "x_input.h"
#include "window_waits.h"

namespace {

// Every "HandleBrushToolActions" and "CloseBrushTool", in order.
struct Recorder {
    QStringList actions;
    std::vector<QVariantMap> infos;
    NotificationCenter::Token a, b;
    Recorder() {
        NotificationCenter& nc = NotificationCenter::defaultCenter();
        a = nc.addObserver("HandleBrushToolActions", [this](const Notification& n) {
            actions << n.userInfo.value("requestedAction").toString();
            infos.push_back(n.userInfo);
        });
        b = nc.addObserver("CloseBrushTool", [this](const Notification&) {
            actions << "CloseBrushTool";
            infos.push_back({});
        });
    }
    ~Recorder() {
        NotificationCenter::defaultCenter().removeObserver(a);
        NotificationCenter::defaultCenter().removeObserver(b);
    }
    void clear() {
        actions.clear();
        infos.clear();
    }
};

class BrushTool : public ::testing::Test {
  protected:
    void SetUp() override {
        UserDefaults::useFileForTesting(QString::fromStdString((tmp_ / "defaults.ini").string()));
    }
    std::unique_ptr<BrushToolController> open(int type) {
        auto c = std::make_unique<BrushToolController>();
        c->setSelectiveAdjustmentType(type);
        c->setPreviewSize(1000000);
        c->setIsBilateralFilteredImageReady(true);
        c->window()->show();
        return c;
    }
    void shot(BrushToolController& c, const QString& name) {
        const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
        QDir().mkpath(dir);
        c.window()->adjustSize();
        c.window()->grab().save(dir + "/" + name + ".png");
    }
    tvtest::TempDir tmp_;
};

}  // namespace

TEST_F(BrushTool, OpeningPostsTheLassoThenTheStampAndSettingsFollowTheTool) {
    Recorder rec;
    auto c = open(1);
    EXPECT_EQ(rec.actions,
              QStringList({"ChangedSelectionTool", "UpdateLasso", "UpdateBrushToolMask"}));
    const QVariantMap stamp = rec.infos[2].value("BrushToolMaskInfo").toMap();
    EXPECT_EQ(stamp.value("BrushRadius").toInt(), 64);
    EXPECT_EQ(stamp.value("BrushToolMaskData").toByteArray().size(), 129 * 129);
    EXPECT_FALSE(c->btnUndoStroke->isEnabled());
    EXPECT_FALSE(c->btnAddSelection->isEnabled());
    EXPECT_FALSE(c->btnClearAll->isEnabled());
    EXPECT_TRUE(c->sldBrushOpacity->isVisible());
    EXPECT_FALSE(c->cmbBrushShape->isVisible());
    shot(*c, "brush-tool-colour-brush");

    // With the brush tab active, the lasso softness posts the stamp only.
    rec.clear();
    c->sldLassoSoftness->setValue(30);
    EXPECT_EQ(rec.actions, QStringList({"UpdateBrushToolMask"}));
    // With the lasso tab active, only the lasso.
    QTest::mouseClick(c->btnTabLasso, Qt::LeftButton);
    EXPECT_EQ(c->selectionToolType(), 1);
    rec.clear();
    c->sldLassoSoftness->setValue(40);
    c->sldBrushSize->setValue(20);
    EXPECT_EQ(rec.actions, QStringList({"UpdateLasso", "UpdateLasso"}));
    EXPECT_EQ(rec.infos[0].value("LassoSoftness").toInt(), 40);
    shot(*c, "brush-tool-colour-lasso");
    rec.clear();
    QTest::mouseClick(c->btnUndoStroke, Qt::LeftButton);  // disabled: nothing
    EXPECT_TRUE(rec.actions.isEmpty());

    // Typing past the slider's maximum holds it there, and it is stored.
    QTest::mouseClick(c->btnTabBrush, Qt::LeftButton);
    c->txtBrushSize->setText("500");
    emit c->txtBrushSize->editingFinished();
    EXPECT_EQ(c->sldBrushSize->value(), 100);
    EXPECT_EQ(c->txtBrushSize->text(), "500");
    const QVariantMap stored = UserDefaults::standard().objectForKey("BrushToolSettings").toMap();
    EXPECT_EQ(stored.value("BrushSize").toInt(), 100);
    EXPECT_EQ(stored.value("LassoSoftness").toInt(), 40);

    // A double-click on another window's slider changes nothing here.
    WQSlider other;
    other.setDefaultValue(7);
    rec.clear();
    c->sliderDoubleClicked(&other);
    EXPECT_TRUE(rec.actions.isEmpty());

    // Reopening restores the stored values.
    c.reset();
    auto again = open(1);
    EXPECT_EQ(again->sldBrushSize->value(), 100);
    EXPECT_EQ(again->sldLassoSoftness->value(), 40);
    rec.clear();
    again->window()->close();
    EXPECT_EQ(rec.actions, QStringList({"CloseBrushTool"}));
}

TEST_F(BrushTool, ButtonsFollowTheSelectionEvents) {
    auto c = open(2);
    EXPECT_FALSE(c->sldBrushOpacity->isVisible());
    EXPECT_TRUE(c->cmbBrushShape->isVisible());
    EXPECT_EQ(c->cmbBrushShape->count(), 2);
    shot(*c, "brush-tool-blending-brush");
    struct Case {
        QVariantMap event;
        bool undoAndAdd, clearAll;
    };
    const Case cases[] = {
        {{{"EventType", "BrushMovementRegistered"}}, true, true},
        {{{"EventType", "UndoBrushStroke"},
          {"BrushMovementOrderInSelection", "IsNotLastInSelection"}},
         true,
         true},
        {{{"EventType", "UndoBrushStroke"},
          {"BrushMovementOrderInSelection", "ReachedEndOfClickedSelection"}},
         false,
         true},
        {{{"EventType", "BrushMovementRegistered"}}, true, true},
        {{{"EventType", "AddSelection"}, {"SelectionNumber", 1}}, false, false},
        {{{"EventType", "SelectionRemoved"},
          {"BrushMovementOrderInSelection", "IsNotLastInSelection"}},
         true,
         false},
        {{{"EventType", "Unknown"}}, false, false},
    };
    for (const Case& k : cases) {
        NotificationCenter::defaultCenter().post("BrushToolEvent", nullptr, k.event);
        EXPECT_EQ(c->btnUndoStroke->isEnabled(), k.undoAndAdd)
            << k.event.value("EventType").toString().toStdString();
        EXPECT_EQ(c->btnAddSelection->isEnabled(), k.undoAndAdd);
        EXPECT_EQ(c->btnClearAll->isEnabled(), k.clearAll);
    }
    // The edge check box waits for the smoothed image.
    NotificationCenter::defaultCenter().post("BilateralFilteredImageStatus", nullptr,
                                             {{"statusBilateralFilteredImage", "IsInProgress"}});
    EXPECT_FALSE(c->chkDetectEdges->isEnabled());
    EXPECT_FALSE(c->lblDataLoadingNote->isHidden());
    EXPECT_FALSE(c->indicLoading->isHidden());
    EXPECT_TRUE(c->indicLoading->isAnimating());
    shot(*c, "brush-tool-blending-loading");
    NotificationCenter::defaultCenter().post("BilateralFilteredImageStatus", nullptr,
                                             {{"statusBilateralFilteredImage", "IsReady"}});
    EXPECT_TRUE(c->chkDetectEdges->isEnabled());
    EXPECT_TRUE(c->lblDataLoadingNote->isHidden());
    EXPECT_TRUE(c->indicLoading->isHidden());
    EXPECT_FALSE(c->indicLoading->isAnimating());
    Recorder rec;
    c->chkDetectEdges->setChecked(true);
    ASSERT_EQ(rec.actions, QStringList({"UpdateBrushToolMask"}));
    EXPECT_EQ(rec.infos[0].value("BrushToolMaskInfo").toMap().value("NeedsDetectEdges").toInt(), 1);
    EXPECT_TRUE(c->sldBrushSensitivity->isEnabled());
    QTest::mouseClick(c->btnTabLasso, Qt::LeftButton);
    shot(*c, "brush-tool-blending-lasso");
}

// The help page follows the session's type and the tool; the help button
// shows and hides it, the panel's lower edge staying where it was put; a
// placement that must hide the help does.
TEST_F(BrushTool, HelpFollowsTheToolAndHidesKeepingTheLowerEdge) {
    const struct {
        int type, tool;
        const char* page;
        const char* words;
    } cases[] = {
        {1, 0, "brush-tool-color", "Paint over"},
        {1, 1, "lasso-tool-color", "Draw around"},
        {2, 0, "brush-tool-blending", "show through"},
        {2, 1, "lasso-tool-blending", "show through"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.page);
        UserDefaults::standard().setObject(
            "BrushToolSettings", QVariantMap{{"SelectionToolType", k.tool ? "Lasso" : ""}});
        auto c = open(k.type);
        EXPECT_EQ(c->helpPageShown(), k.page);
        EXPECT_TRUE(c->wbvHelp->toPlainText().contains(k.words))
            << c->wbvHelp->toPlainText().toStdString();
        // The other tab's page follows a click on its button.
        QTest::mouseClick(k.tool ? c->btnTabBrush : c->btnTabLasso, Qt::LeftButton);
        EXPECT_NE(c->helpPageShown(), k.page);
    }

    UserDefaults::standard().removeObject("BrushToolSettings");
    auto c = open(1);
    c->positionWindowWithRect(QRect(40, 300, 460, c->recordedHeight()), false);
    const QRect shown = c->window()->geometry();
    EXPECT_EQ(shown, QRect(40, 300, 460, c->recordedHeight()));
    EXPECT_TRUE(c->btnHelpContextual->isChecked());
    EXPECT_FALSE(c->wbvHelp->isHidden());
    c->window()->grab().save(QString::fromStdString(
        (tvtest::build_dir() / "screens/brush-tool-colour-help.png").string()));

    // The button hides the help: the panel is shorter by the help's height
    // (and its spacing) and its lower edge stays.
    QTest::mouseClick(c->btnHelpContextual, Qt::LeftButton);
    EXPECT_TRUE(c->wbvHelp->isHidden());
    EXPECT_FALSE(c->btnHelpContextual->isChecked());
    QRect hidden = c->window()->geometry();
    EXPECT_LE(hidden.height(), shown.height() - c->wbvHelp->height());
    EXPECT_EQ(hidden.bottom(), shown.bottom());
    EXPECT_EQ(hidden.left(), shown.left());
    EXPECT_EQ(hidden.width(), shown.width());
    c->window()->grab().save(QString::fromStdString(
        (tvtest::build_dir() / "screens/brush-tool-colour-no-help.png").string()));
    QTest::mouseClick(c->btnHelpContextual, Qt::LeftButton);
    EXPECT_EQ(c->window()->geometry(), shown);

    // Placed where it must go without its help: from the top edge given.
    c->positionWindowWithRect(QRect(40, 50, 460, c->recordedHeight()), true);
    hidden = c->window()->geometry();
    EXPECT_TRUE(c->wbvHelp->isHidden());
    EXPECT_FALSE(c->btnHelpContextual->isChecked());
    EXPECT_EQ(hidden.top(), 50);
    EXPECT_LT(hidden.height(), c->recordedHeight());
}

// On a real X server with its window manager (test_brush_tool_xserver): the
// panel, activated as the adjustments window opens it, is the window the
// server gives the keyboard to; digits typed into its Size field after a
// click reach it (the panel once told the window manager it took no
// input), and the window manager's close key closes it.
TEST_F(BrushTool, TakesTheKeyboardOnARealXServer) {
    if (!tvtest::onXServer()) GTEST_SKIP() << "needs an X server with a window manager";
    // Generous: the window manager is slow on a loaded machine.
    constexpr int kDeadline = tvtest::kWindowWaitMs;
    Recorder rec;
    auto c = open(1);
    QWidget* w = c->window();
    ASSERT_TRUE(tvtest::waitExposed(w));
    w->activateWindow();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QApplication::activeWindow() == w &&
                   tvtest::activeXWindow() == static_cast<unsigned long>(w->winId());
        },
        kDeadline))
        << "the panel never became the active window";
    c->btnTabBrush->click();
    QLineEdit* size = c->txtBrushSize;
    ASSERT_TRUE(tvtest::waitExposed(size->window()));
    tvtest::clickOn(size);
    ASSERT_TRUE(QTest::qWaitFor([&] { return size->hasFocus(); }, kDeadline))
        << "a click did not give the Size field the keyboard";
    tvtest::pressKeys("ctrl+a");
    tvtest::typeText("42");
    EXPECT_TRUE(QTest::qWaitFor([&] { return size->text() == "42"; }, kDeadline))
        << "typed digits did not reach the field: '" << size->text().toStdString() << "'";
    rec.clear();
    tvtest::pressKeys("alt+F4");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w->isVisible(); }, kDeadline))
        << "the close key did not close the panel";
    EXPECT_TRUE(rec.actions.contains("CloseBrushTool")) << rec.actions.join(", ").toStdString();
}
