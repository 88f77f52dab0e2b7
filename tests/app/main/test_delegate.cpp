// The delegate's open routing, its launch defaults, the prompts, the
// hand-back of results to hosts and the stand-in document window.
#include "AppDelegate.h"
#include "AppIconTile.h"
#include "Keys.h"
#include "NotificationCenter.h"
#include "BatchWindowSettings.h"
#include "ControllerWiring.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PluginServer.h"
#include "Prompts.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "LoadPhotosController.h"
#include "OverviewController.h"
#include "PreprocessingController.h"
#include "ProgressController.h"
#include "WQWindowController.h"
#include "app_test_util.h"
#include "window_waits.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QFile>
#include <QFileDialog>
#include <QUndoCommand>
#include <QUrl>
#include <QDropEvent>
#include <QMimeData>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <fstream>

using namespace apptest;
namespace fs = std::filesystem;

namespace {

QString fixtureJpeg() {
    return QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string());
}

class Delegate : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakes(&log);
        delegate.setDocumentOpener([this](const QString& p) -> Document* {
            opened << p;
            return p.endsWith("broken.jpg") ? nullptr : openApplicationDocument(p);
        });
        UserDefaults& d = UserDefaults::standard();
        for (const char* k : {"BypassLoadDialog", "SkipMultipleDragPrompt", "MultipleDrag"})
            d.removeObject(k);
    }
    void TearDown() override {
        ModalRunner::setResponder(nullptr);
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        QCoreApplication::processEvents();
        removeFakeControllers();
    }
    // Answers the several-files prompt: 0 Cancel, else OK with `choice`.
    void answerPrompt(int code, int choice) {
        ModalRunner::setResponder([code, choice, this](WindowController& c) {
            ++prompts;
            auto* m = qobject_cast<MultipleDragMessage*>(&c);
            if (!m || code == 0) return 0;
            m->mtrProcess->button(choice)->setChecked(true);
            m->clickOK();
            return 1;
        });
    }
    LoadPhotosLog log;
    AppDelegate delegate;
    QStringList opened;
    int prompts = 0;
};

}  // namespace

TEST_F(Delegate, DroppedFilesWithThePromptSkippedGoToTheDialog) {
    UserDefaults::standard().setObject("SkipMultipleDragPrompt", "YES");
    UserDefaults::standard().setObject("BypassLoadDialog", "YES");
    answerPrompt(1, 0);
    EXPECT_TRUE(delegate.applicationOpenFiles({"/x/a.jpg", "/x/b.jpg", "/x/c.jpg"}));
    EXPECT_EQ(prompts, 0);
    ASSERT_NE(log.last(), nullptr);
    EXPECT_EQ(log.last()->inputFiles.size(), 3);
    // Bypass: processed at once, no dialog window.
    EXPECT_EQ(log.last()->count("processLoadPhotos::1"), 1);
}

