// The plug-in command handler and the server handler that releases a
// waiting client.
//
// WQScriptCommandHandler carries out one decoded request on the plug-in
// server thread and returns the reply text: "1" (accepted, the client does
// not wait), "<n>" or "<n>:<settings>" (the run's outcome, 1 saved, 0 not),
// "-1" (no usable folder name) or "-2" (not a folder, or no photographs).
// Window work goes to the main queue; a waiting request blocks until a
// "userAction" notification reaches its WQServerHandler.
#pragma once

#include "NotificationCenter.h"

#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class AppDelegate;

class WQServerHandler {
  public:
    WQServerHandler(AppDelegate* delegate, QSemaphore* semaphore);
    ~WQServerHandler();
    WQServerHandler(const WQServerHandler&) = delete;
    WQServerHandler& operator=(const WQServerHandler&) = delete;
    // Stores the outcome of the first "userAction" and signals; later ones
    // reach nobody.
    void returnToClient(const Notification& note);
    static bool isSavedAction(const QString& action);

  private:
    AppDelegate* delegate_;
    QSemaphore* semaphore_;
    NotificationCenter::Token token_ = 0;
};

class WQScriptCommandHandler {
  public:
    explicit WQScriptCommandHandler(AppDelegate* delegate) : delegate_(delegate) {}
    QString performDefaultImplementation(const QVariantMap& request);
    // The regular files of a folder (not recursive, no ".DS_Store"),
    // sorted by name.
    static QStringList inputPhotographs(const QString& folder);

  private:
    AppDelegate* delegate_;
};
