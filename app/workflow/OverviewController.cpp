#include "OverviewController.h"

#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "DroppedFiles.h"
#include "FileUtils.h"
#include "MainQueue.h"
#include "AdjustmentsInterfaces.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "SkinImages.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WorkflowHooks.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QUndoStack>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

// The visible frame of the main screen, y-up, and the height that converts.
QRectF visibleYUp(int* screenHeight) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        *screenHeight = 0;
        return {};
    }
    const QRect avail = screen->availableGeometry();
    *screenHeight = screen->geometry().height();
    return QRectF(avail.x(), *screenHeight - avail.bottom() - 1, avail.width(), avail.height());
}

// The size of the main screen, which window places are stored against.
QSize screenSize() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize();
}

void makeKey(WindowController* c) {
    c->orderFront();
    c->window()->raise();
    c->window()->activateWindow();
}

QPushButton* shortcut(const QString& title) {
    auto* b = new QPushButton(title);
    b->setMinimumHeight(44);
    return b;
}

}  // namespace

OverviewController::OverviewController(int nibType, QObject* parent)
    : IOverviewController(parent, nibType == 1 ? "AppBackground" : "Overview") {}

OverviewController::~OverviewController() {
    for (NotificationCenter::Token t : tokens_)
        NotificationCenter::defaultCenter().removeObserver(t);
    QObject::disconnect(focusConnection_);
    QObject::disconnect(documentsConnection_);
}

// ---------------------------------------------------------------- window

QWidget* OverviewController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("OverviewWindow");
    w->setWindowTitle(tr("Workflow Shortcuts"));
    // The panels are placed by hand: the centre panel and the mode panel are
    // re-centred in the part of the window right of the button column.
    boxMain = new QFrame(w);
    boxMain->setFrameShape(QFrame::Box);
    auto* column = new QVBoxLayout(boxMain);
    btnLoad = shortcut(tr("Load Bracketed Photos"));
    btnOpen = shortcut(tr("Open One Image"));
    btnTM = shortcut(tr("Adjust HDR Image"));
    tmFont_ = btnTM->font();
    btnRedo = shortcut(tr("Redo With Other Settings"));
    btnSaveImage = shortcut(tr("Save Final Image"));
    btnSaveSettings = new QPushButton(tr("Save Settings"));
    btnViewSettings = new QPushButton(tr("View Settings"));
    btnBatchBracketed = shortcut(tr("Batch Bracketed Photos"));
    btnBatchSingle = shortcut(tr("Batch Single Photos"));
    btnTutorial = new QPushButton(tr("Tutorials"));
    btnManual = new QPushButton(tr("User Manual"));
    btnCheckUpdates = new QPushButton(tr("Check for Updates"));
    auto* settingsRow = new QHBoxLayout;
    settingsRow->addWidget(btnSaveSettings);
    settingsRow->addWidget(btnViewSettings);
    auto* helpRow = new QHBoxLayout;
    helpRow->addWidget(btnTutorial);
    helpRow->addWidget(btnManual);
    for (QWidget* b : {static_cast<QWidget*>(btnLoad), static_cast<QWidget*>(btnOpen),
                       static_cast<QWidget*>(btnTM), static_cast<QWidget*>(btnRedo),
                       static_cast<QWidget*>(btnSaveImage)})
        column->addWidget(b);
    column->addLayout(settingsRow);
    column->addWidget(btnBatchBracketed);
    column->addWidget(btnBatchSingle);
    column->addStretch();
    column->addLayout(helpRow);
    column->addWidget(btnCheckUpdates);
    cmbColorScheme = new QComboBox;
    cmbColorScheme->addItems({tr("Light interface"), tr("Dark interface")});
    column->addWidget(cmbColorScheme);
    boxMain->setFixedWidth(300);

    boxCenter = new QFrame(w);
    auto* centre = new QVBoxLayout(boxCenter);
    auto* prompt = new QLabel(tr("Drop your photos here\nor"));
    prompt->setAlignment(Qt::AlignCenter);
    btnBrowse = new QPushButton(tr("Browse for photos..."));
    btnBrowse->setMinimumHeight(44);
    centre->addWidget(prompt);
    centre->addWidget(btnBrowse);
    boxCenter->setFixedSize(400, 180);

    boxModes = new QFrame(w);
    auto* modes = new QVBoxLayout(boxModes);
    modes->addWidget(new QLabel(tr("Interface mode:")));
    rowGuided = new QRadioButton(tr("Guided: the workflow shortcuts and the load area"));
    rowAdvanced = new QRadioButton(tr("Advanced: the workflow shortcuts only"));
    mtrInterfaceMode = new QButtonGroup(w);
    mtrInterfaceMode->addButton(rowGuided, 0);
    mtrInterfaceMode->addButton(rowAdvanced, 1);
    modes->addWidget(rowGuided);
    modes->addWidget(rowAdvanced);
    boxModes->setFixedSize(400, 100);

    accessoryOpenView_ = new QWidget(w);
    accessoryOpenView_->hide();

    connect(btnLoad, &QPushButton::clicked, this, [this] { clickLoadBracketed(); });
    connect(btnBrowse, &QPushButton::clicked, this, [this] { clickLoadBracketed(); });
    connect(btnOpen, &QPushButton::clicked, this, [this] { clickLoadSingle(); });
    connect(btnTM, &QPushButton::clicked, this, [this] { clickTM(); });
    connect(btnRedo, &QPushButton::clicked, this, [this] { clickRedo(); });
    connect(btnSaveImage, &QPushButton::clicked, this, [this] { clickSaveImage(); });
    connect(btnSaveSettings, &QPushButton::clicked, this, [this] { clickSaveSettings(); });
    connect(btnViewSettings, &QPushButton::clicked, this, [this] { clickViewSettings(); });
    connect(btnBatchBracketed, &QPushButton::clicked, this, [this] { clickBatchMultiple(); });
    connect(btnBatchSingle, &QPushButton::clicked, this, [this] { clickBatchSingle(); });
    connect(btnTutorial, &QPushButton::clicked, this, [this] { openTutorial(); });
    connect(btnManual, &QPushButton::clicked, this, [this] { openManual(); });
    connect(btnCheckUpdates, &QPushButton::clicked, this, [this] { clickCheckUpdates(); });
    connect(mtrInterfaceMode, &QButtonGroup::idClicked, this,
            [this](int id) { setInterfaceMode(id); });
    connect(cmbColorScheme, &QComboBox::activated, this, [this](int i) { setColorScheme(i); });
    w->setAcceptDrops(true);
    w->installEventFilter(this);
    w->resize(1100, 720);
    return w;
}