TEST_F(Delegate, PromptCancelOpensNothingAndSucceeds) {
    answerPrompt(0, 0);
    EXPECT_TRUE(delegate.applicationOpenFiles({"/x/a.jpg", "/x/b.jpg"}));
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(log.made.empty());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(Delegate, EachOnItsOwnSendsRawToTheDialogAndOpensTheJpeg) {
    tvtest::TempDir tmp;
    const QString jpeg = QString::fromStdString((tmp / "shot.jpg").string());
    QFile::copy(fixtureJpeg(), jpeg);
    answerPrompt(1, 1);
    EXPECT_TRUE(delegate.applicationOpenFiles({"/x/raw.NEF", jpeg}));
    EXPECT_EQ(UserDefaults::standard().integerForKey("MultipleDrag"), 1);
    ASSERT_EQ(log.made.size(), 1u);
    EXPECT_EQ(log.last()->inputFiles, QStringList{"/x/raw.NEF"});
    EXPECT_TRUE(log.last()->isVisible());  // open-only: the dialog converts and opens it
    EXPECT_EQ(opened, QStringList{jpeg});
}

// Several files dropped or handed over while another set is on its way to
// its merge (its Selected Photos or Deghosting open): answered "Merge",
// they wait, the question having said so, and the set in progress keeps its
// files; once its step closes they come up in their own Selected Photos.
TEST_F(Delegate, ASetThatComesWhileAnotherIsOnItsWayWaitsForIt) {
    tvtest::TempDir tmp;
    QStringList first, second;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"})
        first << QString::fromStdString((tmp / n).string());
    for (const char* n : {"d.jpg", "e.jpg"}) second << QString::fromStdString((tmp / n).string());
    for (const QString& p : first + second) tvtest::write_file(p.toStdString(), "x", 1);
    QString note;
    ModalRunner::setResponder([&note](WindowController& c) {
        auto* m = qobject_cast<MultipleDragMessage*>(&c);
        if (!m) return 0;
        note = m->lblWaiting->isVisibleTo(m->window()) ? m->lblWaiting->text() : QString();
        m->clickOK();
        return 1;
    });
    struct Row {
        const char* step;
        bool deghosting;
    } rows[] = {{"Selected Photos", false}, {"Deghosting", true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.step);
        log.made.clear();
        ASSERT_TRUE(delegate.applicationOpenFiles(first));
        EXPECT_TRUE(note.isEmpty()) << note.toStdString();
        ASSERT_EQ(log.made.size(), 1u);
        QPointer<WindowController> step = log.last();
        FakeDeghostingController deghosting;
        if (r.deghosting) {
            step->close();
            deghosting.showWindow();
            step = &deghosting;
        }
        ASSERT_TRUE(step->isVisible());

        EXPECT_TRUE(delegate.applicationOpenFiles(second));
        EXPECT_TRUE(note.contains(r.step) && note.contains("wait")) << note.toStdString();
        // Nothing opened behind the step, nothing taken from it.
        waitUntil([] { return false; }, 600);
        EXPECT_EQ(log.made.size(), 1u);
        if (!r.deghosting) {
            EXPECT_EQ(log.made[0]->inputFiles, first);
        }

        step->close();
        EXPECT_TRUE(waitUntil([&] { return log.made.size() == 2; }, tvtest::kWindowWaitMs))
            << "the waiting set did not come up once the step closed";
        ASSERT_EQ(log.made.size(), 2u);
        EXPECT_EQ(log.last()->inputFiles, second);
        EXPECT_TRUE(log.last()->isVisible());
        log.last()->close();
    }
}

// Whatever arrives from outside (one file or a set; handed over by a
// second start or the automation, dropped, chosen in Load Photos, sent by a
// host plug-in) while a modal window is up (another set's Deghosting, an
// alert, a save panel) or while a batch window runs a batch (the bracketed
// one or the single-photo one) waits, and so does a set while Selected
// Photos is open for another: nothing opens behind the window, the set
// being chosen keeps its files and stays open, and the arrival is told in
// words what it waits for (the question's note for a set that is asked
// about, else a notice). Once the window closes, as a user closes it, or the
// batch ends, the arrival opens. One file beside Selected Photos, which is
// not modal, opens at once.
TEST_F(Delegate, WhatArrivesWhileAModalWindowOrAnotherSetIsUpWaitsAndIsToldSo) {
    tvtest::TempDir tmp;
    QStringList first, set;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"})
        first << QString::fromStdString((tmp / n).string());
    for (const char* n : {"d.jpg", "e.jpg"}) set << QString::fromStdString((tmp / n).string());
    for (const QString& p : first + set) tvtest::write_file(p.toStdString(), "x", 1);
    const QString one = QString::fromStdString((tmp / "f.jpg").string());
    ASSERT_TRUE(QFile::copy(fixtureJpeg(), one));
    QStringList words;
    ModalRunner::setResponder([&](WindowController& c) {
        auto* m = qobject_cast<MultipleDragMessage*>(&c);
        if (!m) return 0;
        words << (m->lblWaiting->isVisibleTo(m->window()) ? m->lblWaiting->text() : QString());
        m->clickOK();  // "Merge them"
        return 1;
    });
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        words << r.title + " " + r.message;
        return AlertAnswer{};
    });
    enum class Up { SelectedPhotos, Deghosting, Alert, SavePanel, Batch, BatchConvert };
    enum class Sender { OneFile, DroppedSet, LoadPhotosSet, PluginOne, PluginSet };
    const struct {
        const char* what;
        Up up;
        const char* said;  // in the word the arrival gets
    } ups[] = {
        {"Selected Photos open for another set", Up::SelectedPhotos,
         "“Selected Photos” is open for another set of photographs"},
        {"Deghosting of another set", Up::Deghosting, "until the merge under way is done"},
        {"an alert", Up::Alert, "A message is open"},
        {"the save panel", Up::SavePanel, "“Save As” is open"},
        {"a batch under way", Up::Batch,
         "“Batch Processing” is running a batch: %1 until the batch under way is done"},
        {"a single-photo batch under way", Up::BatchConvert,
         "“Batch Convert” is running a batch: %1 until the batch under way is done"},
    };
    const struct {
        const char* who;
        Sender sender;
    } senders[] = {{"one file handed over", Sender::OneFile},
                   {"a set dropped", Sender::DroppedSet},
                   {"a set chosen in Load Photos", Sender::LoadPhotosSet},
                   {"a host plug-in's photograph", Sender::PluginOne},
                   {"a host plug-in's set, direct", Sender::PluginSet}};
    for (const auto& u : ups)
        for (const auto& s : senders) {
            SCOPED_TRACE(std::string(u.what) + ", " + s.who);
            log.made.clear();
            opened.clear();
            words.clear();
            const bool toDialog = s.sender != Sender::OneFile && s.sender != Sender::PluginOne;
            FakeDeghostingController deghosting;
            QMessageBox alert(QMessageBox::Warning, "Tonvantara Pro", "Something went wrong.",
                              QMessageBox::Ok);
            QFileDialog panel(nullptr, "Save As");
            panel.setOption(QFileDialog::DontUseNativeDialog);
            FakeBatchController batch;
            FakeConvertController convert;
            batch.window()->setWindowTitle("Batch Processing");
            convert.window()->setWindowTitle("Batch Convert");
            QPointer<WindowController> chosen;
            QWidget* modal = nullptr;
            if (u.up == Up::SelectedPhotos || u.up == Up::Deghosting) {
                delegate.openLoadPhotosDialog(first, 0, false, false);
                ASSERT_EQ(log.made.size(), 1u);
                chosen = log.last();
            }
            if (u.up == Up::Deghosting) {
                chosen->close();
                deghosting.window()->setWindowModality(Qt::ApplicationModal);
                deghosting.showWindow();
                modal = deghosting.window();
            } else if (u.up == Up::Alert || u.up == Up::SavePanel) {
                modal = u.up == Up::Alert ? static_cast<QWidget*>(&alert) : &panel;
                modal->setWindowModality(Qt::ApplicationModal);
                modal->show();
            }
            // A batch window is not modal: it runs while the user works on.
            const bool batchUp = u.up == Up::Batch || u.up == Up::BatchConvert;
            if (u.up == Up::Batch) {
                batch.running = true;
                batch.showWindow();
            } else if (u.up == Up::BatchConvert) {
                convert.running = true;
                convert.showWindow();
            }
            const size_t before = log.made.size();
            const auto arrived = [&] {
                if (toDialog) return log.made.size() > before && log.last()->inputFiles == set;
                return opened == QStringList{one};
            };

            switch (s.sender) {
                case Sender::OneFile:
                    EXPECT_TRUE(delegate.applicationOpenFile(one));
                    break;
                case Sender::DroppedSet:
                    EXPECT_TRUE(delegate.applicationOpenFiles(set));
                    break;
                case Sender::LoadPhotosSet:
                    EXPECT_TRUE(FileUtilsRouting::receiveFilesToOpen(&delegate, set, false));
                    break;
                case Sender::PluginOne:
                    FileUtilsRouting::receivePluginPhotos(&delegate, {one}, 1, true);
                    break;
                case Sender::PluginSet:
                    FileUtilsRouting::receivePluginPhotos(&delegate, set, 1, true);
                    break;
            }
            if (!modal && !toDialog && !batchUp) {
                EXPECT_TRUE(arrived()) << "not opened at once beside a window not modal";
                EXPECT_TRUE(words.isEmpty()) << words.join(" | ").toStdString();
            } else {
                waitUntil([] { return false; }, 600);
                EXPECT_FALSE(arrived()) << "opened behind the window";
                ASSERT_FALSE(words.isEmpty()) << "waits without a word";
                const bool many = s.sender != Sender::OneFile && s.sender != Sender::PluginOne;
                QString said = u.said;
                if (said.contains("%1"))
                    said = said.arg(many ? "these files wait" : "this file waits");
                EXPECT_TRUE(words.last().contains(said) && words.last().contains("wait"))
                    << words.join(" | ").toStdString();
                if (chosen) {
                    EXPECT_TRUE(chosen->isVisible()) << "the set being chosen was closed";
                    EXPECT_EQ(qobject_cast<FakeLoadPhotosController*>(chosen)->inputFiles, first)
                        << "the set being chosen was replaced";
                }
                // Closed as a user closes it.
                if (u.up == Up::Alert)
                    alert.button(QMessageBox::Ok)->click();
                else if (u.up == Up::SavePanel)
                    panel.reject();
                else if (u.up == Up::Deghosting)
                    deghosting.close();
                else if (u.up == Up::Batch)
                    batch.running = false;  // the batch ends; its window stays up
                else if (u.up == Up::BatchConvert)
                    convert.running = false;
                else
                    chosen->close();
                EXPECT_TRUE(waitUntil(arrived, tvtest::kWindowWaitMs))
                    << "it did not open once the window closed";
            }
            for (WindowController* c : WindowController::allControllers())
                if (c->isWindowLoaded()) c->close();
            DocumentController::sharedDocumentController().closeAllDocuments();
        }
    AlertPresenter::setResponder({});
}

