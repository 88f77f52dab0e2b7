// The real program on a real X server (Xvfb with the openbox window manager),
// driven with xdotool as a user would: the start window opens whole on the
// screen with its menus unfolded, the What's New window ends without
// leaving the program locked, the keys and the menus act afterwards, and a
// document window shows its whole photograph. Screenshots of the screen
// go to build/screens/xserver_*.png.
#include "test_support.h"
#include "xserver_session.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

using tvtest::Geometry;
using tvtest::XSession;

class XServer : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string error = xs_.start(1280, 800);
        if (IsSkipped()) return;
        ASSERT_TRUE(error.empty()) << error;
    }
    void TearDown() override { xs_.stop(); }

    void expectOnScreen(const QString& id, const char* what) const {
        const Geometry g = xs_.geometry(id);
        SCOPED_TRACE(what);
        EXPECT_GE(g.frameTop(), 0) << "title bar above the screen";
        EXPECT_GE(g.x, 0);
        EXPECT_LE(g.x + g.w, 1280);
        EXPECT_LE(g.y + g.h, 800);
    }
    void startProgram(const QStringList& args) { ASSERT_TRUE(xs_.startProgram(TV_PROGRAM, args)); }

    tvtest::XSession xs_{"xserver_"};
    tvtest::TempDir files_;
};

}  // namespace

TEST_F(XServer, StartWindowWhatsNewAndTheMenusAfterIt) {
    startProgram({});
    // The shortcuts window, in guided mode on a fresh home: titled with the
    // program's name and version.
    const QString start = xs_.firstWindow("Tonvantara");
    ASSERT_FALSE(start.isEmpty()) << "no start window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xs_.screenshot("start");
    expectOnScreen(start, "start window");
    // Wide enough for the menu titles (seven menus do not fit in 300 px).
    EXPECT_GE(xs_.geometry(start).w, 300);

    // Tonvantara Pro > What's New…: the first menu's second item.
    xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    const Geometry g = xs_.geometry(start);
    xs_.x(
        {"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.key("Down");
    xs_.key("Down");
    xs_.key("Return");
    const QString whatsNew = xs_.firstWindow("What's new");
    ASSERT_FALSE(whatsNew.isEmpty()) << "What's New did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.screenshot("whats_new");
    expectOnScreen(whatsNew, "What's New");
    // Its OK button: 90 x 30 at 10 px from the right and 14 px from the
    // bottom edge.
    const Geometry n = xs_.geometry(whatsNew);
    xs_.x({"xdotool", "mousemove", std::to_string(n.x + n.w - 55), std::to_string(n.y + n.h - 29),
           "click", "1"});
    ASSERT_TRUE(xs_.waitFor([&] { return xs_.windows("What's new").isEmpty(); }))
        << "What's New stayed open";

    // The program is not locked: Ctrl+L opens the load panel, Escape closes
    // it, Ctrl+Q ends the program.
    xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    xs_.key("ctrl+l", start);
    const QString panel = xs_.firstWindow("Load photos");
    EXPECT_FALSE(panel.isEmpty()) << "Ctrl+L did nothing after What's New";
    xs_.screenshot("load_panel");
    if (!panel.isEmpty()) {
        expectOnScreen(panel, "load panel");
        xs_.key("Escape", panel);
        EXPECT_TRUE(xs_.waitFor([&] { return xs_.windows("Load photos").isEmpty(); }));
    }
    xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    xs_.key("ctrl+q", start);
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs))
        << "Ctrl+Q did not end the program";
}

TEST_F(XServer, DocumentWindowShowsTheWholePhotograph) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    const QString doc = xs_.firstWindow("venice");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xs_.screenshot("document");
    expectOnScreen(doc, "document window");
    // The 480 x 360 photograph fits the screen: the window shows all of it.
    const Geometry g = xs_.geometry(doc);
    // The photograph, its frame and the menu bar (at least 15 px) above it.
    EXPECT_GE(g.w, 480 + 2);
    EXPECT_GE(g.h, 360 + 2 + 15);
    // The window manager shows the window's own title, nothing appended,
    // and knows the program by its class, as its desktop entry does.
    const std::string name =
        xs_.x({"xprop", "-id", doc.toStdString(), "-notype", "_NET_WM_NAME"}).out;
    EXPECT_NE(name.find("= \"venice.jpg (zoomed to "), std::string::npos) << name;
    EXPECT_NE(name.find("%)\"\n"), std::string::npos) << name;
    const std::string wmClass = xs_.x({"xprop", "-id", doc.toStdString(), "WM_CLASS"}).out;
    EXPECT_NE(wmClass.find("\"tonvantara\", \"Tonvantara\""), std::string::npos) << wmClass;
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    xs_.key("ctrl+q", doc);
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs));
}

