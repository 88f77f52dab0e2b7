// The adjustments window of the real program on a real X server (Xvfb with
// the openbox window manager) at two screen sizes, opened from the Edit
// menu as a user opens it: the window and its frame fit the screen, so the
// title bar and the Undo / Redo / Next: Finish row are on it, and the
// histogram panel leaves the settings column alone; the loupe opened by a
// click on the preview stays above the window at every later click, and
// the brush panel at every stroke painted on the preview.
// Screenshots of the screen go to build/screens/adjustments_xserver_*.png.
#include "test_support.h"
#include "xserver_session.h"

#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

using tvtest::Geometry;

struct Screen {
    int w, h;
};

class AdjustmentsXServer : public ::testing::TestWithParam<Screen> {
  protected:
    void SetUp() override {
        const Screen s = GetParam();
        const std::string error = xs_.start(s.w, s.h);
        if (IsSkipped()) return;
        ASSERT_TRUE(error.empty()) << error;
    }
    void TearDown() override { xs_.stop(); }

    // Starts the program on `picture` and opens Edit > Adjust HDR Image…
    // as a user does: the first menu opened by a click, then two menus to
    // the right. The adjustments window, or empty.
    QString openAdjustments(const fs::path& picture) {
        xs_.program().setProcessEnvironment(xs_.env());
        xs_.program().start(TV_PROGRAM, {q(picture)});
        if (!xs_.program().waitForStarted(tvtest::kWindowWaitMs)) return {};
        const QString doc = xs_.firstWindow(picture.stem().string());
        if (doc.isEmpty()) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        xs_.x({"xdotool", "windowactivate", "--sync", doc.toStdString()});
        const Geometry g = xs_.geometry(doc);
        xs_.x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click",
               "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        xs_.key("Right");
        xs_.key("Right");
        // Moving to a menu by key marks its first item that can be chosen.
        xs_.key("Return");
        return xs_.firstWindow("Adjust & Preview");
    }

