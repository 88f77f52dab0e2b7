// Selective adjustments on the adjustments window's side. With the fake
// preview and panel: a brush-tool session per kind (its starting settings,
// the controls it leaves usable, closing without a stroke), the removal
// protocol and its order of events, "ClearAll", requests of another window,
// and the settings pipeline writing the selection's block. On the merged
// Venice bracket (../shared/testdata) with the real preview and panel: two
// colour selections painted through the window change the preview only
// inside them, and Process differs from a Process without selections only
// there. Screenshots and the difference image go to build/screens/.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "AdjustmentsTables.h"
#include "BrushToolController.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PreviewControllers.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreview.h"
#include "WQPreviewController.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "venice_window_test.h"
#include "wq_settings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QUndoStack>

#include <cmath>

namespace {

QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

// Reads one float of a settings block of 240 bytes, which holds 60 of them, slots 0 to 59. A
// shorter block gives NAN, which equals nothing, so a comparison with it fails instead of reading
// past the data; the caller has to pass a slot in range.
float at(const QByteArray& b, int slot) {
    return b.size() >= 240 ? reinterpret_cast<const float*>(b.constData())[slot] : NAN;
}

// Fills a zeroed block through def_param, so that bytes it leaves alone are zero and whole blocks
// can be compared with ==.
QByteArray defaults(int method) {
    QByteArray b(240, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    return b;
}

// Every "BrushToolEvent" as "<EventType> <SelectionNumber>", in order.
struct EventLog {
    QStringList events;
    NotificationCenter::Token token;
    EventLog() {
        // The observer captures this, so the log has to stay where it was made and the destructor
        // has to remove the token: an event posted later would write to a dead object.
        token = NotificationCenter::defaultCenter().addObserver(
            "BrushToolEvent", [this](const Notification& n) {
                events << n.userInfo.value("EventType").toString() + " " +
                              QString::number(n.userInfo.value("SelectionNumber").toInt());
            });
    }
    ~EventLog() { NotificationCenter::defaultCenter().removeObserver(token); }
};

// Stands in for a brush panel by posting its notification. With the default null sender the window
// takes the request as its own; a sender that is not its panel makes it ignore the request.
void request(const QVariantMap& info, const void* sender = nullptr) {
    NotificationCenter::defaultCenter().post("HandleBrushToolActions", sender, info);
}

// The adjustments window with its panel: both grabbed where they stand.
QImage grabWithPanel(QWidget* window, QWidget* panel) {
    // The canvas covers both frames. Since grab() draws a widget without its title bar, each
    // picture is placed at geometry(), the area inside the frame, and the frame itself stays
    // black.
    QRect all = window->frameGeometry();
    if (panel && panel->isVisible()) all = all.united(panel->frameGeometry());
    QImage canvas(all.size(), QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter p(&canvas);
    p.drawPixmap(window->geometry().topLeft() - all.topLeft(), window->grab());
    if (panel && panel->isVisible())
        p.drawPixmap(panel->geometry().topLeft() - all.topLeft(), panel->grab());
    return canvas;
}

// ------------------------------------------------------------------ fakes

class SelectionsWindow : public ::testing::Test {
  protected:
    // Opens a real adjustments window on a 300 by 200 document that counts three images, with a
    // fake preview and a fake brush panel, so that the tests can read which calls reach them.
    void SetUp() override {
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
        doc.setW(300), doc.setH(200), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(3);
        doc.setLowResSourceImages(QByteArray(10, '\1'));
        doc.setSourceImagesDumpPath(QString::fromStdString((tmp / "dump").string()));
        ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
        // The assignment inside the condition leaves a null when a controller is of another class,
        // so after the loop a is either the window or null, which the assertion catches.
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        ASSERT_TRUE(a);
        pc = dynamic_cast<FakeWQPreviewController*>(a->wqPreviewController());
        ASSERT_TRUE(pc);
        pc->previewSize = 640 * 427;
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
    // Looks the panel up afresh on every call, because each session makes a new one and closing
    // deletes it. Null when none is open or the controller is of another class.
    FakeBrushToolController* panel() const {
        const int i = doc.hasWinCtrl("BrushTool");
        return i < 0 ? nullptr
                     : qobject_cast<FakeBrushToolController*>(doc.windowControllers()[size_t(i)]);
    }
    // A missing widget also counts as not enabled, so a control that may be absent has to be
    // looked for first, as the session test does for sldBlendingOpacity.
    bool enabled(const char* name) const {
        auto* w = a->window()->findChild<QWidget*>(name);
        return w && w->isEnabled();
    }
    // A colour session with `n` selections whose slot 21 holds its index.
    void sessionWith(int n) {
        // The click opens the session with a selection of its own; the list then replaces it by n
        // marked blocks, and the calls made so far are dropped so that a test sees just those of
        // its request.
        QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
        QVariantList list;
        for (int k = 0; k < n; ++k) {
            QByteArray b = defaults(1);
            reinterpret_cast<float*>(b.data())[21] = float(k + 1);
            list << b;
        }
        a->setSelectionParametersList(list);
        pc->calls.clear();
    }
    // Tells which blocks are left, and in what order: after sessionWith(3) it gives 1, 2, 3, and
    // without the middle one 1, 3.
    QList<float> marks() const {
        QList<float> out;
        for (const QVariant& v : a->selectionParametersList()) out << at(v.toByteArray(), 21);
        return out;
    }

    tvtest::TempDir tmp;
    MyDocument doc;
    // A QPointer turns null when the window is deleted, while pc is a plain pointer and may be
    // used only as long as its window lives.
    QPointer<SettingsAdjustments> a;
    FakeWQPreviewController* pc = nullptr;
};

TEST_F(SelectionsWindow, ASessionLeavesOnlyItsControlsAndClosingWithoutStrokeLeavesNoSelection) {
    const struct Case {
        int type;
        bool colours;
    } cases[] = {{1, true}, {2, false}};
    // Both kinds run in the same window one after the other, so the second pass also shows that
    // closing the first session put everything back.
    for (const Case& c : cases) {
        SCOPED_TRACE("session type " + std::to_string(c.type));
        EventLog log;
        QAbstractButton* button = a->brushToolButton(c.type);
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(panel());
        EXPECT_EQ(panel()->selectiveAdjustmentType, c.type);
        EXPECT_EQ(panel()->previewSize, 640 * 427);
        EXPECT_FALSE(panel()->placedAt.isEmpty());
        EXPECT_EQ(panel()->placedAt.x(), a->window()->frameGeometry().x());
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(pc->adjustmentType, c.type);
        EXPECT_EQ(pc->toolType, 0);
        EXPECT_TRUE(pc->inBrushSession);
        EXPECT_EQ(pc->selectionList->size(), 1);

        // One selection with the method's defaults; a blending one half
        // blended with the base exposure.
        const QVariantList list = a->selectionParametersList();
        ASSERT_EQ(list.size(), 1);
        QByteArray expected = defaults(a->tmMethod());
        if (c.type == 2) {
            reinterpret_cast<float*>(expected.data())[51] = 50;
            reinterpret_cast<float*>(expected.data())[52] = 0;
        }
        EXPECT_EQ(list[0].toByteArray(), expected);
        EXPECT_EQ(log.events, QStringList{"AddSelection 1"});

        for (const char* name : {"sldStrength", "cmbMethod", "cmbPreset", "btnProcess"})
            EXPECT_FALSE(enabled(name)) << name;
        EXPECT_EQ(enabled("sldGlobalSaturation"), c.colours);
        if (a->window()->findChild<QWidget*>("sldBlendingOpacity")) {
            EXPECT_EQ(enabled("sldBlendingOpacity"), !c.colours);
        }

        // A second click keeps the one panel and its button on.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(button->isChecked());
        EXPECT_EQ(log.events.size(), 1);

        // Closed before any stroke: the empty selection goes.
        pc->lastStrokeSelection = -1;
        // Posted by hand beside close() for the fake panel; in the Venice tests the real panel's
        // close() is enough to end the session.
        NotificationCenter::defaultCenter().post("CloseBrushTool");
        panel()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(a->selectionParametersList().isEmpty());
        EXPECT_FALSE(button->isChecked());
        EXPECT_EQ(pc->adjustmentType, 0);
        EXPECT_FALSE(pc->inBrushSession);
        for (const char* name : {"sldStrength", "cmbMethod", "btnProcess", "sldGlobalSaturation"})
            EXPECT_TRUE(enabled(name)) << name;
    }
}

// A brush panel that needs the room of the Blending and Help sections
// closes them for its time; when it closes they open again as they were,
// or as the user set them meanwhile, and each arrow shows its section's
// state throughout.
TEST_F(SelectionsWindow, APanelThatTakesTheSectionsRoomGivesItBack) {
    // Replaces the maker before the first click, because the window asks it for a panel when a
    // session opens.
    ShellControllers::shared().brushToolController = [] {
        auto c = std::make_unique<FakeBrushToolController>();
        c->window()->resize(320, 4000);  // taller than any room under the colours
        return std::unique_ptr<IBrushToolController>(std::move(c));
    };
    auto* blending = qobject_cast<QAbstractButton*>(a->outlet("btnSectionBlending"));
    auto* help = qobject_cast<QAbstractButton*>(a->outlet("btnHelpContextual"));
    QWidget* blendingBox = a->outlet("scrollBlending");
    QWidget* helpBox = a->outlet("boxHelp");
    ASSERT_TRUE(blending && help && blendingBox && helpBox);
    ASSERT_TRUE(a->displayStateSectionHelp());
    ASSERT_TRUE(a->displayStateSectionBlending());
    // Compares three things for each section, the stored state, the arrow and the box on screen,
    // so a scenario fails if one of them is left behind.
    const auto shows = [&](bool blendingOpen, bool helpOpen) {
        EXPECT_EQ(a->displayStateSectionBlending(), blendingOpen);
        EXPECT_EQ(a->displayStateSectionHelp(), helpOpen);
        EXPECT_EQ(blending->isChecked(), blendingOpen) << "the Blending arrow";
        EXPECT_EQ(help->isChecked(), helpOpen) << "the Help arrow";
        EXPECT_EQ(blendingBox->isVisible(), blendingOpen);
        EXPECT_EQ(helpBox->isVisible(), helpOpen);
    };
    const auto closePanel = [&] {
        NotificationCenter::defaultCenter().post("CloseBrushTool");
        panel()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    };
    {
        SCOPED_TRACE("left alone");
        QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
        QCoreApplication::processEvents();
        shows(false, false);
        closePanel();
        shows(true, true);
        a->window()->grab().save(screensDir() + "/adjust_sections_after_brush_panel.png");
    }
    {
        SCOPED_TRACE("Help opened during the session");
        QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
        QCoreApplication::processEvents();
        shows(false, false);
        // Help is opened by hand with the panel still up, so at the end only Blending has to be
        // brought back and Help must stay open instead of being toggled shut.
        QTest::mouseClick(help, Qt::LeftButton);
        shows(false, true);
        closePanel();
        shows(true, true);
    }
    {
        SCOPED_TRACE("Blending closed before the session");
        // This scenario has to be the last one: it leaves Blending closed, and the two others
        // begin with both sections open.
        QTest::mouseClick(blending, Qt::LeftButton);
        shows(false, true);
        QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
        QCoreApplication::processEvents();
        shows(false, false);
        closePanel();
        shows(false, true);
    }
}

TEST_F(SelectionsWindow, RemovalsFollowTheProtocol) {
    const struct Case {
        const char* name;
        int selections;
        QVariantMap info;
        QList<float> left;  // slot 21 of the blocks left; 0 for a fresh one
        QStringList calls;
        QStringList events;
    } cases[] = {
        {"the only selection",
         1,
         {{"requestedAction", "RemoveSelectionBrush"}},
         {0},
         {"undoBrushStroke", "updateTMPreview", "resetSelections"},
         {"AddSelection 1", "SelectionRemoved 1"}},
        {"the middle of three",
         3,
         {{"requestedAction", "RemoveSelectionBrush"}, {"indexOfClickedSelection", 1}},
         {1, 3},
         {"undoBrushStroke", "adjustLocalAdjustmentMapsSelectionIndexBy:-1:1", "updateTMPreview"},
         {"SelectionRemoved 2"}},
        {"a lasso, strokes already undone",
         2,
         {{"requestedAction", "RemoveSelectionLasso"}, {"BrushStrokeStatus", "BrushStrokeUndone"}},
         {1},
         {},
         {"SelectionRemoved 1"}},
        {"index -1",
         3,
         {{"requestedAction", "RemoveSelectionBrush"}, {"indexOfClickedSelection", -1}},
         {1, 2, 3},
         {},
         {}},
        {"index 7",
         3,
         {{"requestedAction", "RemoveSelectionBrush"}, {"indexOfClickedSelection", 7}},
         {1, 2, 3},
         {},
         {}},
        {"an index that is no number",
         3,
         {{"requestedAction", "RemoveSelectionBrush"}, {"indexOfClickedSelection", "first"}},
         {1, 2, 3},
         {},
         {}},
    };
    // Reading the table: an index counts from 0, so 1 takes block 2 out of 1, 2, 3, and without an
    // index the last block goes, leaving 1 of 1, 2. The number in SelectionRemoved is the count of
    // blocks left, 2 and 1 here. When the only selection goes, a fresh one is announced before the
    // removal. An index outside the list, or one that is no number, changes nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessionWith(c.selections);
        EventLog log;
        request(c.info);
        QList<float> left = marks();
        // NAN differs even from itself, so a block that is too short is turned into a plain -1
        // that shows up in the failure message.
        for (float& m : left)
            if (std::isnan(m)) m = -1;
        // The fresh block's value is read from method 1's defaults here, so the table does not
        // depend on what that default is.
        QList<float> expected = c.left;
        for (float& m : expected)
            if (m == 0) m = at(defaults(1), 21);
        EXPECT_EQ(left, expected);
        QStringList calls = pc->calls;
        calls.removeAll("updatePreviewSize");
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(log.events, c.events);
        EXPECT_EQ(pc->selectionList->size(), a->selectionParametersList().size());
        NotificationCenter::defaultCenter().post("CloseBrushTool");
        panel()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Empties the list a closed session may leave behind, so the next case opens its session
        // on none.
        a->setSelectionParametersList({});
    }
}

TEST_F(SelectionsWindow, ClearAllLeavesOneFreshSelectionAndOneRefresh) {
    sessionWith(3);
    EventLog log;
    // Three blocks go but the counts stay at one: clearing is a single step, with no reset,
    // rendering or SelectionRemoved event for each block.
    request({{"requestedAction", "ClearAll"}});
    ASSERT_EQ(a->selectionParametersList().size(), 1);
    EXPECT_EQ(a->selectionParametersList()[0].toByteArray(), defaults(a->tmMethod()));
    EXPECT_EQ(pc->count("resetSelections"), 1);
    EXPECT_EQ(pc->count("updateTMPreview"), 1);
    EXPECT_EQ(log.events, QStringList{"AddSelection 1"});
}

TEST_F(SelectionsWindow, PanelRequestsAreHandledOrPassedOnAndOtherWindowsAreLeftAlone) {
    sessionWith(1);
    request({{"requestedAction", "AddNewSelection"}});
    EXPECT_EQ(a->selectionParametersList().size(), 2);
    request({{"requestedAction", "ChangedSelectionTool"}, {"ToolType", 1}, {"LassoType", 1}});
    EXPECT_EQ(pc->toolType, 1);
    request(
        {{"requestedAction", "LassoSelectionDrawn"}, {"SelectionMaskData", QByteArray(4, 'x')}});
    EXPECT_EQ(pc->lastLasso.value("SelectionMaskData").toByteArray(), QByteArray(4, 'x'));
    request({{"requestedAction", "UpdateBrushToolMask"}, {"BrushRadius", 3}});
    EXPECT_EQ(pc->count("handleBrushToolActionsNotif:UpdateBrushToolMask"), 1);
    // A request without an action, or with no content at all, must change nothing; the count of
    // two selections further down covers these as well.
    request({});
    request({{"BrushRadius", 3}});

    // Another document's panel: its requests are not this window's.
    QObject elsewhere;
    // The sender decides: this one is neither null nor the window's panel, so both requests leave
    // the list at two and cause no reset.
    request({{"requestedAction", "ClearAll"}}, &elsewhere);
    request({{"requestedAction", "AddNewSelection"}}, &elsewhere);
    EXPECT_EQ(a->selectionParametersList().size(), 2);
    EXPECT_EQ(pc->count("resetSelections"), 0);
    // Its own panel is heard.
    request({{"requestedAction", "AddNewSelection"}}, static_cast<WindowController*>(panel()));
    EXPECT_EQ(a->selectionParametersList().size(), 3);
}

TEST_F(SelectionsWindow, TheControlsEditTheSelectionWhileTheSessionIsOpen) {
    const int method = a->tmMethod();
    const QByteArray base = a->storedSettings(method);
    const int slot = adj::indexColorSetting("Saturation", method, 0);
    ASSERT_GE(slot, 0);
    QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
    // Edits of a selection are not steps of the window's own history, whose length is compared
    // after the slider has moved.
    const int historyBefore = int(a->history().done().size());
    WQSlider* saturation = a->slider("sldGlobalSaturation");
    ASSERT_TRUE(saturation);
    // The slider counts in ticks, a whole number of them to one unit of the setting: with 10 ticks
    // a unit, 50 on the slider stores 5.0.
    saturation->setValue(5 * saturation->property("ticks").toInt());
    // The selection's block changes; the method's settings, which the
    // preview renders the rest of the image with, do not.
    EXPECT_FLOAT_EQ(at(a->selectionParametersList().last().toByteArray(), slot), 5.0f);
    EXPECT_EQ(a->storedSettings(method), base);
    EXPECT_EQ(pc->lastRequest.value("baseHdrRenderingParamData").toByteArray(), base);
    EXPECT_EQ(int(a->history().done().size()), historyBefore);

    // "AddNewSelection" freezes it and starts from the defaults again.
    request({{"requestedAction", "AddNewSelection"}});
    EXPECT_EQ(saturation->value(),
              int(std::lround(at(defaults(method), slot) * saturation->property("ticks").toInt())));
    // Edits go to the last block of the list, so the first keeps its 5 while the new one takes -3.
    saturation->setValue(-3 * saturation->property("ticks").toInt());
    const QVariantList list = a->selectionParametersList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_FLOAT_EQ(at(list[0].toByteArray(), slot), 5.0f);
    EXPECT_FLOAT_EQ(at(list[1].toByteArray(), slot), -3.0f);

    // Closed with strokes in the last selection: both stay, and the
    // controls show the method's settings again.
    pc->lastStrokeSelection = 1;
    NotificationCenter::defaultCenter().post("CloseBrushTool");
    EXPECT_EQ(a->selectionParametersList().size(), 2);
    EXPECT_EQ(saturation->value(),
              int(std::lround(at(base, slot) * saturation->property("ticks").toInt())));
    // With the session closed the same slider writes to the method's settings again, and the -3 of
    // the last selection has to survive that.
    saturation->setValue(2 * saturation->property("ticks").toInt());
    EXPECT_FLOAT_EQ(at(a->storedSettings(method), slot), 2.0f);
    EXPECT_FLOAT_EQ(at(a->selectionParametersList().last().toByteArray(), slot), -3.0f);
}

// ------------------------------------------------------------------ Venice

using adjtest::Bracket;

// Runs the real window, preview and brush panel on the bracket that VeniceWindowTest sets up, so
// renderings take time and the helpers wait for them before a test reads a pixel.
class SelectionsVenice : public adjtest::VeniceWindowTest {
  protected:
    void SetUp() override {
        VeniceWindowTest::SetUp();
        // Returning from the base SetUp does not end this one, so a skipped or failed set-up has
        // to be asked for before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        ShellControllers::shared().brushToolController = [] {
            return std::make_unique<BrushToolController>();
        };
    }
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UserDefaults::standard().removeObject("ColorScheme");
        removeFakeControllers();
    }
    // Opens the window and finds a and pc anew, so it can be called again once the earlier window
    // is gone. True only when the preview exists and its first rendering has ended.
    bool open() {
        if (!DocumentCommands::procToneMapping(doc)) return false;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        pc = a ? dynamic_cast<WQPreviewController*>(a->wqPreviewController()) : nullptr;
        return pc && pc->waitUntilIdle();
    }
    BrushToolController* panel() const {
        const int i = doc.hasWinCtrl("BrushTool");
        return i < 0 ? nullptr
                     : qobject_cast<BrushToolController*>(doc.windowControllers()[size_t(i)]);
    }
    // A brush stroke through the preview view, in view pixels (y down).
    void paint(QPoint from, QPoint to) {
        WQPreview* view = a->previewView();
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        const int steps = 6;
        // Splits the drag into six moves; the last, at i = 6, lands exactly on to. From (0, 0) to
        // (60, 30) the first goes to (10, 5). One press and release make one stroke for Undo.
        for (int i = 1; i <= steps; ++i) QTest::mouseMove(view, from + (to - from) * i / steps);
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        ASSERT_TRUE(pc->waitUntilIdle());
    }
    void setSaturation(int value) {
        WQSlider* s = a->slider("sldGlobalSaturation");
        s->setValue(value * s->property("ticks").toInt());
        ASSERT_TRUE(pc->waitUntilIdle());
    }
    // Process; the 16-bit result, after which the document is HDR again.
    std::vector<uint16_t> process() {
        // The preset panel's thumbnail passes hold a close until they end.
        EXPECT_TRUE(
            QTest::qWaitFor([this] { return a->isThumbRefreshingInProgress() == 0; }, 120000));
        a->processButton()->click();
        // Processing may end with the window deleted, which sets a to null, so that counts as
        // finished too and isProcessing() is not called on it.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !a || !a->isProcessing(); }, 300000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<uint16_t> out;
        const std::shared_ptr<WQBitmap> r = doc.imageDataLDR();
        if (!r) return out;
        // Three channels of two bytes make 6 bytes a pixel. The single memcpy below relies on rows
        // without padding, which this checks.
        EXPECT_EQ(r->rowBytes, int64_t(6) * bracket_->w);
        out.resize(size_t(bracket_->w) * bracket_->h * 3);
        std::memcpy(out.data(), r->pixels.data(), out.size() * 2);
        return out;
    }
    void backToHdr() {
        // Undo has to come before clear(), which drops the step that brings the HDR picture back.
        // The remaining lines reset what the undo is not relied on for: the XMP data, the method
        // and the FinalTouch window.
        doc.undoManager()->undo();
        doc.undoManager()->clear();
        doc.setXmpFinalData({});
        doc.setProcessingMethod(0);
        for (WindowController* w : doc.windowControllers())
            if (w->windowNibName() == "FinalTouch") w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QPointer<SettingsAdjustments> a;
    WQPreviewController* pc = nullptr;
};

}  // namespace

TEST_F(SelectionsVenice, PaintedSelectionsChangeThePreviewAndProcessOnlyInsideThem) {
    ASSERT_TRUE(open());
    // The copy keeps its own pixels, so later renderings cannot change the picture the comparison
    // starts from.
    const QImage before = pc->calculatedBasePreview().convertToFormat(QImage::Format_RGB888).copy();
    ASSERT_FALSE(before.isNull());

    QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
    BrushToolController* p = panel();
    ASSERT_TRUE(p);
    // A smaller brush, so both strokes stay apart.
    p->sldBrushSize->setValue(20);
    // The strokes are placed by fractions of the shown size: at 600 by 400 the first runs from
    // (100, 100) to (200, 133) and the second from (400, 266) to (500, 300).
    const QSize shown = pc->shownSize();
    ASSERT_GT(shown.width(), 100);
    paint(QPoint(shown.width() / 6, shown.height() / 4),
          QPoint(shown.width() / 3, shown.height() / 3));
    // Goes to the first selection because it is still the last in the list; after the Add button
    // the same slider writes to the second.
    setSaturation(10);
    QTest::mouseClick(p->btnAddSelection, Qt::LeftButton);
    ASSERT_EQ(a->selectionParametersList().size(), 2);
    paint(QPoint(shown.width() * 2 / 3, shown.height() * 2 / 3),
          QPoint(shown.width() * 5 / 6, shown.height() * 3 / 4));
    setSaturation(-10);
    EXPECT_TRUE(grabWithPanel(a->window(), p->window())
                    .save(screensDir() + "/selections_painted_colour_session.png"));

    // The preview: unchanged where no selection reaches, changed inside.
    const QImage after = pc->calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
    const QByteArray map = pc->selectionMap().map();
    ASSERT_EQ(after.size(), before.size());
    // The map has two bytes for each pixel, the strength of the selection there and then its index
    // from 0, row after row without padding.
    ASSERT_EQ(map.size(), qint64(after.width()) * after.height() * 2);
    int outsideOff = 0;
    double insideDiff = 0;
    int inside = 0;
    int reach[2] = {0, 0};
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x) {
            const auto* m = reinterpret_cast<const uchar*>(map.constData()) +
                            2 * (qint64(y) * after.width() + x);
            int d = 0;
            for (int c = 0; c < 3; ++c)
                d = std::max(d, std::abs(after.constScanLine(y)[3 * x + c] -
                                         before.constScanLine(y)[3 * x + c]));
            // Counts the pixels of each selection, to show that both strokes arrived. The test
            // m[1] < 2 keeps the index inside reach.
            if (m[0] > 0 && m[1] < 2) ++reach[m[1]];
            // Outside, a difference of one level is let through as rounding. Strengths from 1 to
            // 63, the faint edge of a stroke, are judged neither way.
            if (m[0] == 0)
                outsideOff += d > 1;
            else if (m[0] >= 64)
                insideDiff += d, ++inside;
        }
    EXPECT_EQ(outsideOff, 0);
    ASSERT_GT(reach[0], 100);
    ASSERT_GT(reach[1], 100);
    ASSERT_GT(inside, 50);
    EXPECT_GT(insideDiff / inside, 4.0);