// Quit with Selected Photos open and a set handed over meanwhile waiting
// for it: the question names the waiting files; Cancel keeps everything
// (the dialog, its set, the waiting set); Quit goes on, Selected Photos
// closing as its Cancel does, and nothing opens after.
TEST_F(Delegate, AQuitWithSetsWaitingNamesThemAndSelectedPhotosDoesNotHoldItUp) {
    tvtest::TempDir tmp;
    QStringList first, set;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"})
        first << QString::fromStdString((tmp / n).string());
    for (const char* n : {"d.jpg", "e.jpg"}) set << QString::fromStdString((tmp / n).string());
    for (const QString& p : first + set) tvtest::write_file(p.toStdString(), "x", 1);
    answerPrompt(1, 0);
    delegate.openLoadPhotosDialog(first, 0, false, false);
    QPointer<WindowController> chosen = log.last();
    ASSERT_TRUE(chosen && chosen->isVisible());
    ASSERT_TRUE(delegate.applicationOpenFiles(set));
    ASSERT_EQ(log.made.size(), 1u);
    bool terminating = false;
    QObject::connect(&delegate, &AppDelegate::terminating, [&] { terminating = true; });
    QList<AlertRequest> asked;
    int answer = kAlertSecondButtonReturn;  // Quit, Cancel
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        asked << r;
        return AlertAnswer{answer};
    });

    delegate.terminate();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].message.contains("d.jpg, e.jpg")) << asked[0].message.toStdString();
    EXPECT_EQ(asked[0].buttons, (QStringList{"Quit", "Cancel"}));
    EXPECT_FALSE(terminating);
    EXPECT_TRUE(chosen && chosen->isVisible());
    EXPECT_EQ(FileUtilsRouting::waitingSetNames(), QStringList{"d.jpg, e.jpg"});

    answer = kAlertFirstButtonReturn;
    delegate.terminate();
    EXPECT_TRUE(terminating) << "the quit did not go on";
    EXPECT_TRUE(!chosen || !chosen->isVisible()) << "Selected Photos stayed up";
    EXPECT_TRUE(FileUtilsRouting::waitingSetNames().isEmpty());
    waitUntil([] { return false; }, 600);
    EXPECT_EQ(log.made.size(), 1u) << "the dropped set opened after the quit";
    AlertPresenter::setResponder({});
}

namespace {

// The program's rule for its last window, run in the event loop as the
// program runs it, with the real windows and menus, in the guided mode
// (whose View menu offers no way back to the shortcuts window).
class LastWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        quitOnLast_ = QGuiApplication::quitOnLastWindowClosed();
        UserDefaults::standard().setObject("InterfaceMode", 0);
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            asked << r.title;
            return AlertAnswer{answer};
        });
        delegate = std::make_unique<AppDelegate>();
        installApplicationControllers(delegate.get());
        delegate->installMainMenu();
        delegate->keepAWindowReachable();
        QObject::connect(delegate.get(), &AppDelegate::terminating, [this] { ++quits; });
    }
    void TearDown() override {
        // The rule goes first: the windows closed here must not bring any
        // back.
        delegate.reset();
        closeDocumentsAndWindows();
        AlertPresenter::setResponder({});
        UserDefaults::standard().removeObject("InterfaceMode");
        QGuiApplication::setQuitOnLastWindowClosed(quitOnLast_);
        removeFakeControllers();
    }
    // Runs the event loop as the program does, `step` first; true when the
    // program ended (its event loop was told to quit) within `ms`.
    static bool endsWithin(int ms, const std::function<void()>& step) {
        bool ended = true;
        QTimer::singleShot(0, qApp, step);
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, [&ended] {
            ended = false;
            QCoreApplication::exit(1);
        });
        bound.start(ms);
        QCoreApplication::exec();
        return ended;
    }
    static WindowController* shortcutsWindow() {
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) return c;
        return nullptr;
    }
    // Ctrl+W (File > Close) pressed in the shortcuts window, in front. (It
    // hands the keyboard on to a document window on screen: the key acts on
    // the window it is pressed in all the same.)
    static void closeTheShortcutsWindowWithItsKey() {
        WindowController* overview = shortcutsWindow();
        ASSERT_NE(overview, nullptr);
        overview->makeKeyAndOrderFront();
        QTest::keyClick(overview->window(), Qt::Key_W, Qt::ControlModifier);
        EXPECT_EQ(shortcutsWindow(), nullptr) << "Ctrl+W left the shortcuts window open";
    }
    // The fixture's photograph opened as a document in its window.
    MyDocument* openPhotograph() {
        auto* doc = qobject_cast<MyDocument*>(delegate->openDocument(fixtureJpeg()));
        EXPECT_NE(doc, nullptr);
        EXPECT_TRUE(doc && doc->wqController() && doc->wqController()->isVisible());
        return doc;
    }

    std::unique_ptr<AppDelegate> delegate;
    QStringList asked;
    int answer = kAlertSecondButtonReturn;
    int quits = 0;

  private:
    bool quitOnLast_ = true;
};

}  // namespace

// Closing the last window runs the quit sequence, as the Quit item does: a
// host that waits for its reply is answered, and the program ends.
TEST_F(LastWindow, ClosingTheLastWindowQuitsThroughTheQuitSequence) {
    delegate->applicationWillFinishLaunching();
    ASSERT_NE(shortcutsWindow(), nullptr);
    delegate->setAutomationWaitAction(1);
    QStringList replies;
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    const auto token =
        nc.addObserver(QString(NotificationName::kUserAction), [&](const Notification& n) {
            replies << n.userInfo.value("actionTaken").toString();
            delegate->setAutomationWaitAction(0);
        });
    const bool ended = endsWithin(10000, [] { closeTheShortcutsWindowWithItsKey(); });
    nc.removeObserver(token);
    EXPECT_TRUE(ended) << "the program went on without a window";
    EXPECT_EQ(quits, 1) << "the program ended without its quit sequence";
    EXPECT_EQ(replies, QStringList{"Cancel"}) << "the waiting host was not answered";
}

// A quit the user cancels at a document's question keeps the document and
// brings the shortcuts window back: the program never runs on with no
// window to reach. Answered "Don't Save", the same close ends the program.
TEST_F(LastWindow, AQuitCancelledAtADocumentsQuestionBringsTheShortcutsWindowBack) {
    delegate->applicationWillFinishLaunching();
    MyDocument* doc = openPhotograph();
    ASSERT_NE(doc, nullptr);
    doc->setUnsavedContent(true);
    // Out of sight, as a document handed back to its host is.
    doc->wqController()->window()->hide();
    QPointer<MyDocument> kept(doc);

    answer = kAlertSecondButtonReturn;  // Save, Cancel, Don't Save
    EXPECT_FALSE(endsWithin(1500, [] { closeTheShortcutsWindowWithItsKey(); }))
        << "the program ended without asking about the document";
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].startsWith("Do you want to save the changes")) << asked[0].toStdString();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(kept) << "the document was closed";
    WindowController* back = shortcutsWindow();
    ASSERT_NE(back, nullptr) << "the program runs on with no window to reach";
    EXPECT_TRUE(tvtest::waitActive(back->window()));

    answer = kAlertThirdButtonReturn;
    EXPECT_TRUE(endsWithin(10000, [] { closeTheShortcutsWindowWithItsKey(); }));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(quits, 1);
}

