// Small windows and their keys: the "Several files" question sits over the
// window it is about, What's New takes Return for OK, Preferences close
// with Escape and the Close key, and View > Workflow Shortcuts is checked
// while that window shows.
#include "AppDelegate.h"
#include "DocumentOpening.h"
#include "MainMenu.h"
#include "MyDocument.h"
#include "PrefController.h"
#include "PromptMultipleDim.h"
#include "RemapController.h"
#include "Prompts.h"
#include "ShellFakes.h"
#include "Keys.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"
#include "WQWindowController.h"
#include "test_support.h"
#include "workflow_test_support.h"
#include "window_waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QFileInfo>
#include <QScrollBar>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

using wftest::settle;

TEST(SmallWindows, TheSeveralFilesQuestionSitsOverItsWindow) {
    // A window manager frames and places windows in its own time, long on a
    // loaded machine: each step waits for what it needs, not for a while.
    constexpr int kDeadline = tvtest::kWindowWaitMs;
    const bool managed = QGuiApplication::platformName() == "xcb";
    QWidget owner;
    owner.setWindowTitle("the window the files were dropped on");
    owner.setGeometry(140, 90, 560, 420);
    owner.show();
    owner.activateWindow();
    ASSERT_TRUE(tvtest::waitActive(&owner));
    // The question is placed from its window's frame: it must be known.
    if (managed) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return owner.frameGeometry().top() < owner.geometry().top(); }, kDeadline))
            << "the window manager never framed the window";
    }
    MultipleDragMessage prompt;
    QWidget* q = prompt.window();
    q->show();
    settle();
    const auto offset = [&] {
        return q->frameGeometry().center() - owner.frameGeometry().center();
    };
    const auto centred = [&] {
        const QPoint d = offset();
        return std::abs(d.x()) <= 2 && std::abs(d.y()) <= 2 &&
               (!managed || q->frameGeometry().top() < q->geometry().top());
    };
    EXPECT_TRUE(QTest::qWaitFor(centred, kDeadline))
        << "centred on its window: off by " << offset().x() << ", " << offset().y();
    prompt.close();
}

// Run as the application runs it (modal), the question takes Return and
// Enter for OK wherever the focus is, with the choice the user made.
TEST(SmallWindows, ReturnPressesOkInTheSeveralFilesQuestion) {
    const struct {
        int key;
        int choice;
        bool focusOnChoice;
    } cases[] = {
        {Qt::Key_Return, 1, true},
        {Qt::Key_Enter, 0, true},
        {Qt::Key_Return, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "key " << k.key << ", choice " << k.choice);
        UserDefaults::standard().removeObject(DefaultsKey::kMultipleDrag);
        MultipleDragMessage prompt;
        QWidget* w = prompt.window();
        prompt.mtrProcess->button(k.choice)->setChecked(true);
        // Stops a run the key did not end, so a fault fails and never hangs.
        QTimer stop;
        stop.setSingleShot(true);
        QObject::connect(&stop, &QTimer::timeout, &prompt, [&] { prompt.stopModalWithCode(-1); });
        stop.start(2 * tvtest::kWindowWaitMs);
        QTimer::singleShot(0, &prompt, [&] {
            if (!tvtest::waitActive(w)) w->activateWindow();
            QWidget* target = w;
            if (k.focusOnChoice) {
                target = prompt.mtrProcess->button(k.choice);
                target->setFocus();
            }
            QTest::keyClick(target, Qt::Key(k.key));
        });
        EXPECT_EQ(prompt.runModal(), 1) << "OK ends the question";
        EXPECT_EQ(prompt.selectedProcess(), k.choice);
        EXPECT_EQ(UserDefaults::standard().integerForKey(DefaultsKey::kMultipleDrag), k.choice);
    }
    UserDefaults::standard().removeObject(DefaultsKey::kMultipleDrag);
}