    // Bottom-to-top place of the window `id` in the window manager's
    // stacking (_NET_CLIENT_LIST_STACKING), or -1.
    int stackingPlace(const QString& id) const {
        const auto r = xs_.x({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
        const QStringList list =
            QString::fromStdString(r.out).section('#', 1).split(',', Qt::SkipEmptyParts);
        for (int i = 0; i < list.size(); ++i)
            if (list[i].trimmed().toULongLong(nullptr, 16) == id.toULongLong()) return i;
        return -1;
    }

    tvtest::XSession xs_{"adjustments_xserver_"};
    tvtest::TempDir files_;
};

}  // namespace

TEST_P(AdjustmentsXServer, WindowFitsTheScreenAndThePanelLeavesTheColumn) {
    const Screen s = GetParam();
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const fs::path hdr = files_ / "cylinder.hdr";
    fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
    const QString adjust = openAdjustments(hdr);
    if (adjust.isEmpty()) xs_.screenshot(size + "_no_window");
    ASSERT_FALSE(adjust.isEmpty()) << "the adjustments window did not open";
    // The preview renders, then the histogram panel shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    xs_.screenshot(size);

    const QRect screen(0, 0, s.w, s.h);
    const Geometry a = xs_.geometry(adjust);
    EXPECT_GT(a.top, 0) << "framed by the window manager";
    EXPECT_TRUE(screen.contains(a.frame()))
        << "frame " << a.frame().x() << "," << a.frame().y() << " " << a.frame().width() << "x"
        << a.frame().height();
    // It uses the screen: the opening frame is the available area less a
    // margin of 30 on the left and 1 at the top.
    EXPECT_GE(a.frame().width(), s.w - 30 - 2);
    EXPECT_GE(a.frame().height(), s.h - 1 - 2);

    // The histogram panel: right of the settings column (400 px and its
    // margins), on the screen, in the window's bottom right corner.
    // It has no title of its own: the program's window of its size
    // (300 x 190 and its tabs).
    QString histo;
    xs_.waitFor([&] {
        const auto r = xs_.x({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                              std::to_string(xs_.program().processId())});
        for (const QString& w : QString::fromStdString(r.out).split('\n', Qt::SkipEmptyParts)) {
            const Geometry g = xs_.geometry(w);
            if (g.w >= 250 && g.w <= 420 && g.h >= 150 && g.h <= 320) histo = w;
        }
        return !histo.isEmpty();
    });
    if (histo.isEmpty()) {
        ADD_FAILURE() << "no histogram panel";
    } else {
        const Geometry h = xs_.geometry(histo);
        EXPECT_TRUE(screen.contains(h.frame()));
        EXPECT_GE(h.frame().left(), a.x + 410) << "over the settings column";
        EXPECT_GE(h.frame().right(), a.x + a.w - 30);
        EXPECT_GE(h.frame().top(), a.y + a.h / 2);
    }
    xs_.x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
    xs_.key("ctrl+q");
    xs_.program().waitForFinished(10000);
}

// A click on the preview opens the loupe; each later click moves it and
// brings the adjustments window, which takes the screen, to the front: the
// loupe stays above it, in sight with the new place.
TEST_P(AdjustmentsXServer, TheLoupeStaysAboveTheWindowAtEveryClick) {
    TV_REQUIRE_TESTDATA();
    const Screen s = GetParam();
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const fs::path hdr = files_ / "atrium.hdr";  // 1024 x 676
    fs::copy_file(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", hdr);
    const QString adjust = openAdjustments(hdr);
    ASSERT_FALSE(adjust.isEmpty()) << "the adjustments window did not open";
    // The preview renders (the picture, fitted, in the middle of the window).
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const Geometry a = xs_.geometry(adjust);
    // Places on the picture, left of where a panel opens beside it.
    const QPoint places[] = {{a.x + a.w * 40 / 100, a.y + a.h * 40 / 100},
                             {a.x + a.w * 47 / 100, a.y + a.h * 55 / 100},
                             {a.x + a.w * 36 / 100, a.y + a.h * 62 / 100}};
    QString loupe;
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("click " + std::to_string(n + 1));
        const QPoint p = places[n];
        if (!loupe.isEmpty()) {
            ASSERT_FALSE(xs_.geometry(loupe).frame().contains(p)) << "the click is on the loupe";
        }
        auto click = [&] {
            xs_.x({"xdotool", "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()),
                   "click", "1"});
        };
        if (loupe.isEmpty()) {
            // A busy machine may still be laying the window out: clicked
            // again until the loupe opens.
            ASSERT_TRUE(xs_.waitFor([&] {
                click();
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                return !xs_.windows("Loupe - atrium").isEmpty();
            })) << "no loupe";
            loupe = xs_.firstWindow("Loupe - atrium");
            ASSERT_FALSE(loupe.isEmpty()) << "no loupe";
        } else {
            click();
        }
        // The window manager has taken the click (and raised the window)
        // once the window it activates is the adjustments window.
        xs_.x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
        int over = -1, under = -1;
        EXPECT_TRUE(xs_.waitFor([&] {
            over = stackingPlace(loupe), under = stackingPlace(adjust);
            return over >= 0 && under >= 0 && over > under;
        })) << "the loupe at place "
            << over << " of the stacking, the adjustments window at " << under;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    xs_.screenshot(size + "_loupe");
    xs_.x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
    xs_.key("ctrl+q");
    xs_.program().waitForFinished(10000);
}

// "Brush: Colors" opens the brush panel over the settings column; each
// stroke the user paints on the preview brings the adjustments window, which
// takes the screen, to the front: the panel stays above it, with its Undo and
// Clear All in sight.
TEST_P(AdjustmentsXServer, TheBrushPanelStaysAboveTheWindowAtEveryStroke) {
    TV_REQUIRE_TESTDATA();
    const Screen s = GetParam();
    const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
    const fs::path hdr = files_ / "atrium.hdr";  // 1024 x 676
    fs::copy_file(tvtest::shared_testdata() / "hdr/mpi_atrium_3.hdr", hdr);
    const QString adjust = openAdjustments(hdr);
    ASSERT_FALSE(adjust.isEmpty()) << "the adjustments window did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const Geometry a = xs_.geometry(adjust);
    // "Brush: Colors" in the row over the preview, under the menu bar,
    // right of the settings column (400 px and its margins), "Preview" and
    // "Split".
    const QPoint button(a.x + 587, a.y + 38);
    QString panel;
    // A busy machine may still be laying the window out: clicked again
    // until the panel opens (a second click only keeps the button on).
    const bool opened = xs_.waitFor([&] {
        xs_.x({"xdotool", "mousemove", "--sync", std::to_string(button.x()),
               std::to_string(button.y()), "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return !xs_.windows("Brush / Lasso Tool").isEmpty();
    });
    if (!opened) xs_.screenshot(size + "_no_brush_panel");
    ASSERT_TRUE(opened) << "no brush panel";
    panel = xs_.firstWindow("Brush / Lasso Tool");
    ASSERT_FALSE(panel.isEmpty()) << "no brush panel";
    // Strokes on the picture, right of the panel.
    const QPoint places[] = {{a.x + a.w * 40 / 100, a.y + a.h * 40 / 100},
                             {a.x + a.w * 55 / 100, a.y + a.h * 55 / 100},
                             {a.x + a.w * 45 / 100, a.y + a.h * 58 / 100}};
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE("stroke " + std::to_string(n + 1));
        const QPoint p = places[n];
        ASSERT_FALSE(xs_.geometry(panel).frame().intersects(QRect(p, QSize(90, 1))))
            << "the stroke is on the panel";
        std::vector<std::string> drag = {
            "xdotool",   "mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()),
            "mousedown", "1"};
        for (int dx = 10; dx <= 90; dx += 10)
            drag.insert(drag.end(), {"sleep", "0.04", "mousemove", "--sync",
                                     std::to_string(p.x() + dx), std::to_string(p.y())});
        xs_.x(drag);
        // The window manager has taken the press (and raised the window)
        // once the window it activates is the adjustments window.
        xs_.x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
        int over = -1, under = -1;
        EXPECT_TRUE(xs_.waitFor([&] {
            over = stackingPlace(panel), under = stackingPlace(adjust);
            return over >= 0 && under >= 0 && over > under;
        })) << "the brush panel at place "
            << over << " of the stacking, the adjustments window at " << under;
        // The preview marks a colour stroke while the button is held.
        if (n == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            xs_.screenshot(size + "_brush");
        }
        xs_.x({"xdotool", "mouseup", "1"});
    }
    xs_.x({"xdotool", "windowactivate", "--sync", adjust.toStdString()});
    xs_.key("ctrl+q");
    xs_.program().waitForFinished(10000);
}

INSTANTIATE_TEST_SUITE_P(Screens, AdjustmentsXServer,
                         ::testing::Values(Screen{1600, 1000}, Screen{1280, 800}),
                         [](const ::testing::TestParamInfo<Screen>& i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });
