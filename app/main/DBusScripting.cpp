#include "DBusScripting.h"

#include "AppDelegate.h"
#include "Document.h"
#include "DocumentSaving.h"
#include "FileUtilsHandBack.h"
#include "MyDocument.h"
#include "OwnerWindow.h"
#include "Panels.h"
#include "WindowController.h"
#include "WorkflowInterfaces.h"
#include "AppPaths.h"
#include "PrivateFolders.h"
#include "FileUtils.h"
#include "wq_metadata.h"
#include "wq_tiffinfo.h"
#include "wq_radiance.h"
#include "wq_rgbe.h"
#include "wq_tiffwrite.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The extensions a document can be saved as, by its kind: those of the Save
// panel's formats.
QStringList extensionsFor(const MyDocument& doc) {
    if (doc.isHdrType() || doc.bps() == 32) return {"hdr", "exr", "tif"};
    return {"tif", "jpg"};
}

// An HDR document written by the path's extension: Radiance, OpenEXR or
// 32-bit floating-point TIFF. `why` receives the converter's failure in
// words (it did not answer, it could not start).
int saveHdrDocument(MyDocument& doc, const QString& path, QString* why) {
    const QByteArray& rgbe = doc.imageDataHDR();
    const int w = doc.wImage(), h = doc.hImage();
    if (rgbe.size() < int64_t(w) * h * 4 || w < 1 || h < 1) return DBusScripting::kNothingToSave;
    const QString ext = QFileInfo(path).suffix().toLower();
    const auto* pixels = reinterpret_cast<const uint8_t*>(rgbe.constData());
    MetadataBuf meta{};
    if (doc.exifInfo().size() >= int(sizeof meta))
        std::memcpy(&meta, doc.exifInfo().constData(), sizeof meta);
    const QByteArray file = QFile::encodeName(path);
    if (ext == "hdr") {
        char name[33] = {0};
        if (doc.iccLength() > 0 && !doc.profileData().isEmpty())
            get_profile_name(int32_t(doc.profileData().size()),
                             reinterpret_cast<const uint8_t*>(doc.profileData().constData()), name);
        name[32] = 0;
        const int r = wq_io_rgbe_write(file.constData(), w, h, &meta, name, pixels);
        return r > 0 ? h : DBusScripting::kRadianceFailed;
    }
    if (ext == "exr") {
        // The converter answers 0 on success.
        // The converter runs behind the progress window: the GUI thread
        // never waits on a tool.
        const int r = DocumentSaving::writeBehindProgress(
            doc, [&] { return FileUtils::saveAsExr(rgbe, w, h, path, why); });
        return r == 0 ? h : DBusScripting::kExrFailed;
    }
    std::vector<float> floats;
    try {
        floats.assign(size_t(w) * size_t(h) * 3, 0.f);
    } catch (const std::bad_alloc&) {
        return DBusScripting::kCannotWrite;
    }
    if (rgbe2fp(w, h, w * 3, 1, 0, pixels, floats.data()) < 1) return DBusScripting::kCannotWrite;
    ImageInfoRecord rec{};
    rec.width = w;
    rec.height = h;
    rec.samplesPerPixel = 3;
    rec.bitsPerSample = 32;
    rec.xResolution = rec.yResolution = 300;
    GpsBuf gps{};
    const int r = buf2tif(floats.data(), &rec, w * 12, nullptr, &meta, &gps, 0, nullptr, 0, nullptr,
                          0, nullptr, file.constData());
    return r > 0 ? h : r;
}

// Calls `first` once, when the first window that asks the user something (a
// modal one: a question, a dialog) is about to show. The caller that handed
// the files over is answered then, so that it never waits on the user.
class BeforeTheFirstQuestion : public QObject {
  public:
    explicit BeforeTheFirstQuestion(std::function<void()> first) : first_(std::move(first)) {
        qApp->installEventFilter(this);
    }
    ~BeforeTheFirstQuestion() override { qApp->removeEventFilter(this); }
    BeforeTheFirstQuestion(const BeforeTheFirstQuestion&) = delete;
    BeforeTheFirstQuestion& operator=(const BeforeTheFirstQuestion&) = delete;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (first_ && event->type() == QEvent::Show && watched->isWidgetType()) {
            const auto* w = static_cast<QWidget*>(watched);
            if (w->isWindow() && w->windowModality() != Qt::NonModal) std::exchange(first_, {})();
        }
        return false;
    }

  private:
    std::function<void()> first_;
};

}  // namespace

DBusScripting::DBusScripting(AppDelegate* delegate, QObject* parent)
    : QObject(parent), delegate_(delegate) {
    save_ = [this](Document* document, const QString& path) {
        auto* doc = qobject_cast<MyDocument*>(document);
        if (!doc) return kNothingToSave;
        if (doc->isHdrType() || doc->bps() == 32) return saveHdrDocument(*doc, path, &reason_);
        if (!doc->imageDataLDR()) return kNothingToSave;
        const int r =
            FileUtilsHandBack::saveProcessedImage(*doc->imageDataLDR(), path, doc, QVariantMap());
        return r == 0 ? kWrongExtension : r;
    };
}