    // Process (once the panel is closed) with the selections, then without.
    p->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(a->selectionParametersList().size(), 2) << "both painted selections stay";
    ASSERT_TRUE(a->processButton()->isEnabled());
    // Taken before process(), which may delete the window and with it the preview that makes the
    // map.
    const QByteArray fullMap =
        pc->generateLocalAdjustmentMapAtSize(QSize(bracket_->w, bracket_->h));
    ASSERT_EQ(fullMap.size(), qint64(bracket_->w) * bracket_->h * 2);
    const std::vector<uint16_t> with = process();
    ASSERT_FALSE(with.empty());
    // Saved while the document still holds the result with selections; backToHdr() takes that
    // result away, and exiftool reads the file at the end.
    const std::string tif = (tmp / "selections.tif").string();
    EXPECT_GT(FileUtilsHandBack::saveProcessedImage(*doc.imageDataLDR(),
                                                    QString::fromStdString(tif), &doc, {}),
              0);
    backToHdr();
    ASSERT_TRUE(open());
    EXPECT_TRUE(a->selectionParametersList().isEmpty());
    const std::vector<uint16_t> without = process();
    ASSERT_EQ(without.size(), with.size());

    QImage diff(bracket_->w, bracket_->h, QImage::Format_RGB888);
    int haloed = 0, changed = 0, strong = 0;
    for (int y = 0; y < bracket_->h; ++y)
        for (int x = 0; x < bracket_->w; ++x) {
            const size_t i = size_t(y) * bracket_->w + x;
            // The largest channel difference, brought from 16 to 8 bits: 700 >> 8 is 2, so d > 1
            // needs a difference of at least 512.
            int d = 0;
            for (int c = 0; c < 3; ++c)
                d = std::max(d, std::abs(int(with[3 * i + c]) - int(without[3 * i + c])) >> 8);
            const uchar strength = uchar(fullMap[qsizetype(2 * i)]);
            if (strength == 0) haloed += d > 1;
            if (strength >= 64) strong++, changed += d > 3;
            // Changes in white, the selections' reach in blue.
            uchar* px = diff.scanLine(y) + 3 * x;
            // Eight times the difference, capped at 255, so 32 levels are already full white. Blue
            // shows at least a third of the strength, 85 for a full 255, which keeps unchanged
            // parts of a selection visible.
            px[0] = px[1] = uchar(std::min(255, d * 8));
            px[2] = uchar(std::max(std::min(255, d * 8), strength / 3));
        }
    EXPECT_TRUE(diff.save(screensDir() + "/selections_process_difference.png"));
    EXPECT_EQ(haloed, 0) << "pixels changed outside the selections";
    ASSERT_GT(strong, 0);
    EXPECT_GT(changed, strong / 2);

