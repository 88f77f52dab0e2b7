// The progress window and the engine's progress callbacks: reports from
// any thread reach the window and the icon tile's bar, the batch plug-in's
// preset run shows its own text, and the window announces itself.
#include "AppIconTile.h"
#include "DocumentSaving.h"
#include "MergeToHDR.h"
#include "NotificationCenter.h"
#include "ProgressController.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>

#include <atomic>
#include <thread>

namespace {

struct Recorder {
    explicit Recorder(const QString& name) {
        token =
            NotificationCenter::defaultCenter().addObserver(name, [this](const Notification& n) {
                infos << n.userInfo;
                senders << n.sender;
            });
    }
    ~Recorder() { NotificationCenter::defaultCenter().removeObserver(token); }
    quint64 token;
    QList<QVariantMap> infos;
    QList<const void*> senders;
};

void post(const QVariantMap& info) {
    NotificationCenter::defaultCenter().post("progressReportUpdated", nullptr, info);
}

QString screens() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

}  // namespace

TEST(ProgressCallbacks, EachPostsItsTextAndThePercentWithoutSenderOrAbort) {
    Recorder rec("progressReportUpdated");
    struct Case {
        void (*callback)(int32_t*, float);
        const char* text;
    } cases[] = {
        {UpdateProgressAlign, "Aligning source images..."},
        {UpdateProgressFusionProc, "Fusing images..."},
        {UpdateProgressZizudirEvozivizProc, "Tone Mapping with Zizudir Evoziviz..."},
        {UpdateProgressDevarezeRivudoridProc, "Tone Mapping with Devareze Rivudorid..."},
    };
    for (const Case& c : cases) {
        for (float f : {0.25f, 1.0f, 0.0f}) {
            int32_t abort = 0;
            rec.infos.clear();
            c.callback(&abort, f);
            ASSERT_EQ(rec.infos.size(), 1);
            EXPECT_EQ(rec.infos[0].value("progressText").toString(), c.text);
            EXPECT_FLOAT_EQ(rec.infos[0].value("progressStatus").toFloat(), f * 100);
            EXPECT_EQ(rec.senders[0], nullptr);
            EXPECT_EQ(abort, 0) << "the callbacks never stop the engine";
        }
    }
}

TEST(ProgressWindow, ReportsSetTextBarAndIconTile) {
    Recorder announced("ImageProcessing");
    auto progress = std::make_unique<ProgressController>();
    EXPECT_EQ(progress->windowNibName(), "Progress");
    progress->showWindow();
    ASSERT_EQ(announced.infos.size(), 1);
    EXPECT_EQ(announced.infos[0].value("ProcessingStatus").toString(), "ProcessingStarted");
    EXPECT_EQ(announced.senders[0], progress.get());
    EXPECT_EQ(progress->barValue(), 1);
    EXPECT_FALSE(progress->isIndeterminate());

    // Placed with its centre 50 points right of the first third of the screen.
    const QRect v = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect f = progress->window()->frameGeometry();
    EXPECT_EQ(f.left(), v.x() + 50 + v.width() / 3 - f.width() / 2);

    progress->setProgress("Loading...", -1);
    EXPECT_EQ(progress->progressText(), "Loading...");
    EXPECT_TRUE(progress->isIndeterminate());
    EXPECT_EQ(AppIconTile::shared().badgeLabel(), "Loading...");
    progress->window()->grab().save(screens() + "/workflow_progress.png");

    // (status, indeterminate after, bar value after)
    struct Case {
        double status;
        bool indeterminate;
        int value;
    } cases[] = {{50, false, 50}, {100, false, 50}, {120, false, 50},
                 {0, true, 50},   {30, false, 30},  {-1, true, 30}};
    for (const Case& c : cases) {
        post({{"progressText", QString("step %1").arg(c.status)}, {"progressStatus", c.status}});
        EXPECT_EQ(progress->progressText(), QString("step %1").arg(c.status));
        EXPECT_EQ(progress->isIndeterminate(), c.indeterminate) << c.status;
        EXPECT_EQ(progress->barValue(), c.value) << c.status;
        EXPECT_TRUE(AppIconTile::shared().isProgressShown());
        // 100 and 120 draw the same full bar: the tile keeps the first.
        EXPECT_EQ(AppIconTile::shared().progress(), c.status == 120 ? 100 : c.status);
    }
    // A report without status changes only the text; without text only the bar.
    post({{"progressText", "only text"}});
    EXPECT_EQ(progress->progressText(), "only text");
    EXPECT_TRUE(progress->isIndeterminate());
    post({{"progressStatus", 70.0}});
    EXPECT_EQ(progress->progressText(), "only text");
    EXPECT_EQ(progress->barValue(), 70);

    // The batch plug-in's preset run shows its own text.
    DocumentSaving::setApplicationHooks(
        {{},
         [] {
             return QVariantMap{{"PluginProcessType", "SetPresetForBatch"}};
         },
         {}});
    post({{"progressText", "Merging"}, {"progressStatus", 10.0}});
    EXPECT_EQ(progress->progressText(), "Generating preview to choose Preset");
    DocumentSaving::setApplicationHooks({});

    // Going away: announced, the tile plain again, no more reports taken.
    progress.reset();
    ASSERT_EQ(announced.infos.size(), 2);
    EXPECT_EQ(announced.infos[1].value("ProcessingStatus").toString(), "ProcessingCompleted");
    EXPECT_FALSE(AppIconTile::shared().isProgressShown());
    EXPECT_TRUE(AppIconTile::shared().badgeLabel().isEmpty());
    post({{"progressText", "late"}, {"progressStatus", 10.0}});
}

TEST(ProgressWindow, AWindowNeverLoadedStillAnnouncesItsEnd) {
    Recorder announced("ImageProcessing");
    { ProgressController progress; }
    ASSERT_EQ(announced.infos.size(), 1);
    EXPECT_EQ(announced.infos[0].value("ProcessingStatus").toString(), "ProcessingCompleted");
}

// Workers report while the GUI thread runs its loop; the reports are applied
// on the GUI thread, in order, and no worker waits for it. Run under
// ThreadSanitizer by the sanitizer build.
TEST(ProgressWindow, ReportsFromWorkerThreadsAreAppliedOnTheGuiThread) {
    ProgressController progress;
    progress.showWindow();
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&done, t] {
            for (int i = 1; i <= 25; ++i) {
                int32_t abort = 0;
                if (t == 0)
                    UpdateProgressAlign(&abort, float(i) / 100.0f);
                else
                    post({{"progressText", QString("worker %1").arg(t)},
                          {"progressStatus", double(i)}});
            }
            done.fetch_add(1);
        });
    QElapsedTimer clock;
    clock.start();
    while (done.load() < 4 && clock.elapsed() < 60000) QCoreApplication::processEvents();
    for (auto& w : workers) w.join();
    QCoreApplication::processEvents();  // the last queued reports
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(progress.barValue(), 25);
    EXPECT_FALSE(progress.progressText().isEmpty());
}
