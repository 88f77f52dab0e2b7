// The workflow shortcuts window (nib "Overview"; "AppBackground" for nib
// type 1): large buttons for the steps of the workflow, links to the
// tutorial and the manual, the colour scheme and the interface mode. It
// keeps its buttons in step with the document its commands take (getMainDoc),
// hands the key status on to the main window, takes dropped files and dims
// its centre panel while a progress window runs.
//
// Conventions:
//  - GUI thread, except hideWQRInterfaceFor, which moves its work there.
//  - The delegate's commands are reached through WorkflowHooks.
//  - Window frames follow y-up screen rules (the pure functions below);
//    they are converted once where the window is placed.
#pragma once

#include "NotificationCenter.h"
#include "WindowPlace.h"
#include "WorkflowInterfaces.h"

#include <QFont>
#include <QRectF>
#include <QVariantList>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QFrame;
class QPushButton;
class QRadioButton;
class MyDocument;

class OverviewController : public IOverviewController {
    Q_OBJECT
  public:
    explicit OverviewController(int nibType = 0, QObject* parent = nullptr);
    ~OverviewController() override;

    QWidget* accessoryOpenView() override { return accessoryOpenView_; }
    void hideWQRInterfaceFor(const QString& mode) override;

    // ---- actions ----
    void clickLoadBracketed();
    void clickLoadSingle();
    void clickTM();
    void clickRedo();
    void clickSaveImage();
    void clickSaveSettings();
    void clickViewSettings();
    void clickBatchMultiple();
    void clickBatchSingle();
    void clickCheckUpdates();
    void openTutorial();
    void openManual();
    void setInterfaceMode(int row);
    void setColorScheme(int item);

    // ---- operations ----
    void changeInterfaceMode(bool guided, bool useUserPref);
    void changeColorScheme();
    void horizontallyCenterLoadPrompt();
    void adjustLayoutWFShortcutsButtons();
    void refreshStateShortcutButtons(const QVariantMap& userInfo);
    void imageProcessingStatusUpdate(const QVariantMap& userInfo);
    // The document the commands take: that of the main window, else, with
    // no document window on screen, the first one open. Its document window
    // is shown again when minimised, made key and brought to the front.
    // Null without a document or without its document window.
    MyDocument* getMainDoc();
    // Whether a drag of these paths is offered an operation.
    static bool acceptsDrop(const QStringList& paths);

    // ---- the rules, y-up ----
    struct ModeFrame {
        QRectF frame;  // x, bottom y, width, height
        QSizeF minimum;
    };
    static ModeFrame modeFrame(bool guided, bool useStored, const QRectF& current,
                               double boxMainWidth, const QRectF& visible,
                               const QVariantList& stored);
    static double centredLeft(double windowWidth, double boxMainWidth, double ownWidth);
    struct ButtonStates {
        bool tm = false, redo = false, saveImage = false, settings = false;
        bool retitle = false;
        QString tmTitle;
        int tmFontSize = 0;
    };
    static ButtonStates buttonStatesFor(int processType, int bps, int isResult, bool hasSettings);
    static QString imageNameFor(const QString& kind, bool enabled, bool dark);

    // ---- controls ----
    QFrame* boxCenter = nullptr;
    QPushButton* btnBrowse = nullptr;
    QFrame* boxModes = nullptr;
    QComboBox* cmbColorScheme = nullptr;
    QFrame* boxMain = nullptr;
    QPushButton* btnTM = nullptr;
    QPushButton* btnLoad = nullptr;
    // Opens one image as the menu's "Open…" does.
    QPushButton* btnOpen = nullptr;
    QPushButton* btnRedo = nullptr;
    QPushButton* btnSaveImage = nullptr;
    QPushButton* btnSaveSettings = nullptr;
    QPushButton* btnViewSettings = nullptr;
    QPushButton* btnBatchBracketed = nullptr;
    QPushButton* btnBatchSingle = nullptr;
    QPushButton* btnTutorial = nullptr;
    QPushButton* btnManual = nullptr;
    QPushButton* btnCheckUpdates = nullptr;
    QButtonGroup* mtrInterfaceMode = nullptr;
    QRadioButton* rowGuided = nullptr;
    QRadioButton* rowAdvanced = nullptr;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void windowBecameKey(QWidget* window);
    // Whether a document with its window is open and not being closed.
    static bool hasDocumentToActOn();
    // The buttons as at a start without documents: the ones that act on a
    // document disabled, the render button with its first title and font.
    void showNoDocumentState();
    QList<QPair<QAbstractButton*, QString>> shortcutButtons() const;

    QWidget* accessoryOpenView_ = nullptr;
    QList<NotificationCenter::Token> tokens_;
    QMetaObject::Connection focusConnection_;
    QMetaObject::Connection documentsConnection_;
    // The render button's font as the window made it.
    QFont tmFont_;
    bool guided_ = true;
    // A refresh of the buttons waits for the event loop.
    bool refreshQueued_ = false;
    // The stored frame the window was put at, kept when only fitted.
    KeptPlace place_;
};
