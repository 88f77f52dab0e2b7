// The plug-in socket: framing, the runtime folder and socket modes, the
// peer check, stale sockets, every reply of the command handler, the
// waiting run with the image handed back through shared memory, and quit.
#include "AppDelegate.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "PluginServer.h"
#include "RawController.h"
#include "ScriptCommandHandler.h"
#include "SharedMemoryComm.h"
#include "ShellControllers.h"
#include "ControllerWiring.h"
#include "UserDefaults.h"
#include "app_test_util.h"
#include "host_client.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using namespace apptest;
namespace fs = std::filesystem;

namespace {

QString fixtureJpeg() {
    return QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string());
}

// A folder of input photographs for a request.
QString makeInputFolder(const tvtest::TempDir& dir, const QStringList& names) {
    const fs::path folder = dir / "input";
    fs::create_directories(folder);
    for (const QString& n : names)
        fs::copy_file(fixtureJpeg().toStdString(), folder / n.toStdString());
    return QString::fromStdString(folder.string());
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    lstat(path.toLocal8Bit().constData(), &st);
    return st.st_mode & 07777;
}

// A server with a recording handler.
struct Recording {
    std::atomic<int> calls{0};
    QVariantMap last;
    std::mutex m;
    PluginServer server{[this](const QVariantMap& r, const PluginServer::ClientGone&) {
                            std::lock_guard<std::mutex> l(m);
                            last = r;
                            ++calls;
                            return QString("ok");
                        },
                        nullptr};
};

// A shorter frame deadline for the test's life.
struct FrameDeadline {
    explicit FrameDeadline(int ms) { PluginServer::setFrameDeadlineForTesting(ms); }
    ~FrameDeadline() { PluginServer::setFrameDeadlineForTesting(0); }
};

// Waits up to `ms` for the server to close `fd`; true when it did.
bool closedByServer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

// ---------------------------------------------------------------- framing

TEST(PluginFrames, RecordsDecodeToTextsAndNumbers) {
    const QByteArray block = PluginPort::encodeRequest(
        {{"needAlign", 1}, {"----", QString("/tmp/in")}, {"psn_hi", qlonglong(1) << 40}});
    const QVariantMap r = PluginPort::decodeRequest(block);
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r.value("needAlign").typeId(), QMetaType::Int);
    EXPECT_EQ(r.value("needAlign").toInt(), 1);
    EXPECT_EQ(r.value("----").toString(), "/tmp/in");
    EXPECT_EQ(r.value("psn_hi").toLongLong(), qlonglong(1) << 40);
}

TEST(PluginFrames, EdgeRecords) {
    auto record = [](const QByteArray& key, int32_t type, int64_t declared, const QByteArray& v) {
        QByteArray out;
        const int32_t k = int32_t(key.size());
        out.append(reinterpret_cast<const char*>(&k), 4).append(key);
        out.append(reinterpret_cast<const char*>(&type), 4);
        out.append(reinterpret_cast<const char*>(&declared), 8).append(v);
        return out;
    };
    // Empty values: the empty text and the number 0.
    QVariantMap r = PluginPort::decodeRequest(record("a", 0, 0, "") + record("b", 1, 0, ""));
    EXPECT_EQ(r.value("a").toString(), "");
    EXPECT_TRUE(r.value("a").typeId() == QMetaType::QString);
    EXPECT_EQ(r.value("b").toInt(), 0);
    // A repeated key keeps its last value.
    r = PluginPort::decodeRequest(record("k", 0, 1, "x") + record("k", 0, 1, "y"));
    EXPECT_EQ(r.value("k").toString(), "y");
    // A value that runs past the end, a negative length, a cut header: the
    // decoding stops there and keeps what came before.
    const QByteArray good = record("ok", 1, 4, QByteArray("\x07\0\0\0", 4));
    EXPECT_EQ(PluginPort::decodeRequest(good + record("bad", 0, 100, "short")).size(), 1);
    EXPECT_EQ(PluginPort::decodeRequest(good + record("neg", 0, -5, "")).size(), 1);
    EXPECT_EQ(PluginPort::decodeRequest(good + QByteArray("\xff\xff\xff\xff", 4)).size(), 1);
    EXPECT_EQ(PluginPort::decodeRequest(good + QByteArray("\x02\0", 2)).size(), 1);
    EXPECT_EQ(PluginPort::decodeRequest(good).value("ok").toInt(), 7);
    EXPECT_TRUE(PluginPort::decodeRequest(QByteArray()).isEmpty());
}

// ---------------------------------------------------------------- transport

TEST(PluginServerTransport, PrivateFolderAndSocketModes) {
    PrivateRuntime rt;
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.modes"), 1);
    EXPECT_EQ(rec.server.socketPath(), rt.path() + "/tv.test.modes");
    EXPECT_EQ(modeOf(rt.path()), 0700u);
    EXPECT_EQ(modeOf(rec.server.socketPath()), 0600u);
    EXPECT_EQ(hostclient::send(rec.server.socketPath(), 1, PluginPort::encodeRequest({{"x", 1}})),
              "ok");
    rec.server.stop();
    EXPECT_FALSE(QFileInfo::exists(rec.server.socketPath()));
}

TEST(PluginServerTransport, UnsafeRuntimeFolderFallsBackToOurOwn) {
    tvtest::TempDir open;
    chmod(open.path().c_str(), 0755);
    const QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(open.path().string()));
    const QString folder = PluginPort::runtimeFolder();
    qunsetenv("XDG_RUNTIME_DIR");
    const QString unset = PluginPort::runtimeFolder();
    qputenv("XDG_RUNTIME_DIR", old);
    const QString own = QString("/tmp/tonvantara-%1").arg(getuid());
    EXPECT_EQ(folder, own);
    EXPECT_EQ(unset, own);
    EXPECT_EQ(modeOf(own), 0700u);
}

// The fallback runtime folder made first by someone else, or a link put in
// its place: refused, and the user is told in an alert.
class UnsafeFallbackFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        PluginPort::setFallbackParentForTesting(QString::fromStdString(parent.path().string()));
        had = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        old = qgetenv("XDG_RUNTIME_DIR");
        qunsetenv("XDG_RUNTIME_DIR");
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "\n" + r.message;
            return AlertAnswer{};
        });
    }
    void TearDown() override {
        AlertPresenter::setResponder(nullptr);
        PluginPort::setFallbackParentForTesting(QString());
        if (had)
            qputenv("XDG_RUNTIME_DIR", old);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    fs::path folder() const { return parent / ("tonvantara-" + std::to_string(getuid())); }
    // Launches the program's delegate and expects the refusal, with
    // `reason` in the log's reason and in the alert.
    void expectRefused(const QString& reason) {
        QString why;
        EXPECT_TRUE(PluginPort::runtimeFolder(&why).isEmpty());
        EXPECT_TRUE(why.contains(reason)) << why.toStdString();
        AppDelegate delegate;
        delegate.applicationDidFinishLaunching({"tonvantara", "-port", "tv.test.unsafe"});
        EXPECT_FALSE(delegate.pluginServer()->isRunning());
        EXPECT_TRUE(delegate.pluginServer()->startError().contains(reason));
        ASSERT_TRUE(waitUntil([&] { return !alerts.isEmpty(); }, tvtest::kWindowWaitMs));
        EXPECT_TRUE(alerts.first().contains(reason)) << alerts.first().toStdString();
        EXPECT_TRUE(alerts.first().contains(QString::fromStdString(folder().string())));
    }

    tvtest::TempDir parent, elsewhere;
    QStringList alerts;
    QByteArray old;
    bool had = false;
};

TEST_F(UnsafeFallbackFolder, ALinkInItsPlace) {
    chmod(elsewhere.path().c_str(), 0700);
    fs::create_directory_symlink(elsewhere.path(), folder());
    expectRefused("symbolic link");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));  // nothing made through the link
}

TEST_F(UnsafeFallbackFolder, OpenToOthersOrNoFolder) {
    fs::create_directory(folder());
    chmod(folder().c_str(), 0777);
    expectRefused("open to other users");
    alerts.clear();
    fs::remove(folder());
    tvtest::write_file(folder(), "x", 1);
    expectRefused("not a folder");
}