bool DBusScripting::registerOnSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(kPath, this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties))
        return false;
    return bus.registerService(kService);
}

namespace {

constexpr const char* kInterface = "com.kelvory.Tonvantara.Scripting";

// What is left of `deadline` for one call on the bus, at least 1 ms (0 or
// less would mean the bus's own default of 25 s).
int remainingMs(const QDeadlineTimer& deadline) {
    return int(std::clamp<qint64>(deadline.remainingTime(), 1, 24 * 3600 * 1000));
}

// Whether `name` has an owner on `bus`, asked of the bus itself within
// `ms`; false when the bus does not answer.
bool hasOwner(const QDBusConnection& bus, const QString& name, int ms) {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner");
    ask << name;
    const QDBusMessage reply = bus.call(ask, QDBus::Block, ms);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toBool();
}

}  // namespace

DBusScripting::HandOver DBusScripting::handOverToRunningInstance(const QStringList& files,
                                                                 int timeoutMs) {
    // The whole hand-off, from the first question to the bus on, keeps to
    // the one wait: the call goes out as a plain message, without the
    // look at the running program's interface that a QDBusInterface makes
    // first (a look that would wait another 25 s on a program that does
    // not answer).
    const QDeadlineTimer deadline(timeoutMs);
    static const QString kConnection = QStringLiteral("tonvantara-hand-over");
    // Left on return, whatever the end: the program that gets to a request
    // after its caller gave up then finds the caller gone.
    struct Leave {
        ~Leave() { QDBusConnection::disconnectFromBus(kConnection); }
    } leave;
    const QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, kConnection);
    if (!bus.isConnected() || !hasOwner(bus, kService, remainingMs(deadline)))
        return HandOver::NoneRunning;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "open");
    call << files;
    // The running program answers as soon as it has taken the files, before
    // it asks anything about them: a program that does not answer within
    // the time is stuck, and waiting longer would not help the user.
    const QDBusMessage reply = bus.call(call, QDBus::Block, remainingMs(deadline));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // Refused before the time was up: the service may have ended
        // meanwhile (its program quit), and then nothing runs and this start
        // is the program.
        if (!deadline.hasExpired() && !hasOwner(bus, kService, remainingMs(deadline)))
            return HandOver::NoneRunning;
        AppPaths::logLine("the running program did not take the files: " + reply.errorMessage());
        return HandOver::NoAnswer;
    }
    // The answer is what the running program made of them; what this start
    // did is hand them all over.
    const int opened = reply.arguments().first().toInt();
    AppPaths::logLine(QString("handed %1 file(s) to the running program%2")
                          .arg(files.size())
                          .arg(opened < files.size() ? ", which could not open them all" : ""));
    return HandOver::Taken;
}

int DBusScripting::open(const QStringList& paths) {
    QStringList files;
    for (const QString& p : paths)
        if (QFileInfo(p).isAbsolute() && QFileInfo(p).isFile()) files << p;
    // A caller on the bus is answered once the opening has decided, with the
    // files it took, or, when the opening asks the user something first
    // (the "Several files" question, a dialog), just before that question
    // shows, with the files handed to it: the caller never waits on the
    // user. A refused file is never reported as opened. The opening's
    // notices (why a file is refused) are gathered and shown only after the
    // answer, so that the caller never waits on one either.
    const bool onBus = calledFromDBus();
    QDBusMessage request;
    QDBusConnection bus("");
    if (onBus) {
        setDelayedReply(true);
        request = message();
        bus = connection();
    }
    // No path at all: the program was started again without files, as a
    // desktop's launcher starts it while it runs.
    const bool reopen = paths.isEmpty();
    QTimer::singleShot(0, delegate_, [d = delegate_, files, reopen, onBus, request, bus]() mutable {
        // A caller that waited for the answer and has left the bus since
        // gave up on it (a second start that ended saying its files were
        // not opened, the program having been stopped or busy past its
        // wait): opening them now would offer them twice once the user
        // starts again.
        if (onBus && request.isReplyRequired() && bus.interface() &&
            !bus.interface()->isServiceRegistered(request.service()).value()) {
            AppPaths::logLine(QString("not opened: the caller of a hand-off of %1 file(s) gave up "
                                      "waiting before the program got to it")
                                  .arg(files.size()));
            return;
        }
        // The program comes to the front at the window the user was in, the
        // one its questions and alerts then sit over; started again without
        // files, at the workflow shortcuts window, which comes back when the
        // user closed it.
        if (reopen) {
            d->reopenApplication();
        } else if (QWidget* front = OwnerWindow::of(nullptr)) {
            front->raise();
            front->activateWindow();
        }
        // Answered once: before the first question, or when the opening's
        // outcome is known, which for a raw photograph converted in the
        // background comes after this call.
        auto answered = std::make_shared<bool>(!onBus);
        const auto answer = [answered, request, bus](int taken) {
            if (std::exchange(*answered, true)) return;
            QDBusConnection(bus).send(request.createReply(taken));
        };
        QList<AlertRequest> notices;
        {
            AlertCollector collector;
            BeforeTheFirstQuestion watch([&] { answer(int(files.size())); });
            if (files.size() == 1)
                FileUtilsRouting::receiveFileToOpen(d, files.first(),
                                                    [answer](bool opened) { answer(opened); });
            else if (files.size() > 1)
                answer(d->applicationOpenFiles(files) ? int(files.size()) : 0);
            else
                answer(0);
            notices = collector.notices();
        }
        for (const AlertRequest& notice : notices) AlertPresenter::runModal(notice);
    });
    return int(files.size());
}

