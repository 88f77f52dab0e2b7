// The windows that keep their place, in the real program on a real X server
// (Xvfb with the openbox window manager), taken from a screen of one size
// to one of the other and back, as a laptop goes on and off a monitor
// (1600 x 1000 and 1280 x 800, the settings carried from one session to
// the next): at the size it was used at, a window comes back exactly where
// it was; at the other its whole frame is on the screen. The start window,
// which stores the place the user gave it, is first moved near the bottom
// of the screen. Screenshots go to
// build/screens/places_xserver_*.png.
#include "test_support.h"
#include "xserver_session.h"

#include <QFile>
#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <memory>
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

enum class Doc { None, Hdr, Jpeg };
// What place the user gives the window first: none, near the bottom of the
// screen (the start window's left edge is always the screen's), or near its
// far corner.
enum class Move { None, Down, Corner };

struct Kind {
    const char* name;
    const char* title;  // a pattern of the window's title
    Doc doc;
    Move move;
};

struct Order {
    Kind kind;
    QSize first, other;
};

std::string sizeName(QSize s) {
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

class Places : public ::testing::TestWithParam<Order> {
  protected:
    fs::path ini(const XSession& xs) const { return xs.home() / "config" / "kelvory"; }

    // One session at `size`: the program started with the settings of the
    // sessions before, the window opened, moved when `move`, closed as the
    // user closes it; its settled geometry.
    Geometry session(QSize size, int number, Move move) {
        const Kind& kind = GetParam().kind;
        const std::string tag =
            std::string(kind.name) + "_" + std::to_string(number) + "_" + sizeName(size);
        SCOPED_TRACE(tag);
        auto xs = std::make_unique<XSession>("places_xserver_");
        const std::string error = xs->start(size.width(), size.height());
        if (IsSkipped()) return {};
        EXPECT_TRUE(error.empty()) << error;
        if (!error.empty()) return {};
        fs::create_directories(ini(*xs));
        if (fs::exists(settings_ / "Tonvantara.ini"))
            fs::copy_file(settings_ / "Tonvantara.ini", ini(*xs) / "Tonvantara.ini",
                          fs::copy_options::overwrite_existing);

        QStringList args;
        fs::path file;
        if (kind.doc == Doc::Hdr) file = files_ / "cylinder.hdr";
        if (kind.doc == Doc::Jpeg) file = files_ / "venice.jpg";
        if (!file.empty()) args << q(file);
        EXPECT_TRUE(xs->startProgram(TV_PROGRAM, args));
        const QString from =
            xs->firstWindow(kind.doc == Doc::None ? "^Tonvantara [0-9]"
                                                  : (kind.doc == Doc::Hdr ? "cylinder" : "venice"),
                            60000);
        EXPECT_FALSE(from.isEmpty()) << "the program showed no window";
        if (from.isEmpty()) return {};
        xs->settled(from);
        const QString id = open(*xs, from);
        if (id.isEmpty()) xs->screenshot(tag + "_not_open");
        EXPECT_FALSE(id.isEmpty()) << "the window did not open";
        if (id.isEmpty()) return {};
        Geometry g = xs->settled(id);
        if (move != Move::None) {
            // Near the far edge of this screen: whole here, but not on a
            // smaller one.
            const int x = move == Move::Corner ? size.width() - g.w - g.right - 12 : g.x;
            xs->x({"xdotool", "windowmove", id.toStdString(), std::to_string(x),
                   std::to_string(size.height() - g.h - g.bottom - 12)});
            g = xs->settled(id);
        }
        xs->screenshot(tag);
        close(*xs, id);
        if (fs::exists(ini(*xs) / "Tonvantara.ini"))
            fs::copy_file(ini(*xs) / "Tonvantara.ini", settings_ / "Tonvantara.ini",
                          fs::copy_options::overwrite_existing);
        xs->stop();
        return g;
    }

    // Opens the menu bar of `window` at its first menu, moves `right` menus
    // on and types `keys` (xdotool's names).
    static void menu(const XSession& xs, const QString& window, int right,
                     const std::vector<std::string>& keys) {
        xs.x({"xdotool", "windowactivate", "--sync", window.toStdString()});
        const Geometry g = xs.geometry(window);
        xs.x({"xdotool", "mousemove", std::to_string(g.x + 30), std::to_string(g.y + 10), "click",
              "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < right; ++i) xs.key("Right");
        for (const std::string& k : keys) xs.key(k);
    }

    QString open(const XSession& xs, const QString& from) const {
        const std::string name = GetParam().kind.name;
        // The menus, as a user reaches them by keys: a menu reached with
        // Right marks its first item that can be chosen.
        if (name == "preferences") menu(xs, from, 0, {"Down", "Down", "Down", "Return"});
        if (name == "batch") menu(xs, from, 4, {"Return"});
        if (name == "convert") menu(xs, from, 4, {"Down", "Return"});
        if (name == "adjust") menu(xs, from, 2, {"Return"});
        if (name == "finishing") menu(xs, from, 2, {"Up", "Return"});
        if (name == "viewer") menu(xs, from, 3, {"Return"});
        if (name == "unwrap") menu(xs, from, 2, {"Down", "Down", "Down", "Down", "Return"});
        if (name.rfind("start", 0) == 0) return from;
        return xs.firstWindow(GetParam().kind.title, 60000);
    }

    // The start window stores its place when the program quits; the others
    // are placed by their rules each time they open.
    void close(XSession& xs, const QString& id) const {
        if (std::string(GetParam().kind.name).rfind("start", 0) != 0) return;
        xs.x({"xdotool", "windowactivate", "--sync", id.toStdString()});
        xs.key("ctrl+q", id);
        EXPECT_TRUE(xs.program().waitForFinished(60000)) << "Ctrl+Q did not end the program";
    }

    tvtest::TempDir files_, settings_;

    void SetUp() override {
        fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", files_ / "cylinder.hdr");
        fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", files_ / "venice.jpg");
    }
};

}  // namespace

TEST_P(Places, BackWhereItWasAtTheSameSizeAndWholeAtTheOther) {
    const Order o = GetParam();
    const Geometry first = session(o.first, 1, o.kind.move);
    if (IsSkipped() || HasFailure()) return;
    const Geometry other = session(o.other, 2, Move::None);
    if (HasFailure()) return;
    const Geometry back = session(o.first, 3, Move::None);
    if (HasFailure()) return;

    const QRect screen(0, 0, o.other.width(), o.other.height());
    EXPECT_TRUE(screen.contains(other.frame()))
        << "at " << sizeName(o.other) << " the frame " << other.frame().x() << ","
        << other.frame().y() << " " << other.frame().width() << "x" << other.frame().height()
        << " is not whole on the screen";
    EXPECT_EQ(back.x, first.x) << "not back at the same place";
    EXPECT_EQ(back.y, first.y) << "not back at the same place";
    EXPECT_EQ(back.w, first.w) << "not back at the same size";
    EXPECT_EQ(back.h, first.h) << "not back at the same size";
}

namespace {

const Kind kKinds[] = {
    // Where it opens (at the top: the place that crept down), and moved.
    {"start", "^Tonvantara [0-9]", Doc::None, Move::None},
    {"start_moved", "^Tonvantara [0-9]", Doc::None, Move::Down},
    {"preferences", "^Preferences$", Doc::None, Move::None},
    {"batch", "^Batch Processing$", Doc::None, Move::None},
    {"convert", "^Batch Convert$", Doc::None, Move::None},
    {"adjust", "^Adjust & Preview", Doc::Hdr, Move::None},
    {"finishing", "^Finishing Touch", Doc::Jpeg, Move::None},
    {"viewer", "^HDR Viewer", Doc::Hdr, Move::None},
    {"unwrap", "^Unwrap Mirror Ball", Doc::Hdr, Move::None},
};

std::vector<Order> orders() {
    std::vector<Order> all;
    const QSize large(1600, 1000), small(1280, 800);
    for (const Kind& k : kKinds) {
        all.push_back({k, large, small});
        all.push_back({k, small, large});
    }
    return all;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Windows, Places, ::testing::ValuesIn(orders()), [](const auto& info) {
    return std::string(info.param.kind.name) + "_from_" + sizeName(info.param.first);
});
