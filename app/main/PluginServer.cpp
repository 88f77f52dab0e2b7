/*
 * Clients' request frames come in over a local stream socket, are decoded to a map and handed to a
 * handler, whose text goes back on the same connection. start() binds the socket and launches two
 * threads: acceptAndRead() polls every connection and collects frames, and carryOutRequests() runs
 * the handler and writes replies. They meet in queue_, guarded by queueLock_ and signalled through
 * queueChanged_. A connection's descriptor has one owner at a time: the list of readings, then the
 * queued job, then the request thread, which closes it after the reply. stop() wakes and joins
 * both threads before it closes the descriptors they share.
 */
#include "PluginServer.h"

#include "AppPaths.h"
#include "MainQueue.h"

#include <QCoreApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// Guards gPeerUidOverride and gFallbackParent; the frame deadline is atomic and needs no lock.
// peerUid() calls the override with this lock held, so an override that called one of the setters
// taking the lock would block itself.
std::mutex gSeamLock;
std::function<uid_t(int)> gPeerUidOverride;
std::atomic<int> gFrameDeadlineMs{PluginPort::kFrameDeadlineMs};
QByteArray gFallbackParent = "/tmp";  // guarded by gSeamLock

// Deadlines are points on the monotonic clock, so setting the system's time neither shortens nor
// extends them. The values mean something only when compared with each other.
int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Why `path` is not a folder that is ours alone (a real folder, not a link,
// owned by us, with no access for anybody else); empty when it is.
QString privateFolderProblem(const QByteArray& path) {
    struct stat st;
    // lstat, not stat: stat would follow a link and report on its target, and the link test below
    // could never succeed.
    if (lstat(path.constData(), &st) != 0)
        return QString("%1 cannot be examined: %2")
            .arg(QString::fromLocal8Bit(path), strerror(errno));
    const QString name = QString::fromLocal8Bit(path);
    if (S_ISLNK(st.st_mode)) return QString("%1 is a symbolic link").arg(name);
    if (!S_ISDIR(st.st_mode)) return QString("%1 is not a folder").arg(name);
    if (st.st_uid != getuid())
        return QString("%1 belongs to another user (uid %2)").arg(name).arg(qulonglong(st.st_uid));
    // Any permission bit for group or others disqualifies the folder: mode 0750 & 0077 leaves 0050
    // and is refused, while 0700 leaves 0.
    if ((st.st_mode & 0077) != 0)
        return QString("%1 is open to other users (mode %2)")
            .arg(name)
            .arg(st.st_mode & 0777, 4, 8, QChar('0'));
    return QString();
}

bool isPrivateFolder(const QByteArray& path) {
    return privateFolderProblem(path).isEmpty();
}

// The target starts at zero and at most `width` bytes are copied, so a short value is filled up
// with zeros and surplus bytes are ignored. With width 4 on a little-endian host, the single byte
// FF reads as 255, while four bytes FF read as -1, the sign being carried into the 64-bit result.
int64_t readNumber(const char* p, int64_t length, int width) {
    int64_t value = 0;
    if (width == 4) {
        int32_t v = 0;
        std::memcpy(&v, p, size_t(std::min<int64_t>(length, 4)));
        value = v;
    } else {
        std::memcpy(&value, p, size_t(std::min<int64_t>(length, 8)));
    }
    return value;
}

// Writes the reply on a non-blocking socket within the deadline; false
// when the client does not take it in time or has gone.
bool writeAll(int fd, const void* buffer, size_t n, int64_t deadline) {
    auto* p = static_cast<const char*>(buffer);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
        // default ends the whole program; with it, send merely fails.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is a fixed point in time, so what is left shrinks with every wait and a
            // client taking a few bytes at a time gains nothing. After the wait the loop tries
            // send again, which also covers an interrupted poll.
            const int64_t left = deadline - nowMs();
            if (left <= 0) return false;
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, int(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// True when the other end has closed its side completely. A client that
// only shut down its sending half still waits for its reply.
bool peerHungUp(int fd) {
    // No events are asked for because poll reports POLLHUP and POLLERR regardless. The zero
    // timeout makes this a mere look, cheap enough to do while holding queueLock_.
    pollfd pfd{fd, 0, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0;
}

uid_t peerUid(int fd) {
    {
        std::lock_guard<std::mutex> lock(gSeamLock);
        if (gPeerUidOverride) {
            const uid_t forced = gPeerUidOverride(fd);
            // An override returning uid_t(-1) declines to decide, and the kernel's answer is used.
            // The same value returned at the end means the uid could not be found out; it does not
            // match ours, so the connection is refused.
            if (forced != uid_t(-1)) return forced;
        }
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) return cred.uid;
    return uid_t(-1);
}

// A connection whose request frame is still being read.
struct Reading {
    // The struct does not close its descriptor; acceptAndRead() either closes it or passes it on
    // to a job.
    int fd = -1;
    int64_t deadline = 0;
    char header[8] = {};
    size_t headerBytes = 0;
    QByteArray body;
    // How much of `body` has been filled. The array gets its full size as soon as the header is
    // complete, so its size says nothing about what has arrived.
    qsizetype bodyBytes = 0;
};

// More keeps the connection for another poll. For the other states the caller must take the
// connection off its list, since readSome() never closes it.
enum class ReadState { More, Complete, Quit, Dropped };

// Reads what has arrived without blocking.
ReadState readSome(Reading& c) {
    for (;;) {
        char* to;
        size_t want;
        // A single recv asks for the rest of the header or the rest of the body, never across the
        // two, so no body byte can land in the header buffer.
        if (c.headerBytes < sizeof c.header) {
            to = c.header + c.headerBytes;
            want = sizeof c.header - c.headerBytes;
        } else {
            to = c.body.data() + c.bodyBytes;
            want = size_t(c.body.size() - c.bodyBytes);
        }
        // This test has to come before recv: a request of length 0 has nothing left to read, and
        // the 0 that recv would return would be taken for a closed connection. It also completes a
        // frame before the end of the stream is seen, so a client may shut down its sending half
        // right after its request.
        if (want == 0) return ReadState::Complete;
        const ssize_t r = ::recv(c.fd, to, want, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::More;
        if (r <= 0) return ReadState::Dropped;
        if (c.headerBytes < sizeof c.header) {
            c.headerBytes += size_t(r);
            if (c.headerBytes < sizeof c.header) continue;
            int32_t id = 0, length = 0;
            std::memcpy(&id, c.header, 4);
            std::memcpy(&length, c.header + 4, 4);
            // The id is looked at before the length, so the length in a quit message does not
            // matter and no body is awaited.
            if (id == PluginPort::kQuitMessage) return ReadState::Quit;
            if (length < 0 || length > PluginPort::kMaxRequestBytes) {
                AppPaths::logLine(
                    QString("plug-in server: refused a request of %1 bytes").arg(length));
                return ReadState::Dropped;
            }
            c.body = QByteArray(length, Qt::Uninitialized);
        } else {
            c.bodyBytes += qsizetype(r);
        }
    }
}

}  // namespace

namespace PluginPort {

// Walks the records with `pos` at the start of each. For key "n" with a 4-byte integer at pos 0:
// the key is at 4, the type at 5, the value length at 9, the value at 17, and the next record
// starts at 21. When a key occurs twice the later value replaces the earlier one.
QVariantMap decodeRequest(const QByteArray& block) {
    QVariantMap request;
    const char* data = block.constData();
    const int64_t size = block.size();
    int64_t pos = 0;
    while (pos < size) {
        int32_t keyLength = 0, type = 0;
        int64_t valueLength = 0;
        if (size - pos < 4) break;
        std::memcpy(&keyLength, data + pos, 4);
        // The 12 bytes are the type (4) and the value length (8) that follow the key. The sum is
        // made in 64 bits, so a key length near the 32-bit limit cannot overflow it.
        if (keyLength < 0 || size - pos - 4 < int64_t(keyLength) + 12) break;
        const int64_t keyAt = pos + 4;
        std::memcpy(&type, data + keyAt + keyLength, 4);
        std::memcpy(&valueLength, data + keyAt + keyLength + 4, 8);
        const int64_t valueAt = keyAt + keyLength + 12;
        // Compared with the bytes that remain instead of being added to valueAt, because a huge
        // length from the client could overflow that sum.
        if (valueLength < 0 || valueLength > size - valueAt) break;
        const QString key = QString::fromUtf8(data + keyAt, keyLength);
        QVariant value;
        if (type == 0)
            value = QString::fromUtf8(data + valueAt, qsizetype(valueLength));
        else if (type == 1)
            value = int(readNumber(data + valueAt, valueLength, 4));
        else
            value = qlonglong(readNumber(data + valueAt, valueLength, 8));
        request.insert(key, value);
        pos = valueAt + valueLength;
    }
    return request;
}

QByteArray encodeRequest(const QList<QPair<QString, QVariant>>& records) {
    QByteArray out;
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    for (const auto& [key, value] : records) {
        const QByteArray k = key.toUtf8();
        const int32_t kl = int32_t(k.size());
        put(&kl, 4);
        out.append(k);
        QByteArray v;
        int32_t type = 0;
        if (value.typeId() == QMetaType::Int) {
            type = 1;
            const int32_t n = value.toInt();
            v = QByteArray(reinterpret_cast<const char*>(&n), 4);
        } else if (value.typeId() == QMetaType::LongLong) {
            type = 2;
            const int64_t n = value.toLongLong();
            v = QByteArray(reinterpret_cast<const char*>(&n), 8);
        } else {
            // Every type other than int and qlonglong goes out as its text form with type 0, so
            // decodeRequest() gives it back as a string.
            v = value.toString().toUtf8();
        }
        const int64_t vl = v.size();
        put(&type, 4);
        put(&vl, 8);
        out.append(v);
    }
    return out;
}

// An unusable XDG_RUNTIME_DIR is passed over without a word in `why`; only trouble with the
// fallback folder is reported there.
QString runtimeFolder(QString* why) {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && xdg.startsWith('/') && isPrivateFolder(xdg))
        return QString::fromLocal8Bit(xdg);
    QByteArray parent;
    {
        std::lock_guard<std::mutex> lock(gSeamLock);
        parent = gFallbackParent;
    }
    const QByteArray own = parent + "/tonvantara-" + QByteArray::number(qulonglong(getuid()));
    // Creating first and examining afterwards leaves no gap between a test for existence and the
    // creation. EEXIST is no failure here, as the check below judges a new folder and an old one
    // alike.
    if (mkdir(own.constData(), 0700) != 0 && errno != EEXIST) {
        if (why)
            *why =
                QString("%1 cannot be made: %2").arg(QString::fromLocal8Bit(own), strerror(errno));
        return QString();
    }
    // An existing name must be a folder of ours that nobody else can enter
    // (someone else could have made it first, or put a link there).
    const QString problem = privateFolderProblem(own);
    if (!problem.isEmpty()) {
        if (why) *why = problem;
        return QString();
    }
    return QString::fromLocal8Bit(own);
}

void setFallbackParentForTesting(const QString& folder) {
    std::lock_guard<std::mutex> lock(gSeamLock);
    gFallbackParent = folder.isEmpty() ? QByteArray("/tmp") : folder.toLocal8Bit();
}

QString socketPathForPort(const QString& portName, QString* why) {
    if (portName.isEmpty() || portName == "." || portName == ".." || portName.contains('/') ||
        portName.contains(QChar(0))) {
        if (why) *why = QString("\"%1\" is not a plain port name").arg(portName);
        return QString();
    }
    const QString folder = runtimeFolder(why);
    if (folder.isEmpty()) return QString();
    const QString path = folder + "/" + portName;
    // Counted in encoded bytes, not characters, and with room kept for the closing NUL: with
    // Linux's 108-byte sun_path the longest path accepted has 107 bytes.
    if (path.toLocal8Bit().size() >= int(sizeof(sockaddr_un::sun_path))) {
        if (why) *why = QString("the socket path %1 is too long").arg(path);
        return QString();
    }
    return path;
}

}  // namespace PluginPort

PluginServer::PluginServer(Handler handler, std::function<void()> quit)
    : handler_(std::move(handler)), quit_(std::move(quit)) {}

PluginServer::~PluginServer() {
    stop();
}

void PluginServer::setPeerUidOverrideForTesting(std::function<uid_t(int)> peerUid) {
    std::lock_guard<std::mutex> lock(gSeamLock);
    gPeerUidOverride = std::move(peerUid);
}

// Connections already accepted keep the deadline they were given. The value is also read just
// before each reply is sent, so a change affects replies to requests that are already waiting.
void PluginServer::setFrameDeadlineForTesting(int ms) {
    gFrameDeadlineMs = ms > 0 ? ms : PluginPort::kFrameDeadlineMs;
}

int PluginServer::frameDeadlineMs() {
    return gFrameDeadlineMs.load();
}

int PluginServer::start(const QString& portName) {
    // A running server stays on the port it has, even when another name is given; it must be
    // stopped first to move.
    if (isRunning()) return 1;
    startError_.clear();
    const QString path = PluginPort::socketPathForPort(portName, &startError_);
    if (path.isEmpty()) {
        AppPaths::logLine(QString("plug-in server: no safe socket path for port \"%1\": %2")
                              .arg(portName, startError_));
        return -1;
    }
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The NUL is not copied: addr was zeroed and socketPathForPort() kept the path shorter than
    // sun_path, so a zero byte follows it.
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));

    // An existing socket that answers belongs to a live server: requests
    // then go there. One that nobody answers was left by a crash.
    struct stat st;
    if (lstat(native.constData(), &st) == 0) {
        // Anything that is not a socket is left alone, since the unlink further down would
        // otherwise delete an unrelated file.
        if (!S_ISSOCK(st.st_mode)) {
            startError_ = QString("%1 exists and is not a socket").arg(path);
            AppPaths::logLine("plug-in server: " + startError_);
            return -2;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return -2;
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(probe);
        // The probe sends nothing and is closed at once; a server running this code sees the
        // stream end before a header and drops it.
        if (rc == 0) {
            AppPaths::logLine(QString("plug-in server: port %1 is already served").arg(portName));
            return 0;
        }
        unlink(native.constData());
    }

    // Non-blocking because acceptAndRead() accepts until there is nobody left; on a blocking
    // socket the last accept would hold up all the other connections.
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return -2;
    // The order matters: nobody can connect before listen, so the mode is already 0600 when the
    // first client gets through.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(native.constData(), 0600) != 0 || listen(listenFd_, 16) != 0 ||
        pipe2(wakePipe_, O_CLOEXEC) != 0) {
        startError_ = QString("cannot serve %1: %2").arg(path, strerror(errno));
        AppPaths::logLine("plug-in server: " + startError_);
        close(listenFd_);
        listenFd_ = -1;
        unlink(native.constData());
        return -2;
    }
    // The file's device and inode are kept so that stop() can tell this socket from a later one of
    // the same name.
    if (lstat(native.constData(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    path_ = path;
    // Both flags may still be set from an earlier run. They must be cleared before the threads
    // start, or the request thread would end at once.
    stopping_ = false;
    requestThreadDone_ = false;
    // The request thread says it is done however it ends: stop() waits
    // for that.
    const auto serve = [this] {
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } done{requestThreadDone_};
        carryOutRequests();
    };
    if (!requestThread_.start(serve) || !thread_.start([this] { acceptAndRead(); })) {
        // The accepting thread is only tried once the request thread runs, so a joinable request
        // thread means the other one was refused. This has to be settled before the join below
        // changes the answer.
        const JobFailure refused =
            requestThread_.joinable() ? thread_.failure() : requestThread_.failure();
        // The request thread is already waiting for work and has to be released and joined before
        // start() gives up.
        if (requestThread_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(queueLock_);
                stopping_ = true;
            }
            queueChanged_.notify_all();
            requestThread_.join();
        }
        startError_ = refused.text();
        AppPaths::logLine("plug-in server: " + startError_);
        close(listenFd_);
        close(wakePipe_[0]);
        close(wakePipe_[1]);
        listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
        unlink(native.constData());
        path_.clear();
        return -2;
    }
    return 1;
}

void PluginServer::stop() {
    // The test isRunning() uses, so the destructor may call stop() on a server that never started.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        // Set under the queue's lock so that the request thread cannot test its condition, miss
        // the change and then sleep through the notification.
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // Makes the read end of the pipe readable, which ends a poll that may be waiting without a
    // time limit.
    const char byte = 1;
    (void)!::write(wakePipe_[1], &byte, 1);
    thread_.join();
    // A handler that is busy may be handing work to the GUI thread and
    // waiting for it: keep that thread's queue moving until it is done (it
    // learns within a moment that its client is gone).
    const bool pump = MainQueue::isMainThread() && QCoreApplication::instance();
    // A plain join here would block the GUI thread for good if the handler were waiting for it.
    // Other callers just sleep between looks.
    while (!requestThreadDone_) {
        if (pump) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    requestThread_.join();
    // Only now are both threads gone; closed earlier, a descriptor's number could be given to
    // another file while a thread still used it.
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
    // Remove the file only while it is still the one we bound (a later
    // server may have replaced it).
    struct stat st;
    const QByteArray native = path_.toLocal8Bit();
    if (lstat(native.constData(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(native.constData());
}

void PluginServer::acceptAndRead() {
    std::vector<Reading> reading;
    auto drop = [&reading](size_t i) {
        close(reading[i].fd);
        reading.erase(reading.begin() + qsizetype(i));
    };
    for (;;) {
        // A client gets one deadline for its whole frame, not one per read.
        int64_t now = nowMs();
        // Runs backwards because drop() closes the gap: the entries that move down have been
        // visited already.
        for (size_t i = reading.size(); i-- > 0;) {
            if (reading[i].deadline <= now) {
                AppPaths::logLine(
                    "plug-in server: dropped a client that did not send its "
                    "request in time");
                drop(i);
            }
        }
        // -1 lets poll wait without limit while nobody is sending. Otherwise it wakes for the
        // nearest deadline: at 5000 with deadlines 9000 and 12000 the timeout is 4000. Overdue
        // connections were dropped just above, so the differences are positive.
        int64_t timeout = -1;
        for (const Reading& c : reading)
            if (timeout < 0 || c.deadline - now < timeout) timeout = c.deadline - now;

        std::vector<pollfd> fds;
        fds.push_back({wakePipe_[0], POLLIN, 0});
        // At the limit, further clients wait in the listen queue until one
        // of these ends or runs out of time.
        const bool accepting = int(reading.size()) < PluginPort::kMaxReadingConnections;
        // poll skips an entry with descriptor -1 and leaves its revents at 0. Keeping the entry
        // fixes the layout: pipe at 0, listener at 1, reading[i] at i + 2.
        fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
        for (const Reading& c : reading) fds.push_back({c.fd, POLLIN, 0});
        const int n = poll(fds.data(), nfds_t(fds.size()), int(timeout));
        if (n < 0 && errno != EINTR) break;
        if (fds[0].revents) break;

        // Backwards again, here to keep the pairing with fds: if entry 1 of 3 is removed, entry 2
        // moves down but has been dealt with, and entry 0 still belongs to fds[2].
        for (size_t i = reading.size(); i-- > 0;) {
            if (!fds[i + 2].revents) continue;
            switch (readSome(reading[i])) {
                case ReadState::More:
                    break;
                case ReadState::Dropped:
                    drop(i);
                    break;
                // The callback runs on this thread, so no other connection is read until it
                // returns, and it must not call stop() directly, which would wait for this very
                // thread.
                case ReadState::Quit:
                    // Asked before the client sees its connection end.
                    if (quit_) quit_();
                    drop(i);
                    break;
                case ReadState::Complete: {
                    const int fd = reading[i].fd;
                    QVariantMap request = PluginPort::decodeRequest(reading[i].body);
                    // Erased without drop(), because the descriptor stays open and passes to the
                    // job.
                    reading.erase(reading.begin() + qsizetype(i));
                    if (!enqueue({fd, std::move(request)})) {
                        AppPaths::logLine("plug-in server: too many requests waiting; refused one");
                        close(fd);
                    }
                    break;
                }
            }
        }

        // New clients are taken in last, since they have no entry in fds and would upset the
        // pairing if added before the loop above.
        if (accepting && (fds[1].revents & POLLIN)) {
            now = nowMs();
            while (int(reading.size()) < PluginPort::kMaxReadingConnections) {
                const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                const uid_t peer = peerUid(fd);
                if (peer != getuid()) {
                    AppPaths::logLine(
                        QString("plug-in server: refused a peer of uid %1").arg(qlonglong(peer)));
                    close(fd);
                    // A refused peer is never added to the list, so it uses up none of the places
                    // for reading connections.
                    continue;
                }
                Reading c;
                c.fd = fd;
                c.deadline = now + frameDeadlineMs();
                reading.push_back(std::move(c));
            }
        }
    }
    for (const Reading& c : reading) close(c.fd);
}

bool PluginServer::enqueue(Job&& job) {
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        // Requests whose clients have gone meanwhile make room first.
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (peerHungUp(it->fd)) {
                close(it->fd);
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        // The job being carried out has left the queue and does not count: with one running and 32
        // waiting, the next is refused. The caller then still owns the descriptor and closes it.
        if (int(queue_.size()) >= PluginPort::kMaxQueuedRequests) return false;
        queue_.push_back(std::move(job));
    }
    queueChanged_.notify_one();
    return true;
}

void PluginServer::carryOutRequests() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(queueLock_);
            queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping wins over waiting work: jobs still queued are not served but closed after
            // the loop.
            if (stopping_) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        if (peerHungUp(job.fd)) {
            AppPaths::logLine("plug-in server: a client hung up before its request was served");
            close(job.fd);
            continue;
        }
        const int fd = job.fd;
        // Valid only during the handler's call: once the descriptor is closed below, its number
        // may belong to another connection.
        const ClientGone gone = [this, fd] { return stopping_.load() || peerHungUp(fd); };
        // Stays the answer when there is no handler or when it throws a std::exception.
        QByteArray reply = "-1";
        try {
            if (handler_) reply = handler_(job.request, gone).toUtf8();
        } catch (const std::exception& e) {
            // A request that could not be carried out is answered as one
            // refused; the server goes on serving the others.
            AppPaths::logLine(QString("plug-in server: a request failed: %1").arg(e.what()));
        }
        // The length counts UTF-8 bytes, not characters: a reply of "é" announces 2.
        const int32_t length = int32_t(reply.size());
        // One deadline covers the length and the text together, and it starts after the handler,
        // however long that took.
        const int64_t deadline = nowMs() + frameDeadlineMs();
        if (writeAll(fd, &length, 4, deadline))
            writeAll(fd, reply.constData(), size_t(reply.size()), deadline);
        close(fd);
    }
    std::lock_guard<std::mutex> lock(queueLock_);
    for (const Job& job : queue_) close(job.fd);
    queue_.clear();
    requestThreadDone_ = true;
}