// The program itself takes its last window off the screen without closing
// it, as an abandoned merge does: its progress window goes, then its
// untitled document, whose window never showed. Nobody closed a window to
// quit: the program goes on, with the shortcuts window back in front.
TEST_F(LastWindow, TheProgramTakingItsLastWindowAwayBringsTheShortcutsWindowBack) {
    delegate->applicationWillFinishLaunching();
    auto* doc = static_cast<MyDocument*>(
        DocumentController::sharedDocumentController().addDocument(std::make_unique<MyDocument>()));
    auto made = ShellControllers::make(ShellControllers::shared().progressController);
    ASSERT_TRUE(made);
    WindowController* progress = made.get();
    doc->addWindowController(made.release());
    progress->showWindow();
    EXPECT_FALSE(endsWithin(1500, [doc, progress] {
        closeTheShortcutsWindowWithItsKey();
        QTimer::singleShot(200, qApp, [doc, progress] {
            EXPECT_EQ(shortcutsWindow(), nullptr);
            EXPECT_TRUE(progress->isVisible()) << "the program ended with a window on screen";
            doc->removeWindowController(progress);
            DocumentController::sharedDocumentController().closeDocument(doc);
        });
    })) << "the program ended although nobody closed its last window";
    EXPECT_TRUE(DocumentController::sharedDocumentController().documents().empty());
    WindowController* back = shortcutsWindow();
    ASSERT_NE(back, nullptr) << "the program runs on with no window to reach";
    EXPECT_TRUE(tvtest::waitActive(back->window()));
    EXPECT_EQ(quits, 0);
}

TEST_F(Delegate, EachOnItsOwnOpensEveryFileAndNamesTheRefusedInOneAlert) {
    tvtest::TempDir tmp;
    const QString jpeg = QString::fromStdString((tmp / "shot.jpg").string());
    QFile::copy(fixtureJpeg(), jpeg);
    const QString bad = QString::fromStdString((tmp / "bad.tif").string());
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("II*\0garbage");
    f.close();
    QList<AlertRequest> alerts;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r;
        return AlertAnswer{};
    });
    answerPrompt(1, 1);
    // A file the opener refuses without a word, one the reader refuses with
    // its reason, and a good one after both.
    EXPECT_FALSE(delegate.applicationOpenFiles({"/x/broken.jpg", bad, jpeg}));
    AlertPresenter::setResponder({});
    EXPECT_EQ(opened, QStringList({"/x/broken.jpg", bad, jpeg}));
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_EQ(alerts[0].title, "2 files could not be opened.");
    const QStringList lines = alerts[0].message.split('\n');
    ASSERT_EQ(lines.size(), 2) << alerts[0].message.toStdString();
    EXPECT_EQ(lines[0], "broken.jpg: it could not be read");
    EXPECT_TRUE(lines[1].startsWith("bad.tif: ")) << lines[1].toStdString();
    EXPECT_GT(lines[1].size(), QString("bad.tif: ").size());
    bool jpegOpen = false;
    for (const auto& d : DocumentController::sharedDocumentController().documents())
        jpegOpen = jpegOpen || d->fileName() == jpeg;
    EXPECT_TRUE(jpegOpen);
}

TEST_F(Delegate, ARawPhotographAloneIsNotSilent) {
    // Without a raw conversion window the user learns where raw files go.
    ShellControllers::shared().rawController = nullptr;
    tvtest::TempDir tmp;
    const QString raw = QString::fromStdString((tmp / "shot.RAF").string());
    QFile f(raw);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("FUJIFILMCCD-RAW ");
    f.close();
    QList<AlertRequest> alerts;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r;
        return AlertAnswer{};
    });
    EXPECT_FALSE(delegate.applicationOpenFile(raw));
    AlertPresenter::setResponder({});
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].message.contains("raw photographs are opened through the merge"))
        << alerts[0].message.toStdString();
    EXPECT_TRUE(alerts[0].message.contains("shot.RAF"));
    EXPECT_TRUE(WindowController::orderedControllers().empty() ||
                WindowController::orderedControllers().front()->windowNibName() != "MyDocument");
}

TEST_F(Delegate, LaunchReadsArgumentsAndDefaults) {
    PrivateRuntime rt;
    UserDefaults::standard().setObject("LastKeyWindow", "LoadBracketedPhotos");
    UserDefaults::standard().removeObject("MaxNumberOfCores");
    // The progress tile starts from the application's icon.
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(QColor(20, 140, 200));
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    delegate.applicationDidFinishLaunching(
        {"/opt/lrbatch/tonvantara", "-c1MergePlugin", "-port", "tv.test.launch"});
    const QImage tile = AppDelegate::wqAppIconImageView().baseImage();
    ASSERT_FALSE(tile.isNull());
    EXPECT_EQ(tile.pixelColor(tile.width() / 2, tile.height() / 2), QColor(20, 140, 200));
    QApplication::setWindowIcon(QIcon());
    EXPECT_TRUE(delegate.isInvokedFromBatchPlugin());  // "Batch" in any case
    EXPECT_TRUE(delegate.isInvokedFromC1Plugin());
    EXPECT_FALSE(delegate.isInvokedFromPsPlugin());
    EXPECT_EQ(delegate.machPortName(), "tv.test.launch");
    EXPECT_EQ(delegate.method(), "Average");
    EXPECT_FALSE(UserDefaults::standard().hasKey("LastKeyWindow"));
    EXPECT_GE(UserDefaults::standard().integerForKey("MaxNumberOfCores"), 1);
    delegate.pluginServer()->stop();

    AppDelegate other;
    UserDefaults::standard().setObject("MaxNumberOfCores", 3);
    other.applicationDidFinishLaunching({"tonvantara", "-port"});  // last: default port
    EXPECT_TRUE(other.machPortName().isEmpty());
    EXPECT_EQ(UserDefaults::standard().integerForKey("MaxNumberOfCores"), 3);
    EXPECT_TRUE(other.pluginServer()->socketPath().endsWith("com.kelvory.tonvantara.server"));
    other.pluginServer()->stop();
    EXPECT_TRUE(AppDelegate::delegateHandlesKey("method"));
    EXPECT_FALSE(AppDelegate::delegateHandlesKey("Method"));
}

TEST_F(Delegate, PluginRunsTrimTheShortcutsWindow) {
    delegate.showOverview();
    auto overview = [] {
        for (WindowController* c : WindowController::allControllers())
            if (auto* o = qobject_cast<FakeOverviewController*>(c)) return o;
        return static_cast<FakeOverviewController*>(nullptr);
    };
    ASSERT_NE(overview(), nullptr);
    struct Case {
        QVariantMap run;
        QString expected;
    } cases[] = {
        {{{"useSharedMemory", 1}, {"PluginProcessType", "SetPresetForBatch"}}, "ToneMappingPlugin"},
        {{{"useSharedMemory", 0}, {"PluginProcessType", "SetPresetForBatch"}}, "BatchPlugin"},
        {{{"PluginProcessType", "C1PluginMergeToHDR"}}, "C1Plugin"},
        {{{"PluginProcessType", "ToneMap"}}, ""},
    };
    for (const Case& c : cases) {
        overview()->calls.clear();
        delegate.setAutomationDico(c.run);
        if (c.expected.isEmpty())
            EXPECT_TRUE(overview()->calls.isEmpty());
        else
            EXPECT_EQ(overview()->calls, QStringList{"hideWQRInterfaceFor:" + c.expected});
    }
}

TEST_F(Delegate, TheLoadPhotosPanelBorrowsTheShortcutsWindowsAccessoryView) {
    delegate.showOverview();
    FakeOverviewController* overview = nullptr;
    for (WindowController* c : WindowController::allControllers())
        if (auto* o = qobject_cast<FakeOverviewController*>(c)) overview = o;
    ASSERT_NE(overview, nullptr);
    QWidget home;
    auto* accessory = new QLabel("accessory", &home);
    accessory->hide();
    overview->accessory = accessory;

    bool shownInPanel = false;
    QTimer::singleShot(0, [&] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!panel) return;
        shownInPanel = accessory->parentWidget() == panel && accessory->isVisibleTo(panel);
        panel->reject();
    });
    delegate.browsePhotos();
    EXPECT_TRUE(shownInPanel);
    // The view goes back to its window as it was, and outlives the panel.
    EXPECT_EQ(accessory->parentWidget(), &home);
    EXPECT_TRUE(accessory->isHidden());
    overview->accessory = nullptr;
}

// The load panel opens where the photographs last chosen in it lie, after
// a restart too: the folder of the first chosen file is stored, and a file
// path stored by an earlier version counts as its folder.
TEST_F(Delegate, TheLoadPanelOpensInTheFolderOfTheLastPhotographs) {
    tvtest::TempDir dir;
    const fs::path first = dir.path() / "first", second = dir.path() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    for (const fs::path& p : {first / "a.jpg", second / "b1.jpg", second / "b2.jpg"})
        ASSERT_TRUE(QFile::copy(fixtureJpeg(), QString::fromStdString(p.string())));
    auto q = [](const fs::path& p) { return QString::fromStdString(p.string()); };
    const struct {
        QString stored;
        QString folder;
    } cases[] = {
        {q(first), q(first)},                       // a folder
        {q(first / "a.jpg"), q(first)},             // a photograph: its folder
        {q(first / "gone.jpg"), q(first)},          // a photograph since removed
        {q(dir.path() / "gone/x.jpg"), QString()},  // nothing left of it
        {QString(), QString()},
    };
    UserDefaults& d = UserDefaults::standard();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        d.setObject("LastSourceDirectory", c.stored);
        EXPECT_EQ(AppDelegate::lastSourceFolder(), c.folder);
    }

    // The panel as the user meets it: stored by an earlier version (a file
    // path), it opens in that folder; two photographs chosen elsewhere,
    // their folder is stored and the next panel opens there.
    d.setObject("LastSourceDirectory", q(first / "a.jpg"));
    QString openedIn;
    QStringList choose;
    auto answerPanel = [&] {
        QTimer::singleShot(0, [&] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!panel) return;
            openedIn = panel->directory().absolutePath();
            if (choose.isEmpty()) {
                panel->reject();
                return;
            }
            panel->setDirectory(QFileInfo(choose.first()).absolutePath());
            QStringList names;
            for (const QString& c : choose) names << '"' + QFileInfo(c).fileName() + '"';
            panel->selectFile(names.join(' '));
            static_cast<QDialog*>(panel)->accept();  // as the Load button does
        });
    };
    choose = {q(second / "b1.jpg"), q(second / "b2.jpg")};
    answerPanel();
    delegate.browsePhotos();
    EXPECT_EQ(openedIn, q(first));
    EXPECT_EQ(d.stringForKey("LastSourceDirectory"), q(second));
    choose.clear();
    answerPanel();
    delegate.browsePhotos();
    EXPECT_EQ(openedIn, q(second));
    d.removeObject("LastSourceDirectory");
}

TEST(DelegateText, CommonPrefix) {
    EXPECT_EQ(StringUtils::debutCommun("IMG_0012", "IMG_0019", 3), "IMG_001");
    EXPECT_TRUE(StringUtils::debutCommun("IMG_0012", "IMG_0019", 8).isNull());
    const QString empty = StringUtils::debutCommun("abc", "xyz", 0);
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(StringUtils::debutCommun("abc", "abc", 3), "abc");
}

TEST(DelegateUpdate, NoAddressNoRequest) {
    UserDefaults::standard().removeObject("UpdateCheckAddress");
    EXPECT_TRUE(AppDelegate::updateCheckAddress().isEmpty());
}

TEST(DelegateUpdate, AlertsByVersion) {
    struct Case {
        const char* page;
        const char* current;
        const char* title;
        const char* shown;
        bool download;
    } cases[] = {
        {"<html><title>Version 6.2Beta3</title>", "6.2", "You are up to date!", "6.2 Beta3", false},
        {"<title>Version 6.2.1</title>", "6.2",
         "An updated version of Tonvantara Pro is available!", "6.2.1", true},
        {"<title>Version 6.1</title>", "6.2.0", "No update needed.", "6.1", false},
        {"<title>Version 5.0</title> <title>Version 6.0.0</title>", "6.0", "You are up to date!",
         "6.0.0", false},
        {"<title>Version 6.1</title>", "six", "", "6.1", false},
    };
    for (const Case& c : cases) {
        const auto a = AppDelegate::updateAlertFor(c.page, c.current);
        ASSERT_TRUE(a.valid) << c.page;
        EXPECT_EQ(a.title, c.title) << c.page;
        EXPECT_TRUE(a.message.startsWith(QString("The latest version is %1.").arg(c.shown)))
            << a.message.toStdString();
        EXPECT_EQ(a.offerDownload, c.download);
        EXPECT_EQ(a.buttons.size(), c.download ? 2 : 1);
    }
    EXPECT_FALSE(AppDelegate::updateAlertFor("<title>Home</title>", "6.0").valid);
    EXPECT_FALSE(AppDelegate::updateAlertFor("", "6.0").valid);
}

// ---------------------------------------------------------------- prompts

TEST(Prompts, SeveralFilesPromptRemembersTheSecondChoice) {
    UserDefaults::standard().setObject("MultipleDrag", 1);
    MultipleDragMessage m;
    m.window();
    EXPECT_EQ(m.mtrProcess->checkedId(), 1);
    UserDefaults::standard().setObject("MultipleDrag", 0);
    MultipleDragMessage fresh;
    fresh.window();
    EXPECT_EQ(fresh.mtrProcess->checkedId(), 0);
    fresh.mtrProcess->button(1)->setChecked(true);
    ModalRunner::setResponder([](WindowController& c) {
        static_cast<MultipleDragMessage&>(c).clickOK();
        return 1;
    });
    EXPECT_EQ(fresh.runModal(), 1);
    ModalRunner::setResponder(nullptr);
    EXPECT_EQ(fresh.selectedProcess(), 1);
    EXPECT_EQ(UserDefaults::standard().integerForKey("MultipleDrag"), 1);
}

TEST(Prompts, DifferentSizesPromptTakesOnlyTheTextsGiven) {
    PromptMultipleDim plain;
    plain.window();
    const QString message = plain.txtMessage->text();
    const QString option1 = plain.options[0]->text();
    PromptMultipleDim p;
    p.setDicoMultipleDim({{"Heading", "Sizes differ"}, {"Option2", "Turn them"}});
    p.window();
    EXPECT_EQ(p.txtHeading->text(), "Sizes differ");
    EXPECT_EQ(p.options[1]->text(), "Turn them");
    EXPECT_EQ(p.txtMessage->text(), message);
    EXPECT_EQ(p.options[0]->text(), option1);
    p.options[2]->setChecked(true);
    EXPECT_EQ(p.multipleDimTreatment(), 2);
}

TEST(Prompts, WhatsNewListFoldsBackToTheSameFrame) {
    UpdateListController u;
    QWidget* w = u.window();
    w->show();
    const QRect before = w->geometry();
    ASSERT_GT(UpdateListController::heightV60, 0.0f);
    u.showUpdateList(false, 60);
    EXPECT_EQ(w->geometry().top(), before.top());
    EXPECT_EQ(w->geometry().height(), before.height() - int(UpdateListController::heightV60));
    EXPECT_FALSE(u.btnV60->isChecked());
    const QPoint v5 = u.btnV50->pos();
    u.showUpdateList(true, 60);
    EXPECT_EQ(w->geometry(), before);
    EXPECT_EQ(u.btnV50->y(), v5.y() + int(UpdateListController::heightV60));
    // The version 5 list unfolds below its button, the window grows down.
    u.showUpdateList(true, 50);
    EXPECT_EQ(w->geometry().top(), before.top());
    EXPECT_GT(u.wbvV50->y(), u.btnV50->y());
    EXPECT_LT(u.wbvV60->geometry().bottom(), u.btnV50->y());
    EXPECT_FALSE(u.wbvV60->toPlainText().isEmpty());  // our page was found
    fs::create_directories(tvtest::build_dir() / "screens");
    w->grab().save(
        QString::fromStdString((tvtest::build_dir() / "screens" / "whats_new.png").string()));

    UserDefaults::standard().removeObject("UpdateListSettings");
    u.chkNotAgain->setChecked(true);
    u.setShowAgainPref();
    EXPECT_EQ(UserDefaults::standard().stringForKey("ShowV60UpdateList"), "NO");
    EXPECT_EQ(UserDefaults::standard().stringForKey("ShowV61UpdateList"), "NO");
    EXPECT_FALSE(UserDefaults::standard().hasKey("UpdateListSettings"));
    u.chkNotAgain->setChecked(false);
    u.setShowAgainPref();
    EXPECT_EQ(UserDefaults::standard()
                  .objectForKey("UpdateListSettings")
                  .toMap()
                  .value("UpdateListV6_0State")
                  .toInt(),
              1);
    // Web links, ours and other sites', open in the browser; others do not.
    const std::pair<const char*, bool> links[] = {
        {"https://www.tonvantara.example/x", true},
        {"https://elsewhere.example/x", true},
        {"http://elsewhere.example/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"#section", false},
    };
    for (const auto& [link, browser] : links)
        EXPECT_EQ(UpdateListController::opensInBrowser(QUrl(link)), browser) << link;
}

TEST(Prompts, ClosingTheWhatsNewWindowEndsItsModalRunWithZero) {
    UpdateListController u;
    auto* panel = qobject_cast<UpdateListWindow*>(u.window());
    ASSERT_NE(panel, nullptr);
    // A choice stored before the close must not leak into the answer.
    bool wasModal = false;
    QTimer::singleShot(0, panel, [&] {
        wasModal = u.isRunningModal() && panel->isVisible();
        u.stopModalWithCode(1);  // ends this run: the next one must start clean
    });
    EXPECT_EQ(u.runModal(), 1);
    QTimer::singleShot(0, panel, [&] {
        wasModal = u.isRunningModal() && panel->isVisible();
        panel->close();
    });
    EXPECT_EQ(u.runModal(), 0);
    EXPECT_TRUE(wasModal);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(u.isRunningModal());
}

// ---------------------------------------------------------------- hand-back

TEST(HandBack, SavedResultsAreRealFilesWithFreeNames) {
    tvtest::TempDir tmp;
    AppDelegate delegate;
    Document* d = openApplicationDocument(fixtureJpeg());
    ASSERT_NE(d, nullptr);
    auto* doc = qobject_cast<MyDocument*>(d);
    const WQBitmap& bitmap = *doc->imageDataLDR();
    const QString out = QString::fromStdString((tmp / "result.tif").string());

    // No plug-in run: nothing written.
    EXPECT_FALSE(FileUtilsHandBack::automaticallySaveAndReimportToLR(bitmap, doc, &delegate));
    delegate.setAutomationDico({{"outputPath", out}, {"outputDepth", 8}});
    for (const char* name : {"result.tif", "result_1.tif", "result_2.tif"}) {
        ASSERT_TRUE(FileUtilsHandBack::automaticallySaveAndReimportToLR(bitmap, doc, &delegate));
        EXPECT_TRUE(fs::exists(tmp / name)) << name;
    }
    const auto info = tvtest::run_tool({"tiffinfo", (tmp / "result_2.tif").string()});
    if (info.exitCode >= 0) {
        EXPECT_NE(info.out.find("Image Width: 480 Image Length: 360"), std::string::npos)
            << info.out;
    }
    // The extension is compared in lower case: .JPG writes a JPEG.
    const QString jpg = QString::fromStdString((tmp / "result.JPG").string());
    EXPECT_GT(FileUtilsHandBack::saveProcessedImage(bitmap, jpg, doc, {}), 0);
    QImage back(jpg, "JPEG");
    EXPECT_EQ(back.size(), QSize(480, 360));
    // Other extensions are not written.
    EXPECT_LE(FileUtilsHandBack::saveProcessedImage(
                  bitmap, QString::fromStdString((tmp / "r.png").string()), doc, {}),
              0);
    EXPECT_FALSE(fs::exists(tmp / "r.png"));
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// ---------------------------------------------------------------- Selected Photos

namespace {

LoadPhotosController* openSelectedPhotos() {
    for (WindowController* c : WindowController::allControllers())
        if (auto* l = qobject_cast<LoadPhotosController*>(c))
            if (l->isVisible()) return l;
    return nullptr;
}

// Lets queued calls (a closed window's document going) and deferred
// deletions run.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

MyDocument* shownDocument() {
    for (Document* d : DocumentController::sharedDocumentController().documents())
        if (auto* md = qobject_cast<MyDocument*>(d))
            if (md->wqController() && md->wqController()->isVisible()) return md;
    return nullptr;
}

// The whole application wired as main() wires it, its shortcuts window
// open, alerts answered with their first button.
class Workflow : public ::testing::Test {
  protected:
    void SetUp() override {
        removeFakeControllers();
        UserDefaults& d = UserDefaults::standard();
        for (const char* k : {"BypassLoadDialog", "BypassBothLoadAndMergeDialog", "DefaultFilter",
                              "PreprocessingSettings", "SingleFileProcessingOptions",
                              "InterfaceMode", "LastKeyWindow"})
            d.removeObject(k);
        d.setObject("SkipMultipleDragPrompt", "YES");
        d.setObject("MaxNumberOfCores", 4);
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        installApplicationControllers(&delegate);
        delegate.applicationWillFinishLaunching();
        QCoreApplication::processEvents();
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) overview = c;
    }
    void TearDown() override {
        closeDocumentsAndWindows();
        AlertPresenter::setResponder({});
        UserDefaults::standard().removeObject("SkipMultipleDragPrompt");
        removeFakeControllers();
    }
    // From the dialog's OK through the options window's OK to a shown,
    // merged document.
    MyDocument* mergeFromTheDialog(LoadPhotosController* dialog) {
        dialog->btnOK->click();
        QCoreApplication::processEvents();
        PreprocessingController* options = nullptr;
        for (WindowController* c : WindowController::allControllers())
            if (auto* p = qobject_cast<PreprocessingController*>(c))
                if (p->isVisible()) options = p;
        EXPECT_NE(options, nullptr) << alerts.join("; ").toStdString();
        if (!options) return nullptr;
        options->stuurOK();
        EXPECT_TRUE(waitUntil([] { return shownDocument() != nullptr; }, 300000))
            << alerts.join("; ").toStdString();
        return shownDocument();
    }
    AppDelegate delegate;
    WindowController* overview = nullptr;
    QStringList alerts;
};

}  // namespace

TEST_F(Workflow, ADroppedBracketGoesFromTheShortcutsWindowToAMergedDocument) {
    TV_REQUIRE_TESTDATA();
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    ASSERT_NE(qobject_cast<OverviewController*>(overview), nullptr);
    QStringList paths;
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        paths << QString::fromStdString((folder / f).string());
    ASSERT_TRUE(dropFilesOn(overview->window(), paths));
    LoadPhotosController* dialog = openSelectedPhotos();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->selectedTab(), "TabBracketedStandard");
    EXPECT_EQ(dialog->window()->windowTitle(), "Selected Photos - IMG_4209_10_11");
    MyDocument* doc = mergeFromTheDialog(dialog);
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(doc->imageDataHDR().isEmpty());
    EXPECT_EQ(doc->imagesCount(), 3);
    EXPECT_EQ(QFileInfo(doc->fileName()).fileName(), "IMG_4209_10_11");
    const QImage shot = doc->wqController()->window()->grab().toImage();
    fs::create_directories(tvtest::build_dir() / "screens");
    shot.save(QString::fromStdString(
        (tvtest::build_dir() / "screens" / "workflow_venice_merged.png").string()));
}

