// Scripting over a private D-Bus session bus (run by dbus-run-session): the
// "method" key read and set with dbus-send, and the save command writing
// the current document to a file: onto a FAT folder too, refusals that name
// their reason, and the same picture as Save As writes.
#include "AppDelegate.h"
#include "AppPaths.h"
#include "DBusScripting.h"
#include "Document.h"
#include "DocumentSaving.h"
#include "ControllerWiring.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "wq_picture.h"
#include "Panels.h"
#include "app_test_util.h"
#include "window_waits.h"
#include "fat_mount.h"
#include "image_files.h"
#include "scratch_mount.h"
#include "stopping_tools.h"
#include "threads_refused.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {
QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// Runs dbus-send while this process keeps serving the bus.
QString dbusSend(const QStringList& args) {
    QProcess p;
    p.start("dbus-send", QStringList{"--session", "--print-reply", "--dest=com.kelvory.Tonvantara",
                                     "/Tonvantara"} +
                             args);
    apptest::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}
}  // namespace

TEST(DBusScripting, MethodKeyAndSaveCommand) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_dbus_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    AppDelegate delegate;
    delegate.setMethod("Average");
    DBusScripting scripting(&delegate);
    ASSERT_TRUE(scripting.registerOnSessionBus());

    const QString props = "org.freedesktop.DBus.Properties";
    QString out =
        dbusSend({props + ".Get", "string:com.kelvory.Tonvantara.Scripting", "string:method"});
    EXPECT_TRUE(out.contains("\"Average\"")) << out.toStdString();
    out = dbusSend({props + ".Set", "string:com.kelvory.Tonvantara.Scripting", "string:method",
                    "variant:string:Natural"});
    EXPECT_FALSE(out.contains("Error")) << out.toStdString();
    EXPECT_EQ(delegate.method(), "Natural");

    tvtest::TempDir tmp;
    const QString target = QString::fromStdString((tmp / "scripted.jpg").string());
    // Nothing to save yet.
    out = dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:" + target});
    EXPECT_TRUE(out.contains("int32 -20")) << out.toStdString();
    ASSERT_NE(openApplicationDocument(
                  QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string())),
              nullptr);
    out = dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:" + target});
    EXPECT_FALSE(out.contains("int32 0")) << out.toStdString();
    EXPECT_EQ(QImage(target).size(), QSize(480, 360));
    // A relative path is refused.
    out = dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:relative.jpg"});
    EXPECT_TRUE(out.contains("int32 -21")) << out.toStdString();
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// save() on paths the caller may not write, and on files it replaces.
TEST(DBusScripting, SaveLeavesReadOnlyFilesAloneAndKeepsTheModeOfReplacedOnes) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_dbus_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    TV_REQUIRE_TOOL("tiffinfo");
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    ASSERT_TRUE(scripting.registerOnSessionBus());
    ASSERT_NE(openApplicationDocument(
                  QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string())),
              nullptr);
    auto save = [](const fs::path& p) {
        return dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:" + q(p)});
    };
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    const std::string old = "not an image, kept as it was";
    auto writeOld = [&](const fs::path& p, mode_t mode) {
        tvtest::write_file(p, old.data(), old.size());
        chmod(p.c_str(), mode);
    };
    auto contentOf = [](const fs::path& p) {
        const auto bytes = tvtest::read_file(p);
        return std::string(bytes.begin(), bytes.end());
    };

    tvtest::TempDir tmp;
    // A read-only file in a writable folder: refused, untouched, where the
    // caller may not write it; the superuser may, and it stays read-only.
    const fs::path locked = tmp / "locked.jpg";
    writeOld(locked, 0444);
    const bool mayWrite = access(locked.c_str(), W_OK) == 0;
    QString out = save(locked);
    if (mayWrite) {
        EXPECT_TRUE(out.contains("int32 360")) << out.toStdString();
        EXPECT_EQ(QImage(q(locked)).size(), QSize(480, 360));
    } else {
        EXPECT_TRUE(out.contains("int32 -1")) << out.toStdString();
        EXPECT_EQ(contentOf(locked), old);
    }
    EXPECT_EQ(modeOf(locked), 0444u);
    // A new file in a read-only folder has an answer of its own.
    const fs::path closed = tmp / "closed";
    fs::create_directory(closed);
    chmod(closed.c_str(), 0555);
    out = save(closed / "new.jpg");
    EXPECT_TRUE(out.contains("int32 -25")) << out.toStdString();
    EXPECT_FALSE(fs::exists(closed / "new.jpg"));
    chmod(closed.c_str(), 0755);

    // Files that may be replaced keep their permissions, JPEG and TIFF.
    for (const auto& [name, mode] :
         std::vector<std::pair<std::string, mode_t>>{{"shared.jpg", 0640}, {"private.tif", 0600}}) {
        SCOPED_TRACE(name);
        const fs::path file = tmp / name;
        writeOld(file, mode);
        out = save(file);
        EXPECT_TRUE(out.contains("int32 360")) << out.toStdString();
        EXPECT_EQ(modeOf(file), mode);
        if (fs::path(name).extension() == ".jpg") {
            EXPECT_EQ(QImage(q(file)).size(), QSize(480, 360));
        } else {
            const tvtest::ToolResult info = tvtest::run_tool({"tiffinfo", file.string()});
            EXPECT_EQ(info.exitCode, 0) << info.err;
            EXPECT_NE(info.out.find("Image Width: 480 Image Length: 360"), std::string::npos)
                << info.out;
        }
    }
    // Nothing else was left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"closed", "locked.jpg", "private.tif", "shared.jpg"}));
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// save() chooses the format by the extension, for 8-bit and HDR documents,
// and every refusal has its own answer.
TEST(DBusScripting, SaveWritesEveryFormatOfTheDocumentKind) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_dbus_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    TV_REQUIRE_TOOL("tiffinfo");
    TV_REQUIRE_TOOL("exrheader");
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    ASSERT_TRUE(scripting.registerOnSessionBus());
    auto save = [](const fs::path& p) {
        return dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:" + q(p)});
    };
    tvtest::TempDir tmp;
    struct Case {
        const char* name;
        const char* answer;  // "written" for a height above 0
    };
    auto check = [&](const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const QString out = save(tmp / c.name);
            if (std::string(c.answer) == "written") {
                EXPECT_TRUE(out.contains(QRegularExpression("int32 [1-9][0-9]*")))
                    << out.toStdString();
                EXPECT_TRUE(fs::exists(tmp / c.name));
            } else {
                EXPECT_TRUE(out.contains(QString("int32 ") + c.answer)) << out.toStdString();
                EXPECT_FALSE(fs::exists(tmp / c.name));
            }
        }
    };
    ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr")),
              nullptr);
    check({{"h.hdr", "written"},
           {"h.exr", "written"},
           {"h.TIF", "written"},
           {"h.png", "-22"},
           {"h.jpg", "-22"},
           {"missing/h.hdr", "-23"}});
    // What was written reads back as what it claims to be.
    EXPECT_EQ(tvtest::run_tool({"exrheader", (tmp / "h.exr").string()}).exitCode, 0);
    const auto ti = tvtest::run_tool({"tiffinfo", (tmp / "h.TIF").string()});
    EXPECT_NE(ti.out.find("Bits/Sample: 32"), std::string::npos) << ti.out;
    std::ifstream hdr(tmp / "h.hdr");
    std::string first;
    std::getline(hdr, first);
    EXPECT_EQ(first.rfind("#?", 0), 0u) << first;
    DocumentController::sharedDocumentController().closeAllDocuments();

    ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")), nullptr);
    tvtest::write_file(tmp / "plain", "x", 1);
    check({{"l.jpg", "written"},
           {"l.tif", "written"},
           {"l.png", "-22"},
           {"l.exr", "-22"},
           {"l.hdr", "-22"},
           {"plain/l.jpg", "-24"}});
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// open() answers once the opening has decided, with what it took: a file
// the program refuses is never answered as opened, also a raw photograph
// whose conversion in the background fails (the converter refuses it, or
// the system refuses its thread). The refusal's notice is shown after the
// answer, so the caller does not wait on it. A second start hands a file
// the program then refuses, and says it handed one.
TEST(DBusScripting, OpenAnswersWhatTheOpeningTook) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_dbus_session "
                        "(dbus-run-session)";
    TV_REQUIRE_TOOL("dbus-send");
    // A raw photograph goes to the conversion window's maker: the fake
    // converts to nothing.
    installFakeControllers();
    AppDelegate delegate;
    delegate.setDocumentOpener(openApplicationDocument);
    DBusScripting scripting(&delegate);
    ASSERT_TRUE(scripting.registerOnSessionBus());
    QStringList notices;
    AlertPresenter::setResponder([&notices](const AlertRequest& r) {
        notices << r.message;
        return AlertAnswer{};
    });

    tvtest::TempDir tmp;
    // A TIFF whose header announces far more pixels than the file holds.
    const auto jpeg = tvtest::read_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg");
    std::vector<unsigned char> cut = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0,  //
                                      0,   1,   4,  0, 1, 0, 0, 0, 0, 4, 0,  0, 1, 1,
                                      4,   0,   1,  0, 0, 0, 0, 4, 0, 0, 17, 1, 4, 0,
                                      1,   0,   0,  0, 8, 0, 0, 0, 0, 0, 0,  0};
    tvtest::write_file(tmp / "cut.tif", cut);
    tvtest::write_file(tmp / "text.jpg", "not a photograph", 16);
    tvtest::write_file(tmp / "shot.nef", "no raw photograph", 17);
    struct Case {
        QString path;
        const char* answer;
        bool notice;
        bool threadsRefused = false;
    } cases[] = {
        {q(tvtest::fixtures() / "exif_canon_s40_mm.jpg"), "int32 1", false},
        {q(tmp / "cut.tif"), "int32 0", true},
        {q(tmp / "text.jpg"), "int32 0", true},
        {q(tmp / "missing.jpg"), "int32 0", false},
        {"relative.jpg", "int32 0", false},
        {q(tmp / "shot.nef"), "int32 0", true},
        {q(tmp / "shot.nef"), "int32 0", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + (c.threadsRefused ? ", threads refused" : ""));
        notices.clear();
        QString out;
        {
            std::optional<tvtest::ThreadsRefused> refused;
            if (c.threadsRefused) refused.emplace();
            out = dbusSend({"com.kelvory.Tonvantara.Scripting.open", "array:string:" + c.path});
        }
        EXPECT_TRUE(out.contains(c.answer)) << out.toStdString();
        if (c.threadsRefused) {
            apptest::waitUntil([&] { return !notices.isEmpty(); }, 15000);
            EXPECT_TRUE(!notices.isEmpty() && notices[0].contains("could not start a thread"))
                << notices.join("; ").toStdString();
        }
        if (c.notice) {
            apptest::waitUntil([&] { return !notices.isEmpty(); }, 15000);
            ASSERT_EQ(notices.size(), 1);
            EXPECT_TRUE(notices[0].startsWith("Could not open " + QFileInfo(c.path).fileName()))
                << notices[0].toStdString();
        } else {
            EXPECT_TRUE(notices.isEmpty()) << notices.join("; ").toStdString();
        }
    }
    // A second start's hand-over, on a thread of its own while this program
    // serves the bus: the TIFF the program refuses was handed all the same.
    notices.clear();
    testing::internal::CaptureStderr();
    std::atomic<bool> done{false};
    DBusScripting::HandOver handOver = DBusScripting::HandOver::NoneRunning;
    std::thread second([&] {
        handOver = DBusScripting::handOverToRunningInstance({q(tmp / "cut.tif")}, 15000);
        done = true;
    });
    apptest::waitUntil([&] { return done.load(); }, 20000);
    second.join();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handOver, DBusScripting::HandOver::Taken);
    EXPECT_NE(said.find("handed 1 file(s) to the running program, which could not open them all"),
              std::string::npos)
        << said;
    AlertPresenter::setResponder({});
    DocumentController::sharedDocumentController().closeAllDocuments();
    removeFakeControllers();
}