TEST_F(UnsafeFallbackFolder, MadeByAnotherUser) {
    if (getuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    fs::create_directory(folder());
    chmod(folder().c_str(), 0700);
    ASSERT_EQ(chown(folder().c_str(), getuid() + 4242, getgid()), 0);
    expectRefused("belongs to another user");
}

// A launch whose server threads the system refuses (a process limit; here
// every thread start refused through tests/common/refuse_calls.c) goes on:
// the server is not running, leaves no socket behind, and the user is told
// the cause in the launch's alert. The next start serves.
TEST(PluginServerTransport, AServerWithoutThreadsSaysWhyAndLeavesNoSocket) {
    PrivateRuntime rt;
    QStringList alerts;
    AlertPresenter::setResponder([&alerts](const AlertRequest& r) {
        alerts << r.title + "\n" + r.message;
        return AlertAnswer{};
    });
    const QString cause = "could not start a thread: Resource temporarily unavailable";
    {
        AppDelegate delegate;
        ::setenv("TV_REFUSE", "pthread_create=EAGAIN", 1);
        delegate.applicationDidFinishLaunching({"tonvantara", "-port", "tv.test.nothread"});
        ::unsetenv("TV_REFUSE");
        EXPECT_FALSE(delegate.pluginServer()->isRunning());
        EXPECT_EQ(delegate.pluginServer()->startError(), cause);
        EXPECT_FALSE(QFileInfo::exists(rt.path() + "/tv.test.nothread"));
        ASSERT_TRUE(waitUntil([&] { return !alerts.isEmpty(); }, tvtest::kWindowWaitMs));
        EXPECT_EQ(alerts.first().toStdString(),
                  "Plug-ins cannot reach Tonvantara Pro\nThe connection for plug-ins could not "
                  "be opened: " +
                      cause.toStdString() +
                      ".\nHost plug-ins cannot hand work to Tonvantara Pro until this is put "
                      "right and the program is started again.");
    }
    AlertPresenter::setResponder(nullptr);
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.nothread"), 1);
    EXPECT_TRUE(rec.server.startError().isEmpty());
    EXPECT_EQ(hostclient::send(rec.server.socketPath(), 1, PluginPort::encodeRequest({{"x", 1}})),
              "ok");
    rec.server.stop();
}

TEST(PluginServerTransport, PortNamesThatAreNotPlainNamesAreRefused) {
    PrivateRuntime rt;
    for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
        Recording rec;
        EXPECT_EQ(rec.server.start(name), -1) << name;
    }
    Recording rec;
    EXPECT_EQ(rec.server.start(QString(200, 'n')), -1);
}

TEST(PluginServerTransport, StaleSocketIsReplacedLiveOneIsLeftAlone) {
    PrivateRuntime rt;
    const QString path = rt.path() + "/tv.test.stale";
    {  // A socket file nobody listens on, as a crash leaves it.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.toLocal8Bit().constData());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        close(fd);
    }
    ASSERT_TRUE(QFileInfo::exists(path));
    Recording first;
    ASSERT_EQ(first.server.start("tv.test.stale"), 1);
    EXPECT_EQ(hostclient::send(path, 1, {}), "ok");

    // A second server finds the port served and leaves it to the first.
    Recording second;
    EXPECT_EQ(second.server.start("tv.test.stale"), 0);
    EXPECT_FALSE(second.server.isRunning());
    EXPECT_EQ(hostclient::send(path, 1, {}), "ok");
    EXPECT_EQ(first.calls.load(), 2);
    EXPECT_EQ(second.calls.load(), 0);

    // A plain file of that name is not ours to delete.
    first.server.stop();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    Recording third;
    EXPECT_EQ(third.server.start("tv.test.stale"), -2);
    EXPECT_TRUE(QFileInfo::exists(path));
}

TEST(PluginServerTransport, ForeignPeerIsRefusedBeforeAnyRead) {
    PrivateRuntime rt;
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.peer"), 1);
    std::atomic<int> asked{0};
    PluginServer::setPeerUidOverrideForTesting([&](int fd) {
        ++asked;
        // Nothing of the request may have been read yet: once the client
        // has sent its 8 header bytes (it may not have when the server
        // accepts), they are all still waiting in the socket.
        pollfd arrived{fd, POLLIN, 0};
        poll(&arrived, 1, 2000);
        char buf[16];
        const int pending = int(recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT));
        EXPECT_GE(pending, 8);
        return getuid() + 1;
    });
    bool connected = false;
    const auto reply = hostclient::send(rec.server.socketPath(), 1,
                                        PluginPort::encodeRequest({{"----", QString("/tmp")}}),
                                        5000, {}, &connected);
    PluginServer::setPeerUidOverrideForTesting(nullptr);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(reply.has_value());
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_EQ(asked.load(), 1);
    // Our own uid is served again.
    EXPECT_EQ(hostclient::send(rec.server.socketPath(), 1, {}), "ok");
}

TEST(PluginServerTransport, OversizedAndNegativeFramesAreRefused) {
    PrivateRuntime rt;
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.size"), 1);
    for (int32_t declared : {PluginPort::kMaxRequestBytes + 1, -1, INT32_MAX}) {
        const auto reply = hostclient::send(rec.server.socketPath(), 1, {}, 5000, declared);
        EXPECT_FALSE(reply.has_value()) << declared;
    }
    EXPECT_EQ(rec.calls.load(), 0);
    // The bound itself is served.
    const QByteArray big(PluginPort::kMaxRequestBytes, '\0');
    EXPECT_EQ(hostclient::send(rec.server.socketPath(), 1, big), "ok");
}