// Quit asks the edited document first: Cancel closes nothing and leaves the
// program able to quit again; the second Quit, answered "Don't Save", ends it.
TEST_F(XServer, QuitThenCancelClosesNothingAndQuitsLater) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    const QString doc = xs_.firstWindow("venice");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    const QString start = xs_.firstWindow("Tonvantara");
    ASSERT_FALSE(start.isEmpty()) << "no shortcuts window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // An unsaved change: Edit > Rotate 90° Clockwise, from the document
    // window's menu bar (the first menu, then two to the right).
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    const Geometry g = xs_.geometry(doc);
    xs_.x(
        {"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.key("Right");
    xs_.key("Right");
    xs_.key("Down");
    xs_.key("Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xs_.screenshot("quit_edited");

    // The question is an alert titled with the program's name; the
    // shortcuts window carries the name with the version.
    const auto question = [&] { return xs_.windows("^Tonvantara Pro$"); };
    ASSERT_TRUE(question().isEmpty());
    xs_.key("ctrl+q", doc);
    // The question comes up while everything is still open.
    ASSERT_TRUE(xs_.waitFor([&] { return !question().isEmpty(); })) << "no question on Quit";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.screenshot("quit_question");
    EXPECT_FALSE(xs_.windows("venice").isEmpty());
    EXPECT_FALSE(xs_.windows("^Tonvantara [0-9]").isEmpty());
    // "Cancel": the second button (Save, Cancel, Don't Save).
    xs_.key("Tab");
    xs_.key("space");
    ASSERT_TRUE(xs_.waitFor([&] { return question().isEmpty(); })) << "the question stayed";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.screenshot("quit_cancelled");
    EXPECT_EQ(xs_.program().state(), QProcess::Running) << "Cancel ended the program";
    EXPECT_FALSE(xs_.windows("venice").isEmpty()) << "the document window closed";
    EXPECT_FALSE(xs_.windows("^Tonvantara [0-9]").isEmpty()) << "the shortcuts window closed";

    // Quit again: asked again; "Don't Save" (the third button) ends it.
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    xs_.key("ctrl+q", doc);
    ASSERT_TRUE(xs_.waitFor([&] { return !question().isEmpty(); }))
        << "the second Quit asked nothing";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.key("Tab");
    xs_.key("Tab");
    xs_.key("space");
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs))
        << "the second Quit did not end the program";
}

