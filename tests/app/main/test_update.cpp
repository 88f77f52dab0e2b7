// The update check against a small HTTP server of the test's own: nothing
// is fetched without a configured http(s) address, the page's version
// title picks the alert, the download button opens our download page, and
// a silent, huge or endless page never hangs the check.
#include "AppDelegate.h"
#include "Panels.h"
#include "UserDefaults.h"
#include "app_test_util.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <vector>

namespace {

// Counts the requests the update check makes; otherwise a plain manager.
class CountingNetwork : public QNetworkAccessManager {
  public:
    int requests = 0;

  protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* data) override {
        ++requests;
        return QNetworkAccessManager::createRequest(op, request, data);
    }
};

// One-page HTTP server on the loopback interface. `Silent` reads the
// request and never answers; `RedirectLoop` sends every request back to
// the same address.
class PageServer {
  public:
    enum class Mode { Page, Silent, RedirectLoop };
    PageServer(Mode mode, QByteArray body, bool withLength = true)
        : mode_(mode), body_(std::move(body)), withLength_(withLength) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                ++connections;
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The request so far, kept with its socket.
                    const QByteArray request = s->property("request").toByteArray() + s->readAll();
                    s->setProperty("request", request);
                    if (!request.contains("\r\n\r\n") || mode_ == Mode::Silent) return;
                    QByteArray head;
                    if (mode_ == Mode::RedirectLoop) {
                        head = "HTTP/1.0 302 Found\r\nLocation: " + address().toUtf8() +
                               "\r\nContent-Length: 0\r\n";
                    } else {
                        head = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n";
                        if (withLength_)
                            head += "Content-Length: " + QByteArray::number(body_.size()) + "\r\n";
                    }
                    s->write(head + "\r\n");
                    if (mode_ == Mode::Page) s->write(body_);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString address() const {
        return QString("http://127.0.0.1:%1/update.html").arg(server_.serverPort());
    }
    int connections = 0;

  private:
    QTcpServer server_;
    Mode mode_;
    QByteArray body_;
    bool withLength_;
};

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        QCoreApplication::setApplicationVersion("6.2");
        auto& hooks = AppDelegate::updateCheckHooks();
        hooks.network = &network;
        delegate.setUrlOpener([this](const QUrl& url) { opened.push_back(url); });
        hooks.timeoutMs = 15000;
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts.push_back(r);
            return AlertAnswer{kAlertFirstButtonReturn, false};
        });
    }
    void TearDown() override {
        AppDelegate::updateCheckHooks() = {};
        AlertPresenter::setResponder({});
        UserDefaults::standard().removeObject("UpdateCheckAddress");
    }
    void check(const QString& address) {
        UserDefaults::standard().setObject("UpdateCheckAddress", address);
        delegate.checkForUpdate();
    }

    AppDelegate delegate;
    CountingNetwork network;
    std::vector<AlertRequest> alerts;
    std::vector<QUrl> opened;
};