TEST(PluginServerTransport, QuitMessageGetsNoReply) {
    PrivateRuntime rt;
    std::atomic<int> quits{0};
    PluginServer server(
        [](const QVariantMap&, const PluginServer::ClientGone&) { return QString("x"); },
        [&] { ++quits; });
    ASSERT_EQ(server.start("tv.test.quit"), 1);
    EXPECT_FALSE(hostclient::send(server.socketPath(), 0xDEAD, "anything", 5000).has_value());
    EXPECT_EQ(quits.load(), 1);
}

// ---------------------------------------------------------------- one client cannot hold the port

// One byte at a time, each well inside any per-read time-out: the frame as
// a whole still has to arrive within one deadline.
TEST(PluginServerHeldPort, SlowDripClientIsDroppedAtTheFrameDeadline) {
    PrivateRuntime rt;
    FrameDeadline deadline(500);
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.drip"), 1);
    const int fd = hostclient::connectTo(rec.server.socketPath());
    ASSERT_GE(fd, 0);
    // 68 bytes at 100 ms each would take 6.8 s.
    const QByteArray frame = hostclient::frame(1, QByteArray(60, 'x'));
    bool dropped = false;
    qsizetype sent = 0;
    while (sent < frame.size() && !dropped) {
        if (::send(fd, frame.constData() + sent, 1, MSG_NOSIGNAL) != 1) {
            dropped = true;
            break;
        }
        ++sent;
        dropped = closedByServer(fd, 100);
    }
    if (!dropped) dropped = closedByServer(fd, 5000);
    close(fd);
    EXPECT_TRUE(dropped);
    EXPECT_LT(sent, frame.size()) << "the whole slow frame was taken";
    EXPECT_EQ(rec.calls.load(), 0);
    // The port is free for the next client.
    EXPECT_EQ(hostclient::send(rec.server.socketPath(), 1, {}, 5000), "ok");
}

TEST(PluginServerHeldPort, IdleConnectionsDoNotDelayAValidRequest) {
    PrivateRuntime rt;
    FrameDeadline deadline(3000);
    Recording rec;
    ASSERT_EQ(rec.server.start("tv.test.idle"), 1);
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(hostclient::connectTo(rec.server.socketPath()));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_EQ(::send(idle[0], "\x01\0\0", 3, MSG_NOSIGNAL), 3);  // half a header
    // Answered while all ten still hold their connections, within one
    // deadline (one after another they would take ten).
    EXPECT_EQ(
        hostclient::send(rec.server.socketPath(), 1, PluginPort::encodeRequest({{"x", 1}}), 3000),
        "ok");
    EXPECT_EQ(rec.last.value("x").toInt(), 1);
    // Each idle one is closed once its own deadline has passed.
    for (int fd : idle) {
        EXPECT_TRUE(closedByServer(fd, 15000));
        close(fd);
    }
    EXPECT_EQ(rec.calls.load(), 1);
}

// ---------------------------------------------------------------- command handler

class PluginRun : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakes(&log);
        delegate.setDocumentOpener(openApplicationDocument);
        // Tone mapping opens the adjustments window through its maker.
        auto fake = ShellControllers::shared().settingsAdjustments;
        ShellControllers::shared().settingsAdjustments = [this, fake](int nibType) {
            auto made = fake(nibType);
            if (nibType == 1) adjustments.emplace_back(made.get());
            return made;
        };
        delegate.applicationWillFinishLaunching();
    }
    void TearDown() override {
        if (delegate.pluginServer()) delegate.pluginServer()->stop();
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        QCoreApplication::processEvents();
        removeFakeControllers();
    }
    // Launches with these arguments (the server on `port`).
    QString launch(const QString& port, const QStringList& extra = {}) {
        delegate.applicationDidFinishLaunching(QStringList{"tonvantara", "-port", port} + extra);
        EXPECT_TRUE(delegate.pluginServer() && delegate.pluginServer()->isRunning());
        return delegate.pluginServer()->socketPath();
    }
    // Sends on a thread of its own (a waiting request blocks).
    std::future<std::optional<std::string>> sendAsync(const QString& socket,
                                                      const QVariantList& records) {
        QList<QPair<QString, QVariant>> list;
        for (int i = 0; i + 1 < records.size(); i += 2)
            list.append({records[i].toString(), records[i + 1]});
        const QByteArray block = PluginPort::encodeRequest(list);
        return std::async(std::launch::async,
                          [socket, block] { return hostclient::send(socket, 7, block, 30000); });
    }
    std::optional<std::string> sendAndPump(const QString& socket, const QVariantList& records) {
        auto f = sendAsync(socket, records);
        waitUntil([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                  20000);
        return f.get();
    }

    PrivateRuntime rt;
    tvtest::TempDir tmp;
    LoadPhotosLog log;
    AppDelegate delegate;
    std::vector<QPointer<ISettingsAdjustments>> adjustments;
    // The documents whose adjustments window opened.
    std::vector<Document*> toneMapped() const {
        std::vector<Document*> docs;
        for (const auto& a : adjustments)
            if (a && a->document()) docs.push_back(a->document());
        return docs;
    }
};