// The save question has a Cancel: Escape and the window manager's close
// (Alt+F4) answer it as Cancel, from Quit as from closing the document's
// window: nothing closes and the program goes on.
TEST_F(XServer, EscapeAndAltF4AnswerTheSaveQuestionAsCancel) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    startProgram({q(jpeg)});
    QString doc = xs_.firstWindow("venice");
    ASSERT_FALSE(doc.isEmpty()) << "no document window";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // An unsaved change: Edit > Rotate 90° Clockwise by the menu's keys.
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    xs_.key("alt+e", doc);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.key("Down");
    xs_.key("Return");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto question = [&] { return xs_.windows("^Tonvantara Pro$"); };
    const struct {
        const char* name;
        const char* asks;  // the keys that bring the question
        const char* answers;
    } cases[] = {
        {"Quit, then Escape", "ctrl+q", "Escape"},
        {"Quit, then Alt+F4", "ctrl+q", "alt+F4"},
        {"Close, then Escape", "ctrl+w", "Escape"},
        {"Close, then Alt+F4", "ctrl+w", "alt+F4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        doc = xs_.firstWindow("venice");
        ASSERT_FALSE(doc.isEmpty()) << "the document window closed";
        xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
        xs_.key(c.asks, doc);
        ASSERT_TRUE(xs_.waitFor([&] { return !question().isEmpty(); }))
            << "no question: the rotation made no change?";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const QString asked = question().first();
        xs_.x({"xdotool", "windowactivate", "--sync", asked.toStdString()});
        xs_.key(c.answers);
        const bool gone = xs_.waitFor([&] { return question().isEmpty(); });
        if (!gone) xs_.screenshot(std::string("save_question_stayed_") + c.answers);
        ASSERT_TRUE(gone) << "the question stayed";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(xs_.program().state(), QProcess::Running) << "the program ended";
        EXPECT_FALSE(xs_.windows("venice").isEmpty()) << "the document window closed";
    }
    xs_.screenshot("save_question_cancelled");
    // Quit, answered "Don't Save" (the third button), ends it.
    doc = xs_.firstWindow("venice");
    xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
    xs_.key("ctrl+q", doc);
    ASSERT_TRUE(xs_.waitFor([&] { return !question().isEmpty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xs_.key("Tab");
    xs_.key("Tab");
    xs_.key("space");
    EXPECT_TRUE(xs_.program().waitForFinished(tvtest::kWindowWaitMs))
        << "Don't Save did not end the program";
}

// The shortcuts window opens where it was at the previous start: three
// starts in a row give the same rectangle, on a small and a large screen
// (it once opened lower at each start at 1600 x 1000).
namespace {

class XServerScreens : public ::testing::TestWithParam<QSize> {
  protected:
    void SetUp() override {
        const std::string error = xs_.start(GetParam().width(), GetParam().height());
        if (IsSkipped()) return;
        ASSERT_TRUE(error.empty()) << error;
    }
    void TearDown() override { xs_.stop(); }
    std::string tag() const {
        return std::to_string(GetParam().width()) + "x" + std::to_string(GetParam().height());
    }
    tvtest::XSession xs_{"xserver_"};
};

}  // namespace

TEST_P(XServerScreens, ShortcutsWindowKeepsItsPlaceOverThreeStarts) {
    std::vector<Geometry> seen;
    QStringList stored;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        ASSERT_TRUE(xs_.startProgram(TV_PROGRAM, {}));
        ASSERT_FALSE(xs_.firstWindow("Tonvantara", 60000).isEmpty()) << "no start window";
        // Found again once settled: Qt may have made its window anew.
        QString start = xs_.firstWindow("Tonvantara");
        ASSERT_FALSE(start.isEmpty()) << "the start window went";
        seen.push_back(xs_.settled(start));
        start = xs_.firstWindow("Tonvantara");
        xs_.screenshot("shortcuts_" + tag() + "_start" + std::to_string(run + 1));
        // On a busy machine the window may take the focus late: the key
        // goes once it has it.
        xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
        xs_.waitFor([&] {
            return QString::fromStdString(xs_.x({"xdotool", "getactivewindow"}).out).trimmed() ==
                   start;
        });
        xs_.key("ctrl+q", start);
        ASSERT_TRUE(xs_.program().waitForFinished(60000)) << "Ctrl+Q did not end the program";
        const auto ini = tvtest::read_file(xs_.home() / "config" / "kelvory" / "Tonvantara.ini");
        for (const QString& line :
             QString::fromUtf8(
                 QByteArray(reinterpret_cast<const char*>(ini.data()), qsizetype(ini.size())))
                 .split('\n'))
            if (line.startsWith("InterfaceGuidedModeWinRect")) stored << line;
    }
    SCOPED_TRACE(stored.join(" | ").toStdString());
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].x, seen[0].x) << "start " << i + 1;
        EXPECT_EQ(seen[i].y, seen[0].y) << "start " << i + 1;
        EXPECT_EQ(seen[i].w, seen[0].w) << "start " << i + 1;
        EXPECT_EQ(seen[i].h, seen[0].h) << "start " << i + 1;
    }
    EXPECT_GE(seen[0].frameTop(), 0) << "title bar above the screen";
    EXPECT_LE(seen[0].y + seen[0].h, GetParam().height()) << "below the screen";
}