// The modal windows with a Cancel, run as the application runs them: Escape,
// Return on the focused Cancel, the Close command's key (Ctrl+W) and the
// window system's close request end the run as Cancel does (0), Return
// elsewhere as OK (1). A run the key did not end
// is stopped with -1.
TEST(SmallWindows, EscapeAndTheFocusedCancelCancelTheModalWindows) {
    enum Which { kSeveralFiles, kDifferentSizes, kUnwrap };
    enum Focus { kNone, kCancel };
    const struct {
        const char* name;
        Which which;
        Focus focus;
        Qt::Key key;
        int code;
    } cases[] = {
        {"Several files: Escape", kSeveralFiles, kNone, Qt::Key_Escape, 0},
        {"Several files: the window system's close request", kSeveralFiles, kNone, Qt::Key_unknown,
         0},
        {"Several files: Return on Cancel", kSeveralFiles, kCancel, Qt::Key_Return, 0},
        {"Several files: Return", kSeveralFiles, kNone, Qt::Key_Return, 1},
        {"Several files: Ctrl+W", kSeveralFiles, kNone, Qt::Key_W, 0},
        {"different sizes: Escape", kDifferentSizes, kNone, Qt::Key_Escape, 0},
        {"different sizes: the window system's close request", kDifferentSizes, kNone,
         Qt::Key_unknown, 0},
        {"different sizes: Return on Cancel", kDifferentSizes, kCancel, Qt::Key_Return, 0},
        {"Unwrap Mirror Ball: Escape", kUnwrap, kNone, Qt::Key_Escape, 0},
        {"Unwrap Mirror Ball: the window system's close request", kUnwrap, kNone, Qt::Key_unknown,
         0},
        {"Unwrap Mirror Ball: Return on Cancel", kUnwrap, kCancel, Qt::Key_Return, 0},
        {"Unwrap Mirror Ball: Return", kUnwrap, kNone, Qt::Key_Return, 1},
        {"Unwrap Mirror Ball: Ctrl+W", kUnwrap, kNone, Qt::Key_W, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<WindowController> c;
        if (k.which == kSeveralFiles) c = std::make_unique<MultipleDragMessage>();
        if (k.which == kDifferentSizes) c = std::make_unique<PromptMultipleDim>();
        if (k.which == kUnwrap) c = std::make_unique<RemapController>();
        QWidget* w = c->window();
        QPushButton* cancel = nullptr;
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == "Cancel") cancel = b;
        ASSERT_NE(cancel, nullptr);
        QTimer::singleShot(0, c.get(), [&] {
            QWidget* target = w;
            if (k.focus == kCancel) {
                cancel->setFocus();
                target = cancel;
            }
            if (k.key == Qt::Key_unknown)
                w->windowHandle()->close();  // as the title-bar button and Alt+F4 do
            else
                QTest::keyClick(target, k.key,
                                k.key == Qt::Key_W ? Qt::ControlModifier : Qt::NoModifier);
            QTimer::singleShot(0, c.get(), [&] { c->stopModalWithCode(-1); });
        });
        EXPECT_EQ(c->runModal(), k.code);
    }
    UserDefaults::standard().removeObject(DefaultsKey::kMultipleDrag);
}

TEST(SmallWindows, ReturnPressesOkInWhatsNew) {
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        UserDefaults::standard().removeObject("ShowV60UpdateList");
        UpdateListController c;
        QWidget* w = c.window();
        w->show();
        w->activateWindow();
        ASSERT_TRUE(tvtest::waitActive(w));
        // The focus in the page of news, as after a click in it.
        if (auto* page = w->findChild<QTextBrowser*>()) page->setFocus();
        QTest::keyClick(w, Qt::Key(key));
        EXPECT_TRUE(
            QTest::qWaitFor([] { return UserDefaults::standard().hasKey("ShowV60UpdateList"); },
                            tvtest::kWindowWaitMs))
            << "OK stores the choice";
        c.close();
    }
    UserDefaults::standard().removeObject("ShowV60UpdateList");
    UserDefaults::standard().removeObject("ShowV61UpdateList");
    UserDefaults::standard().removeObject("UpdateListSettings");
}

TEST(SmallWindows, EscapeAndTheCloseKeyClosePreferences) {
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        SCOPED_TRACE(key.toString().toStdString());
        auto* p = new PrefController;
        QWidget* w = p->window();
        w->show();
        w->activateWindow();
        ASSERT_TRUE(tvtest::waitActive(w));
        QTest::keySequence(w, key);
        settle();
        EXPECT_FALSE(p->isVisible());
        if (p->isWindowLoaded() && p->isVisible()) p->close();
        delete p;
    }
}