TEST_F(PluginRun, FailureReplies) {
    const QString socket = launch("tv.test.fail");
    const fs::path empty = tmp / "only_ds_store";
    fs::create_directories(empty / "sub");
    tvtest::write_file(empty / ".DS_Store", "x", 1);
    tvtest::write_file(tmp / "file.jpg", "x", 1);
    EXPECT_EQ(sendAndPump(socket, {}), "-1");
    EXPECT_EQ(sendAndPump(socket, {"----", QString("/ab")}), "-1");
    EXPECT_EQ(sendAndPump(socket, {"----", 12345}), "-1");  // a number is no folder text
    EXPECT_EQ(sendAndPump(socket, {"----", QString::fromStdString((tmp / "file.jpg").string())}),
              "-2");
    EXPECT_EQ(sendAndPump(socket, {"----", QString::fromStdString((tmp / "nothere").string())}),
              "-2");
    EXPECT_EQ(sendAndPump(socket, {"----", QString::fromStdString(empty.string())}), "-2");
    EXPECT_TRUE(delegate.automationDico().isEmpty());
    EXPECT_TRUE(log.made.empty());
}

TEST_F(PluginRun, NoWaitRepliesAtOnceAndKeepsThePreviousRun) {
    const QString socket = launch("tv.test.nowait");
    delegate.setAutomationDico({{"outputPath", "/previous/run.tif"}});
    const QString folder = makeInputFolder(tmp, {"one.jpg"});
    EXPECT_EQ(sendAndPump(socket, {"----", folder, "waitAction", 0}), "1");
    EXPECT_EQ(delegate.automationWaitAction(), 0);
    EXPECT_EQ(delegate.automationDico().value("outputPath").toString(), "/previous/run.tif");
    // The photograph then opens as a document and tone mapping starts.
    ASSERT_TRUE(waitUntil([&] { return !toneMapped().empty(); }));
    EXPECT_EQ(toneMapped().front()->fileName(), folder + "/one.jpg");
}

// One raw photograph from a host: the request is answered at once, the
// real converter runs, and its end opens the adjustments window of that
// photograph without the user's hand.
TEST_F(PluginRun, ASingleRawPhotographGoesOnToTheAdjustmentsWindowOnceConverted) {
    TV_REQUIRE_TESTDATA();
    const fs::path kdc = tvtest::shared_testdata() / "raw/RAW_KODAK_DC50.KDC";
    if (!fs::exists(kdc)) GTEST_SKIP() << "no Kodak raw in the shared test data";
    ShellControllers::shared().rawController = [] { return std::make_unique<RawController>(); };
    UserDefaults::standard().removeObject("SingleRawProcessingOptions");
    const fs::path folder = tmp / "raw_input";
    fs::create_directories(folder);
    fs::copy_file(kdc, folder / "photo.KDC");
    const QString socket = launch("tv.test.raw");
    EXPECT_EQ(
        sendAndPump(socket, {"----", QString::fromStdString(folder.string()), "waitAction", 0}),
        "1");
    ASSERT_TRUE(waitUntil([&] { return !toneMapped().empty(); }, 60000));
    EXPECT_EQ(toneMapped().size(), 1u);
    auto* doc = dynamic_cast<MyDocument*>(toneMapped().front());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->fileName(), QString::fromStdString((folder / "photo.KDC").string()));
    EXPECT_EQ(doc->isRaw(), 1);
    ASSERT_TRUE(doc->imageDataLDR());
    EXPECT_EQ(doc->imageDataLDR()->width, 768);
}