    // Skipped here at the end, after the pixel checks, which do not need the tool and have already
    // counted.
    if (!tvtest::have_tool("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const tvtest::ToolResult xmp = tvtest::run_tool({"exiftool", "-XMP-wqtm:all", tif});
    EXPECT_EQ(xmp.exitCode, 0) << xmp.err;
    // The settings XMP is the method's own block, untouched by the
    // selections' settings, which shape the rendering only.
    EXPECT_NE(xmp.out.find("Method                          : Zizudir Evoziviz"), std::string::npos)
        << xmp.out;
    // The two blanks after the name match the padding of exiftool's columns, so this counts the
    // Method rows: one block of settings, none added for a selection.
    EXPECT_EQ(QString::fromStdString(xmp.out).count("Method  "), 1) << xmp.out;
    EXPECT_NE(xmp.out.find("Saturation                      : 0.0"), std::string::npos) << xmp.out;
}

TEST_F(SelectionsVenice, SessionScreenshotsInBothSchemes) {
    for (const char* scheme : {"light", "dark"})
        for (int type : {1, 2}) {
            SCOPED_TRACE(std::string(scheme) + " session " + std::to_string(type));
            UserDefaults::standard().setObject("ColorScheme",
                                               QString(scheme) == "dark" ? "ColorSchemeDark" : "");
            ASSERT_TRUE(open());
            QTest::mouseClick(a->brushToolButton(type), Qt::LeftButton);
            BrushToolController* p = panel();
            ASSERT_TRUE(p);
            ASSERT_TRUE(pc->waitUntilIdle());
            EXPECT_EQ(pc->selectiveAdjustmentType(), type);
            EXPECT_FALSE(a->slider("sldStrength")->isEnabled());
            EXPECT_EQ(a->slider("sldGlobalSaturation")->isEnabled(), type == 1);
            EXPECT_TRUE(grabWithPanel(a->window(), p->window())
                            .save(screensDir() + QString("/selections_%1_session_%2.png")
                                                     .arg(type == 1 ? "colour" : "blending")
                                                     .arg(scheme)));
            // Closing the panel ends the session without a selection.
            p->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(pc->selectiveAdjustmentType(), 0);
            EXPECT_TRUE(a->selectionParametersList().isEmpty());
            EXPECT_TRUE(a->slider("sldStrength")->isEnabled());
            // Closed and deleted before the next pass, because open() takes the first adjustments
            // window it finds in the document.
            a->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
}

TEST_F(SelectionsVenice, PanelUndoTakesBackOneStrokeThenTheEmptiedSelection) {
    ASSERT_TRUE(open());
    QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
    BrushToolController* p = panel();
    ASSERT_TRUE(p);
    p->sldBrushSize->setValue(20);
    const QSize shown = pc->shownSize();
    paint(QPoint(shown.width() / 5, shown.height() / 5),
          QPoint(shown.width() / 3, shown.height() / 4));
    // The maps are kept after each stroke as the states that Undo and Redo have to return to byte
    // for byte.
    const QByteArray afterFirst = pc->selectionMap().map();
    // A second stroke of the same selection, starting with its own press.
    paint(QPoint(shown.width() / 2, shown.height() * 2 / 3),
          QPoint(shown.width() * 2 / 3, shown.height() * 3 / 4));
    const QByteArray afterBoth = pc->selectionMap().map();
    ASSERT_NE(afterBoth, afterFirst);
    ASSERT_TRUE(p->btnUndoStroke->isEnabled());
    EXPECT_FALSE(p->btnRedoStroke->isEnabled());

    EventLog log;
    QTest::mouseClick(p->btnUndoStroke, Qt::LeftButton);
    ASSERT_TRUE(pc->waitUntilIdle());
    EXPECT_EQ(pc->selectionMap().map(), afterFirst) << "only the second stroke is undone";
    EXPECT_EQ(a->selectionParametersList().size(), 1);

    // The first stroke was the selection's last: the selection goes and a
    // fresh one takes its place.
    QTest::mouseClick(p->btnUndoStroke, Qt::LeftButton);
    ASSERT_TRUE(pc->waitUntilIdle());
    // The first two events belong to the first Undo, the rest to the second. The fresh selection
    // is announced before the removal, the same order as when the only selection is removed by a
    // request.
    EXPECT_EQ(log.events,
              (QStringList{"UndoBrushStroke 1", "RedoAvailability 0", "UndoBrushStroke 1",
                           "AddSelection 1", "SelectionRemoved 1", "RedoAvailability 0"}));
    EXPECT_EQ(a->selectionParametersList().size(), 1);
    const QByteArray map = pc->selectionMap().map();
    for (qsizetype i = 0; i < map.size(); i += 2) ASSERT_EQ(map[i], 0) << "pixel " << i / 2;

    // Redo puts back what each Undo took, newest first, and Undo then
    // works on what came back.
    for (const QByteArray* expected : {&afterFirst, &afterBoth}) {
        ASSERT_TRUE(p->btnRedoStroke->isEnabled());
        QTest::mouseClick(p->btnRedoStroke, Qt::LeftButton);
        ASSERT_TRUE(pc->waitUntilIdle());
        EXPECT_EQ(pc->selectionMap().map(), *expected);
        EXPECT_EQ(a->selectionParametersList().size(), 1);
        EXPECT_TRUE(p->btnUndoStroke->isEnabled());
        EXPECT_TRUE(p->btnClearAll->isEnabled());
    }
    EXPECT_FALSE(p->btnRedoStroke->isEnabled());
    // Puts one stroke back on the redo side, as otherwise there would be nothing for the new
    // setting to discard.
    QTest::mouseClick(p->btnUndoStroke, Qt::LeftButton);
    ASSERT_TRUE(pc->waitUntilIdle());
    EXPECT_EQ(pc->selectionMap().map(), afterFirst);
    // New settings of the selection end what could be redone, and so does
    // a new stroke.
    ASSERT_TRUE(p->btnRedoStroke->isEnabled());
    setSaturation(10);
    EXPECT_FALSE(p->btnRedoStroke->isEnabled());
    paint(QPoint(shown.width() / 2, shown.height() / 2),
          QPoint(shown.width() * 2 / 3, shown.height() / 2));
    QTest::mouseClick(p->btnUndoStroke, Qt::LeftButton);
    ASSERT_TRUE(pc->waitUntilIdle());
    ASSERT_TRUE(p->btnRedoStroke->isEnabled());
    paint(QPoint(shown.width() / 2, shown.height() / 2),
          QPoint(shown.width() * 2 / 3, shown.height() / 2));
    EXPECT_FALSE(p->btnRedoStroke->isEnabled());
}

TEST_F(SelectionsVenice, RemovingTheFirstSelectionFromThePreviewMenuRenumbersTheOther) {
    ASSERT_TRUE(open());
    QTest::mouseClick(a->brushToolButton(1), Qt::LeftButton);
    BrushToolController* p = panel();
    ASSERT_TRUE(p);
    p->sldBrushSize->setValue(20);
    const QSize shown = pc->shownSize();
    const QPoint start(shown.width() / 5, shown.height() / 5);
    paint(start, QPoint(shown.width() / 3, shown.height() / 4));
    setSaturation(10);
    QTest::mouseClick(p->btnAddSelection, Qt::LeftButton);
    paint(QPoint(shown.width() * 2 / 3, shown.height() * 2 / 3),
          QPoint(shown.width() * 4 / 5, shown.height() * 3 / 4));
    setSaturation(-10);
    const QByteArray before = pc->selectionMap().map();
    ASSERT_EQ(a->selectionParametersList().size(), 2);

    // The preview's menu at a point of the first selection.
    WQPreview* view = a->previewView();
    // The view's menu wants a point with y counted upwards, while start counts down: in a view 400
    // high, y 80 becomes 320. The caller owns the menu, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(view->menuForEvent(QPointF(start.x(), view->height() - start.y())));
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Remove Selection #1");
    menu->actions()[0]->trigger();
    ASSERT_TRUE(pc->waitUntilIdle());

    // The second selection, with its own settings, is now the first; the
    // first one's pixels belong to none.
    const QVariantList list = a->selectionParametersList();
    ASSERT_EQ(list.size(), 1);
    const int slot = adj::indexColorSetting("Saturation", a->tmMethod(), 0);
    EXPECT_FLOAT_EQ(at(list[0].toByteArray(), slot), -10.0f);
    const QByteArray after = pc->selectionMap().map();
    ASSERT_EQ(after.size(), before.size());
    int moved = 0, freed = 0, wrong = 0;
    for (qsizetype i = 0; i < before.size(); i += 2) {
        const uchar was = uchar(before[i + 1]), is = uchar(after[i + 1]);
        // Pixels of the second selection must go from index 1 to 0 with their strength kept; those
        // of the first must end with strength 0 and index 255, which stands for no selection.
        if (before[i] != 0 && was == 1) moved += is == 0 && after[i] == before[i];
        if (before[i] != 0 && was == 0) freed += is == 255 && after[i] == 0;
        // With one selection left, a painted pixel with an index other than 0 points to settings
        // that do not exist.
        wrong += after[i] != 0 && is != 0;
    }
    EXPECT_GT(moved, 100);
    EXPECT_GT(freed, 100);
    EXPECT_EQ(wrong, 0);
}

// A colour selection starts with settings that may render as the rest of
// the picture: its stroke is marked on the view while it is painted, as a
// blending stroke shows, and the mark never reaches the rendering itself.
namespace {
// Takes only the parameter interface, because the fixture already brings the Test base that
// TestWithParam would add a second time. The parameter is the session type, 1 for colour and 2 for
// blending.
class StrokeWhilePainting : public SelectionsVenice, public ::testing::WithParamInterface<int> {};
}  // namespace

TEST_P(StrokeWhilePainting, AColourStrokeShowsWhileItIsPainted) {
    {
        const int type = GetParam();
        ASSERT_TRUE(open());
        QTest::mouseClick(a->brushToolButton(type), Qt::LeftButton);
        BrushToolController* p = panel();
        ASSERT_TRUE(p);
        p->sldBrushSize->setValue(20);
        ASSERT_TRUE(pc->waitUntilIdle());
        WQPreview* view = a->previewView();
        const QImage before = pc->calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
        const QSize shown = pc->shownSize();
        const QPoint from(shown.width() / 5, shown.height() / 5);
        const QPoint to(shown.width() / 3, shown.height() / 4);
        // paint() will not do here, since it lets the button go; the stroke has to be still under
        // way when the pictures are taken.
        QTest::mousePress(view, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 6; ++i) QTest::mouseMove(view, from + (to - from) * i / 6);
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();

        // While the button is down: the rendering and the view, pixel by
        // pixel, inside and outside the stroke.
        const QImage rendered = pc->calculatedBasePreview().convertToFormat(QImage::Format_RGB888);
        // The view's own image holds the mark, the calculated preview does not, so a pixel where
        // they differ is a marked one.
        const QImage onView = view->image().convertToFormat(QImage::Format_RGB888);
        ASSERT_EQ(onView.size(), rendered.size());
        const QByteArray map = pc->selectionMap().map();
        ASSERT_EQ(map.size(), qint64(2) * rendered.width() * rendered.height())
            << rendered.width() << "x" << rendered.height();
        int painted = 0, markedInside = 0, markedOutside = 0;
        for (int y = 0; y < rendered.height(); ++y)
            for (int x = 0; x < rendered.width(); ++x) {
                const uchar strength = uchar(map[2 * (qint64(y) * rendered.width() + x)]);
                const bool marked = std::memcmp(onView.constScanLine(y) + 3 * x,
                                                rendered.constScanLine(y) + 3 * x, 3) != 0;
                if (strength == 0) markedOutside += marked;
                if (strength >= 64) ++painted, markedInside += marked;
            }
        ASSERT_GT(painted, 100);
        EXPECT_EQ(markedOutside, 0);
        if (type == 1) {
            // Nine tenths are asked for because the mark can happen to equal a pixel's own colour:
            // of 1000 painted pixels more than 900 must differ.
            EXPECT_GT(markedInside, painted * 9 / 10) << "the colour stroke does not show";
            EXPECT_EQ(rendered, before) << "the selection's defaults render as the picture";
            EXPECT_TRUE(grabWithPanel(a->window(), p->window())
                            .save(screensDir() + "/selections_colour_stroke_painting.png"));
        } else {
            EXPECT_EQ(markedInside, 0) << "a blending stroke shows by its blending alone";
            EXPECT_NE(rendered, before);
        }

        // Let go and moved on: the view shows the rendering alone.
        QTest::mouseRelease(view, Qt::LeftButton, {}, to);
        QTest::mouseMove(view, to + QPoint(5, 5));
        ASSERT_TRUE(pc->waitUntilIdle());
        QCoreApplication::processEvents();
        EXPECT_EQ(view->image().convertToFormat(QImage::Format_RGB888),
                  pc->calculatedBasePreview().convertToFormat(QImage::Format_RGB888));
    }
}

// Runs the test once for each session type; the names end in Colour and Blending in place of 0 and
// 1.
INSTANTIATE_TEST_SUITE_P(Sessions, StrokeWhilePainting, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == 1 ? "Colour" : "Blending");
                         });
