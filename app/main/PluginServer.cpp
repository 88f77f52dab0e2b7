#include "PluginServer.h"

#include "AppPaths.h"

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

#include <cstring>
#include <mutex>

namespace {

std::mutex gSeamLock;
std::function<uid_t(int)> gPeerUidOverride;

// A folder that is ours alone: a real folder (not a link), owned by us,
// with no access for anybody else.
bool isPrivateFolder(const QByteArray& path) {
    struct stat st;
    if (lstat(path.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 0077) == 0;
}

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

// Reads exactly n bytes; false on end of stream, error or time-out.
bool readAll(int fd, void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t n) {
    auto* p = static_cast<const char*>(buffer);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

namespace PluginPort {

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
        if (keyLength < 0 || size - pos - 4 < int64_t(keyLength) + 12) break;
        const int64_t keyAt = pos + 4;
        std::memcpy(&type, data + keyAt + keyLength, 4);
        std::memcpy(&valueLength, data + keyAt + keyLength + 4, 8);
        const int64_t valueAt = keyAt + keyLength + 12;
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
            v = value.toString().toUtf8();
        }
        const int64_t vl = v.size();
        put(&type, 4);
        put(&vl, 8);
        out.append(v);
    }
    return out;
}

QString runtimeFolder() {
    const QByteArray xdg = qgetenv("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && xdg.startsWith('/') && isPrivateFolder(xdg))
        return QString::fromLocal8Bit(xdg);
    const QByteArray own = "/tmp/tonvantara-" + QByteArray::number(qulonglong(getuid()));
    if (mkdir(own.constData(), 0700) != 0 && errno != EEXIST) return QString();
    // An existing name must be a folder of ours that nobody else can enter
    // (someone else could have made it first, or put a link there).
    if (!isPrivateFolder(own)) return QString();
    return QString::fromLocal8Bit(own);
}

QString socketPathForPort(const QString& portName) {
    if (portName.isEmpty() || portName == "." || portName == ".." || portName.contains('/') ||
        portName.contains(QChar(0)))
        return QString();
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) return QString();
    const QString path = folder + "/" + portName;
    if (path.toLocal8Bit().size() >= int(sizeof(sockaddr_un::sun_path))) return QString();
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

int PluginServer::start(const QString& portName) {
    if (isRunning()) return 1;
    const QString path = PluginPort::socketPathForPort(portName);
    if (path.isEmpty()) {
        AppPaths::logLine(
            QString("plug-in server: no safe socket path for port \"%1\"").arg(portName));
        return -1;
    }
    const QByteArray native = path.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));

    // An existing socket that answers belongs to a live server: requests
    // then go there. One that nobody answers was left by a crash.
    struct stat st;
    if (lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            AppPaths::logLine(QString("plug-in server: %1 exists and is not a socket").arg(path));
            return -2;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return -2;
        const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        close(probe);
        if (rc == 0) {
            AppPaths::logLine(QString("plug-in server: port %1 is already served").arg(portName));
            return 0;
        }
        unlink(native.constData());
    }

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return -2;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(native.constData(), 0600) != 0 || listen(listenFd_, 8) != 0 ||
        pipe2(wakePipe_, O_CLOEXEC) != 0) {
        AppPaths::logLine(
            QString("plug-in server: cannot serve %1: %2").arg(path, strerror(errno)));
        close(listenFd_);
        listenFd_ = -1;
        unlink(native.constData());
        return -2;
    }
    if (lstat(native.constData(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    path_ = path;
    thread_ = std::thread([this] { run(); });
    return 1;
}

void PluginServer::stop() {
    if (!thread_.joinable()) return;
    const char byte = 1;
    (void)!::write(wakePipe_[1], &byte, 1);
    thread_.join();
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

void PluginServer::run() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveConnection(fd);
        close(fd);
    }
}

void PluginServer::serveConnection(int fd) {
    uid_t peer = uid_t(-1);
    {
        std::lock_guard<std::mutex> lock(gSeamLock);
        if (gPeerUidOverride) peer = gPeerUidOverride(fd);
    }
    if (peer == uid_t(-1)) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer = cred.uid;
    }
    if (peer != getuid()) {
        AppPaths::logLine(QString("plug-in server: refused a peer of uid %1").arg(qlonglong(peer)));
        return;
    }
    // A client that stalls mid-frame must not hold the port for ever.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    int32_t header[2] = {0, 0};
    if (!readAll(fd, header, sizeof header)) return;
    if (header[0] == PluginPort::kQuitMessage) {
        if (quit_) quit_();
        return;
    }
    if (header[1] < 0 || header[1] > PluginPort::kMaxRequestBytes) {
        AppPaths::logLine(QString("plug-in server: refused a request of %1 bytes").arg(header[1]));
        return;
    }
    QByteArray block(header[1], Qt::Uninitialized);
    if (!readAll(fd, block.data(), size_t(block.size()))) return;
    const QVariantMap request = PluginPort::decodeRequest(block);
    const QByteArray reply = (handler_ ? handler_(request) : QString("-1")).toUtf8();
    const int32_t length = int32_t(reply.size());
    if (writeAll(fd, &length, 4)) writeAll(fd, reply.constData(), size_t(reply.size()));
}