// Ctrl+B twice: the second Batch Processing window opens below and to the
// right of the first, both whole on the screen, not exactly over it, and
// it is the one the close key then closes.
TEST_P(XServerScreens, ASecondBatchWindowOpensOffsetFromTheFirst) {
    ASSERT_TRUE(xs_.startProgram(TV_PROGRAM, {}));
    const QString start = xs_.firstWindow("^Tonvantara [0-9]", 60000);
    ASSERT_FALSE(start.isEmpty()) << "no start window";
    xs_.settled(start);
    std::vector<QString> opened;
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("window " + std::to_string(n));
        const QString from = n == 1 ? start : opened.back();
        xs_.x({"xdotool", "windowactivate", "--sync", from.toStdString()});
        xs_.key("ctrl+b", from);
        QString added;
        ASSERT_TRUE(xs_.waitFor(
            [&] {
                for (const QString& w : xs_.windows("^Batch Processing$"))
                    if (std::find(opened.begin(), opened.end(), w) == opened.end() &&
                        xs_.geometry(w).w > 200)
                        added = w;
                return !added.isEmpty();
            },
            60000))
            << "Ctrl+B opened no window";
        opened.push_back(added);
    }
    const Geometry first = xs_.settled(opened[0]);
    const Geometry second = xs_.settled(opened[1]);
    xs_.screenshot("batch_twice_" + tag());
    EXPECT_GE(second.x - first.x, 10) << "not offset to the right";
    EXPECT_GE(second.y - first.y, 10) << "not offset downwards";
    for (const Geometry& g : {first, second}) {
        EXPECT_GE(g.frameTop(), 0) << "title bar above the screen";
        EXPECT_GE(g.x - g.left, 0);
        EXPECT_LE(g.x + g.w + g.right, GetParam().width());
        EXPECT_LE(g.y + g.h + g.bottom, GetParam().height());
    }
    // The second is active: the close key closes it and leaves the first.
    ASSERT_TRUE(xs_.waitFor([&] {
        return QString::fromStdString(xs_.x({"xdotool", "getactivewindow"}).out).trimmed() ==
               opened[1];
    })) << "the new window is not the active one";
    const auto shown = [&] {
        QStringList big;
        for (const QString& w : xs_.windows("^Batch Processing$"))
            if (xs_.geometry(w).w > 200) big << w;
        return big;
    };
    xs_.key("alt+F4");
    EXPECT_TRUE(xs_.waitFor([&] { return shown().size() == 1; }));
    EXPECT_TRUE(shown().contains(opened[0])) << "the first one went";
}

INSTANTIATE_TEST_SUITE_P(Screens, XServerScreens,
                         ::testing::Values(QSize(1280, 800), QSize(1600, 1000)),
                         [](const auto& info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });

// Closed by the window manager (Alt+F4, its close request) or by its keys, a
// window of the merge road ends as its Cancel does: Merge to HDR Options,
// which has none, takes its untitled document with it. Nothing is left
// that the user never saw, so Quit asks no question.
TEST_F(XServer, WindowsClosedByTheWindowManagerLeaveNothingToAsk) {
    TV_REQUIRE_TESTDATA();
    const fs::path folder = tvtest::shared_testdata() / "brackets/stlouis_arch";
    QStringList photos;
    for (const char* f : {"StLouisArchMultExpEV-1.82.jpeg", "StLouisArchMultExpEV+1.18.jpeg",
                          "StLouisArchMultExpEV+4.09.jpeg"}) {
        fs::copy_file(folder / f, files_ / f, fs::copy_options::overwrite_existing);
        photos << q(files_ / f);
    }
    // The road: "Several files" (OK merges), Selected Photos (Return), Merge
    // to HDR Options; each row closes the window of its stage.
    const char* const titles[] = {"Several files", "Selected Photos", "Merge to HDR Options"};
    const struct {
        const char* name;
        int stage;
        const char* keys;
        const char* shot;
    } cases[] = {
        {"Merge to HDR Options by Alt+F4", 2, "alt+F4", "merge_altf4"},
        {"Merge to HDR Options by Escape", 2, "Escape", "merge_escape"},
        {"Merge to HDR Options by Ctrl+W", 2, "ctrl+w", "merge_ctrlw"},
        {"Selected Photos by Alt+F4", 1, "alt+F4", "selected_altf4"},
        {"Several files by Alt+F4", 0, "alt+F4", "several_altf4"},
    };
    const auto question = [&] { return xs_.windows("^Tonvantara Pro$"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startProgram(photos);
        QString shown;
        for (int stage = 0; stage <= c.stage; ++stage) {
            if (stage > 0) {
                xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
                xs_.key("Return");
            }
            shown = xs_.firstWindow(titles[stage]);
            ASSERT_FALSE(shown.isEmpty()) << "no " << titles[stage];
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
        xs_.key(c.keys);
        ASSERT_TRUE(xs_.waitFor([&] {
            for (const char* t : titles)
                if (!xs_.windows(t).isEmpty()) return false;
            return true;
        })) << "the window stayed";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        xs_.screenshot(std::string("closed_by_wm_") + c.shot);
        EXPECT_TRUE(xs_.windows("StLouis").isEmpty()) << "a document window opened";
        const QString start = xs_.firstWindow("^Tonvantara [0-9]");
        ASSERT_FALSE(start.isEmpty()) << "no start window to quit from";
        xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
        xs_.key("ctrl+q", start);
        bool asked = false;
        const bool ended = xs_.waitFor([&] {
            asked = asked || !question().isEmpty();
            return xs_.program().waitForFinished(200);
        });
        EXPECT_FALSE(asked) << "Quit asked about a document the user never saw";
        EXPECT_TRUE(ended) << "Quit did not end the program";
        if (!ended) {
            xs_.program().kill();
            xs_.program().waitForFinished(5000);
        }
    }
}

// The windows opened over a document (or beside it) are the active window
// once open, and end as their Cancel when the window manager closes them: the window goes with
// whatever it showed beside it (the adjustments window's histogram panel), the document keeps its
// window, nothing modal stays behind, and the unchanged document lets Quit end the program without
// a question.
TEST_F(XServer, WindowsOverADocumentClosedByTheWindowManagerEndAsCancel) {
    const fs::path jpeg = files_ / "venice.jpg";
    fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", jpeg);
    // The HDR Viewer needs a 32-bit document.
    const fs::path hdr = files_ / "venice_mesh.hdr";
    fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
    // How each window opens from the document window's menu bar: the keys
    // after a click on its first menu ("" when `shortcut` opens it).
    // Moving to a menu by key marks its first item that can be chosen; in
    // Edit that is Adjust HDR Image (Undo and Redo have nothing to do).
    const struct {
        const char* name;
        const char* shortcut;
        std::vector<std::string> menuKeys;
        const char* title;
        const char* shot;
        bool hdrDocument = false;
    } cases[] = {
        {"Preferences", "", {"Down", "Down", "Down"}, "^Preferences$", "preferences"},
        // The first item of View the 32-bit document can choose.
        {"HDR Viewer", "", {"Right", "Right", "Right"}, "^HDR Viewer", "hdr_viewer", true},
        {"Batch Processing by Ctrl+B", "ctrl+b", {}, "^Batch Processing$", "batch"},
        {"Batch Convert",
         "",
         {"Right", "Right", "Right", "Right", "Down"},
         "^Batch Convert$",
         "convert"},
        {"the adjustments window", "", {"Right", "Right"}, "^Adjust & Preview", "adjust"},
        {"Unwrap Mirror Ball",
         "",
         {"Right", "Right", "Down", "Down", "Down", "Down"},
         "^Unwrap Mirror Ball",
         "remap"},
        {"Finishing Touch",
         "",
         {"Right", "Right", "Down", "Down", "Down", "Down", "Down", "Down", "Down"},
         "^Finishing Touch",
         "finishing"},
    };
    // The titles of the program's visible windows, each once.
    const auto titles = [&] {
        QStringList seen;
        const auto r = xs_.x({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                              std::to_string(xs_.program().processId())});
        for (const QString& w : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
            const QString t =
                QString::fromStdString(xs_.x({"xdotool", "getwindowname", w.toStdString()}).out)
                    .trimmed();
            if (!seen.contains(t)) seen << t;
        }
        seen.sort();
        return seen;
    };
    const auto question = [&] { return xs_.windows("^Tonvantara Pro$"); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startProgram({q(c.hdrDocument ? hdr : jpeg)});
        QString doc = xs_.firstWindow("^venice");
        ASSERT_FALSE(doc.isEmpty()) << "no document window";
        ASSERT_FALSE(xs_.firstWindow("^Tonvantara [0-9]").isEmpty()) << "no shortcuts window";
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const QStringList before = titles();

        xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
        if (*c.shortcut) {
            xs_.key(c.shortcut, doc);
        } else {
            const Geometry g = xs_.geometry(doc);
            xs_.x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10),
                   "click", "1"});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (const std::string& k : c.menuKeys) xs_.key(k);
            xs_.key("Return");
        }
        const QString shown = xs_.firstWindow(c.title);
        if (shown.isEmpty()) xs_.screenshot(std::string("closed_by_wm_no_") + c.shot);
        ASSERT_FALSE(shown.isEmpty()) << "the window did not open";
        // The window the user opened is the active one by itself: the close
        // key goes to it, not to the document behind.
        const bool active = xs_.waitFor([&] {
            return QString::fromStdString(xs_.x({"xdotool", "getactivewindow"}).out).trimmed() ==
                   shown;
        });
        EXPECT_TRUE(active) << "not the active window once open";
        if (!active) xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
        xs_.key("alt+F4");
        const bool closed = xs_.waitFor([&] { return xs_.windows(c.title).isEmpty(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        xs_.screenshot(std::string("closed_by_wm_") + c.shot);
        EXPECT_TRUE(closed) << "the window stayed";
        // As before it opened: the document and the shortcuts window, no
        // panel or alert left over.
        EXPECT_EQ(titles().join(" | ").toStdString(), before.join(" | ").toStdString());

        doc = xs_.firstWindow("^venice");
        ASSERT_FALSE(doc.isEmpty()) << "the document lost its window";
        xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
        xs_.key("ctrl+q", doc);
        bool asked = false;
        const bool ended = xs_.waitFor([&] {
            asked = asked || !question().isEmpty();
            return xs_.program().waitForFinished(200);
        });
        EXPECT_FALSE(asked) << "Quit asked about an unchanged document";
        EXPECT_TRUE(ended) << "Quit did not end the program";
        if (!ended) {
            xs_.program().kill();
            xs_.program().waitForFinished(5000);
        }
    }
}

// The deghosting window, reached with "Show options to remove ghosts"
// ticked in Merge to HDR Options, ends as its Cancel when the window manager
// closes it: the merge stops, no document is left without a window, and Quit
// asks nothing.
TEST_F(XServer, DeghostingWindowClosedByTheWindowManagerEndsTheMerge) {
    TV_REQUIRE_TESTDATA();
    const fs::path folder = tvtest::shared_testdata() / "brackets/stlouis_arch";
    QStringList photos;
    for (const char* f : {"StLouisArchMultExpEV-1.82.jpeg", "StLouisArchMultExpEV+1.18.jpeg",
                          "StLouisArchMultExpEV+4.09.jpeg"}) {
        fs::copy_file(folder / f, files_ / f, fs::copy_options::overwrite_existing);
        photos << q(files_ / f);
    }
    startProgram(photos);
    QString shown;
    for (const char* title : {"Several files", "Selected Photos", "Merge to HDR Options"}) {
        if (!shown.isEmpty()) {
            xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
            xs_.key("Return");
        }
        shown = xs_.firstWindow(title);
        ASSERT_FALSE(shown.isEmpty()) << "no " << title;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    // Tick "Show options to remove ghosts" (the second row, below the
    // alignment row) by its label; Return then presses the default button.
    const Geometry g = xs_.geometry(shown);
    xs_.x({"xdotool", "windowactivate", "--sync", shown.toStdString()});
    xs_.x(
        {"xdotool", "mousemove", std::to_string(g.x + 80), std::to_string(g.y + 55), "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xs_.screenshot("deghost_options");
    xs_.key("Return");
    const QString deghost = xs_.firstWindow("^Deghosting$", 60000);
    if (deghost.isEmpty()) xs_.screenshot("deghost_none");
    ASSERT_FALSE(deghost.isEmpty()) << "the deghosting window did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    xs_.x({"xdotool", "windowactivate", "--sync", deghost.toStdString()});
    xs_.key("alt+F4");
    const bool closed = xs_.waitFor([&] {
        return xs_.windows("^Deghosting$").isEmpty() &&
               xs_.windows("Merge to HDR Options").isEmpty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    xs_.screenshot("closed_by_wm_deghosting");
    EXPECT_TRUE(closed) << "the window stayed";
    // A merge that went on would show its document within seconds.
    EXPECT_FALSE(xs_.waitFor([&] { return !xs_.windows("StLouis").isEmpty(); }, 8000))
        << "the merge went on to a document window";

    const QString start = xs_.firstWindow("^Tonvantara [0-9]");
    ASSERT_FALSE(start.isEmpty()) << "no start window to quit from";
    xs_.x({"xdotool", "windowactivate", "--sync", start.toStdString()});
    xs_.key("ctrl+q", start);
    bool asked = false;
    const bool ended = xs_.waitFor([&] {
        asked = asked || !xs_.windows("^Tonvantara Pro$").isEmpty();
        return xs_.program().waitForFinished(200);
    });
    EXPECT_FALSE(asked) << "Quit asked about a document the user never saw";
    EXPECT_TRUE(ended) << "Quit did not end the program";
}