TEST_F(PluginRun, SeveralPhotographsWritePreprocessingDefaultsAndGoStraightToProcessing) {
    const QString socket = launch("tv.test.many");
    const QString folder = makeInputFolder(tmp, {"a.jpg", "b.jpg", "c.jpg"});
    UserDefaults::standard().removeObject("PreprocessingSettings");
    EXPECT_EQ(sendAndPump(socket, {"----", folder, "processType", QString("ToneMap"), "reduceNoise",
                                   101, "needAlign", 1, "viewHDR", 1}),
              "1");
    const QVariantMap pre = UserDefaults::standard().objectForKey("PreprocessingSettings").toMap();
    const QVariantMap align = pre.value("AlignmentSettings").toMap();
    const QVariantMap noise = pre.value("NoiseSettings").toMap();
    EXPECT_EQ(align.value("NeedAlignment").toInt(), 1);
    EXPECT_EQ(align.value("Crop").toInt(), 1);  // "alignNoCrop" absent
    EXPECT_EQ(noise.value("NeedNoiseReduction").toInt(), 1);
    EXPECT_EQ(noise.value("NoiseReductionWho").toInt(), 1);
    EXPECT_EQ(
        UserDefaults::standard().objectForKey("LoadSettings").toMap().value("ShowHDR").toInt(), 1);
    ASSERT_TRUE(waitUntil([&] { return log.last() != nullptr; }));
    EXPECT_EQ(log.last()->inputFiles.size(), 3);
    // Straight to processing (tab "", not the hand-entry tab), exported.
    EXPECT_EQ(log.last()->count("processLoadPhotos::1"), 1);
    EXPECT_TRUE(log.last()->exportedFromLr);

    // reduceNoise 50 clears both; a C1 merge is no Lightroom export.
    EXPECT_EQ(
        sendAndPump(socket, {"----", folder, "processType", QString("ToneMap"), "reduceNoise", 50}),
        "1");
    const QVariantMap noise2 = UserDefaults::standard()
                                   .objectForKey("PreprocessingSettings")
                                   .toMap()
                                   .value("NoiseSettings")
                                   .toMap();
    EXPECT_EQ(noise2.value("NeedNoiseReduction").toInt(), 0);
    EXPECT_EQ(noise2.value("NoiseReductionWho").toInt(), 0);
    EXPECT_EQ(sendAndPump(socket, {"----", folder, "processType", QString("C1PluginMergeToHDR")}),
              "1");
    ASSERT_TRUE(waitUntil([&] { return log.made.size() == 3; })) << log.made.size();
    EXPECT_FALSE(log.last()->exportedFromLr);
}

TEST_F(PluginRun, CreateHdrNeedingExposuresOpensTheDialog) {
    const QString socket = launch("tv.test.noexif");
    log.tab = "TabBracketedNoExif";
    const QString folder = makeInputFolder(tmp, {"a.jpg", "b.jpg"});
    EXPECT_EQ(sendAndPump(socket, {"----", folder, "processType", QString("CreateHDR")}), "1");
    ASSERT_TRUE(
        waitUntil([&] { return log.last() && log.last()->isVisible(); }, tvtest::kWindowWaitMs));
    EXPECT_EQ(log.last()->count("processLoadPhotos:TabBracketedNoExif:1"), 0);
    EXPECT_EQ(UserDefaults::standard().stringForKey("LastKeyWindow"), "LoadBracketedPhotos");
}

// The whole road of a host's tone-mapping run: the request waits, the
// photograph opens, the user saves, the reply carries the settings and the
// image comes back through shared memory byte for byte.
TEST_F(PluginRun, ToneMappingRunHandsTheImageBackThroughSharedMemory) {
    const QString socket = launch("tv.test.e2e");
    const QString folder = makeInputFolder(tmp, {"photo.jpg"});
    const QString output = QString::fromStdString((tmp / "host_result.tif").string());
    SharedMemoryComm::setWaitTimeoutMs(20000);

    // The host: send, wait for the reply, then receive the image.
    std::promise<std::string> replyP;
    std::promise<QByteArray> imageP;
    std::thread host([&] {
        const QByteArray block =
            PluginPort::encodeRequest({{"----", folder},
                                       {"processType", QString("ToneMap")},
                                       {"waitAction", 1},
                                       {"useSharedMemory", 1},
                                       {"outputPath", output},
                                       {"ldrBits", 8},
                                       {"settings", QString("host settings")}});
        const auto reply = hostclient::send(socket, 1, block, 30000);
        replyP.set_value(reply.value_or("<none>"));
        QByteArray image(4 << 20, '\0');
        const int64_t got =
            SharedMemoryComm::readImageFromSharedBlock(output, image.data(), image.size());
        image.truncate(int(got));
        imageP.set_value(image);
    });
    auto replyF = replyP.get_future();

    ASSERT_TRUE(waitUntil([&] { return !toneMapped().empty(); }));
    auto* doc = qobject_cast<MyDocument*>(toneMapped().front());
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->imageDataLDR());
    EXPECT_EQ(delegate.automationWaitAction(), 1);
    const QVariantMap run = delegate.automationDico();
    EXPECT_EQ(run.value("outputPath").toString(), output);
    EXPECT_EQ(run.value("useSharedMemory").toInt(), 1);
    EXPECT_EQ(run.value("tmSettingsFromPsPlugin").toString(), "host settings");
    EXPECT_EQ(run.value("PluginProcessType").toString(), "ToneMap");
    EXPECT_TRUE(run.contains("returnSemaphore"));
    // The host is still waiting.
    EXPECT_EQ(replyF.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // The user saves: semaphores first, then the outcome, then the image.
    const WQBitmap& bitmap = *doc->imageDataLDR();
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(output));
    NotificationCenter::defaultCenter().post(
        "userAction", nullptr,
        {{"actionTaken", "SavedForToneMappingPlugin"}, {"tmSettings", "4:0.500000:1.000000"}});
    EXPECT_TRUE(FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(bitmap, output, doc));

    EXPECT_EQ(replyF.get(), "1:4:0.500000:1.000000");
    const QByteArray image = imageP.get_future().get();
    host.join();
    ASSERT_EQ(image.size(), qsizetype(bitmap.pixels.size()));
    EXPECT_EQ(0, std::memcmp(image.constData(), bitmap.pixels.data(), bitmap.pixels.size()));
    EXPECT_EQ(bitmap.width, 480);
    EXPECT_EQ(delegate.automationWaitAction(), 0);
    EXPECT_EQ(delegate.automationDico().value("returnValue").toInt(), 1);
    // The names are gone from the system after the transfer.
    const QByteArray shm = SharedMemoryComm::posixName(output);
    EXPECT_LT(shm_open(shm.constData(), O_RDONLY, 0), 0);
    // A second outcome reaches nobody.
    NotificationCenter::defaultCenter().post("userAction", nullptr, {{"actionTaken", "Cancel"}});
    EXPECT_EQ(delegate.automationDico().value("returnValue").toInt(), 1);
}

