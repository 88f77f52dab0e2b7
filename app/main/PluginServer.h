// The local server through which host plug-ins drive the running program.
//
// Transport: a Unix-domain stream socket named after the port ("-port"
// argument, default "com.kelvory.tonvantara.server") in the user's runtime
// folder ($XDG_RUNTIME_DIR when it is a folder of ours with mode 0700, else
// a 0700 folder "tonvantara-<uid>" of ours under /tmp). The socket has mode
// 0600 and a peer whose uid (SO_PEERCRED) is not ours is closed before a
// byte of its request is read.
//
// Frames (host byte order): a request is {int32 message id, int32 length,
// length bytes}; a reply is {int32 length, length bytes of UTF-8 text}.
// Message id 0xDEAD asks the program to quit and gets no reply. A length
// below 0 or above kMaxRequestBytes is refused (the connection is closed)
// before anything is allocated.
//
// Request bytes: records back to back, {int32 K, K bytes key, int32 type,
// int64 V, V bytes value}; type 0 a UTF-8 text, 1 a 32-bit integer, any
// other a 64-bit integer. A number is read from its value bytes in host
// byte order (fewer bytes than the width are zero-extended, an empty value
// is 0). A record whose lengths are negative or run past the end ends the
// decoding; the records before it are kept.
//
// Threads: the server runs one connection at a time on its own thread (a
// poll loop); the request handler runs on that thread and may block while
// a waiting run goes on in the windows.
#pragma once

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <thread>

namespace PluginPort {
constexpr const char* kDefaultPortName = "com.kelvory.tonvantara.server";
constexpr int32_t kQuitMessage = 0xDEAD;
constexpr int32_t kMaxRequestBytes = 1 << 20;

// Decodes a request block into the plug-in request dictionary.
QVariantMap decodeRequest(const QByteArray& block);
// Encodes records (for the hosts' side and tests): text values as type 0,
// int values as type 1, qlonglong values as type 2.
QByteArray encodeRequest(const QList<QPair<QString, QVariant>>& records);

// The runtime folder of this user (made with mode 0700 when it does not
// exist); an empty text when no safe folder can be had.
QString runtimeFolder();
// The socket path of a port name; empty when the name is not a plain file
// name (empty, ".", "..", holding "/" or NUL) or the path is too long.
QString socketPathForPort(const QString& portName);
}  // namespace PluginPort

class PluginServer {
  public:
    using Handler = std::function<QString(const QVariantMap& request)>;

    // `handler` serves each request on the server thread; `quit` is called
    // (on the server thread) for message 0xDEAD.
    PluginServer(Handler handler, std::function<void()> quit);
    ~PluginServer();
    PluginServer(const PluginServer&) = delete;
    PluginServer& operator=(const PluginServer&) = delete;

    // Binds the port's socket and starts the server thread. Returns 1 when
    // serving; 0 when another live process serves the port (nothing is
    // touched); -1 when no safe folder or socket path can be had; -2 when
    // the socket cannot be made or bound.
    int start(const QString& portName);
    // Stops the thread and removes the socket file (only when it is ours).
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    const QString& socketPath() const { return path_; }

    // Test seam: the uid the server takes for every peer instead of the one
    // SO_PEERCRED reports (another user cannot reach a 0700 folder at all).
    static void setPeerUidOverrideForTesting(std::function<uid_t(int fd)> peerUid);

  private:
    void run();
    void serveConnection(int fd);

    Handler handler_;
    std::function<void()> quit_;
    QString path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::thread thread_;
};