// In the guided mode the View menu offers no way back to the workflow
// shortcuts window once File > Close (Ctrl+W) has closed it, a document
// window left open. A second start without files, as a desktop's launcher
// makes it while the program runs, is answered and brings the window back,
// closed or minimised, and the program takes the keyboard (which the
// shortcuts window hands on to the document window). Its picture goes to
// build/screens/reopened_shortcuts_window.png.
TEST(DBusScripting, ASecondStartWithoutFilesBringsTheShortcutsWindowBack) {
    if (qEnvironmentVariableIsEmpty("TV_DBUS_SESSION") ||
        qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a private session bus: run as test_app_dbus_session "
                        "(dbus-run-session)";
    UserDefaults::standard().setObject("InterfaceMode", 0);
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    delegate.installMainMenu();
    DBusScripting scripting(&delegate);
    ASSERT_TRUE(scripting.registerOnSessionBus());
    delegate.applicationWillFinishLaunching();
    auto* doc = qobject_cast<MyDocument*>(
        openApplicationDocument(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")));
    ASSERT_TRUE(doc && doc->wqController());
    const auto shortcuts = []() -> WindowController* {
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) return c;
        return nullptr;
    };
    // A second start's hand-over with no files, on a thread of its own
    // while this program serves the bus.
    const auto secondStart = [] {
        std::atomic<bool> done{false};
        DBusScripting::HandOver handOver = DBusScripting::HandOver::NoneRunning;
        std::thread second([&] {
            handOver = DBusScripting::handOverToRunningInstance({}, 15000);
            done = true;
        });
        apptest::waitUntil([&] { return done.load(); }, 20000);
        second.join();
        return handOver;
    };

    QWidget* document = doc->wqController()->window();
    for (const bool minimised : {false, true}) {
        SCOPED_TRACE(minimised ? "minimised" : "closed");
        WindowController* overview = shortcuts();
        ASSERT_NE(overview, nullptr);
        if (minimised) {
            overview->window()->showMinimized();
        } else {
            // The key pressed in the shortcuts window acts on it.
            QTest::keyClick(overview->window(), Qt::Key_W, Qt::ControlModifier);
            ASSERT_EQ(shortcuts(), nullptr) << "Ctrl+W left the shortcuts window open";
            // The menus offer no way back.
            EXPECT_FALSE(delegate.validateMenuItem(delegate.overviewItem()));
        }
        // Another program has the keyboard meanwhile.
        QApplication::setActiveWindow(nullptr);
        ASSERT_EQ(QApplication::activeWindow(), nullptr);
        EXPECT_EQ(secondStart(), DBusScripting::HandOver::Taken);
        WindowController* back = shortcuts();
        ASSERT_NE(back, nullptr) << "the shortcuts window did not come back";
        EXPECT_FALSE(back->window()->isMinimized());
        EXPECT_TRUE(tvtest::waitActive(document));
        // One shortcuts window, whatever was left.
        int open = 0;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) ++open;
        EXPECT_EQ(open, 1);
        if (!minimised) {
            const fs::path screens = tvtest::build_dir() / "screens";
            fs::create_directories(screens);
            EXPECT_TRUE(back->window()->grab().save(q(screens / "reopened_shortcuts_window.png")));
        }
    }
    closeDocumentsAndWindows();
    UserDefaults::standard().removeObject("InterfaceMode");
    removeFakeControllers();
}

namespace {

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A FAT folder keeps no file modes: a file there is replaced whole in every
// format, twice, with nothing left beside it.
TEST(DBusScripting, SaveReplacesAFileOnAFatFolderInEveryFormat) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("exrheader");
    tvtest::TempDir dir;
    const fs::path folder = dir / "fat";
    tvtest::FatMount fat(dir.path(), folder, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    const struct {
        const char* document;
        std::vector<std::pair<std::string, std::string>> saves;  // name, what a reader sees
    } documents[] = {
        {"radiance_mesh_cyl_render.hdr", {{"h.hdr", "HDR"}, {"h.exr", "EXR"}, {"h.tif", "TIFF"}}},
        {"exif_canon_s40_mm.jpg", {{"l.jpg", "JPEG"}, {"l.tif", "TIFF"}}},
    };
    std::vector<std::string> written;
    for (const auto& d : documents) {
        ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / d.document)), nullptr);
        for (const auto& [name, kind] : d.saves) {
            SCOPED_TRACE(name);
            const fs::path out = folder / name;
            for (int round = 0; round < 2; ++round) {
                EXPECT_GT(scripting.save(q(out)), 0) << "round " << round;
                const tvtest::ToolResult r =
                    kind == "EXR" ? tvtest::run_tool({"exrheader", out.string()})
                                  : tvtest::run_tool({"identify", "-format", "%m", out.string()});
                EXPECT_EQ(r.exitCode, 0) << r.err;
                if (kind != "EXR") {
                    EXPECT_EQ(r.out, kind);
                }
            }
            written.push_back(name);
            std::sort(written.begin(), written.end());
            EXPECT_EQ(namesIn(folder), written);
        }
        DocumentController::sharedDocumentController().closeAllDocuments();
    }
}

