// Scripting over a private D-Bus session bus (run by dbus-run-session): the
// "method" key read and set with dbus-send, and the save command writing
// the current document to a file.
#include "AppDelegate.h"
#include "DBusScripting.h"
#include "Document.h"
#include "StandIn.h"
#include "app_test_util.h"

#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <filesystem>

namespace fs = std::filesystem;

namespace {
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
    EXPECT_TRUE(out.contains("int32 0")) << out.toStdString();
    ASSERT_NE(openApplicationDocument(
                  QString::fromStdString((tvtest::fixtures() / "exif_canon_s40_mm.jpg").string())),
              nullptr);
    out = dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:" + target});
    EXPECT_FALSE(out.contains("int32 0")) << out.toStdString();
    EXPECT_EQ(QImage(target).size(), QSize(480, 360));
    // A relative path is refused.
    out = dbusSend({"com.kelvory.Tonvantara.Scripting.save", "string:relative.jpg"});
    EXPECT_TRUE(out.contains("int32 0")) << out.toStdString();
    DocumentController::sharedDocumentController().closeAllDocuments();
}