TEST(SmallWindows, WorkflowShortcutsIsCheckedWhileItsWindowShows) {
    wftest::installWorkflowRoom();
    AppDelegate delegate;
    delegate.installMainMenu();
    QAction* item = delegate.overviewItem();
    ASSERT_NE(item, nullptr);
    // Guided and advanced mode alike: the mark follows the window.
    for (const int mode : {-1, 0, 1}) {
        SCOPED_TRACE(mode);
        if (mode < 0)
            UserDefaults::standard().removeObject("InterfaceMode");
        else
            UserDefaults::standard().setObject("InterfaceMode", mode);
        delegate.showOverview();
        settle();
        // The View menu validated as it opens.
        delegate.mainMenu()->validate(delegate.mainMenu()->topLevelItem("View")->menu());
        EXPECT_TRUE(item->isChecked());
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview") c->close();
        settle();
        delegate.mainMenu()->validate();
        EXPECT_FALSE(item->isChecked());
    }
    UserDefaults::standard().removeObject("InterfaceMode");
    wftest::removeWorkflowRoom();
}

// A photograph narrower than the document window's menu bar, opened with
// the application's menu: shown at 100 % in the middle of the window, the
// bar whole ("Help" included), the title saying what is shown.
TEST(SmallWindows, ASmallPhotographShowsAtItsZoomUnderAWholeMenuBar) {
    wftest::installWorkflowRoom();
    {
        AppDelegate delegate;
        delegate.installMainMenu();
        tvtest::TempDir dir;
        const QString path = wftest::q(dir / "small.jpg");
        QImage img(100, 68, QImage::Format_RGB888);
        for (int y = 0; y < 68; ++y)
            for (int x = 0; x < 100; ++x) img.setPixel(x, y, qRgb(40 + 2 * x, 60 + 2 * y, 120));
        ASSERT_TRUE(img.save(path, "JPEG", 95));
        MyDocument doc;
        ASSERT_TRUE(DocumentOpening::readFromURL(doc, path, "JPEG"));
        doc.setFileName(path);
        auto* wq = new WQWindowController;
        wq->setSkipProgress(true);
        doc.addWindowController(wq);
        wq->showWindow();
        settle();
        QMenuBar* bar = MainMenu::menuBarOf(wq->window());
        ASSERT_NE(bar, nullptr);
        WQImageView* view = wq->imageView();
        EXPECT_EQ(view->size(), QSize(100, 68)) << "not stretched to the bar's width";
        EXPECT_EQ(wq->window()->windowTitle(), "small.jpg (zoomed to 100%)");
        const QWidget* viewport = wq->scrollView()->viewport();
        EXPECT_NEAR(view->x(), (viewport->width() - 100) / 2, 1) << "centred";
        const QRect help = bar->actionGeometry(bar->actions().last());
        EXPECT_EQ(MainMenu::plainTitle(bar->actions().last()), "Help");
        EXPECT_TRUE(help.isValid() && help.right() < bar->width()) << "Help shows";
        wq->window()->grab().save(wftest::screens() + "/small_photograph_with_menu.png");
        doc.closeAllWindows();
        settle();
    }
    wftest::removeWorkflowRoom();
}

