/*
 * Keeps the observers in one list under a lock and calls the matching ones on the posting thread.
 * addObserver() appends, so list order is delivery order, and returns the token by which
 * removeObserver() finds the entry.
 */
#include "NotificationCenter.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString& name, Observer observer,
                                                          const void* sender) {
    std::lock_guard<std::mutex> g(lock_);
    const Token t = next_++;
    entries_.push_back({t, name, sender, std::move(observer)});
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard<std::mutex> g(lock_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [token](const Entry& e) { return e.token == token; }),
                   entries_.end());
}

void NotificationCenter::post(const QString& name, const void* sender,
                              const QVariantMap& userInfo) {
    // Deliver from a copy, without the lock, so that observers may add or
    // remove observers and post further notifications.
    std::vector<Entry> targets;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (const Entry& e : entries_)
            if ((e.name.isEmpty() || e.name == name) && (!e.sender || e.sender == sender))
                targets.push_back(e);
    }
    const Notification n{name, sender, userInfo};
    // The copied entry keeps its function object alive even if the observer is removed during this
    // loop; whatever the function points to must be kept alive by its owner.
    for (const Entry& e : targets) e.observer(n);
}