// A full folder and a read-only file system: the log names the reason, the
// earlier file stays whole, nothing is left beside it.
TEST(DBusScripting, ARefusedSaveLogsTheSystemsReason) {
    tvtest::TempDir dir;
    tvtest::ScratchMount full(dir / "full", 8 * 1024);
    if (!full.mounted()) GTEST_SKIP() << full.why();
    tvtest::ScratchMount readOnly(dir / "ro", 64 * 1024, true);
    ASSERT_TRUE(readOnly.mounted());
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr")),
              nullptr);
    const struct {
        fs::path target;
        bool earlier;  // an earlier file lies there
        const char* reason;
    } cases[] = {
        {dir / "full" / "h.tif", true, "No space left on device"},
        {dir / "full" / "n.tif", false, "No space left on device"},
        {dir / "full" / "h.exr", true, "No space left on device"},
        {dir / "ro" / "h.hdr", false, "Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        if (c.earlier) tvtest::write_file(c.target, "earlier", 7);
        const std::vector<std::string> before = namesIn(c.target.parent_path());
        testing::internal::CaptureStderr();
        const int answer = scripting.save(q(c.target));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LT(answer, 0);
        EXPECT_NE(log.find("refused: " + std::to_string(answer) + " (" + c.reason + ")"),
                  std::string::npos)
            << log;
        EXPECT_EQ(namesIn(c.target.parent_path()), before);
        if (c.earlier) {
            EXPECT_EQ(tvtest::read_file(c.target).size(), 7u);
        }
    }
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// The converter's exit status 0 is not taken as a saved file: what it wrote
// is read back as OpenEXR of the picture's size before it replaces anything,
// so that a converter that wrote nothing or a file cut short leaves the old
// file whole and the save refused in words that name the converter.
TEST(DBusScripting, ASaveKeepsTheOldFileWhenTheConverterWroteNoWholePicture) {
    tvtest::TempDir dir;
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr")),
              nullptr);
    const QString real = AppPaths::toolPath("wq_exr2");
    ASSERT_FALSE(real.isEmpty());
    const fs::path old = dir / "old.exr";
    ASSERT_GT(scripting.save(q(old)), 0);
    const std::vector<unsigned char> whole = tvtest::read_file(old);
    ASSERT_GT(whole.size(), 100u);
    fs::create_directories(dir / "tools");
    AppPaths::setToolsFolder(q(dir / "tools"));
    // The converter's arguments: -i exchange -o file -w width -h height save.
    const struct {
        const char* name;
        std::string script;
        const char* words;
    } cases[] = {
        {"exits 0 without writing", "#!/bin/sh\nexit 0\n", "wrote nothing"},
        {"exits 0 with 100 bytes",
         "#!/bin/sh\n'" + real.toStdString() + "' \"$@\" || exit 1\nhead -c 100 \"$4\" > " +
             "\"$4.cut\"\nmv \"$4.cut\" \"$4\"\n",
         "wrote a file cut short (100 bytes)"},
        {"exits 0 with no OpenEXR file", "#!/bin/sh\necho written > \"$4\"\n",
         "wrote no OpenEXR file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "tools" / "wq_exr2") << c.script;
        fs::permissions(dir / "tools" / "wq_exr2", fs::perms::owner_all);
        testing::internal::CaptureStderr();
        const int answer = scripting.save(q(old));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_LT(answer, 0);
        EXPECT_NE(log.find("refused: " + std::to_string(answer) +
                           " (the OpenEXR converter wq_exr2 exited as if it had saved, but " +
                           c.words + ")"),
                  std::string::npos)
            << log;
        EXPECT_EQ(tvtest::read_file(old), whole);
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"old.exr", "tools"}));
    }
    AppPaths::setToolsFolder(QString());
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// Every refusal names its reason in the log, the program's own (no
// document, a path that is not a full one, an extension the document cannot
// take, a name leading to a device or a FIFO, another user's link in a
// sticky folder open to all) as the system's; nothing is written.
TEST(DBusScripting, EveryRefusalNamesItsReasonInTheLog) {
    tvtest::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", dir / "device.jpg");
    fs::create_symlink(dir / "pipe", dir / "fifo.jpg");
    tvtest::write_file(dir / "plain", "x", 1);
    tvtest::write_file(dir / "victim.jpg", "mine", 4);
    const fs::path shared = dir / "shared";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_symlink(dir / "victim.jpg", shared / "planted.jpg");
    // Only the superuser can give a link to another user.
    const bool planted = ::lchown((shared / "planted.jpg").c_str(), 5432, 0) == 0;

    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    const struct {
        QString target;
        int answer;
        const char* words;
    } cases[] = {
        {q(dir / "none.jpg"), -20, "no document is open to save"},
        {"relative.jpg", -21, "the path given is not a full path"},
        {q(dir / "l.png"), -22, "this document is saved only as .tif, .jpg, not as .png"},
        {q(dir / "l"), -22, "this document is saved only as .tif, .jpg, not as a name without"},
        {q(dir / "missing" / "l.jpg"), -23, "No such file or directory"},
        {q(dir / "plain" / "l.jpg"), -24, "Not a directory"},
        {q(dir / "device.jpg"), -1, "it is a device, not a file"},
        {q(dir / "fifo.jpg"), -1, "it is a FIFO (a named pipe), not a file"},
        {q(shared / "planted.jpg"), -1,
         "a link in a folder open to all users that belongs to "
         "another user is not followed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        if (c.target.contains("planted") && !planted) {
            std::cout << "[ SKIPPED  ] the planted link's row needs the superuser\n";
            continue;
        }
        // The first row before any document is open.
        if (c.answer != -20 && !DocumentController::sharedDocumentController().currentDocument()) {
            ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")),
                      nullptr);
        }
        const std::vector<std::string> before = namesIn(dir.path());
        testing::internal::CaptureStderr();
        const int answer = scripting.save(c.target);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer) << log;
        EXPECT_NE(log.find("refused: " + std::to_string(c.answer) + " (" + c.words),
                  std::string::npos)
            << log;
        EXPECT_EQ(namesIn(dir.path()), before);
    }
    EXPECT_EQ(tvtest::read_file(dir / "victim.jpg").size(), 4u);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::chmod(shared.c_str(), 0755);
    DocumentController::sharedDocumentController().closeAllDocuments();
}