// A host that removes the shared block and its semaphores before the image
// comes (it gave up) takes nothing: the hand-back reports the failure, so
// the window answers "CancelToneMappingPlugin" and keeps the result, and the
// user is told why.
TEST_F(PluginRun, AHostThatRemovedTheBlockFirstGetsNoImageAndTheHandBackFails) {
    const QString socket = launch("tv.test.gone");
    const QString folder = makeInputFolder(tmp, {"photo.jpg"});
    const QString output = QString::fromStdString((tmp / "gone_result.tif").string());
    SharedMemoryComm::setWaitTimeoutMs(300);
    auto reply = sendAsync(socket, {"----", folder, "processType", QString("ToneMap"), "waitAction",
                                    1, "useSharedMemory", 1, "outputPath", output});
    ASSERT_TRUE(waitUntil([&] { return !toneMapped().empty(); }));
    auto* doc = qobject_cast<MyDocument*>(toneMapped().front());
    ASSERT_TRUE(doc && doc->imageDataLDR());

    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(output));
    NotificationCenter::defaultCenter().post("userAction", nullptr,
                                             {{"actionTaken", "SavedForToneMappingPlugin"}});
    waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(reply.get(), "1");
    // The host goes away with its names.
    for (int which : {1, 2}) sem_unlink(SharedMemoryComm::semaphoreName(output, which).constData());
    shm_unlink(SharedMemoryComm::posixName(output).constData());

    QStringList alerts;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.message;
        return AlertAnswer{};
    });
    EXPECT_FALSE(
        FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(*doc->imageDataLDR(), output, doc));
    AlertPresenter::setResponder(nullptr);
    SharedMemoryComm::setWaitTimeoutMs(20000);
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().contains("did not answer")) << alerts.first().toStdString();
    // Nothing of ours is left under the host's names.
    EXPECT_LT(shm_open(SharedMemoryComm::posixName(output).constData(), O_RDONLY, 0), 0);
}