void OverviewController::windowDidLoad() {
    MiscUtils::followColorScheme(window(), [this] { changeColorScheme(); });
    // Always the guided mode at first; the user switches with the matrix.
    rowGuided->setChecked(true);
    changeInterfaceMode(true, true);
    horizontallyCenterLoadPrompt();
    const QList<QPair<QWidget*, const char*>> tips = {
        {btnLoad, "LoadBracketedPhotos"},      {btnTM, "HdrRendering"},
        {btnRedo, "RedoWithOtherSettings"},    {btnSaveImage, "SaveFinalImage"},
        {btnViewSettings, "ViewSettings"},     {btnSaveSettings, "SaveSettings"},
        {btnBatchBracketed, "BatchBracketed"}, {btnBatchSingle, "BatchSingle"}};
    for (const auto& [b, key] : tips) b->setToolTip(StringUtils::contextualHelpFor(key));
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    tokens_ << nc.addObserver("RefreshStateShortcutButtons", [this](const Notification& n) {
        refreshStateShortcutButtons(n.userInfo);
    });
    tokens_ << nc.addObserver("ImageProcessing", [this](const Notification& n) {
        imageProcessingStatusUpdate(n.userInfo);
    });
    // A document window minimised or restored, another window in front: the
    // document the buttons act on may have changed. Looked at once the
    // event is over, when the window's document has taken its new state
    // (an adjustments window that closes gives its document back).
    tokens_ << nc.addObserver(WindowController::kMainWindowsChanged, [this](const Notification&) {
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshQueued_ = false;
            refreshStateShortcutButtons({{"ActiveDocumentState", "MainWindowsChanged"}});
        });
    });
    // A document that goes away without its state changing first (one
    // with nothing to save) leaves nothing to act on.
    documentsConnection_ =
        connect(&DocumentController::sharedDocumentController(),
                &DocumentController::documentsChanged, this, [this] {
                    refreshStateShortcutButtons({{"ActiveDocumentState", "DocumentsChanged"}});
                });
    // At a start nothing is open yet: no button offers to act on nothing.
    refreshStateShortcutButtons({});
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        focusConnection_ =
            connect(app, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus) {
                // The widgets' active window changes only after this signal:
                // find the window by its handle.
                if (!focus) return;
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->windowHandle() == focus) {
                        windowBecameKey(top);
                        return;
                    }
            });
}

