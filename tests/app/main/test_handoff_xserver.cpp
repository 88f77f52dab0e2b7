// Photographs handed to a running program by a second start, as a desktop
// hands them over, on a real X server (Xvfb with the openbox window
// manager) and a private session bus: whatever window is in front (the
// start window, Adjust & Preview, Finishing Touch, a batch window, the
// save panel, an alert, Selected Photos and Deghosting of a set being
// merged), the second start is answered at once and ends, three files
// bring the "Several files" question up active and centred over that
// window, also while another program is active, its Cancel gives the keys
// back to that window, one file opens as a document, and no second
// program ever starts. A set handed over while another set is on its way
// to its merge waits for it, and an alert about a refused file sits over
// Deghosting as the question does. The question sits over the window's
// frame as the window manager has it now, also a frame changed after the
// window last moved. A second start needs no display of its own, names
// the files that are not there, and a running program that gives no
// answer within the documented wait leaves it ending with a message, its
// files never opened later. A second start without files brings back the
// shortcuts window the user closed.
// Screenshots go to build/screens/handoff_xserver_*.png.
#include "test_support.h"
#include "xserver_session.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

using tvtest::Geometry;
using tvtest::XSession;

// A session bus of the test's own, ended with it.
class PrivateBus {
  public:
    PrivateBus() {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        if (!daemon_.waitForStarted(tvtest::kWindowWaitMs)) return;
        XSession::waitFor(
            [&] {
                daemon_.waitForReadyRead(100);
                address_ += QString::fromUtf8(daemon_.readAllStandardOutput());
                return address_.contains('\n');
            },
            15000);
        address_ = address_.trimmed();
    }
    ~PrivateBus() {
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) daemon_.kill();
        daemon_.waitForFinished(2000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const QString& address() const { return address_; }

  private:
    QProcess daemon_;
    QString address_;
};

enum class Front {
    Start,
    AdjustAndPreview,
    FinishingTouch,
    Batch,
    Alert,
    SelectedPhotos,
    Deghosting,
    SavePanel
};

struct Case {
    Front front;
    const char* name;
};

class HandOffBase : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_REQUIRE_TESTDATA();
        TV_REQUIRE_TOOL("dbus-daemon");
        const std::string error = xs_.start(kScreen.width(), kScreen.height());
        if (IsSkipped()) return;
        ASSERT_TRUE(error.empty()) << error;
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_FALSE(bus_->address().isEmpty()) << "no session bus";
        env_ = xs_.env();
        env_.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
        const fs::path data = tvtest::shared_testdata();
        // Three kinds no other window test opens this way.
        for (const fs::path& p : {data / "tiff" / "flower-rgb-contig-08.tif",
                                  data / "psd" / "1layer.psd", data / "exr" / "GammaChart.exr"})
            ASSERT_TRUE(fs::exists(p)) << p;
        tif_ = data / "tiff" / "flower-rgb-contig-08.tif";
        // A hand-held bracket to merge, and a set of three others that come
        // while it is on its way.
        for (const char* f : {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"})
            bracket_ << q(data / "brackets" / "venice_handheld_aeb" / f);
        for (const char* f : {"DSC08191.JPG", "DSC08192.JPG", "DSC08193.JPG"})
            otherSet_ << q(data / "brackets" / "sony_rx100m6_sequence" / f);
        for (const QString& p : bracket_ + otherSet_)
            ASSERT_TRUE(QFileInfo::exists(p)) << p.toStdString();
        three_ = {q(tif_), q(data / "psd" / "1layer.psd"), q(data / "exr" / "GammaChart.exr")};
    }
    void TearDown() override {
        xs_.stop();
        bus_.reset();
    }

    void startProgram(const QStringList& args) {
        xs_.program().setProcessEnvironment(env_);
        xs_.program().start(TV_PROGRAM, args);
        ASSERT_TRUE(xs_.program().waitForStarted(tvtest::kWindowWaitMs));
    }
    QString title(const QString& window) const {
        return QString::fromStdString(xs_.x({"xdotool", "getwindowname", window.toStdString()}).out)
            .trimmed();
    }
    QString active() const {
        return QString::fromStdString(xs_.x({"xdotool", "getactivewindow"}).out).trimmed();
    }
    // A second start with `files`; its exit status once it ended, -1 when it
    // was still running after `ms` (it is then ended).
    int secondStart(const QStringList& files, QString* said, int ms = 50000,
                    const QProcessEnvironment* env = nullptr) const {
        QProcess second;
        second.setProcessEnvironment(env ? *env : env_);
        second.start(TV_PROGRAM, files);
        if (!second.waitForStarted(tvtest::kWindowWaitMs)) return -2;
        const bool ended = second.waitForFinished(ms);
        if (!ended) {
            second.kill();
            second.waitForFinished(5000);
        }
        *said = QString::fromUtf8(second.readAllStandardError());
        return ended && second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
    }
    // The program's visible windows of at least 100 x 50: the ones a user
    // sees (Qt keeps small helper windows).
    QStringList shown(const std::string& name) const {
        QStringList big;
        for (const QString& w : xs_.windows(name))
            if (xs_.geometry(w).w >= 100 && xs_.geometry(w).h >= 50) big << w;
        return big;
    }
    // Every visible window on the display that belongs to another process
    // than the program: a second program would show some.
    QStringList strangers() const {
        const auto r = xs_.x({"xdotool", "search", "--all", "--onlyvisible", "--name", "."});
        QStringList others;
        for (const QString& id : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
            const auto pid = xs_.x({"xdotool", "getwindowpid", id.toStdString()});
            const qint64 n = QString::fromStdString(pid.out).trimmed().toLongLong();
            if (n > 0 && n != xs_.program().processId()) others << id;
        }
        return others;
    }
    // Opens the menu bar of `window` at its first menu, moves `right` menus
    // on and picks the item reached with `keys` (xdotool's names).
    void menuItem(const QString& window, int right, const std::vector<std::string>& keys) {
        xs_.x({"xdotool", "windowactivate", "--sync", window.toStdString()});
        const Geometry g = xs_.geometry(window);
        xs_.x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click",
               "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < right; ++i) xs_.key("Right");
        for (const std::string& k : keys) xs_.key(k);
    }
    // Brings the case's window to the front; the window's id.
    QString bringFront(Front front) {
        switch (front) {
            case Front::Start:
            case Front::Batch:
            case Front::Alert: {
                startProgram({});
                const QString start = xs_.firstWindow("^Tonvantara [0-9]", 60000);
                if (start.isEmpty() || front == Front::Start) return start;
                if (front == Front::Batch) {
                    xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
                    xs_.key("ctrl+b", start);
                    return xs_.firstWindow("^Batch Processing$", 60000);
                }
                // A file the program refuses: its alert, shown after the
                // answer, stays open in front.
                const fs::path text = files_ / "notes.jpg";
                tvtest::write_file(text, "not a photograph", 16);
                QString said;
                EXPECT_EQ(secondStart({q(text)}, &said), 0) << said.toStdString();
                return xs_.firstWindow("^Tonvantara Pro$", 60000);
            }
            case Front::AdjustAndPreview: {
                const fs::path hdr = files_ / "cylinder.hdr";
                fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
                startProgram({q(hdr)});
                const QString doc = xs_.firstWindow("cylinder", 60000);
                if (doc.isEmpty()) return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                // Edit > Adjust HDR Image…, its first item that can be chosen.
                menuItem(doc, 2, {"Return"});
                return xs_.firstWindow("Adjust & Preview", 60000);
            }
            case Front::SelectedPhotos:
            case Front::Deghosting: {
                // The bracket on the command line: the question, Selected
                // Photos, Merge to HDR Options, each taken with Return.
                startProgram(bracket_);
                QString shown;
                for (const char* step :
                     {"^Several files$", "^Selected Photos", "Merge to HDR Options"}) {
                    if (!shown.isEmpty()) {
                        xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
                        xs_.key("Return");
                    }
                    shown = xs_.firstWindow(step, 60000);
                    if (shown.isEmpty()) return {};
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                    if (front == Front::SelectedPhotos && std::string(step) == "^Selected Photos")
                        return shown;
                }
                // "Show options to remove ghosts" ticked by its label (the
                // row below the alignment's), then the default button.
                const Geometry g = xs_.geometry(shown);
                xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
                xs_.x({"xdotool", "mousemove", std::to_string(g.x + 80), std::to_string(g.y + 55),
                       "click", "1"});
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                xs_.key("Return");
                return xs_.firstWindow("^Deghosting$", 60000);
            }
            case Front::SavePanel: {
                const fs::path jpeg = files_ / "harbour.jpg";
                fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
                startProgram({q(jpeg)});
                const QString doc = xs_.firstWindow("harbour", 60000);
                if (doc.isEmpty()) return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
                xs_.key("ctrl+shift+s", doc);
                return xs_.firstWindow("^Save$", 60000);
            }
            case Front::FinishingTouch: {
                const fs::path jpeg = files_ / "venice.jpg";
                fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
                startProgram({q(jpeg)});
                const QString doc = xs_.firstWindow("venice", 60000);
                if (doc.isEmpty()) return {};
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                // Edit > Finishing Touch…, the menu's last item: Up from
                // the first goes round to it.
                menuItem(doc, 2, {"Up", "Return"});
                return xs_.firstWindow("Finishing Touch", 60000);
            }
        }
        return {};
    }

    // The question's frame is centred over the frame of the window `front`
    // (to a few pixels: the frames are rounded to whole pixels), moved only
    // as far as keeps it whole on the screen.
    void expectCentredOver(const QString& question, const QString& front) const {
        // Both once the window manager has placed them: a panel read before
        // it is framed still stands at the screen's corner.
        const QRect asked = xs_.settled(question).frame();
        const QRect over = xs_.settled(front).frame();
        const QRect screen(0, 0, kScreen.width(), kScreen.height());
        QRect want(QPoint(0, 0), asked.size());
        want.moveCenter(over.center());
        want.moveLeft(std::clamp(want.left(), 0, std::max(0, screen.width() - want.width())));
        want.moveTop(std::clamp(want.top(), 0, std::max(0, screen.height() - want.height())));
        const auto text = [](const QRect& r) {
            return QString("%1,%2 %3x%4")
                .arg(r.x())
                .arg(r.y())
                .arg(r.width())
                .arg(r.height())
                .toStdString();
        };
        EXPECT_TRUE(screen.contains(asked))
            << "the question's frame " << text(asked) << " is not whole on the screen";
        EXPECT_LE((asked.topLeft() - want.topLeft()).manhattanLength(), 4)
            << "the question's frame " << text(asked) << " is not centred over the front window "
            << front.toStdString() << " at " << text(over) << " (expected at " << text(want) << ")";
    }

    // With a step of a set's merge road in front (`step`), three other
    // files answered "Merge": the step keeps its set and the keys, the
    // question said that the files wait, and they come up in their own
    // Selected Photos, active, once the step closes (Escape: Selected
    // Photos closes, Deghosting ends its merge). A single file handed over
    // while Deghosting is up waits for the road too, and is tried first.
    void expectNewSetWaits(const QString& step, const std::string& tag) {
        const QString stepTitle = title(step);
        const bool deghosting = stepTitle == "Deghosting";
        if (deghosting) {
            // One file handed over waits for the modal step too: nothing of
            // it (here the alert about a raw file the program refuses) comes
            // before the road is done.
            const fs::path raw = files_ / "refused.nef";
            tvtest::write_file(raw, "no raw photograph", 17);
            QString said;
            EXPECT_EQ(secondStart({q(raw)}, &said), 0) << said.toStdString();
            // It is told that it waits (the word a set gets), and the user
            // takes the notice in.
            const QString notice = xs_.firstWindow("^Tonvantara Pro$", 60000);
            ASSERT_FALSE(notice.isEmpty()) << "no notice that the file waits";
            xs_.screenshot(tag + "_one_waits");
            xs_.key("Return", notice);
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            EXPECT_TRUE(shown("^Tonvantara Pro$").isEmpty())
                << "the single file was opened while Deghosting was up";
        }
        xs_.x({"xdotool", "windowactivate", "--sync", step.toStdString()});
        QString said;
        EXPECT_EQ(secondStart(otherSet_, &said), 0) << said.toStdString();
        const QString question = xs_.firstWindow("^Several files$", 60000);
        ASSERT_FALSE(question.isEmpty()) << "no question";
        EXPECT_TRUE(XSession::waitFor([&] { return active() == question; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        xs_.screenshot(tag + "_waits_question");
        xs_.key("Return", question);  // "Merge them", the preselected answer
        EXPECT_TRUE(XSession::waitFor([&] { return shown("^Several files$").isEmpty(); }));
        EXPECT_TRUE(XSession::waitFor([&] { return active() == step; }))
            << "the step lost the keys to " << title(active()).toStdString();
        // Nothing opens behind the step, and the step keeps its own set.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_EQ(shown("^Selected Photos").size(), deghosting ? 0 : 1);
        EXPECT_EQ(title(step).toStdString(), stepTitle.toStdString())
            << "the set being chosen was replaced";
        xs_.screenshot(tag + "_waits");

        xs_.key("Escape", step);
        EXPECT_TRUE(XSession::waitFor(
            [&] { return shown("^" + stepTitle.toStdString() + "$").isEmpty(); }));
        if (deghosting) {
            // The single file came first: it is tried once the road is done.
            const QString alert = xs_.firstWindow("^Tonvantara Pro$", 60000);
            ASSERT_FALSE(alert.isEmpty()) << "the waiting raw file was not tried after the road";
            xs_.screenshot(tag + "_refused_raw");
            xs_.key("Return", alert);
            EXPECT_TRUE(XSession::waitFor([&] { return shown("^Tonvantara Pro$").isEmpty(); }));
        }
        const QString next = xs_.firstWindow("^Selected Photos - DSC", 60000);
        ASSERT_FALSE(next.isEmpty()) << "the waiting set did not come up once the step closed";
        EXPECT_TRUE(XSession::waitFor([&] { return active() == next; }))
            << "the waiting set's Selected Photos is not active";
        xs_.screenshot(tag + "_waited");
        xs_.key("Escape", next);
        EXPECT_TRUE(XSession::waitFor([&] { return shown("^Selected Photos").isEmpty(); }));
    }

    static constexpr QSize kScreen{1280, 800};
    XSession xs_{"handoff_xserver_"};
    std::unique_ptr<PrivateBus> bus_;
    QProcessEnvironment env_;
    tvtest::TempDir files_;
    fs::path tif_;
    QStringList three_, bracket_, otherSet_;
};

class HandOff : public HandOffBase, public ::testing::WithParamInterface<Case> {};

}  // namespace

TEST_P(HandOff, OneAndThreeFilesAreTakenAtOnceByTheOneProgram) {
    const std::string tag = GetParam().name;
    const QString front = bringFront(GetParam().front);
    if (front.isEmpty()) xs_.screenshot(tag + "_no_front");
    ASSERT_FALSE(front.isEmpty()) << "the window did not come to the front";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    xs_.screenshot(tag + "_front");

    // Three files, handed over while the program is active and while
    // another program is (a desktop hands files over from its file
    // manager): answered before the question, which then comes up in front
    // and active, so that the keys go to it, centred over the case's
    // window.
    QString said;
    for (const bool otherActive : {false, true}) {
        SCOPED_TRACE(otherActive ? "another program active" : "the program active");
        xs_.x({"xdotool", "windowactivate", "--sync", front.toStdString()});
        EXPECT_TRUE(XSession::waitFor([&] { return active() == front; }))
            << "the window is not in front";
        QProcess other;
        if (otherActive) {
            other.setProcessEnvironment(env_);
            other.start("xmessage", {"-geometry", "+1000+700", "another program"});
            ASSERT_TRUE(other.waitForStarted(tvtest::kWindowWaitMs));
            const auto theirs = [&] {
                const auto r =
                    xs_.x({"xdotool", "search", "--onlyvisible", "--class", "^xmessage$"});
                return QString::fromStdString(r.out).section('\n', 0, 0).trimmed();
            };
            ASSERT_TRUE(XSession::waitFor([&] { return !theirs().isEmpty(); }));
            xs_.x({"xdotool", "windowactivate", "--sync", theirs().toStdString()});
            ASSERT_TRUE(XSession::waitFor([&] { return active() == theirs(); }))
                << "the other program did not become active";
        }
        const int status = secondStart(three_, &said);
        EXPECT_EQ(status, 0) << "three files: " << said.toStdString();
        const QString question = xs_.firstWindow("^Several files$", 60000);
        ASSERT_FALSE(question.isEmpty()) << "no question";
        EXPECT_TRUE(XSession::waitFor([&] { return active() == question; }))
            << "the question is not the active window";
        expectCentredOver(question, front);
        xs_.screenshot(tag + (otherActive ? "_three_from_other" : "_three"));
        if (otherActive) {
            other.kill();
            other.waitForFinished(5000);
        }
        EXPECT_TRUE(strangers().isEmpty()) << "a second program runs";
        // Escape answers it as Cancel: nothing more opens, the program goes
        // on, and the window the question sat over has the keys again.
        xs_.key("Escape");
        EXPECT_TRUE(XSession::waitFor([&] { return shown("^Several files$").isEmpty(); }));
        EXPECT_TRUE(XSession::waitFor([&] { return active() == front; }))
            << "after Cancel the active window is " << active().toStdString() << " ("
            << title(active()).toStdString() << "), not the one that was";
    }
    EXPECT_EQ(xs_.program().state(), QProcess::Running);

    if (GetParam().front == Front::SelectedPhotos || GetParam().front == Front::Deghosting)
        expectNewSetWaits(front, tag);

    // One file: answered, and the document opens in the running program;
    // while a modal window is in front (an alert, the save panel) it waits,
    // told so in a notice (over the panel; at the screen's centre over the
    // alert, which it would hide), until the user closed
    // that window, and never opens behind it.
    EXPECT_EQ(secondStart({q(tif_)}, &said), 0) << "one file: " << said.toStdString();
    if (GetParam().front == Front::Alert || GetParam().front == Front::SavePanel) {
        EXPECT_TRUE(XSession::waitFor([&] { return active() != front; }))
            << "no notice that the file waits";
        const QString notice = active();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        xs_.screenshot(tag + "_one_waits");
        EXPECT_TRUE(shown("flower-rgb-contig-08").isEmpty()) << "opened behind the window";
        if (GetParam().front == Front::Alert) {
            // Over the alert it would hide it: at the screen's centre.
            const QRect at = xs_.settled(notice).frame();
            const QPoint centre(kScreen.width() / 2, kScreen.height() / 2);
            EXPECT_LE((at.center() - centre).manhattanLength(), 60)
                << "the notice over the alert is not at the screen's centre: "
                << title(notice).toStdString() << " (" << notice.toStdString() << ") at " << at.x()
                << "," << at.y() << " " << at.width() << "x" << at.height() << ", the alert "
                << front.toStdString() << " at " << xs_.settled(front).frame().x() << ","
                << xs_.settled(front).frame().y() << "; "
                << xs_.x({"xprop", "-id", notice.toStdString(), "WM_NORMAL_HINTS",
                          "WM_TRANSIENT_FOR"})
                       .out;
        } else {
            expectCentredOver(notice, front);
        }
        xs_.key("Return", notice);
        EXPECT_TRUE(XSession::waitFor([&] { return active() == front; }))
            << "the window in front did not get the keys back";
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_TRUE(shown("flower-rgb-contig-08").isEmpty()) << "opened behind the window";
        // Closed as a user closes it: Return on the alert, Escape on the panel.
        xs_.key(GetParam().front == Front::Alert ? "Return" : "Escape", front);
    }
    EXPECT_FALSE(xs_.firstWindow("flower-rgb-contig-08", 60000).isEmpty())
        << "the handed file did not open";
    EXPECT_TRUE(strangers().isEmpty()) << "a second program runs";
    xs_.screenshot(tag + "_one");
}

INSTANTIATE_TEST_SUITE_P(
    FrontWindows, HandOff,
    ::testing::Values(Case{Front::Start, "start"}, Case{Front::AdjustAndPreview, "adjust"},
                      Case{Front::FinishingTouch, "finishing"}, Case{Front::Batch, "batch"},
                      Case{Front::Alert, "alert"}, Case{Front::SelectedPhotos, "selected_photos"},
                      Case{Front::Deghosting, "deghosting"}, Case{Front::SavePanel, "save_panel"}),
    [](const auto& info) { return std::string(info.param.name); });

// The question sits over the frame the window manager draws now, also when
// the frame came after the program last saw its window move or resize (as
// on a busy machine, where the window manager frames a window late): Qt's
// widget keeps the margins of that last move, its window learns the new
// ones. Played here by the window manager's frame extents of the start
// window changed in place, the title bar's height moved to the bottom
// edge, so that the frame keeps its size and its centre moves down.
TEST_F(HandOffBase, TheQuestionSitsOverTheFrameAsTheWindowManagerHasItNow) {
    const QString front = bringFront(Front::Start);
    ASSERT_FALSE(front.isEmpty()) << "no start window";
    const Geometry was = xs_.settled(front);
    ASSERT_GT(was.top, was.bottom + 4) << "the frame has no title bar to move";
    const std::string extents = std::to_string(was.left) + "," + std::to_string(was.right) + "," +
                                std::to_string(was.bottom) + "," + std::to_string(was.top);
    xs_.x({"xprop", "-id", front.toStdString(), "-f", "_NET_FRAME_EXTENTS", "32c", "-set",
           "_NET_FRAME_EXTENTS", extents});
    ASSERT_TRUE(XSession::waitFor([&] { return xs_.geometry(front).top == was.bottom; }))
        << "the frame extents were not changed";
    xs_.x({"xdotool", "windowactivate", "--sync", front.toStdString()});
    QString said;
    EXPECT_EQ(secondStart(three_, &said), 0) << said.toStdString();
    const QString question = xs_.firstWindow("^Several files$", 60000);
    ASSERT_FALSE(question.isEmpty()) << "no question";
    expectCentredOver(question, front);
    xs_.screenshot("moved_frame");
    xs_.key("Escape", question);
    EXPECT_TRUE(XSession::waitFor([&] { return shown("^Several files$").isEmpty(); }));
}

// The question about files that come while an alert is up sits over the
// alert, and the notice for one file goes at the screen's centre, also
// when the program took in the alert's frame while the window manager was
// still building it (a busy machine sees it): the frame was then a pixel
// wide and high, Qt's widget keeps what it learnt at the alert's last
// move, and only the alert's window learns the finished frame. Played here
// by the alert's frame extents, set to a frame of a pixel as it moves and
// put back as the window manager had them.
TEST_F(HandOffBase, ANoticeOverAnAlertFramedLateGoesAtTheScreensCentre) {
    const QString alert = bringFront(Front::Alert);
    ASSERT_FALSE(alert.isEmpty()) << "no alert";
    const Geometry was = xs_.settled(alert);
    const auto setExtents = [&](std::int64_t left, std::int64_t right, std::int64_t top,
                                std::int64_t bottom) {
        // Cardinals: a negative margin is read back as one.
        const auto c = [](std::int64_t v) { return std::to_string(std::uint32_t(v)); };
        xs_.x({"xprop", "-id", alert.toStdString(), "-f", "_NET_FRAME_EXTENTS", "32c", "-set",
               "_NET_FRAME_EXTENTS", c(left) + "," + c(right) + "," + c(top) + "," + c(bottom)});
    };
    setExtents(0, 1 - was.w, 0, 1 - was.h);
    const int x = was.x - 200, y = was.y - 150;
    xs_.x({"xdotool", "windowmove", alert.toStdString(), std::to_string(x), std::to_string(y)});
    ASSERT_TRUE(XSession::waitFor([&] { return xs_.geometry(alert).x == x; }))
        << "the alert did not move";
    setExtents(was.left, was.right, was.top, was.bottom);
    ASSERT_TRUE(XSession::waitFor([&] { return xs_.geometry(alert).top == was.top; }));
    xs_.x({"xdotool", "windowactivate", "--sync", alert.toStdString()});

    // Three files: the question about them sits over the alert.
    QString said;
    EXPECT_EQ(secondStart(three_, &said), 0) << said.toStdString();
    const QString question = xs_.firstWindow("^Several files$", 60000);
    ASSERT_FALSE(question.isEmpty()) << "no question";
    expectCentredOver(question, alert);
    xs_.key("Escape", question);
    ASSERT_TRUE(XSession::waitFor([&] { return shown("^Several files$").isEmpty(); }));
    ASSERT_TRUE(XSession::waitFor([&] { return active() == alert; }));

    // One file: the notice that it waits goes at the screen's centre.
    EXPECT_EQ(secondStart({q(tif_)}, &said), 0) << said.toStdString();
    ASSERT_TRUE(XSession::waitFor([&] { return active() != alert; }))
        << "no notice that the file waits";
    const QString notice = active();
    const QRect at = xs_.settled(notice).frame();
    xs_.screenshot("alert_framed_late");
    EXPECT_LE((at.center() - QPoint(kScreen.width() / 2, kScreen.height() / 2)).manhattanLength(),
              60)
        << "the notice is not at the screen's centre: " << title(notice).toStdString() << " at "
        << at.x() << "," << at.y() << " " << at.width() << "x" << at.height();
    xs_.key("Return", notice);
    ASSERT_TRUE(XSession::waitFor([&] { return active() == alert; }));
    xs_.key("Return", alert);
    EXPECT_FALSE(xs_.firstWindow("flower-rgb-contig-08", 60000).isEmpty())
        << "the handed file did not open";
}

// A running program that does not answer (stopped here): the second start
// says so and ends once the documented wait (60 s) is over, and no second
// program takes its place beside it. The files it gave up on are never
// opened, also once the program runs again: a file handed over after that
// opens, the one given up on does not.
TEST_F(HandOffBase, ASecondStartWithoutAnswerEndsWithAMessage) {
    ASSERT_FALSE(bringFront(Front::Start).isEmpty()) << "no start window";
    ASSERT_EQ(kill(pid_t(xs_.program().processId()), SIGSTOP), 0);
    QString said;
    // Longer than the second start waits for its answer.
    QElapsedTimer waited;
    waited.start();
    const int status = secondStart({q(tif_)}, &said, 150000);
    const qint64 seconds = waited.elapsed() / 1000;
    kill(pid_t(xs_.program().processId()), SIGCONT);
    EXPECT_NE(status, 0) << said.toStdString();
    EXPECT_NE(status, -1) << "the second start did not end";
    EXPECT_TRUE(said.contains("did not answer")) << said.toStdString();
    EXPECT_TRUE(seconds >= 55 && seconds <= 75)
        << "the second start waited " << seconds << " s, where the program documents 60 s";
    EXPECT_TRUE(strangers().isEmpty()) << "a second program runs";

    // Requests are taken in order: once the later file is open, the earlier
    // request has been dealt with.
    EXPECT_EQ(secondStart({three_[1]}, &said), 0) << said.toStdString();
    EXPECT_FALSE(xs_.firstWindow("1layer", 60000).isEmpty()) << "the later file did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(shown("flower-rgb-contig-08").isEmpty())
        << "the file whose start gave up was opened after all";
    xs_.screenshot("given_up");
}

// The program with a photograph open: File > Close chosen in the workflow
// shortcuts window's bar closes it, and in the guided mode the menus offer no way
// back to it. A second start without files, as a desktop's launcher makes
// it, ends at once with 0 and brings it back, no second program beside.
// Closing both windows then ends the program.
TEST_F(HandOffBase, ASecondStartWithoutFilesBringsTheShortcutsWindowBack) {
    const fs::path jpeg = files_ / "harbour.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    const QString doc = xs_.firstWindow("harbour", 60000);
    const QString start = xs_.firstWindow("^Tonvantara [0-9]", 60000);
    ASSERT_FALSE(doc.isEmpty() || start.isEmpty()) << "no document or start window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The document window, which goes in front of the shortcuts window,
    // moved off its bar.
    xs_.x({"xdotool", "windowmove", "--sync", doc.toStdString(), "600", "420"});
    // File > Close: Load Photos…, Open…, Close. (The window hands the
    // keyboard on to the document window: a key would close that one.)
    const auto closeFromItsBar = [&](const QString& window) {
        menuItem(window, 1, {"Down", "Down", "Return"});
        return XSession::waitFor([&] { return shown("^Tonvantara [0-9]").isEmpty(); }, 30000);
    };
    ASSERT_TRUE(closeFromItsBar(start)) << "File > Close left the shortcuts window open";
    ASSERT_EQ(xs_.program().state(), QProcess::Running);

    QString said;
    EXPECT_EQ(secondStart({}, &said), 0) << said.toStdString();
    const QString back = xs_.firstWindow("^Tonvantara [0-9]", 60000);
    ASSERT_FALSE(back.isEmpty()) << "the shortcuts window did not come back";
    EXPECT_TRUE(strangers().isEmpty()) << "a second program runs";
    xs_.settled(back);
    xs_.screenshot("reopened_shortcuts_window");

    // The last window closed ends the program, through its quit.
    ASSERT_TRUE(closeFromItsBar(back));
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    xs_.key("ctrl+w");
    EXPECT_TRUE(xs_.program().waitForFinished(30000)) << "the program ran on without a window";
    EXPECT_EQ(xs_.program().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(xs_.program().exitCode(), 0);
}

// A second start needs no display of its own: started where no X server
// answers (a terminal whose display has gone), it hands its files over
// and ends. A file named on the command line that is not there is named on
// standard error; with none of the files there, the start ends with 1
// (also a first start, which then opens no program).
TEST_F(HandOffBase, SecondStartsWithoutDisplayAndWithMissingFiles) {
    const QString missing = q(files_ / "not-there.jpg");
    const QString folder = q(files_.path());
    QString said;
    EXPECT_EQ(secondStart({missing}, &said), 1) << "a first start of a missing file";
    EXPECT_TRUE(said.contains(missing + ": no such file")) << said.toStdString();

    ASSERT_FALSE(bringFront(Front::Start).isEmpty()) << "no start window";
    // A display nobody serves.
    int free = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free)) ||
           fs::exists("/tmp/.X" + std::to_string(free) + "-lock"))
        ++free;
    QProcessEnvironment noDisplay = env_;
    noDisplay.insert("DISPLAY", ":" + QString::number(free));
    noDisplay.remove("WAYLAND_DISPLAY");
    noDisplay.remove("QT_QPA_PLATFORM");

    struct Row {
        const char* name;
        QStringList files;
        int status;
        QStringList named;  // what standard error must name
        const char* opens;  // a window title that must come up, or null
    } rows[] = {
        {"one file", {q(tif_)}, 0, {}, "flower-rgb-contig-08"},
        {"one there, two not",
         {missing, three_[1], folder},
         0,
         {missing + ": no such file", folder + ": not a file"},
         "1layer"},
        {"none there",
         {missing, folder},
         1,
         {missing + ": no such file", folder + ": not a file"},
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(secondStart(r.files, &said, 50000, &noDisplay), r.status) << said.toStdString();
        for (const QString& n : r.named) EXPECT_TRUE(said.contains(n)) << said.toStdString();
        if (r.opens) {
            EXPECT_FALSE(xs_.firstWindow(r.opens, 60000).isEmpty()) << "not opened";
        }
    }
    EXPECT_TRUE(strangers().isEmpty()) << "a second program runs";
    EXPECT_EQ(xs_.program().state(), QProcess::Running);
    xs_.screenshot("no_display");
}