QString DBusScripting::method() const {
    return delegate_->method();
}

void DBusScripting::setMethod(const QString& m) {
    delegate_->setMethod(m);
}

namespace {

// Whether this program may add a file to the folder `path` whose status is
// `st`: the system says so, and at least somebody has a write permission bit
// (a folder without any is read-only, also for the superuser).
bool writableFolder(const QByteArray& path, const struct stat& st) {
    return access(path.constData(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

}  // namespace

int DBusScripting::save(const QString& path) {
    cause_ = 0;
    reason_.clear();
    const int answer = saveAnswer(path);
    if (answer <= 0) {
        // Every refusal in words: the program's own, else the system's.
        QString words = reason_;
        if (words.isEmpty()) {
            const int cause = PrivateFolders::savingCause(cause_, QFileInfo(path).absolutePath());
            if (cause != 0) words = QString::fromLocal8Bit(strerror(cause));
        }
        AppPaths::logLine(QString("D-Bus save to %1 refused: %2%3")
                              .arg(path)
                              .arg(answer)
                              .arg(words.isEmpty() ? QString() : " (" + words + ")"));
    }
    return answer;
}

int DBusScripting::saveAnswer(const QString& path) {
    // Only a full path: a relative one would land wherever the program
    // happened to start.
    if (path.isEmpty() || !QFileInfo(path).isAbsolute()) {
        reason_ = "the path given is not a full path";
        return kNotAbsolute;
    }
    Document* doc = DocumentController::sharedDocumentController().currentDocument();
    auto* myDoc = qobject_cast<MyDocument*>(doc);
    if (!doc || !save_) {
        reason_ = "no document is open to save";
        return kNothingToSave;
    }
    if (myDoc) {
        const QStringList extensions = extensionsFor(*myDoc);
        const QString suffix = QFileInfo(path).suffix().toLower();
        if (!extensions.contains(suffix)) {
            reason_ = QString("%1 document is saved only as .%2, not as %3")
                          .arg(extensions.contains("hdr") ? "an HDR" : "this")
                          .arg(extensions.join(", ."))
                          .arg(suffix.isEmpty() ? "a name without extension" : "." + suffix);
            return kWrongExtension;
        }
    }

    const QFileInfo info(path);
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    struct stat st {};
    if (stat(folder.constData(), &st) != 0) {
        cause_ = errno;
        return kNoFolder;
    }
    if (!S_ISDIR(st.st_mode)) {
        cause_ = ENOTDIR;
        return kNotAFolder;
    }
    // A folder without a write bit is refused by this program, not the
    // system, even for the superuser: named as the system names it. (A file
    // the caller may not write is the replacing write's refusal.)
    errno = 0;
    if (!writableFolder(folder, st)) {
        cause_ = errno != 0 ? errno : EACCES;
        return kFolderReadOnly;
    }
    const QByteArray target = QFile::encodeName(path);
    const bool replacing = stat(target.constData(), &st) == 0;
    if (replacing && !S_ISREG(st.st_mode)) {
        // A link to a device or a FIFO, or one of them under the name.
        cause_ = S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (const char* words = tv::not_a_file(st.st_mode)) reason_ = words;
        return kCannotWrite;
    }

    // Written whole in a private folder beside the destination, then put in
    // its place: the old file stays whole until then, and nothing is left
    // beside it whatever the end. The replacing write refuses a file the
    // caller may not write and keeps the permissions of one it replaces.
    PrivateFolders::Replacement replacement(path);
    if (!replacement.ok()) {
        cause_ = replacement.error();
        reason_ = replacement.reason();
        return kCannotWrite;
    }
    // The document taken while every document window is minimised is the
    // first one open: its window comes back to the front before its picture
    // is written, so the user sees which one the script saved.
    if (myDoc)
        if (IWQWindowController* wq = myDoc->wqController()) wq->makeKeyAndOrderFront();
    errno = 0;
    const int result = save_(doc, replacement.path());
    if (result <= 0) {
        cause_ = errno;
        if (result == kNothingToSave && cause_ == 0)
            reason_ = "the document holds no picture to save";
        return result;
    }
    if (!replacement.commit()) {
        cause_ = replacement.error();
        return kCannotWrite;
    }
    return result;
}