// A picture that almost fits opened at 100 % with its window's frame past
// the screen's bottom (784 x 734 at 1280 x 800: about 9 pixels below the
// edge, no scroll bar). Pictures of sizes around the edge, with the
// application's menu bar: the whole frame, title bar and borders included,
// lies on the screen's free area, and the whole picture shows at the zoom
// the title states or the scroll bar of each cut direction appears. Run on
// a real X server with its window manager at 1280 x 800 and 1600 x 1000
// (test_document_window_fit_*), where the frame is the window manager's.
TEST(DocumentWindowFit, TheFrameLiesOnTheFreeAreaAndThePictureShowsWholeOrScrolls) {
    wftest::installWorkflowRoom();
    {
        AppDelegate delegate;
        delegate.installMainMenu();
        QScreen* screen = QGuiApplication::primaryScreen();
        const QRect area = screen->availableGeometry();
        // Landscape pictures up to this width open at 100 %.
        const int widest = int(float(screen->geometry().width() * 0.667)) - 2;
        struct Size {
            int w, h;
        };
        std::vector<Size> sizes = {{784, 734}};
        for (int dh : {-140, -90, -60, -40, -25, -10, 0, 30})
            sizes.push_back({widest, std::min(area.height() + dh, widest - 1)});
        sizes.push_back({area.width() - 40, 300});   // zoomed out to fit
        sizes.push_back({500, area.height() - 20});  // portrait, zoomed out
        const QString tag =
            QString("%1x%2").arg(screen->geometry().width()).arg(screen->geometry().height());
        for (const Size& s : sizes) {
            const std::string what = std::to_string(s.w) + " x " + std::to_string(s.h);
            SCOPED_TRACE(what);
            MyDocument doc;
            auto bmp = WQBitmap::make(s.w, s.h, 3, 8, false, "NSCalibratedRGBColorSpace");
            ASSERT_TRUE(bmp);
            for (int y = 0; y < s.h; ++y) {
                uint8_t* row = bmp->row(y);
                for (int x = 0; x < s.w; ++x) {
                    // A light border shows whether the edges are in sight.
                    const bool edge = x < 3 || y < 3 || x >= s.w - 3 || y >= s.h - 3;
                    row[3 * x] = edge ? 250 : uint8_t(40 + x % 160);
                    row[3 * x + 1] = edge ? 250 : uint8_t(60 + y % 160);
                    row[3 * x + 2] = edge ? 60 : 120;
                }
            }
            doc.setImageDataLDR(std::move(bmp));
            doc.setFileName(wftest::q(tvtest::build_dir() / ("fit_" + std::to_string(s.w) + "x" +
                                                             std::to_string(s.h) + ".tif")));
            auto* wq = new WQWindowController;
            wq->setSkipProgress(true);
            doc.addWindowController(wq);
            wq->showWindow();
            ASSERT_TRUE(tvtest::waitExposed(wq->window()));
            // The window manager's frame, and the fit that follows it.
            (void)tvtest::waitWindow([&] { return area.contains(wq->window()->frameGeometry()); });
            QTest::qWait(100);
            settle();
            const QRect frame = wq->window()->frameGeometry();
            EXPECT_TRUE(area.contains(frame))
                << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height()
                << " on " << area.width() << "x" << area.height();
            WQImageView* view = wq->imageView();
            const float zoom = wq->niveauZoom();
            EXPECT_EQ(
                wq->window()->windowTitle().toStdString(),
                QFileInfo(doc.fileName()).fileName().toStdString() +
                    QString::asprintf(" (zoomed to %2.0f%%)", double(zoom) * 100.0).toStdString());
            // The view has the picture's size at that zoom: not stretched.
            EXPECT_NEAR(view->width(), s.w * zoom, 1);
            EXPECT_NEAR(view->height(), s.h * zoom, 1);
            QScrollArea* scroll = wq->scrollView();
            const QSize port = scroll->viewport()->size();
            if (view->width() > port.width()) {
                EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible()) << "columns cut";
            }
            if (view->height() > port.height()) {
                EXPECT_TRUE(scroll->verticalScrollBar()->isVisible())
                    << "rows cut: " << view->height() << " in " << port.height();
            }
            // The picture's last row and column can be brought into sight.
            if (scroll->verticalScrollBar()->isVisible())
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            if (scroll->horizontalScrollBar()->isVisible())
                scroll->horizontalScrollBar()->setValue(scroll->horizontalScrollBar()->maximum());
            settle();
            const QRect shown = QRect(view->mapTo(scroll->viewport(), QPoint(0, 0)), view->size())
                                    .intersected(scroll->viewport()->rect());
            EXPECT_EQ(shown.bottom(),
                      view->mapTo(scroll->viewport(), view->rect().bottomRight()).y());
            EXPECT_EQ(shown.right(),
                      view->mapTo(scroll->viewport(), view->rect().bottomRight()).x());
            if (s.w == 784 || s.h == std::min(area.height(), widest - 1))
                screen->grabWindow(0).save(wftest::screens() + "/document_fit_" + tag + "_" +
                                           QString::number(s.w) + "x" + QString::number(s.h) +
                                           ".png");
            doc.closeAllWindows();
            settle();
        }
    }
    wftest::removeWorkflowRoom();
}