bool OverviewController::windowShouldClose() {
    if (!storesFrameOnClose()) return true;
    int screenH = 0;
    visibleYUp(&screenH);
    // The window's own rectangle, as changeInterfaceMode places it: without
    // the menu bar, which the application adds below the top edge once the
    // window is placed (stored with it, the window would grow by the bar at
    // every start).
    const QRect g = window()->geometry();
    int bar = 0;
    if (const auto* menuBar = window()->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
        bar = menuBar->height();
    // [left x, top y, width, height], y upwards; beside it, under the same
    // key followed by "Screen", the size of the screen that y counts on:
    // read on a screen of another height, the top is taken the same
    // distance below the screen's top.
    const double bottomUp = screenH - g.bottom() - 1;
    QVariantList place = {
        QVariantList{double(g.x()), bottomUp + g.height(), double(g.width()),
                     double(g.height() - bar)},
        QVariantList{double(screenSize().width()), double(screenSize().height())}};
    // Only fitted onto this screen, the window keeps the place it has on its
    // own screen.
    UserDefaults& d = UserDefaults::standard();
    const QString key = d.integerForKey("InterfaceMode") == 1 ? "InterfaceAdvancedModeWinRect"
                                                              : "InterfaceGuidedModeWinRect";
    place_.placed(placedGeometry());
    if (const QVariantList kept = place_.keep(g).toList(); kept.value(0).toString() == key)
        place = kept.mid(1);
    d.setObject(key, place.value(0));
    if (place.value(1).toList().size() == 2)
        d.setObject(key + "Screen", place.value(1));
    else
        d.removeObject(key + "Screen");
    d.synchronize();
    return true;
}

bool OverviewController::eventFilter(QObject* watched, QEvent* event) {
    if (isWindowLoaded() && watched == window()) {
        switch (event->type()) {
            case QEvent::DragEnter: {
                auto* e = static_cast<QDragEnterEvent*>(event);
                const QStringList paths = droppedLocalPaths(e->mimeData());
                if (acceptsDrop(paths) && offeredDropAction(e) != Qt::IgnoreAction) {
                    e->setDropAction(offeredDropAction(e));
                    e->accept();
                } else {
                    e->ignore();
                }
                return true;
            }
            case QEvent::Drop: {
                auto* e = static_cast<QDropEvent*>(event);
                const QStringList paths = droppedLocalPaths(e->mimeData());
                const auto& route = WorkflowHooks::applicationHooks().receiveFilesToOpen;
                const bool ok = acceptsDrop(paths) && route && route(paths, true);
                if (ok) {
                    e->acceptProposedAction();
                    window()->activateWindow();
                } else {
                    e->ignore();
                }
                return true;
            }
            case QEvent::Resize:
                horizontallyCenterLoadPrompt();
                break;
            default:
                break;
        }
    }
    return IOverviewController::eventFilter(watched, event);
}

bool OverviewController::acceptsDrop(const QStringList& paths) {
    if (paths.isEmpty()) return false;
    for (const QString& p : paths)
        if (FileUtils::determineTypeFichier(p) <= 0) return false;
    return true;
}

// ---------------------------------------------------------------- rules

OverviewController::ModeFrame OverviewController::modeFrame(bool g, bool useStored,
                                                            const QRectF& cur, double boxMainWidth,
                                                            const QRectF& v,
                                                            const QVariantList& stored) {
    const float x = float(cur.x()), y = float(cur.y()), w = float(cur.width()),
                h = float(cur.height());
    ModeFrame out;
    out.minimum = g ? QSizeF(800, 720) : QSizeF(w, 720);
    float W = g ? 1100.0f : float(boxMainWidth);
    float H = g ? h : 720.0f;
    float X = x;
    float T = y + h;
    if (useStored) {
        const float vt = float(v.y() + v.height());
        if (g) T = vt;
        if (stored.size() >= 2) {
            const float sx = stored[0].toFloat(), st = stored[1].toFloat();
            if (float(v.x()) > sx)
                X = float(v.x());
            else if (sx > float(v.x() + v.width()) - 200)
                X = x;
            else
                X = sx;
            T = std::min(vt, st);
            if (g && stored.size() >= 4) {
                W = std::max(stored[2].toFloat(), float(out.minimum.width()));
                H = std::max(stored[3].toFloat(), float(out.minimum.height()));
            } else if (g) {
                H = h;
            } else {
                H = 720.0f;
            }
        }
    }
    out.frame = QRectF(X, T - H, W, H);
    return out;
}

double OverviewController::centredLeft(double windowWidth, double boxMainWidth, double ownWidth) {
    const float r = float(windowWidth - boxMainWidth);
    return boxMainWidth + r / 2 - ownWidth / 2;
}

OverviewController::ButtonStates OverviewController::buttonStatesFor(int t, int b, int isResult,
                                                                     bool hasSettings) {
    ButtonStates s;
    const bool r = t == 1 || t == 2 || isResult == 4;
    const bool f = t == 11 || t == 12;
    const bool valid = t != -1 && (b == 8 || b == 16 || b == 32);
    s.tm = valid;
    s.redo = valid && r;
    s.saveImage = valid && (r || f);
    s.settings = valid && hasSettings;
    s.retitle = valid;
    if (valid) {
        s.tmTitle = r ? tr("Double HDR Effect") : tr("Adjust HDR Image");
        s.tmFontSize = r ? 12 : 14;
    }
    return s;
}

QString OverviewController::imageNameFor(const QString& kind, bool enabled, bool dark) {
    QString name;
    if (kind == "Large")
        name = enabled ? "WorkflowLargeActive" : "WorkflowLargeInactive";
    else if (kind == "Small")
        name = enabled ? "WorkflowSmallActive" : "WorkflowSmallInactive";
    else if (kind == "Tutorial")
        name = "WorkflowTutorials";
    else if (kind == "Browse")
        return dark ? "WorkflowLargeActive-dark" : "button-browse";
    return dark ? name + "-dark" : name;
}

// ---------------------------------------------------------------- operations

void OverviewController::changeInterfaceMode(bool g, bool useUserPref) {
    guided_ = g;
    QWidget* w = window();
    int screenH = 0;
    const QRectF v = visibleYUp(&screenH);
    const QRect fg = w->geometry();
    const QRectF cur(fg.x(), screenH - fg.bottom() - 1, fg.width(), fg.height());
    const QString key = g ? "InterfaceGuidedModeWinRect" : "InterfaceAdvancedModeWinRect";
    const QVariant value = UserDefaults::standard().objectForKey(key);
    const QVariant screenValue = UserDefaults::standard().objectForKey(key + "Screen");
    QVariantList stored = value.toList();
    // The top was counted up from the bottom of the screen it was stored on.
    const QVariantList on = screenValue.toList();
    QSize storedScreen;
    if (on.size() == 2 && stored.size() >= 2) {
        storedScreen = QSize(on[0].toInt(), on[1].toInt());
        stored[1] = WindowPlace::topUpOn(stored[1].toDouble(), on[1].toDouble(), screenH);
    }
    if (useUserPref)
        place_.put(QVariantList{key, value, screenValue}, storedScreen, screenSize());
    else
        place_.put({}, {}, {});
    const ModeFrame m = modeFrame(g, useUserPref, cur, boxMain->width(), v, stored);
    const int width = int(std::lround(m.frame.width()));
    const int height = int(std::lround(m.frame.height()));
    const int top = int(std::lround(screenH - (m.frame.y() + m.frame.height())));
    if (g) {
        w->setMinimumSize(m.minimum.toSize());
        w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        w->setGeometry(int(std::lround(m.frame.x())), top, width, height);
    } else {
        // The advanced window does not resize.
        w->setMinimumSize(0, 0);
        w->setGeometry(int(std::lround(m.frame.x())), top, width, height);
        w->setFixedSize(width, height);
    }
    boxMain->setGeometry(0, 0, boxMain->width(), height);
    boxCenter->setVisible(g);
    boxModes->setVisible(true);
    Qt::WindowFlags flags = w->windowFlags();
    flags.setFlag(Qt::WindowMaximizeButtonHint, g);
    if (flags != w->windowFlags()) {
        const bool shown = w->isVisible();
        w->setWindowFlags(flags);
        if (shown) w->show();
    }
    QString title;
    const QString name = QCoreApplication::applicationName();
    const QString version = QCoreApplication::applicationVersion();
    if (g && !name.isEmpty() && !version.isEmpty())
        title = QString("%1 %2").arg(name, version);
    else
        title = tr("Workflow Shortcuts");
    w->setWindowTitle(title);
    horizontallyCenterLoadPrompt();
    w->update();
}

void OverviewController::horizontallyCenterLoadPrompt() {
    if (!boxMain) return;
    const double ww = window()->width(), bm = boxMain->width();
    boxCenter->move(int(std::lround(centredLeft(ww, bm, boxCenter->width()))),
                    std::max(20, (window()->height() - boxCenter->height()) / 2 - 60));
    boxModes->move(int(std::lround(centredLeft(ww, bm, boxModes->width()))),
                   window()->height() - boxModes->height() - 30);
    if (!guided_) boxModes->move(bm + 10, boxModes->y());
}

void OverviewController::changeColorScheme() {
    MiscUtils misc;
    const bool dark = misc.isDark();
    cmbColorScheme->setCurrentIndex(dark ? 1 : 0);
    auto fill = [](QWidget* wdg, const QColor& back, const QColor& border) {
        wdg->setAutoFillBackground(true);
        QPalette p = wdg->palette();
        p.setColor(QPalette::Window, back);
        wdg->setPalette(p);
        if (auto* f = qobject_cast<QFrame*>(wdg))
            f->setStyleSheet(
                QString("QFrame#%1 { border: 1px solid %2; }").arg(f->objectName(), border.name()));
    };
    window()->setAutoFillBackground(true);
    QPalette wp = window()->palette();
    wp.setColor(QPalette::Window, misc.backDarkColor());
    window()->setPalette(wp);
    boxMain->setObjectName("boxMain");
    fill(boxMain, dark ? misc.backBoxDark() : misc.backLightWindowColor(),
         dark ? QColor(Qt::black) : QColor(Qt::gray));
    misc.setColorSchemeForControls(boxMain->findChildren<QWidget*>());
    // The load area and the mode choices stand on the dark window in both
    // schemes, so they are always coloured dark, the choices in the medium
    // light text.
    MiscUtils panels;
    panels.setForceColorSchemeToDark(true);
    panels.setBackAndFontColorsFor(boxCenter, false, true, "DarkBoxBackground");
    panels.setBackAndFontColorsFor(boxModes, false, true, "DarkBoxBackgroundMediumLightFront");
    // The choices are one group of radio buttons: their titles take the
    // box's text colour even though buttons are left out.
    for (QRadioButton* row : {rowGuided, rowAdvanced}) {
        QPalette p = row->palette();
        p.setColor(QPalette::WindowText, panels.frontMediumLightColor());
        p.setColor(QPalette::ButtonText, panels.frontMediumLightColor());
        row->setPalette(p);
    }
    adjustLayoutWFShortcutsButtons();
}

QList<QPair<QAbstractButton*, QString>> OverviewController::shortcutButtons() const {
    return {{btnLoad, "Large"},           {btnTM, "Large"},
            {btnSaveImage, "Large"},      {btnRedo, "Large"},
            {btnBatchBracketed, "Large"}, {btnBatchSingle, "Large"},
            {btnSaveSettings, "Small"},   {btnViewSettings, "Small"},
            {btnTutorial, "Tutorial"},    {btnManual, "Tutorial"},
            {btnBrowse, "Browse"}};
}

void OverviewController::adjustLayoutWFShortcutsButtons() {
    const bool dark = cmbColorScheme && cmbColorScheme->currentIndex() == 1;
    for (const auto& [button, kind] : shortcutButtons()) {
        const QString name = imageNameFor(kind, button->isEnabled(), dark);
        // An image that cannot be found leaves the button's image as it is.
        if (SkinImages::exists(name)) SkinImages::setImageName(button, name);
    }
}

void OverviewController::refreshStateShortcutButtons(const QVariantMap& userInfo) {
    if (!btnTM) return;
    if (userInfo.value("ActiveDocumentState").toString() == "IsBeingAdjusted") {
        for (QPushButton* b : {btnTM, btnRedo, btnSaveImage, btnSaveSettings, btnViewSettings})
            b->setEnabled(false);
        return;
    }
    // The document the buttons act on (getMainDoc): the one in front, else,
    // with every document window minimised, the one the commands fall back
    // to. No button offers what its command cannot do: without that
    // document's window, or while a window of it holds the commands back
    // (adjustments, a modal panel), they are off.
    if (!hasDocumentToActOn()) {
        showNoDocumentState();
        return;
    }
    auto* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    if (!doc || !doc->wqController() || doc->noMenuAccess() != 0) {
        for (QPushButton* b : {btnTM, btnRedo, btnSaveImage, btnSaveSettings, btnViewSettings})
            b->setEnabled(false);
        adjustLayoutWFShortcutsButtons();
        return;
    }
    const ButtonStates s = buttonStatesFor(doc->hdrProcessType(), doc->bps(), doc->isResult(),
                                           DocumentSaving::hasEmbeddedSettings(*doc));
    btnTM->setEnabled(s.tm);
    btnRedo->setEnabled(s.redo);
    btnSaveImage->setEnabled(s.saveImage);
    btnSaveSettings->setEnabled(s.settings);
    btnViewSettings->setEnabled(s.settings);
    if (s.retitle) {
        btnTM->setText(s.tmTitle);
        // The sizes are those of a 14-point button font: "Adjust HDR Image"
        // keeps the button's own font, the longer "Double HDR Effect" is
        // set smaller in the same proportion. Absolute points would draw it
        // larger than every other button on a smaller desktop font.
        QFont f = tmFont_;
        if (tmFont_.pointSizeF() > 0)
            f.setPointSizeF(tmFont_.pointSizeF() * s.tmFontSize / 14.0);
        else if (tmFont_.pixelSize() > 0)
            f.setPixelSize(
                std::max(1, int(std::lround(tmFont_.pixelSize() * s.tmFontSize / 14.0))));
        btnTM->setFont(f);
    }
    adjustLayoutWFShortcutsButtons();
}

bool OverviewController::hasDocumentToActOn() {
    for (Document* d : DocumentController::sharedDocumentController().documents())
        if (auto* md = qobject_cast<MyDocument*>(d);
            md && md->wqController() && md->hdrProcessType() != -1)
            return true;
    return false;
}

void OverviewController::showNoDocumentState() {
    for (QPushButton* b : {btnTM, btnRedo, btnSaveImage, btnSaveSettings, btnViewSettings})
        b->setEnabled(false);
    btnTM->setText(tr("Adjust HDR Image"));
    btnTM->setFont(tmFont_);
    adjustLayoutWFShortcutsButtons();
}

void OverviewController::imageProcessingStatusUpdate(const QVariantMap& userInfo) {
    if (!boxCenter || !userInfo.contains("ProcessingStatus")) return;
    MiscUtils misc;
    if (userInfo.value("ProcessingStatus").toString() == "ProcessingStarted") {
        misc.changeEnabilityControlsInView(boxCenter, false);
    } else {
        misc.changeEnabilityControlsInView(boxCenter, true);
        // The load area stands on the dark window in both schemes, as the
        // scheme change colours it: light text, whatever the scheme.
        misc.setForceColorSchemeToDark(true);
        misc.setBackAndFontColorsFor(boxCenter, false, true, "DarkBoxBackground");
    }
}

void OverviewController::hideWQRInterfaceFor(const QString& mode) {
    QPointer<OverviewController> self(this);
    runOnMainQueueWithoutDeadlocking([self, mode] {
        if (!self) return;
        QWidget* w = self->window();
        self->boxMain->hide();
        self->boxCenter->hide();
        self->boxModes->hide();
        if (mode == "ToneMappingPlugin")
            w->setWindowTitle(tr("Tonvantara Tone Mapping Plugin 3.0"));
        else if (mode == "BatchPlugin")
            w->setWindowTitle(tr("Batch Plugin"));
        w->update();
    });
}

MyDocument* OverviewController::getMainDoc() {
    // The main window's document, else the first one open.
    auto* doc =
        qobject_cast<MyDocument*>(DocumentController::sharedDocumentController().currentDocument());
    if (!doc) {
        AppPaths::logLine("no window found that is of MyDocument class");
        return nullptr;
    }
    IWQWindowController* wq = doc->wqController();
    if (!wq) return nullptr;
    // The first document, taken while every document window is minimised,
    // comes back on screen: the user sees what is saved or adjusted, and
    // the panels open over a window in sight.
    wq->makeKeyAndOrderFront();
    return doc;
}

// ---------------------------------------------------------------- actions

void OverviewController::clickLoadBracketed() {
    if (const auto& f = WorkflowHooks::applicationHooks().browsePhotos) f();
}

void OverviewController::clickLoadSingle() {
    // The menu's "Open…" command.
    if (const auto& f = WorkflowHooks::applicationHooks().openDocumentPanel) f();
}

void OverviewController::clickTM() {
    if (MyDocument* d = getMainDoc()) DocumentCommands::procToneMapping(*d);
}

void OverviewController::clickRedo() {
    MyDocument* d = getMainDoc();
    if (!d) return;
    const int w = d->wImage(), h = d->hImage();
    QUndoStack* undo = d->undoManager();
    const QString finishing = tr("Finishing Touch"), adjustments = tr("HDR Adjustments");
    while (undo->canUndo()) {
        const QString name = undo->undoText();
        undo->undo();
        d->setHdrProcessType(name == finishing ? d->hdrProcessType() - 10 : 0);
        if (name == adjustments) break;
    }
    if ((d->wImage() != w || d->hImage() != h) && d->wqController())
        d->wqController()->formatAndSetScreenImageForDoc(d);
    DocumentCommands::procToneMapping(*d);
}

void OverviewController::clickSaveImage() {
    if (MyDocument* d = getMainDoc()) DocumentSaving::saveDocumentAs(*d);
}

void OverviewController::clickSaveSettings() {
    if (MyDocument* d = getMainDoc()) DocumentSaving::saveTMSettings(*d);
}

void OverviewController::clickViewSettings() {
    if (MyDocument* d = getMainDoc()) DocumentSaving::getEmbeddedSettings(*d);
}

void OverviewController::clickBatchMultiple() {
    if (const auto& f = WorkflowHooks::applicationHooks().processBatch) f();
}

void OverviewController::clickBatchSingle() {
    if (const auto& f = WorkflowHooks::applicationHooks().batchConvert) f();
}

void OverviewController::clickCheckUpdates() {
    if (const auto& f = WorkflowHooks::applicationHooks().checkForUpdate) f();
}

void OverviewController::openTutorial() {
    if (const auto& f = WorkflowHooks::applicationHooks().openTutorial) f();
}

void OverviewController::openManual() {
    if (const auto& f = WorkflowHooks::applicationHooks().openManual)
        f(StringUtils::getPreferredLanguageSupported());
}

void OverviewController::setInterfaceMode(int row) {
    UserDefaults::standard().setObject("InterfaceMode", row);
    UserDefaults::standard().synchronize();
    changeInterfaceMode(row == 0, false);
}

void OverviewController::setColorScheme(int item) {
    // Every window follows, this one with them.
    MiscUtils::setColorScheme(item == 1);
}

// ---------------------------------------------------------------- key hand-over

void OverviewController::windowBecameKey(QWidget* active) {
    if (!isWindowLoaded()) return;
    if (active == window()) {
        // The shortcuts window hands the key status to the main window: the
        // document window the user works in, or another main window.
        WindowController* main = nullptr;
        for (WindowController* c : WindowController::orderedControllers()) {
            if (c == this || !c->isShownMainWindow()) continue;
            main = c;
            break;
        }
        if (main && main->windowNibName() != "Overview") {
            makeKey(main);
            return;
        }
        const QString last = UserDefaults::standard().stringForKey("LastKeyWindow");
        if (last.isEmpty()) return;
        for (WindowController* c : WindowController::allControllers()) {
            if (c->windowNibName() != last || !c->isVisible() || c == this) continue;
            if (last == "PreviewAndAdjust")
                if (auto* s = qobject_cast<ISettingsAdjustments*>(c))
                    if (s->isNeedsWindowMinimised()) return;
            makeKey(c);
            return;
        }
        return;
    }
    for (WindowController* c : WindowController::allControllers())
        if (c->isWindowLoaded() && c->window() == active && c->windowNibName() == "MyDocument") {
            NotificationCenter::defaultCenter().post("RefreshStateShortcutButtons", c,
                                                     {{"ActiveDocumentState", "BecameKey"}});
            return;
        }
}
