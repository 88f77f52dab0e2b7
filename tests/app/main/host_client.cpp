/*
 * Plays the client side of a length-prefixed exchange over a Unix stream socket: connect, write
 * one frame, read a four-byte length, then that many bytes of text. Each send opens and closes its
 * own descriptor, so calls share no state. A descriptor obtained directly from connectTo is the
 * caller's to close.
 */
#include "host_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace hostclient {
namespace {
// The timeout restarts for each chunk, so a slow sender can stretch the total wait beyond it. With
// n at 0 it succeeds without touching the socket.
bool readExactly(int fd, void* buf, size_t n, int timeoutMs) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) return false;
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}
}  // namespace

int connectTo(const QString& socketPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    // At most 107 bytes are copied so that the zeroed address keeps its terminating NUL.
    std::memcpy(addr.sun_path, path.constData(), std::min<size_t>(path.size(), 107));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

QByteArray frame(int32_t id, const QByteArray& block) {
    // Both integers go out in the machine's own byte order; a 5-byte block gives a 13-byte frame.
    const int32_t header[2] = {id, int32_t(block.size())};
    return QByteArray(reinterpret_cast<const char*>(header), 8) + block;
}

std::optional<std::string> send(const QString& socketPath, int32_t id, const QByteArray& block,
                                int timeoutMs, std::optional<int32_t> declaredLength,
                                bool* connected) {
    if (connected) *connected = false;
    const int fd = connectTo(socketPath);
    if (fd < 0) return std::nullopt;
    if (connected) *connected = true;
    QByteArray frame = hostclient::frame(id, block);
    // Bytes 4 to 7 hold the length, so only the announced size changes, not the bytes sent.
    if (declaredLength) std::memcpy(frame.data() + 4, &*declaredLength, 4);
    // MSG_NOSIGNAL turns a hang-up by the server into an error return instead of a SIGPIPE that
    // would end the process.
    if (::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) != frame.size()) {
        close(fd);
        return std::nullopt;
    }
    int32_t length = 0;
    std::optional<std::string> reply;
    // The bounds are checked before allocating; length 0 passes and yields an empty reply,
    // distinct from nullopt.
    if (readExactly(fd, &length, 4, timeoutMs) && length >= 0 && length < (1 << 20)) {
        std::string text(size_t(length), '\0');
        if (readExactly(fd, text.data(), text.size(), timeoutMs)) reply = text;
    }
    close(fd);
    return reply;
}

}  // namespace hostclient
