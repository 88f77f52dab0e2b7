// The application's local notification centre: named notifications with a
// sender and a user-info map, delivered synchronously on the posting thread,
// in the order the observers were added. The names are spelled once, in
// Keys.h.
//
// Observers may be added and removed from any thread, also from inside a
// delivery; an observer removed during a post may still receive that post.
#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <mutex>
#include <vector>

struct Notification {
    QString name;
    const void* sender = nullptr;  // the object that posted it, or null
    QVariantMap userInfo;
};

class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    using Token = quint64;

    // The process-wide centre.
    static NotificationCenter& defaultCenter();

    // Calls `observer` for every later post of `name` (any name when empty).
    // `sender`, when not null, restricts it to posts from that sender.
    Token addObserver(const QString& name, Observer observer, const void* sender = nullptr);
    void removeObserver(Token token);
    void post(const QString& name, const void* sender = nullptr,
              const QVariantMap& userInfo = QVariantMap());

  private:
    struct Entry {
        Token token;
        QString name;
        const void* sender;
        Observer observer;
    };
    std::mutex lock_;
    std::vector<Entry> entries_;
    Token next_ = 1;
};