// Saves beside a user's own things: a link is written through to the file it
// leads to (in another folder too) and stays a link, a dead or looping link
// and read-only targets are refused with the system's reason in the log, and
// a hidden folder of the user's whose name merely ends like the program's
// own is never touched.
TEST(DBusScripting, ASaveWritesThroughALinkAndARefusalLogsTheSystemsReason) {
    tvtest::TempDir dir;
    const fs::path here = dir / "here", there = dir / "there";
    fs::create_directories(here);
    fs::create_directories(there);
    fs::create_directories(here / ".x.tvpart");
    tvtest::write_file(here / ".x.tvpart" / "todo.txt", "mine", 4);
    tvtest::write_file(there / "real.jpg", "earlier", 7);
    fs::create_symlink(there / "real.jpg", here / "link.jpg");
    fs::create_symlink(there / "missing.jpg", here / "dead.jpg");
    fs::create_symlink("loop-b.jpg", here / "loop-a.jpg");
    fs::create_symlink("loop-a.jpg", here / "loop-b.jpg");
    tvtest::write_file(here / "locked.jpg", "earlier", 7);
    chmod((here / "locked.jpg").c_str(), 0444);
    const fs::path closed = dir / "closed";
    fs::create_directories(closed);
    chmod(closed.c_str(), 0555);

    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    ASSERT_NE(openApplicationDocument(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")), nullptr);
    const struct {
        fs::path target;
        int answer;          // 0: written (the height)
        const char* reason;  // the system's words in the log
    } cases[] = {
        {here / "link.jpg", 0, nullptr},
        {here / "dead.jpg", -1, "No such file or directory"},
        {here / "loop-a.jpg", -1, "Too many levels of symbolic links"},
        // The superuser may write a read-only file (and it stays so).
        {here / "locked.jpg", access((here / "locked.jpg").c_str(), W_OK) == 0 ? 0 : -1,
         "Permission denied"},
        {closed / "new.jpg", -25, "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const std::vector<std::string> before = namesIn(c.target.parent_path());
        testing::internal::CaptureStderr();
        const int answer = scripting.save(q(c.target));
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.answer == 0) {
            EXPECT_EQ(answer, 360) << log;
        } else {
            EXPECT_LT(answer, 0) << log;
            if (c.answer == -25) {
                EXPECT_EQ(answer, -25);
            }
            EXPECT_NE(log.find("refused: " + std::to_string(answer) + " (" + c.reason + ")"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(namesIn(c.target.parent_path()), before);
    }
    // The link is still a link, and the file it leads to holds the picture.
    EXPECT_TRUE(fs::is_symlink(here / "link.jpg"));
    EXPECT_EQ(QImage(q(there / "real.jpg")).size(), QSize(480, 360));
    EXPECT_EQ(namesIn(there), std::vector<std::string>{"real.jpg"});
    EXPECT_FALSE(fs::exists(there / "missing.jpg"));
    if (access((here / "locked.jpg").c_str(), W_OK) != 0) {
        EXPECT_EQ(tvtest::read_file(here / "locked.jpg").size(), 7u);
    }
    EXPECT_EQ(tvtest::read_file(here / ".x.tvpart" / "todo.txt").size(), 4u);
    chmod(closed.c_str(), 0755);
    DocumentController::sharedDocumentController().closeAllDocuments();
}

namespace {

// A picture file's kind, size and depth (identify) and its pixels: a JPEG's
// as djpeg decodes them, a TIFF's as ImageMagick reads them (RGB, 16 bits
// little-endian or 8).
std::string picturePixels(const fs::path& file) {
    const auto id = tvtest::run_tool({"identify", "-format", "%m %w %h %z", file.string()});
    EXPECT_EQ(id.exitCode, 0) << id.err;
    const std::string depth = id.out.substr(id.out.rfind(' ') + 1);
    const auto px = id.out.rfind("JPEG", 0) == 0
                        ? tvtest::run_tool({"djpeg", "-pnm", file.string()})
                        : tvtest::run_tool({"convert", file.string(), "-depth", depth, "-endian",
                                            "LSB", "rgb:-"});
    EXPECT_EQ(px.exitCode, 0) << px.err;
    return id.out + "\n" + px.out;
}

}  // namespace

// The automation's save writes, in every format it offers, the picture that
// Save As writes in the same format, from an 8-bit and a 16-bit document,
// and so does the hand-back to a host (at its depth); each JPEG is looked at
// as a PNG. A 16-bit picture saved as JPEG by the automation was its rows
// read as 8-bit ones: the left half stretched over the width, in stripes.
TEST(DBusScripting, SaveWritesThePictureSaveAsWritesInEveryFormat) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("convert");
    TV_REQUIRE_TOOL("djpeg");
    installFakeControllers();
    UserDefaults::standard().removeObject("GeneralQuality");
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    tvtest::TempDir tmp;
    // A colour ramp whose 16-bit samples have low bytes of their own.
    const int w = 160, h = 90;
    std::vector<uint16_t> ramp(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint16_t* p = &ramp[(size_t(y) * w + x) * 3];
            p[0] = uint16_t(x * 65535 / (w - 1));
            p[1] = uint16_t(y * 65535 / (h - 1) ^ 0x5A);
            p[2] = uint16_t(65535 - x * 65535 / (w - 1));
        }
    const struct {
        int bits;
        // automation's extension, Save As's entry, the hand-back's depth
        std::vector<std::tuple<const char*, int, int>> saves;
    } documents[] = {
        {16, {{"jpg", 2, 16}, {"tif", 0, 16}, {"tif", 1, 8}}},
        {8, {{"jpg", 0, 8}, {"tif", 1, 8}}},
    };
    for (const auto& d : documents) {
        SCOPED_TRACE(d.bits);
        const fs::path source = tmp / ("source" + std::to_string(d.bits) + ".tif");
        ASSERT_EQ(
            tv::write_picture(source.c_str(),
                              d.bits == 16 ? tv::PictureFormat::Tiff16 : tv::PictureFormat::Tiff8,
                              {ramp.data(), w, h, 3, 16, int64_t(w) * 6}, {}),
            h);
        auto* doc = qobject_cast<MyDocument*>(openApplicationDocument(q(source)));
        ASSERT_NE(doc, nullptr);
        ASSERT_NE(FakeRegistry::shared().wqWindowController, nullptr);
        ASSERT_EQ(doc->imageDataLDR()->bitsPerSample, d.bits);
        for (const auto& [ext, entry, depth] : d.saves) {
            const std::string name =
                std::to_string(d.bits) + "_" + std::to_string(depth) + "." + ext;
            SCOPED_TRACE(name);
            const fs::path saveAs = tmp / ("saveas" + name), scripted = tmp / ("scripted" + name),
                           handed = tmp / ("handed" + name);
            FakeRegistry::shared().wqWindowController->savePanelPath = q(saveAs);
            FakeRegistry::shared().wqWindowController->savePanelFormat = entry;
            ASSERT_GT(DocumentSaving::saveDocumentAs(*doc), 0);
            ASSERT_TRUE(fs::exists(saveAs));
            if (depth == d.bits) {
                EXPECT_EQ(scripting.save(q(scripted)), h);
                EXPECT_EQ(picturePixels(scripted), picturePixels(saveAs));
            }
            // The host's run names the file and the depth it takes back.
            delegate.setAutomationDico({{"outputPath", q(handed)}, {"outputDepth", depth}});
            EXPECT_TRUE(FileUtilsHandBack::automaticallySaveAndReimportToLR(*doc->imageDataLDR(),
                                                                            doc, &delegate));
            EXPECT_EQ(picturePixels(handed), picturePixels(saveAs));
            // The hand-back ends a host's run, which leaves the document at
            // the depth it handed back; the next save starts from the
            // document's own.
            doc->setBps(d.bits);
            if (std::string(ext) == "jpg") {
                const fs::path png =
                    tvtest::visual_dir() / ("dbus_save_" + std::to_string(d.bits) + "bit.png");
                EXPECT_EQ(tvtest::run_tool({"convert", scripted.string(), png.string()}).exitCode,
                          0);
            }
        }
        delegate.setAutomationDico({});
        DocumentController::sharedDocumentController().closeAllDocuments();
    }
    removeFakeControllers();
}

// The automation's saves that run an outside tool (the OpenEXR converter
// for an HDR picture, exiftool copying the sources' metadata into a picture)
// run it behind the progress window: a tool that stops answering is ended
// at its bound, and the program answers events meanwhile instead of holding
// every window. The bound is made small through TV_TOOL_WAIT_MS.
TEST(DBusScripting, ASaveThatRunsAToolKeepsTheProgramAnsweringAndEndsAtItsBound) {
    installFakeControllers();
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    tvtest::TempDir tmp, resources;
    ASSERT_NO_FATAL_FAILURE(tvtest::use_resources_with_a_stopping_exiftool(resources.path()));
    fs::create_directories(tmp / "tools");
    tvtest::write_stopping_tool(tmp / "tools" / "wq_exr2");
    AppPaths::setToolsFolder(q(tmp / "tools"));
    qputenv("TV_TOOL_WAIT_MS", "1000");
    const struct {
        const char* opened;
        const char* saved;
        const char* named;
    } cases[] = {{"radiance_mesh_cyl_render.hdr", "h.exr", "the OpenEXR converter wq_exr2"},
                 {"exif_canon_s40_mm.jpg", "l.jpg", "exiftool"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        auto* doc =
            qobject_cast<MyDocument*>(openApplicationDocument(q(tvtest::fixtures() / c.opened)));
        ASSERT_NE(doc, nullptr);
        doc->setSourceFilePaths({q(tvtest::fixtures() / "exif_canon_s40_mm.jpg")});
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start();
        testing::internal::CaptureStderr();
        QElapsedTimer clock;
        clock.start();
        scripting.save(q(tmp / c.saved));
        const qint64 took = clock.elapsed();
        const std::string log = testing::internal::GetCapturedStderr();
        ticker.stop();
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 30000) << "the wait passed its bound";
        EXPECT_NE(log.find(std::string(c.named) + " did not answer within 1 s and was ended"),
                  std::string::npos)
            << log;
        // A refused save names the converter that did not answer, not a
        // cause of the system's.
        if (std::string(c.saved) == "h.exr") {
            EXPECT_NE(log.find("refused: -14 (the OpenEXR converter wq_exr2 did not answer "
                               "within 1 s and was ended)"),
                      std::string::npos)
                << log;
        }
        // About fifty in the second the tool was waited for.
        EXPECT_GE(ticks, 10) << "the program did not answer while the tool ran";
        DocumentController::sharedDocumentController().closeAllDocuments();
    }
    qunsetenv("TV_TOOL_WAIT_MS");
    AppPaths::setToolsFolder(QString());
    AppPaths::setResourcesFolder(QString());
}

// A host's export folder loses, when the last document that uses its
// photographs closes, only those photographs: what the automation's save
// wrote there (of a photograph, and of an HDR document whose sources the
// merge took from the folder) stays with the folder, and the log says why.
// A save's file was missed before (noted under its private name, or not
// at all), and the folder went with it.
TEST(DBusScripting, TheHostsFolderKeepsWhatTheAutomationSavedIntoIt) {
    installFakeControllers();
    AppDelegate delegate;
    DBusScripting scripting(&delegate);
    tvtest::TempDir tmp;
    const fs::path host = tmp / "temp_lrexport2tonvantara_0123456789";
    const struct {
        const char* what;
        const char* opened;  // from the fixtures, its sources the photographs
        std::vector<const char*> photos, saved;
    } cases[] = {
        {"a photograph", nullptr, {"IMG_1.jpg"}, {"r.jpg"}},
        {"an HDR document",
         "radiance_mesh_cyl_render.hdr",
         {"IMG_1.jpg", "IMG_2.jpg"},
         {"h.exr", "h.hdr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(host);
        QStringList sources;
        for (const char* photo : c.photos) {
            fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", host / photo);
            sources << q(host / photo);
        }
        auto* doc = qobject_cast<MyDocument*>(
            openApplicationDocument(c.opened ? q(tvtest::fixtures() / c.opened) : sources.front()));
        ASSERT_NE(doc, nullptr);
        // What the merge's hand-over gives the document it made.
        if (c.opened) doc->setSourceFilePaths(sources);
        for (const char* name : c.saved) EXPECT_GT(scripting.save(q(host / name)), 0) << name;
        testing::internal::CaptureStderr();
        DocumentController::sharedDocumentController().closeAllDocuments();
        const std::string log = testing::internal::GetCapturedStderr();
        if (!fs::exists(host)) {
            ADD_FAILURE() << "the folder went with what was saved into it\n" << log;
            continue;
        }
        EXPECT_EQ(namesIn(host), std::vector<std::string>(c.saved.begin(), c.saved.end())) << log;
        EXPECT_NE(log.find("Kept temporary Lightroom export folder: " + host.string() +
                           " (it holds " + c.saved.front()),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("which the host did not put there"), std::string::npos) << log;
        EXPECT_EQ(log.find("Removed temporary"), std::string::npos) << log;
        EXPECT_EQ(log.find("Tried but failed"), std::string::npos) << log;
        fs::remove_all(host);
    }
    removeFakeControllers();
}

// Two documents opened from one export folder: closing one while the other
// still has a photograph of it open removes nothing, not even the closed
// one's photograph; closing the last removes the photographs, and a result
// Save As wrote there stays with the folder. Before, closing the first
// took the whole folder, and the second's end failed on the missing folder.
TEST(DBusScripting, TheHostsFolderWaitsForItsLastDocumentAndKeepsItsResults) {
    installFakeControllers();
    tvtest::TempDir tmp;
    const fs::path host = tmp / "temp_lrexport2tonvantara_0123456789";
    fs::create_directories(host);
    for (const char* photo : {"IMG_1.jpg", "IMG_2.jpg"})
        fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", host / photo);
    DocumentController& dc = DocumentController::sharedDocumentController();
    auto* a = qobject_cast<MyDocument*>(openApplicationDocument(q(host / "IMG_1.jpg")));
    ASSERT_NE(a, nullptr);
    auto* b = qobject_cast<MyDocument*>(openApplicationDocument(q(host / "IMG_2.jpg")));
    ASSERT_NE(b, nullptr);
    auto* window = dynamic_cast<FakeWQWindowController*>(a->wqController());
    ASSERT_NE(window, nullptr);
    window->savePanelPath = q(host / "rA.jpg");
    window->savePanelFormat = 0;
    ASSERT_GT(DocumentSaving::saveDocumentAs(*a), 0);
    testing::internal::CaptureStderr();
    dc.closeDocument(b);
    const std::string afterB = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(host)) << afterB;
    EXPECT_EQ(namesIn(host), (std::vector<std::string>{"IMG_1.jpg", "IMG_2.jpg", "rA.jpg"}))
        << afterB;
    testing::internal::CaptureStderr();
    dc.closeAllDocuments();
    const std::string afterA = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fs::exists(host)) << afterA;
    EXPECT_EQ(namesIn(host), std::vector<std::string>{"rA.jpg"}) << afterA;
    EXPECT_NE(afterA.find("Kept temporary Lightroom export folder: " + host.string() +
                          " (it holds rA.jpg, which the host did not put there"),
              std::string::npos)
        << afterA;
    EXPECT_EQ((afterB + afterA).find("Tried but failed"), std::string::npos) << afterB << afterA;
    removeFakeControllers();
}
