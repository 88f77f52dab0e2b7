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
// Deadlines: a client has kFrameDeadlineMs from its connection to the
// last byte of its request, however it spreads the bytes (a slow drip gets
// no more time than silence), and the same again to take its reply. Frames
// of every connection are read side by side, so idle or slow clients never
// delay a complete request behind them.
//
// Threads: one thread accepts connections and reads frames (a poll loop;
// the quit message is honoured there at once); a second thread carries out
// the requests one at a time, in order of arrival, so a waiting run in the
// windows holds the requests after it until it ends. While a request is
// carried out, its handler can ask whether the client has hung up; a
// waiting run whose client has gone is dropped, and a queued request whose
// client has gone is skipped.
#pragma once

#include "ThreadStart.h"

#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace PluginPort {
constexpr const char* kDefaultPortName = "com.kelvory.tonvantara.server";
constexpr int32_t kQuitMessage = 0xDEAD;
constexpr int32_t kMaxRequestBytes = 1 << 20;
// The time a client has to send one whole request frame (and to take its
// reply).
constexpr int kFrameDeadlineMs = 10000;
// Connections whose request is still being read; more wait unaccepted.
constexpr int kMaxReadingConnections = 32;
// Complete requests waiting for the handler; more are refused (closed).
constexpr int kMaxQueuedRequests = 32;

// Decodes a request block into the plug-in request dictionary.
QVariantMap decodeRequest(const QByteArray& block);
// Encodes records (for the hosts' side and tests): text values as type 0,
// int values as type 1, qlonglong values as type 2.
QByteArray encodeRequest(const QList<QPair<QString, QVariant>>& records);

// The runtime folder of this user (made with mode 0700 when it does not
// exist); an empty text when no safe folder can be had, with the reason in
// `why` when given (the folder is a symbolic link, belongs to another user,
// is open to others, is no folder, or cannot be made).
QString runtimeFolder(QString* why = nullptr);
// Test seam: the folder that holds the fallback "tonvantara-<uid>" in
// place of /tmp (empty restores /tmp).
void setFallbackParentForTesting(const QString& folder);
// The socket path of a port name; empty when the name is not a plain file
// name (empty, ".", "..", holding "/" or NUL) or the path is too long.
QString socketPathForPort(const QString& portName, QString* why = nullptr);
}  // namespace PluginPort

class PluginServer {
  public:
    // True once the client of the request being carried out has hung up,
    // or the server is stopping: nobody will take the reply.
    using ClientGone = std::function<bool()>;
    using Handler = std::function<QString(const QVariantMap& request, const ClientGone& gone)>;

    // `handler` serves each request on the request thread; `quit` is called
    // (on the accepting thread) for message 0xDEAD.
    PluginServer(Handler handler, std::function<void()> quit);
    ~PluginServer();
    PluginServer(const PluginServer&) = delete;
    PluginServer& operator=(const PluginServer&) = delete;

    // Binds the port's socket and starts the server threads. Returns 1 when
    // serving; 0 when another live process serves the port (nothing is
    // touched); -1 when no safe folder or socket path can be had (the
    // reason then in `startError`); -2 when the socket cannot be made or
    // bound, or the system gives no thread to serve it (the reason then in
    // `startError`: "could not start a thread: ...").
    int start(const QString& portName);
    // Why the last start gave -1 or -2; empty after a successful start.
    const QString& startError() const { return startError_; }
    // Stops the threads (a running handler is told its client has gone)
    // and removes the socket file (only when it is ours).
    void stop();
    bool isRunning() const { return thread_.joinable(); }
    const QString& socketPath() const { return path_; }

    // Test seam: the uid the server takes for every peer instead of the one
    // SO_PEERCRED reports (another user cannot reach a 0700 folder at all).
    static void setPeerUidOverrideForTesting(std::function<uid_t(int fd)> peerUid);
    // Test seam: the frame deadline in milliseconds (0 or less restores
    // kFrameDeadlineMs); read when a connection is accepted.
    static void setFrameDeadlineForTesting(int ms);
    static int frameDeadlineMs();

  private:
    struct Job {
        int fd = -1;
        QVariantMap request;
    };
    void acceptAndRead();
    void carryOutRequests();
    // Queues a complete request; false (the caller closes it) when the
    // queue is full.
    bool enqueue(Job&& job);

    Handler handler_;
    std::function<void()> quit_;
    QString path_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    QString startError_;
    StartedThread thread_;
    StartedThread requestThread_;
    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<Job> queue_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> requestThreadDone_{false};
};