// Without an http(s) address nothing is fetched, and the user who chose
// Check for Updates is told why and where the address is set.
TEST_F(UpdateCheck, NothingIsFetchedWithoutAnHttpAddressAndTheUserIsTold) {
    UserDefaults::standard().removeObject("UpdateCheckAddress");
    EXPECT_TRUE(AppDelegate::updateCheckAddress().isEmpty());  // off by default
    struct Case {
        const char* address;  // null: the setting is not there at all
        const char* says;
    } cases[] = {
        {nullptr, "No address of an update page is set."},
        {"", "No address of an update page is set."},
        {"   ", "No address of an update page is set."},
        {"file:///etc/passwd", "\"file:///etc/passwd\", is not an http or https address."},
        {"ftp://tonvantara.example/v.html", "is not an http or https address."},
        {"data:text/html,<title>Version 9.0</title>", "is not an http or https address."},
        {"http://", "\"http://\", is not an http or https address."},
        {"update", "\"update\", is not an http or https address."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address ? c.address : "(no setting)");
        alerts.clear();
        if (c.address)
            check(c.address);
        else
            delegate.checkForUpdate();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, "The update check is off.");
        EXPECT_TRUE(alerts[0].message.contains(c.says)) << alerts[0].message.toStdString();
        EXPECT_TRUE(alerts[0].message.contains("\"UpdateCheckAddress\""));
        EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    }
    EXPECT_EQ(network.requests, 0);
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateCheck, ThePageTitlePicksTheAlert) {
    struct Case {
        const char* page;
        const char* title;
        const char* shown;
        bool opensDownload;
    } cases[] = {
        {"<html><head><title>Version 6.2Beta3</title></head></html>", "You are up to date!",
         "6.2 Beta3", false},
        {"<html><head><title>Version 6.2.1</title></head></html>",
         "An updated version of Tonvantara Pro is available!", "6.2.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        alerts.clear();
        opened.clear();
        PageServer server(PageServer::Mode::Page, c.page);
        check(server.address());
        EXPECT_EQ(server.connections, 1);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].title, c.title);
        EXPECT_TRUE(alerts[0].message.startsWith(
            QString("The latest version is %1.  Your current version is 6.2.").arg(c.shown)))
            << alerts[0].message.toStdString();
        if (c.opensDownload) {
            EXPECT_EQ(alerts[0].buttons, (QStringList{"Go to download site", "Ignore"}));
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], AppDelegate::downloadPageAddress());
            EXPECT_EQ(opened[0].host(), "www.tonvantara.example");
        } else {
            EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
            EXPECT_TRUE(opened.empty());
        }
    }
    // "Ignore" opens nothing.
    AlertPresenter::setResponder([](const AlertRequest&) {
        return AlertAnswer{kAlertSecondButtonReturn, false};
    });
    opened.clear();
    PageServer server(PageServer::Mode::Page, "<title>Version 7.0</title>");
    check(server.address());
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateCheck, FailuresEndSilently) {
    // A page without a version title, an empty page, a server that is gone
    // (connection refused) and one that redirects for ever.
    PageServer noTitle(PageServer::Mode::Page, "<html><title>Home</title></html>");
    check(noTitle.address());
    PageServer empty(PageServer::Mode::Page, "");
    check(empty.address());
    QString gone;
    {
        PageServer server(PageServer::Mode::Page, "<title>Version 7.0</title>");
        gone = server.address();
    }
    check(gone);
    EXPECT_EQ(network.requests, 3);
    // Endless redirects: given up after a few hops.
    PageServer loop(PageServer::Mode::RedirectLoop, {});
    check(loop.address());
    EXPECT_GT(loop.connections, 1);
    EXPECT_LE(loop.connections, 10);
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(opened.empty());
}

TEST_F(UpdateCheck, AServerThatNeverAnswersTimesOut) {
    AppDelegate::updateCheckHooks().timeoutMs = 300;
    PageServer server(PageServer::Mode::Silent, {});
    // The event loop turns while the check waits; a second check started
    // then (a menu command, say) does nothing.
    bool timerRan = false;
    QTimer::singleShot(50, &delegate, [&] {
        timerRan = true;
        delegate.checkForUpdate();
    });
    QElapsedTimer t;
    t.start();
    check(server.address());
    EXPECT_GE(t.elapsed(), 200);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_TRUE(timerRan);
    EXPECT_EQ(network.requests, 1);
    EXPECT_EQ(server.connections, 1);
    EXPECT_TRUE(alerts.empty());
}

TEST_F(UpdateCheck, AnOversizePageIsCutOff) {
    AppDelegate::updateCheckHooks().maxPageBytes = 64 * 1024;
    // The version title comes first: a cut-off page still shows no alert.
    QByteArray big = "<html><title>Version 7.0</title><body>";
    big += QByteArray(1 << 20, 'x');
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "announced length" : "streamed");
        PageServer server(PageServer::Mode::Page, big, withLength);
        check(server.address());
        EXPECT_EQ(server.connections, 1);
    }
    EXPECT_TRUE(alerts.empty());
    // The same page under the cap is read whole.
    AppDelegate::updateCheckHooks().maxPageBytes = 2 << 20;
    PageServer server(PageServer::Mode::Page, big, false);
    check(server.address());
    EXPECT_EQ(alerts.size(), 1u);
}

}  // namespace
