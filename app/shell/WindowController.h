// The window side of the platform layer: a window controller owns one
// window, built in code the first time it is asked for, and is known by the
// name of the layout it was created with (its "nib name"). Documents and the
// application find windows by that name, never by class.
//
// Conventions:
//  - A controller lives on the GUI thread. Its window is a top-level QWidget
//    owned by the controller; `window()` builds it (loadWindow, then
//    windowDidLoad) on first use, so tests can drive a controller's state
//    without showing anything.
//  - Closing the window (by the user or by `close()`) tells the controller's
//    document, which removes the controller from its list and releases it.
//  - The application's ordered window list (`orderedControllers`) holds
//    every controller whose window is on screen, front first.
#pragma once

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class Document;

class WindowController : public QObject {
    Q_OBJECT
  public:
    explicit WindowController(const QString& nibName, QObject* parent = nullptr);
    ~WindowController() override;
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    // The layout name the controller was made with ("MyDocument",
    // "Progress", "PreviewAndAdjust", ...).
    const QString& windowNibName() const { return nibName_; }

    // The window, built on first use.
    QWidget* window();
    bool isWindowLoaded() const { return window_ != nullptr; }

    Document* document() const { return document_; }
    // Called by Document::addWindowController / removeWindowController.
    void setDocument(Document* document) { document_ = document; }

    // Builds the window if needed, shows it and orders it front. A window
    // that opens is made whole on its screen, its frame included once the
    // window manager has framed it.
    virtual void showWindow();
    // The window a command is about to act through: shown again when it is
    // minimised or hidden, brought to the front and given the keyboard.
    void makeKeyAndOrderFront();
    // The window's own rectangle as the program last placed it on the
    // screen (when it opened, or when it was brought whole onto the screen
    // once framed); a window the user has not moved or resized since is
    // still there.
    QRect placedGeometry() const { return placed_; }
    // Closes the window (as its close button does); a controller of a
    // document is then removed from it and released.
    void close();
    // The same as `close()`, as the window's close command.
    void performClose() { close(); }
    bool isVisible() const;

    // Runs the window as an application-modal session and returns the code
    // given to `stopModalWithCode` (see ModalRunner for tests).
    int runModal();
    void stopModalWithCode(int code);
    bool isRunningModal() const { return modalLoop_ != nullptr; }

    // The application's windows, front first: the last shown, brought to
    // the front or activated by the user comes first. A hidden window keeps
    // its place until it is closed; callers that want what is on screen
    // skip the invisible ones.
    static std::vector<WindowController*> orderedControllers();
    // Every live controller, oldest first (the application's window list).
    static std::vector<WindowController*> allControllers();
    // Whether windows of the layout `nibName` are ones a user works in: a
    // document window, the adjustments and finishing windows, the workflow
    // shortcuts and the batch windows. They carry the menus, and the front
    // one on screen is the main window; panels, dialogs, progress and the
    // small inspection windows never are.
    static bool isMainWindowNib(const QString& nibName);
    // A window a user works in that is on screen: shown and not minimised.
    bool isShownMainWindow() const;
    // Posted through the NotificationCenter (sender: the controller) when a
    // window a user works in is shown, hidden, minimised, restored or
    // activated: the window in front, and with it the document the commands
    // take, may have changed.
    static constexpr const char* kMainWindowsChanged = "MainWindowsChanged";
    // Moves this controller's window to the front of the ordered list.
    void orderFront();
    // Moves this controller's window directly behind `other`'s.
    void orderWindowBelow(WindowController* other);

    // Called once for every window right after windowDidLoad; the
    // application gives each window its menu bar this way. An empty
    // function (the default) decorates nothing.
    using WindowDecorator = std::function<void(WindowController&)>;
    static void setWindowDecorator(WindowDecorator decorator);

    // Draws a frame in the highlight colour inside `control`'s edges while it
    // has the focus, for a control whose style shows no focus of its own
    // (see FocusStyle, which gives one to such controls by itself).
    static void showFocusRing(QWidget* control);

  signals:
    void windowWillClose();

  protected:
    // Builds the window. The default is an empty top-level widget.
    virtual QWidget* loadWindow();
    // Called once after loadWindow: connect, fill, skin.
    virtual void windowDidLoad() {}
    // Asked when the window is about to close (its close button, `close()`);
    // false keeps it open.
    virtual bool windowShouldClose() { return true; }
    // Called when the window closes, before the document is told.
    virtual void windowClosing() {}
    // Titles the window with `title` of the document's display name, now
    // and again whenever the document is renamed (a save under another
    // name, the undo of a processing step), as the document window does.
    void titleWithDocumentName(std::function<QString(const QString& displayName)> title);
    // The window's Cancel: Escape presses it while it is visible and
    // enabled. A window without one leaves Escape to escapePressed.
    void setCancelButton(QAbstractButton* button) { cancelButton_ = button; }
    // A window that only shows something (a read-out, a histogram, the
    // loupe) and has no Cancel: Escape closes it, as its close button does.
    void setClosesOnEscape(bool on) { closesOnEscape_ = on; }
    // A plain Escape that no control took: presses the Cancel button when
    // there is one, else closes a window that closes on Escape; false leaves
    // the key unused.
    virtual bool escapePressed();
    // The keyboard rules of a dialog, for a window that handles Return
    // itself: true when Return belongs to the focused control (a push
    // button, which it presses, or a number or text field, which keeps it
    // and the value it applied) rather than to the default button.
    bool returnTakenByFocus(QEvent* event);
    // Gives the controls under `root` the Tab chain of a dialog: each list
    // and table one stop, tab views with hidden tabs no stop of their own,
    // each radio group one stop on its ticked button, every stop a visible
    // focus (done for the window when it is built and each time it shows).
    static void keyboardRules(QWidget* root);

    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class ModalRunner;
    void windowClosed();
    void fitOnceFramed();
    bool pressDefaultButton(QEvent* event);
    // Escape (the Cancel button) and the Close command's key.
    bool closeKeys(QEvent* event);

    QString nibName_;
    QWidget* window_ = nullptr;
    Document* document_ = nullptr;
    class QEventLoop* modalLoop_ = nullptr;
    int modalCode_ = 0;
    bool closing_ = false;
    QPointer<QAbstractButton> cancelButton_;
    QRect placed_;
    bool closesOnEscape_ = false;
};
