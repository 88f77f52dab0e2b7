// The update check: fetch our update page when the user configured its
// address, read the latest version from its title and tell the user.
//
// The check runs on the GUI thread and waits with the event loop turning
// (user input held back), so windows keep drawing while the page comes in.
// It must never hang the program or eat memory: the whole download has a
// time-out of its own, the page a size cap, redirects are limited and never
// lead from https to http, and only http and https addresses are fetched.
#include "AppDelegate.h"

#include "AppPaths.h"
#include "Keys.h"
#include "Panels.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>
#include <tuple>

namespace {

constexpr int kMaxRedirects = 5;

// An address the check may fetch: a valid http or https URL with a host.
bool isFetchable(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

// Downloads `url` with `network`; an empty result on any failure. Reasons
// go to the log.
QByteArray fetchPage(QNetworkAccessManager& network, const QUrl& url, int timeoutMs,
                     qint64 maxBytes) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString("Tonvantara/%1").arg(QCoreApplication::applicationVersion()));

    QNetworkReply* reply = network.get(request);
    if (!reply) return {};
    QByteArray page;
    bool oversize = false;
    bool timedOut = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);

    auto tooBig = [&] {
        oversize = true;
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) tooBig();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        if (oversize) return;
        page += reply->read(maxBytes + 1 - page.size());
        if (page.size() > maxBytes) tooBig();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    // Never more than the cap waits in the reply's own buffer.
    reply->setReadBufferSize(maxBytes + 1);
    deadline.start(timeoutMs);
    if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
    deadline.stop();
    // The loop also ends when the program quits in the meantime.
    if (!reply->isFinished()) reply->abort();
    if (!oversize && reply->error() == QNetworkReply::NoError && reply->bytesAvailable() > 0) {
        page += reply->read(maxBytes + 1 - page.size());
        oversize = page.size() > maxBytes;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    delete reply;

    if (timedOut) {
        AppPaths::logLine(QString("update check: no answer within %1 ms").arg(timeoutMs));
        return {};
    }
    if (oversize) {
        AppPaths::logLine(QString("update check: the page is larger than %1 bytes").arg(maxBytes));
        return {};
    }
    if (error != QNetworkReply::NoError) {
        AppPaths::logLine("update check: " + errorText);
        return {};
    }
    return page;
}

}  // namespace

AppDelegate::UpdateCheckHooks& AppDelegate::updateCheckHooks() {
    static UpdateCheckHooks hooks;
    return hooks;
}

QString AppDelegate::updateCheckAddress() {
    return UserDefaults::standard().stringForKey(DefaultsKey::kUpdateCheckAddress).trimmed();
}

QUrl AppDelegate::downloadPageAddress() {
    return QUrl(tr("https://www.tonvantara.example/download/"));
}

void AppDelegate::checkForUpdate() {
    // No address, no request: the check is off until one is configured,
    // and the user who asked for it is told so and where it is set.
    const QString address = updateCheckAddress();
    const QUrl url(address, QUrl::StrictMode);
    if (address.isEmpty() || !isFetchable(url)) {
        if (!address.isEmpty())
            AppPaths::logLine("update check: only http and https addresses are fetched, not " +
                              address);
        AlertRequest request;
        request.title = tr("The update check is off.");
        request.message =
            (address.isEmpty()
                 ? tr("No address of an update page is set.")
                 : tr("The address of the update page, \"%1\", is not an http or https "
                      "address.")
                       .arg(address)) +
            tr(" Put the address of the update page (http or https) in the setting "
               "\"UpdateCheckAddress\" to check for a newer version.");
        request.buttons = QStringList{tr("OK")};
        request.style = AlertRequest::Style::Informational;
        AlertPresenter::runModal(request);
        return;
    }
    // The wait turns the event loop; a second check meanwhile does nothing.
    static bool running = false;
    if (running) return;
    running = true;
    const UpdateCheckHooks& hooks = updateCheckHooks();
    std::unique_ptr<QNetworkAccessManager> own;
    QNetworkAccessManager* network = hooks.network;
    if (!network) {
        own = std::make_unique<QNetworkAccessManager>();
        network = own.get();
    }
    const QByteArray page = fetchPage(*network, url, hooks.timeoutMs, hooks.maxPageBytes);
    running = false;
    if (page.isEmpty()) return;

    const UpdateAlert alert = updateAlertFor(page, QCoreApplication::applicationVersion());
    if (!alert.valid) return;
    AlertRequest request;
    request.title = alert.title;
    request.message = alert.message;
    request.buttons = alert.buttons;
    request.style = AlertRequest::Style::Informational;
    const int answer = AlertPresenter::runModal(request);
    if (alert.offerDownload && answer == kAlertFirstButtonReturn) {
        openAddress(downloadPageAddress());
    }
}

AppDelegate::UpdateAlert AppDelegate::updateAlertFor(const QByteArray& page,
                                                     const QString& current) {
    UpdateAlert alert;
    int major = 0, minor = 0, patch = 0;
    QString shown;
    const QByteArray mark = "<title>Version";
    for (qsizetype at = page.indexOf(mark); at >= 0; at = page.indexOf(mark, at + 1)) {
        // One character after the word is skipped.
        const QByteArray rest = page.mid(at + mark.size() + 1, 32);
        const std::string text(rest.constData(), size_t(rest.size()));
        int a = 0, b = 0, c = 0;
        if (std::sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
            major = a, minor = b, patch = c;
            shown = QString("%1.%2.%3").arg(a).arg(b).arg(c);
            alert.valid = true;
        } else if (std::sscanf(text.c_str(), "%d.%dBeta%d", &a, &b, &c) == 3) {
            major = a, minor = b, patch = 0;
            shown = QString("%1.%2 Beta%3").arg(a).arg(b).arg(c);
            alert.valid = true;
        } else if (std::sscanf(text.c_str(), "%d.%d", &a, &b) == 2) {
            major = a, minor = b, patch = 0;
            shown = QString("%1.%2").arg(a).arg(b);
            alert.valid = true;
        }
    }
    if (!alert.valid) return alert;
    int cMajor = 0, cMinor = 0, cPatch = 0;
    const std::string cur = current.toStdString();
    const int parts = std::sscanf(cur.c_str(), "%d.%d.%d", &cMajor, &cMinor, &cPatch);
    QString third;
    alert.buttons = QStringList{tr("OK")};
    // An unreadable current version gets neither title nor remark.
    if (parts >= 2) {
        const auto latest = std::make_tuple(major, minor, patch);
        const auto mine = std::make_tuple(cMajor, cMinor, cPatch);
        if (latest == mine) {
            alert.title = tr("You are up to date!");
            third = tr("No update needed.");
        } else if (latest > mine) {
            alert.title = tr("An updated version of Tonvantara Pro is available!");
            alert.buttons = QStringList{tr("Go to download site"), tr("Ignore")};
            alert.offerDownload = true;
        } else {
            alert.title = tr("No update needed.");
        }
    }
    alert.message = tr("The latest version is %1.  Your current version is %2. \n\n%3")
                        .arg(shown, current, third);
    return alert;
}
