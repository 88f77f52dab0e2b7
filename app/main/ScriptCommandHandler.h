// The plug-in command handler and the server handler that releases a
// waiting client.
//
// WQScriptCommandHandler carries out one decoded request on the plug-in
// server thread and returns the reply text: "1" (accepted, the client does
// not wait), "<n>" or "<n>:<settings>" (the run's outcome, 1 saved, 0 not),
// "-1" (no usable folder name) or "-2" (not a folder, or no photographs).
// Window work goes to the main queue; a waiting request blocks until a
// "userAction" notification reaches its WQServerHandler, or until its
// client hangs up: the run is then dropped (no longer waited for, and no
// later outcome is handed to anybody) and the reply "0" goes nowhere.
#pragma once

#include "NotificationCenter.h"

#include <QSemaphore>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

class AppDelegate;

class WQServerHandler {
  public:
    explicit WQServerHandler(AppDelegate* delegate);
    ~WQServerHandler();
    WQServerHandler(const WQServerHandler&) = delete;
    WQServerHandler& operator=(const WQServerHandler&) = delete;
    // Stores the outcome of the first "userAction" and signals; later ones
    // reach nobody. Safe against a handler dropped meanwhile: the observer
    // keeps the shared state alive, not the handler.
    void returnToClient(const Notification& note);
    // Waits for the outcome; true once it is stored, false when `gone`
    // turned true first (the run is then dropped).
    bool waitForOutcome(const std::function<bool()>& gone);
    // The semaphore the outcome signals (its address marks the waiting run
    // in the automation dictionary).
    const QSemaphore* semaphore() const;
    static bool isSavedAction(const QString& action);

  private:
    struct State;
    static void storeOutcome(State& state, const Notification& note);
    std::shared_ptr<State> state_;
    NotificationCenter::Token token_ = 0;
};

class WQScriptCommandHandler {
  public:
    explicit WQScriptCommandHandler(AppDelegate* delegate) : delegate_(delegate) {}
    // `clientGone`, when given, tells whether the client has hung up.
    QString performDefaultImplementation(const QVariantMap& request,
                                         const std::function<bool()>& clientGone = {});
    // The regular files of a folder (not recursive, no ".DS_Store"),
    // sorted by name.
    static QStringList inputPhotographs(const QString& folder);

  private:
    AppDelegate* delegate_;
};