// A merged image lies in no file: closing its window (Ctrl+W) or quitting
// (Ctrl+Q) asks first, though the merge left no undo step; it went at once,
// hand-drawn deghosting regions and all. A photograph opened from its file
// and left as it was still closes without a question.
TEST_F(Workflow, AFreshMergeAsksBeforeItClosesOrTheProgramQuits) {
    TV_REQUIRE_TESTDATA();
    const fs::path folder = tvtest::shared_testdata() / "brackets/venice_handheld_aeb";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Venice bracket in the shared test data";
    int answer = kAlertSecondButtonReturn;  // Save, Cancel, Don't Save
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title;
        return AlertAnswer{answer};
    });
    QStringList paths;
    for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
        paths << QString::fromStdString((folder / f).string());
    ASSERT_TRUE(dropFilesOn(overview->window(), paths));
    LoadPhotosController* dialog = openSelectedPhotos();
    ASSERT_NE(dialog, nullptr);
    QPointer<MyDocument> doc = mergeFromTheDialog(dialog);
    ASSERT_NE(doc, nullptr);
    // The adjustments window goes; the merged image stays in its window.
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "PreviewAndAdjust" && c->document() == doc) c->performClose();
    settle();
    ASSERT_TRUE(doc);
    ASSERT_NE(doc->wqController(), nullptr);
    EXPECT_TRUE(doc->wqController()->isVisible());
    EXPECT_TRUE(doc->undoManager()->isClean()) << "the merge itself is no undo step";
    const QString question = "Do you want to save the changes you made in the document " +
                             QFileInfo(doc->fileName()).fileName() + "?";

    // Quit, then Cancel: asked, and everything stays.
    alerts.clear();
    EXPECT_FALSE(delegate.reviewUnsavedDocuments());
    EXPECT_EQ(alerts.join("; ").toStdString(), question.toStdString());
    // Close the window, then Cancel: asked, and it stays.
    alerts.clear();
    doc->wqController()->performClose();
    settle();
    EXPECT_EQ(alerts.join("; ").toStdString(), question.toStdString());
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->wqController() && doc->wqController()->isVisible());
    // Quit again, the merge discarded but another document's question
    // cancelled: the merge is asked about again the next time.
    Document* photo = DocumentController::sharedDocumentController().openDocumentWithContentsOfURL(
        fixtureJpeg(), true);
    ASSERT_NE(photo, nullptr);
    photo->undoManager()->push(new QUndoCommand("Rotate"));
    int asked = 0;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title;
        return AlertAnswer{++asked == 1 ? kAlertThirdButtonReturn : kAlertSecondButtonReturn};
    });
    alerts.clear();
    EXPECT_FALSE(delegate.reviewUnsavedDocuments());
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_TRUE(doc && doc->isDocumentEdited());
    photo->undoManager()->setClean();  // the photograph as it was opened

    // Close the window, then Don't Save: the merge goes.
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title;
        return AlertAnswer{kAlertThirdButtonReturn};
    });
    alerts.clear();
    doc->wqController()->performClose();
    settle();
    EXPECT_EQ(alerts.join("; ").toStdString(), question.toStdString());
    EXPECT_FALSE(doc) << "Don't Save kept the merged document";

    // The untouched photograph closes and quits without a question.
    alerts.clear();
    EXPECT_TRUE(delegate.reviewUnsavedDocuments());
    auto* photoDoc = qobject_cast<MyDocument*>(photo);
    ASSERT_NE(photoDoc, nullptr);
    QPointer<Document> photoKept(photo);
    photoDoc->wqController()->performClose();
    settle();
    EXPECT_FALSE(photoKept);
    EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
}

