// Alerts and modal sessions the way the windows use them, with a hook for
// tests: a test installs a responder that answers instead of a person, and
// the code under test runs unchanged.
//
// Conventions:
//  - GUI thread only; code on a worker thread goes through
//    runOnMainQueueWithoutDeadlocking first (Alerts::show of the platform
//    layer does so).
//  - An alert's answer is kAlertFirstButtonReturn + the index of the button
//    pressed, in the order the buttons were given (the first is the default).
//  - Message boxes are Qt widgets (never native on this platform), so QTest
//    can reach them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class WindowController;

constexpr int kAlertFirstButtonReturn = 1000;
constexpr int kAlertSecondButtonReturn = 1001;
constexpr int kAlertThirdButtonReturn = 1002;

struct AlertRequest {
    enum class Style { Informational, Warning, Critical };
    QString title;        // the bold message text
    QString message;      // the informative text below it
    QStringList buttons;  // first = default; none gives one "OK"
    Style style = Style::Warning;
    QString suppressionText{};  // a check box under the text when not empty
};

struct AlertAnswer {
    int button = kAlertFirstButtonReturn;
    bool suppressionChecked = false;
};

class AlertPresenter {
  public:
    using Responder = std::function<AlertAnswer(const AlertRequest&)>;

    // Shows the alert as a modal message box and returns the answer.
    static AlertAnswer run(const AlertRequest& request);
    // Shorthand: the button answer only.
    static int runModal(const AlertRequest& request) { return run(request).button; }
    // Answers every later alert with `responder` (empty: back to message
    // boxes).
    static void setResponder(Responder responder);
    // Makes Alerts::show of the platform layer use this presenter.
    static void installForPlatformAlerts();
};

// While one lives, alerts with a single button (notices that ask nothing)
// are gathered instead of shown, so that a loop over many files can tell the
// user about all of them in one alert. Collectors nest; the newest gathers.
class AlertCollector {
  public:
    AlertCollector();
    ~AlertCollector();
    AlertCollector(const AlertCollector&) = delete;
    AlertCollector& operator=(const AlertCollector&) = delete;

    // The gathered notices, oldest first.
    const QList<AlertRequest>& notices() const { return notices_; }

  private:
    friend class AlertPresenter;
    QList<AlertRequest> notices_;
    AlertCollector* outer_ = nullptr;
};

class ModalRunner {
  public:
    using Responder = std::function<int(WindowController&)>;

    // Runs the controller's window application-modal until it calls
    // stopModalWithCode or its window closes; returns that code (0 when the
    // window was closed). The window is off the screen and no longer modal
    // when it returns. With a responder installed, the window is built
    // but not shown and the responder's return value is the answer.
    static int run(WindowController& controller);
    static void setResponder(Responder responder);
};
