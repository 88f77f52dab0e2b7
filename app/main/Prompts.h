// Small modal windows: the prompt for several opened or dropped files
// (MultipleDragMessage) and the what's-new window (UpdateListController);
// the prompt for photographs of different sizes (PromptMultipleDim) is in
// app/shell, where the Selected Photos dialog reaches it.
// Each takes the colour scheme when its window loads and ends its modal
// run with 1 (OK) or 0 (Cancel or close). Controls are public members so
// tests can drive them without showing anything.
#pragma once

#include "PromptMultipleDim.h"
#include "WindowController.h"

#include <QVariantMap>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTextBrowser;
class QToolButton;

class MultipleDragMessage : public WindowController {
    Q_OBJECT
  public:
    explicit MultipleDragMessage(QObject* parent = nullptr);
    void clickOK();
    void clickCancel();
    int selectedProcess() const { return selectedProcess_; }
    void setSelectedProcess(int v) { selectedProcess_ = v; }
    // What another set of photographs is in ("“Deghosting” is open for
    // another set…"): the question says that these files wait for it, and
    // the user answers knowing. Empty: nothing to wait for.
    void setWaitingFor(const QString& note);

    // The note on what these files wait for; hidden when there is none.
    QLabel* lblWaiting = nullptr;

    // One radio cell per choice; the tag of cell i is i.
    QButtonGroup* mtrProcess = nullptr;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    int selectedProcess_ = 0;
    QString waitingFor_;
};

// The window class of the what's-new window (a panel): closing it ends the
// modal run of its controller with 0 and lets the window close.
class UpdateListWindow : public QWidget {
    Q_OBJECT
  public:
    explicit UpdateListWindow(WindowController* controller);
    // Always true, after ending a running modal session with 0.
    bool windowShouldClose();

  private:
    QPointer<WindowController> controller_;
};

class UpdateListController : public WindowController {
    Q_OBJECT
  public:
    explicit UpdateListController(QObject* parent = nullptr);
    // Shows (true) or hides one list; version 50 the previous major
    // version's, any other value the current one's. The window grows or
    // shrinks by the list's height and keeps its top edge.
    void showUpdateList(bool show, int version);
    void clickOK();
    void setShowAgainPref();
    // Web links (any site) open in the desktop's browser; other links are
    // not followed.
    static bool opensInBrowser(const QUrl& url);

    QTextBrowser* wbvV60 = nullptr;
    QTextBrowser* wbvV50 = nullptr;
    QToolButton* btnV60 = nullptr;
    QToolButton* btnV50 = nullptr;
    // The disclosure triangles beside the version buttons.
    QToolButton* dsclV60 = nullptr;
    QToolButton* dsclV50 = nullptr;
    QCheckBox* chkNotAgain = nullptr;
    QPushButton* btnOK = nullptr;
    static float heightV60;
    static float heightV50;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    void place(QTextBrowser* view, QToolButton* button, bool visible);
};