TEST_F(Workflow, ABracketWithoutMetadataGetsEstimatedValuesAndMerges) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    const fs::path folder = tvtest::shared_testdata() / "brackets/sony_rx100m6_sequence";
    if (!fs::exists(folder)) GTEST_SKIP() << "no Sony sequence in the shared test data";
    tvtest::TempDir dir;
    QStringList paths;
    for (const char* f :
         {"DSC08196.JPG", "DSC08197.JPG", "DSC08198.JPG", "DSC08199.JPG", "DSC08200.JPG"}) {
        fs::copy_file(folder / f, dir.path() / f);
        const auto r = tvtest::run_tool(
            {"exiftool", "-q", "-all=", "-overwrite_original", (dir.path() / f).string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto check =
            tvtest::run_tool({"exiftool", "-s", "-ExposureTime", (dir.path() / f).string()});
        EXPECT_EQ(check.out, "");
        paths << QString::fromStdString((dir.path() / f).string());
    }
    ASSERT_TRUE(dropFilesOn(overview->window(), paths));
    LoadPhotosController* dialog = openSelectedPhotos();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->selectedTab(), "TabBracketedNoExif");
    ASSERT_EQ(dialog->evArr.size(), 5);
    // Estimated from the levels: the middle of the order is 0, and they differ.
    EXPECT_FLOAT_EQ(dialog->evArr[dialog->indexDisplayedObjectInInputList[2]], 0.0f);
    EXPECT_LT(dialog->evArr[dialog->indexDisplayedObjectInInputList[0]], 0.0f);
    EXPECT_GT(dialog->evArr[dialog->indexDisplayedObjectInInputList[4]], 0.0f);
    MyDocument* doc = mergeFromTheDialog(dialog);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->imagesCount(), 5);
}

TEST_F(Workflow, OnePhotographOpensAndMixedFilesAreRefused) {
    TV_REQUIRE_TESTDATA();
    const QString jpeg =
        QString::fromStdString((tvtest::shared_testdata() / "jpeg/Canon_40D.jpg").string());
    if (!QFileInfo::exists(jpeg)) GTEST_SKIP() << "no Canon_40D.jpg in the shared test data";
    tvtest::TempDir dir;
    const QString tif = QString::fromStdString((dir.path() / "a.tif").string());
    const QString txt = QString::fromStdString((dir.path() / "a.txt").string());
    QFile::copy(jpeg, tif);
    QFile t(txt);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("not a photograph\n");
    t.close();
    EXPECT_FALSE(dropFilesOn(overview->window(), {tif, txt}));
    EXPECT_EQ(openSelectedPhotos(), nullptr);

    ASSERT_TRUE(dropFilesOn(overview->window(), {jpeg}));
    LoadPhotosController* dialog = openSelectedPhotos();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->selectedTab(), "TabSinglePhoto");
    dialog->btnOK->click();
    ASSERT_TRUE(waitUntil([] { return shownDocument() != nullptr; }, tvtest::kWindowWaitMs));
    EXPECT_EQ(shownDocument()->fileName(), jpeg);
}

TEST_F(Workflow, TheShortcutsWindowOpensTheManualInTheUsersLanguage) {
    auto* shortcuts = qobject_cast<OverviewController*>(overview);
    ASSERT_NE(shortcuts, nullptr);
    QList<QUrl> opened;
    delegate.setUrlOpener([&opened](const QUrl& u) { opened << u; });
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German));
    shortcuts->btnManual->click();
    shortcuts->btnTutorial->click();
    QLocale::setDefault(before);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0].toString(), "https://www.tonvantara.example/de/manual/?la=de");
    EXPECT_EQ(opened[1].toString(), "https://www.tonvantara.example/tutorial/");
    delegate.setUrlOpener({});
}

TEST(SelectedPhotosDirect, ADirectOpenOpensThePhotographAndTheDialogGoes) {
    LoadPhotosLog unused;
    UserDefaults::standard().setObject("BypassLoadDialog", "YES");
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    EXPECT_TRUE(delegate.applicationOpenFiles({fixtureJpeg()}));
    UserDefaults::standard().removeObject("BypassLoadDialog");
    // A single photograph goes on to tone mapping: its document opens with the
    // adjustments window in front.
    DocumentController& dc = DocumentController::sharedDocumentController();
    ASSERT_TRUE(waitUntil([&] { return dc.documentForURL(fixtureJpeg()) != nullptr; },
                          tvtest::kWindowWaitMs));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto ordered = WindowController::orderedControllers();
            return !ordered.empty() && ordered.front()->windowNibName() == "PreviewAndAdjust";
        },
        5000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (WindowController* w : WindowController::allControllers())
        EXPECT_NE(w->windowNibName(), "LoadBracketedPhotos");
    DocumentController::sharedDocumentController().closeAllDocuments();
    removeFakeControllers();
}

// ---------------------------------------------------------------- wiring

// The batch window lists the user's preset files; one holding a value no
// control gives would be rendered for every set, so the wired settings
// check leaves it out of the list.
TEST(Wiring, TheBatchListLeavesOutUserPresetsWithValuesNoControlGives) {
    removeFakeControllers();
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    tvtest::TempDir tmp;
    const std::pair<const char*, const char*> files[] = {
        {"Fine", "80"}, {"Huge", "1e308"}, {"Below", "-1e30"}, {"NotANumber", "nan"}};
    for (const auto& [name, strength] : files)
        std::ofstream(tmp / (std::string(name) + ".xmp"))
            << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description "
               "xmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'>"
               "<wqtm:Method>Zizudir Evoziviz</wqtm:Method><wqtm:Strength>"
            << strength << "</wqtm:Strength></rdf:Description></rdf:RDF></x:xmpmeta>\n";
    QStringList listed;
    for (const QVariant& v :
         batchwin::userPresetEntries(QString::fromStdString(tmp.path().string()), 0))
        listed << v.toMap().value("PresetName").toString();
    EXPECT_EQ(listed, QStringList{"Fine"});
}

TEST(Wiring, EveryRoomFillsItsSlots) {
    removeFakeControllers();
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    ShellControllers& m = ShellControllers::shared();
    // The workflow room's windows replaced the stand-in document window.
    EXPECT_NE(qobject_cast<WQWindowController*>(ShellControllers::make(m.wqWindowController).get()),
              nullptr);
    EXPECT_NE(qobject_cast<ProgressController*>(ShellControllers::make(m.progressController).get()),
              nullptr);
    EXPECT_EQ(ShellControllers::make(m.attentionController)->windowNibName(), "CropMessage");
    EXPECT_NE(
        qobject_cast<LoadPhotosController*>(ShellControllers::make(m.loadPhotosController).get()),
        nullptr);
    EXPECT_NE(qobject_cast<OverviewController*>(m.overviewController(0).get()), nullptr);
    EXPECT_EQ(m.overviewController(1)->windowNibName(), "AppBackground");
    EXPECT_EQ(ShellControllers::make(m.deghostingController)->windowNibName(), "DeghostingOptions");
    EXPECT_NE(ShellControllers::make(m.wqPresetsController), nullptr);
    EXPECT_NE(ShellControllers::make(m.wqPreviewController), nullptr);
    EXPECT_EQ(m.settingsAdjustments(1)->windowNibName(), "PreviewAndAdjust");
    EXPECT_EQ(m.settingsAdjustments(2)->windowNibName(), "BatchSettingsAdjustment");
    EXPECT_EQ(ShellControllers::make(m.tmPreviewLoupe)->windowNibName(), "TMPreviewLoupe");

    // The batch windows open from the menu's actions.
    delegate.processBatch();
    delegate.batchConvert();
    QStringList shown;
    for (WindowController* c : WindowController::orderedControllers()) {
        if (!c->windowNibName().startsWith("Batch")) continue;
        shown << c->windowNibName();
        c->close();
    }
    EXPECT_EQ(shown, (QStringList{"BatchConvert", "Batch"}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    removeFakeControllers();
}