// A host that sends a waiting request and then goes away must not leave the
// port waiting for an outcome nobody will take.
TEST_F(PluginRun, AWaitingRunWhoseClientHangsUpIsDroppedAndLaterRequestsAreServed) {
    const QString socket = launch("tv.test.vanish");
    const QString folder = makeInputFolder(tmp, {"photo.jpg"});
    const int fd = hostclient::connectTo(socket);
    ASSERT_GE(fd, 0);
    const QByteArray frame = hostclient::frame(
        1, PluginPort::encodeRequest(
               {{"----", folder}, {"processType", QString("ToneMap")}, {"waitAction", 1}}));
    ASSERT_EQ(::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL), frame.size());
    ASSERT_TRUE(waitUntil([&] {
        return !toneMapped().empty() && delegate.automationDico().contains("returnSemaphore");
    }));
    EXPECT_EQ(delegate.automationWaitAction(), 1);
    close(fd);  // the host is gone

    EXPECT_TRUE(waitUntil([&] { return delegate.automationWaitAction() == 0; }));
    EXPECT_FALSE(delegate.automationDico().contains("returnSemaphore"));
    auto next = sendAsync(socket, {"----", QString("/ab")});
    EXPECT_TRUE(waitUntil(
        [&] { return next.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    if (next.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_EQ(next.get(), "-1");
    }
    // A later outcome in the windows reaches nobody.
    NotificationCenter::defaultCenter().post("userAction", nullptr, {{"actionTaken", "Saved"}});
    EXPECT_FALSE(delegate.automationDico().contains("returnValue"));
}

// The quit message is read while a run waits in the windows.
TEST_F(PluginRun, TheQuitCommandIsHonouredWhileAHostWaits) {
    const QString socket = launch("tv.test.quitduringwait");
    bool terminating = false;
    QObject::connect(&delegate, &AppDelegate::terminating, [&] { terminating = true; });
    const QString folder = makeInputFolder(tmp, {"photo.jpg"});
    auto reply =
        sendAsync(socket, {"----", folder, "waitAction", 1, "processType", QString("ToneMap")});
    ASSERT_TRUE(
        waitUntil([&] { return delegate.automationWaitAction() == 1 && !toneMapped().empty(); }));
    auto quit = std::async(std::launch::async,
                           [socket] { return hostclient::send(socket, 0xDEAD, {}, 5000); });
    EXPECT_TRUE(waitUntil([&] { return terminating; }));
    EXPECT_FALSE(quit.get().has_value());
    waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(reply.get(), "0");  // cancelled by the quit
}

TEST_F(PluginRun, QuitWhileAHostWaitsAnswersNothingSaved) {
    const QString socket = launch("tv.test.quitwait", {"-psplugin"});
    ASSERT_TRUE(delegate.isInvokedFromPsPlugin());
    QString action;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "userAction",
        [&](const Notification& n) { action = n.userInfo.value("actionTaken").toString(); });
    const QString folder = makeInputFolder(tmp, {"a.jpg", "b.jpg"});
    auto reply = sendAsync(
        socket, {"----", folder, "waitAction", 1, "processType", QString("SetPresetForBatch")});
    ASSERT_TRUE(
        waitUntil([&] { return delegate.automationWaitAction() == 1 && !log.made.empty(); }));
    // Menu and windows trimmed for the batch plug-in.
    delegate.setAutomationWaitAction(3);  // the finishing window is open
    EXPECT_TRUE(delegate.applicationShouldTerminate());
    waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    EXPECT_EQ(reply.get(), "0");
    EXPECT_EQ(action, "CancelToneMappingPlugin");
    EXPECT_EQ(delegate.automationWaitAction(), 0);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(PluginRun, TheQuitCommandQuits) {
    const QString socket = launch("tv.test.quitcmd");
    bool terminating = false;
    QObject::connect(&delegate, &AppDelegate::terminating, [&] { terminating = true; });
    std::atomic<bool> stopped{false};
    std::thread worker([&] {
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    delegate.registerWorker(
        "test", [&] { stopped = true; }, [&] { worker.join(); });
    auto reply = std::async(std::launch::async,
                            [socket] { return hostclient::send(socket, 0xDEAD, {}, 5000); });
    EXPECT_FALSE(reply.get().has_value());
    ASSERT_TRUE(waitUntil([&] { return terminating; }));
    EXPECT_FALSE(worker.joinable());  // joined before the program ends
    EXPECT_FALSE(delegate.pluginServer()->isRunning());
    EXPECT_FALSE(QFileInfo::exists(socket));
}

// The hand-back refuses a block name another user could read and tells the
// user; the host's name is left as it was.
TEST(PluginHandBack, ABlockNameOpenToOthersIsRefusedWithAnAlert) {
    tvtest::TempDir tmp;
    const QString output = QString::fromStdString((tmp / "taken.tif").string());
    const QByteArray shm = SharedMemoryComm::posixName(output);
    const int fd = shm_open(shm.constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    QStringList alerts;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title + "\n" + r.message;
        return AlertAnswer{};
    });
    auto bitmap = WQBitmap::make(4, 2, 3, 8, false, "NSCalibratedRGBColorSpace");
    ASSERT_TRUE(bitmap);
    // A refused transfer is no success: the host must get a cancellation.
    EXPECT_FALSE(FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(*bitmap, output, nullptr));
    AlertPresenter::setResponder(nullptr);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0);  // nothing of the image went there
    close(fd);
    EXPECT_EQ(shm_unlink(shm.constData()), 0);  // still there, not removed
    ASSERT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts.first().contains("mode 0666")) << alerts.first().toStdString();
    for (int which : {1, 2}) sem_unlink(SharedMemoryComm::semaphoreName(output, which).constData());
}

TEST(AppQuit, SlowWorkersAreJoinedWithAMessage) {
    AppDelegate delegate;
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    delegate.registerWorker(
        "merge", [&] { stop = true; }, [&] { slow.join(); });
    bool messageSeen = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "quitWaitMessage" && w->isVisible()) messageSeen = true;
    });
    probe.start(20);
    delegate.stopAndJoinWorkers(100);
    EXPECT_FALSE(slow.joinable());
    EXPECT_TRUE(messageSeen);
}
