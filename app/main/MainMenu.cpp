#include "MainMenu.h"

#include "AppDelegate.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "FileUtils.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "Prompts.h"
#include "WindowController.h"

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QTimer>
#include <QShortcutEvent>

#include <algorithm>

namespace {
constexpr const char* kBarName = "mainMenuBar";
// Marks a window whose bar follows its width by hand (no layout).
constexpr const char* kHandPlaced = "menuBarPlacedByHand";
}  // namespace

MainMenu::MainMenu(AppDelegate* delegate) : delegate_(delegate), model_(std::make_unique<QMenu>()) {
    model_->setObjectName("mainMenu");
    AppDelegate* d = delegate_;

    // The application menu keeps its name in every language.
    QMenu* app = addMenu("Tonvantara Pro");
    addItem(app, tr("About Tonvantara Pro"), QString(), [] {
        QMessageBox::about(QApplication::activeWindow(), tr("About Tonvantara Pro"),
                           tr("<p><b>Tonvantara Pro</b> %1</p><p>HDR photography: merge "
                              "bracketed photographs, tone map and finish them.</p>")
                               .arg(QCoreApplication::applicationVersion()));
    });
    addItem(app, tr("What's New…"), QString(), [] {
        UpdateListController list;
        list.runModal();
    });
    app->addSeparator();
    addItem(app, tr("Preferences…"), "showPreferences", [d] {
        d->showPreferences();
    })->setShortcut(QKeySequence::Preferences);
    app->addSeparator();
    addItem(app, tr("Check for Updates…"), "checkForUpdate", [d] { d->checkForUpdate(); });
    app->addSeparator();
    quitItem_ = addItem(app, tr("Quit Tonvantara Pro"), QString(), [d] { d->terminate(); });
    quitItem_->setShortcut(QKeySequence::Quit);

    QMenu* file = addMenu(tr("File"));
    addItem(file, tr("Load Photos…"), "loadPhotos", [d] {
        d->loadPhotos();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    addItem(file, tr("Open…"), QString(), [d] {
        d->openDocumentPanel();
    })->setShortcut(QKeySequence::Open);
    file->addSeparator();
    addItem(file, tr("Close"), QString(), [] {
        if (WindowController* c = AppDelegate::mainWindowController()) c->performClose();
    })->setShortcut(QKeySequence::Close);
    addDocumentItem(file, tr("Save As…"),
                    "saveDocumentAs:", [](MyDocument& doc) { DocumentSaving::saveDocumentAs(doc); })
        ->setShortcuts(
            standardKeyOr(QKeySequence::SaveAs, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)));
    addDocumentItem(file, tr("Save Settings as Preset…"), "saveTMSettings:", [](MyDocument& doc) {
        DocumentSaving::saveTMSettings(doc);
    });

    QMenu* edit = addMenu(tr("Edit"));
    // The steps the document's commands register (processing, cropping,
    // rotating, reductions) are undone from here.
    addDocumentItem(edit, tr("Undo"), "undo:", [](MyDocument& doc) {
        doc.undoManager()->undo();
    })->setShortcut(QKeySequence::Undo);
    addDocumentItem(edit, tr("Redo"), "redo:", [](MyDocument& doc) {
        doc.undoManager()->redo();
    })->setShortcut(QKeySequence::Redo);
    edit->addSeparator();
    // First, and followed by a separator: a plug-in run removes both.
    addDocumentItem(edit, tr("Adjust HDR Image…"), "procToneMapping:", [](MyDocument& doc) {
        DocumentCommands::procToneMapping(doc);
    });
    edit->addSeparator();
    addDocumentItem(edit, tr("Rotate 90° Clockwise"),
                    "rotate90:", [](MyDocument& doc) { DocumentCommands::rotate(doc, 90); });
    addDocumentItem(edit, tr("Rotate 90° Counterclockwise"),
                    "rotate270:", [](MyDocument& doc) { DocumentCommands::rotate(doc, 270); });
    addDocumentItem(edit, tr("Crop"),
                    "crop:", [](MyDocument& doc) { DocumentCommands::crop(doc); });
    addDocumentItem(edit, tr("Unwrap Mirror Ball…"),
                    "remap:", [](MyDocument& doc) { DocumentCommands::remap(doc); });
    edit->addSeparator();
    addDocumentItem(edit, tr("Reduce Noise"),
                    "reduceNoise:", [](MyDocument& doc) { DocumentCommands::reduceNoise(doc); });
    addDocumentItem(edit, tr("Reduce Chromatic Aberrations"),
                    "reduceCA:", [](MyDocument& doc) { DocumentCommands::reduceCA(doc); });
    addDocumentItem(edit, tr("Finishing Touch…"),
                    "postProcess:", [](MyDocument& doc) { DocumentCommands::postProcess(doc); });

    QMenu* view = addMenu(tr("View"));
    // The one item a plug-in run keeps in this menu.
    addDocumentItem(view, tr("8-bit Histogram"), "viewHistogram:", [](MyDocument& doc) {
        DocumentCommands::viewHistogram(doc);
    });
    hdrViewerItem_ = addItem(view, tr("HDR Viewer"), "showHDRViewer",
                             [this, d] { d->showHDRViewer(hdrViewerItem_); });
    hdrViewerItem_->setCheckable(true);
    overviewItem_ =
        addItem(view, tr("Workflow Shortcuts"), "showOverview", [d] { d->showOverview(); });
    overviewItem_->setCheckable(true);
    view->addSeparator();
    addDocumentItem(view, tr("32-bit Histogram"),
                    "viewHist32:", [](MyDocument& doc) { DocumentCommands::viewHist32(doc); });
    addDocumentItem(view, tr("Image Properties"),
                    "getImageInfo:", [](MyDocument& doc) { DocumentCommands::getImageInfo(doc); });
    addDocumentItem(view, tr("Embedded Settings"), "getEmbeddedSettings:", [](MyDocument& doc) {
        DocumentSaving::getEmbeddedSettings(doc);
    });
    view->addSeparator();
    addDocumentItem(view, tr("Zoom In"), "zoomIn:", [](MyDocument& doc) {
        DocumentCommands::zoomIn(doc);
    })->setShortcut(QKeySequence::ZoomIn);
    addDocumentItem(view, tr("Zoom Out"), "zoomOut:", [](MyDocument& doc) {
        DocumentCommands::zoomOut(doc);
    })->setShortcut(QKeySequence::ZoomOut);
    addDocumentItem(view, tr("Actual Size"),
                    "zoom100:", [](MyDocument& doc) { DocumentCommands::zoom100(doc); });
    addDocumentItem(view, tr("Fit to Screen"),
                    "zoomNormal:", [](MyDocument& doc) { DocumentCommands::zoomNormal(doc); });
    view->addSeparator();
    addDocumentItem(view, tr("Increase Exposure"), "exposureUp:", [](MyDocument& doc) {
        DocumentCommands::exposureAdjust(doc, 2.0f);
    });
    addDocumentItem(view, tr("Decrease Exposure"), "exposureDown:", [](MyDocument& doc) {
        DocumentCommands::exposureAdjust(doc, 0.5f);
    });

    QMenu* automate = addMenu(tr("Automate"));
    addItem(automate, tr("Batch Processing…"), "processBatch", [d] {
        d->processBatch();
    })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    addItem(automate, tr("Batch Convert…"), "batchConvert", [d] { d->batchConvert(); });

    QMenu* help = addMenu(tr("Help"));
    addItem(help, tr("Online Help"), "onlineHelp", [d] {
        d->onlineHelp();
    })->setShortcut(QKeySequence::HelpContents);
    addItem(help, tr("Tutorial"), "openTutorial", [d] { d->openTutorial(); });
    addItem(help, tr("Manual"), "openManual", [d] { d->openManual(); });

    model_->installEventFilter(this);
    if (qApp) qApp->installEventFilter(this);
}

QList<QKeySequence> MainMenu::standardKeyOr(QKeySequence::StandardKey key,
                                            const QKeySequence& fallback) {
    const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    return keys.isEmpty() ? QList<QKeySequence>{fallback} : keys;
}

MainMenu::~MainMenu() {
    if (decorating_) WindowController::setWindowDecorator(nullptr);
    if (qApp) qApp->removeEventFilter(this);
    model_->removeEventFilter(this);
    // The bars belong to their windows; they only lose the menus.
    for (const QPointer<QMenuBar>& bar : bars_)
        if (bar) bar->clear();
    commands_.clear();
    model_.reset();
    menus_.clear();
}

QMenu* MainMenu::addMenu(const QString& title) {
    // Alt and the title's first letter open it, with the letter underlined,
    // as in the desktop's other programs; the titles start with different
    // letters.
    auto menu = std::make_unique<QMenu>("&" + title);
    QMenu* m = menu.get();
    connect(m, &QMenu::aboutToShow, this, [this, m] {
        // The menu is shared by every bar: the one that opens it has made
        // it its active item. Two such bars (one left highlighted by the
        // keyboard) are told apart by the one the user last reached.
        menuWindow_ = nullptr;
        for (const QPointer<QMenuBar>& bar : bars_) {
            if (!bar || bar->activeAction() != m->menuAction()) continue;
            if (!menuWindow_ || bar == lastBar_) menuWindow_ = bar->window();
        }
        skin(m);
        validate(m);
    });
    // The chosen item runs right after its menu has closed: the window is
    // forgotten once that is over.
    connect(m, &QMenu::aboutToHide, this, [this, m] {
        QTimer::singleShot(0, this, [this, m] {
            if (!m->isVisible()) menuWindow_ = nullptr;
        });
    });
    model_->addAction(m->menuAction());
    menus_.push_back(std::move(menu));
    return m;
}

QAction* MainMenu::addItem(QMenu* menu, const QString& title, const QString& command,
                           std::function<void()> run) {
    QAction* item = menu->addAction(title);
    item->setObjectName(command);
    if (run) {
        commands_[item] = std::move(run);
        connect(item, &QAction::triggered, this, [this, item](bool checked) {
            // The mark is validation's to set: undo the toggle of the click.
            if (item->isCheckable()) item->setChecked(!checked);
            perform(item);
        });
    }
    return item;
}

QAction* MainMenu::topLevelItem(const QString& title) const {
    for (QAction* a : model_->actions())
        if (plainTitle(a) == title) return a;
    return nullptr;
}

QString MainMenu::plainTitle(const QAction* top) {
    QString t = top->text();
    return t.remove('&');
}

bool MainMenu::openFirstMenu(QWidget* window) {
    QMenuBar* bar = menuBarOf(window);
    if (!bar || !bar->isVisible()) return false;
    for (QAction* a : bar->actions()) {
        if (!a->isVisible() || !a->isEnabled() || !a->menu()) continue;
        bar->setActiveAction(a);
        return true;
    }
    return false;
}

QMenuBar* MainMenu::menuBarOf(const QWidget* window) {
    return window ? window->findChild<QMenuBar*>(kBarName, Qt::FindDirectChildrenOnly) : nullptr;
}

namespace {
// The width a bar needs to show every top-level title, measured as the
// style measures its items (the bar's own size hint counts only the titles
// that fit its present width).
int widthForAllTitles(QMenuBar* bar) {
    QStyle* style = bar->style();
    int width = 2 * (style->pixelMetric(QStyle::PM_MenuBarHMargin, nullptr, bar) +
                     style->pixelMetric(QStyle::PM_MenuBarPanelWidth, nullptr, bar));
    const int spacing = style->pixelMetric(QStyle::PM_MenuBarItemSpacing, nullptr, bar);
    for (QAction* a : bar->actions()) {
        if (!a->isVisible()) continue;
        QStyleOptionMenuItem opt;
        opt.initFrom(bar);
        opt.menuItemType = QStyleOptionMenuItem::Normal;
        opt.text = a->text();
        const QSize text = bar->fontMetrics().size(Qt::TextShowMnemonic, a->text());
        width += style->sizeFromContents(QStyle::CT_MenuBarItem, &opt, text, bar).width() + spacing;
    }
    return width + 8;
}
}  // namespace

QMenuBar* MainMenu::attachTo(QWidget* window) {
    if (!window) return nullptr;
    if (QMenuBar* existing = menuBarOf(window)) return existing;
    auto* bar = new QMenuBar(window);
    bar->setObjectName(kBarName);
    bar->setNativeMenuBar(false);
    bar->addActions(model_->actions());
    skin(bar);
    const int wanted = widthForAllTitles(bar);
    // Windows that fit themselves to their content (the document window)
    // read it here, so as never to fold the bar's titles away.
    bar->setProperty("widthForAllTitles", wanted);
    // One row of titles at the width the window will have.
    const bool sized = window->testAttribute(Qt::WA_Resized);
    bar->resize(std::max(window->width(), wanted), bar->height());
    const int h = bar->sizeHint().height();
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        main->setMenuBar(bar);
    } else if (window->layout()) {
        window->layout()->setMenuBar(bar);
    } else {
        // Placed by hand: everything moves down to make room for the bar.
        for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child != bar && !child->isWindow()) child->move(child->x(), child->y() + h);
        bar->setGeometry(0, 0, window->width(), h);
        window->setProperty(kHandPlaced, true);
    }
    if (!sized) {
        // Not sized yet: it opens at its content's size, bar included, and
        // wide enough for every title (a narrower bar folds its menus into
        // an overflow button).
        QSize content = window->sizeHint();
        if (!content.isValid()) content = window->size();  // nothing lays it out
        window->resize(std::max(content.width(), wanted), content.height());
    } else {
        // Sized for its content already: the bar adds its own row, so the
        // content keeps the room it was given.
        window->resize(std::max(window->width(), wanted), window->height() + h);
    }
    bar->resize(window->width(), h);
    bars_.emplace_back(bar);
    return bar;
}

bool MainMenu::isMainWindow(const QString& nibName) {
    // The windows a user works in; dialogs, questions, progress and the
    // small inspection windows carry no menu bar.
    return WindowController::isMainWindowNib(nibName);
}

void MainMenu::installAsWindowDecorator() {
    decorating_ = true;
    WindowController::setWindowDecorator([this](WindowController& c) {
        if (isMainWindow(c.windowNibName())) attachTo(c.window());
    });
    for (WindowController* c : WindowController::allControllers())
        if (c->isWindowLoaded() && isMainWindow(c->windowNibName())) attachTo(c->window());
}

bool MainMenu::modalSessionRuns() const {
    for (WindowController* c : WindowController::allControllers())
        if (c->isRunningModal()) return true;
    return false;
}

void MainMenu::validate(QMenu* menu) {
    const bool modal = modalSessionRuns();
    auto one = [&](QMenu* m) {
        for (QAction* a : m->actions())
            if (!a->isSeparator()) a->setEnabled(!modal && validateItem(a));
    };
    if (menu)
        one(menu);
    else
        for (const auto& m : menus_) one(m.get());
    // The workflow shortcuts item is checked while that window shows,
    // enabled or not.
    if (overviewItem_) {
        bool shown = false;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) shown = true;
        overviewItem_->setChecked(shown);
    }
}

void MainMenu::perform(QAction* item) {
    const auto it = commands_.find(item);
    if (it == commands_.end() || !it->second) return;
    if (modalSessionRuns() || !validateItem(item)) return;
    it->second();
}

bool MainMenu::isDocumentAction(const QString& command) {
    return command.endsWith(':');
}

bool MainMenu::validateItem(QAction* item) const {
    const QString command = item->objectName();
    if (!isDocumentAction(command)) return delegate_->validateMenuItem(item);
    // The document of the main window; without one nothing of a document runs.
    auto* doc = qobject_cast<MyDocument*>(delegate_->mainWindowDocument());
    if (!doc) return false;
    return DocumentCommands::validateMenuItem(*doc, command, true, item->text());
}

QWidget* MainMenu::commandWindow() const {
    if (shortcutWindow_) return shortcutWindow_;
    return menuWindow_;
}

QAction* MainMenu::addDocumentItem(QMenu* menu, const QString& title, const QString& action,
                                   std::function<void(MyDocument&)> run) {
    AppDelegate* d = delegate_;
    return addItem(menu, title, action, [d, run = std::move(run)] {
        if (auto* doc = qobject_cast<MyDocument*>(d->mainWindowDocument())) run(*doc);
    });
}

void MainMenu::skin(QWidget* widget) const {
    MiscUtils colours;
    if (!colours.isDark()) {
        widget->setPalette(QPalette());
        return;
    }
    QPalette p = widget->palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        p.setColor(role, colours.backDarkColor());
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(role, colours.frontLightColor());
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, MiscUtils::getMiddleGreyColor());
    p.setColor(QPalette::Light, colours.backListDark());
    p.setColor(QPalette::Mid, colours.backBoxDark());
    p.setColor(QPalette::Dark, colours.backButtonDark());
    widget->setPalette(p);
}

bool MainMenu::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
            if (auto* bar = qobject_cast<QMenuBar*>(watched)) lastBar_ = bar;
            // The quit key quits from every window, also from one without a
            // bar (Selected Photos, a batch's small windows), as long as no
            // modal window is up: there the window's own answer comes first.
            if (static_cast<QKeyEvent*>(event)->matches(QKeySequence::Quit) && quitItem_) {
                auto* w = qobject_cast<QWidget*>(watched);
                QWidget* window = w ? w->window() : nullptr;
                if (window && !menuBarOf(window) && !qobject_cast<QMenu*>(window) &&
                    !QApplication::activeModalWidget() && !modalSessionRuns()) {
                    perform(quitItem_);
                    return true;
                }
            }
            // F10 opens the first menu of the window's bar, as the desktop's
            // other programs do; the arrows then go through the menus.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_F10 &&
                static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
                auto* w = qobject_cast<QWidget*>(watched);
                if (w && !qobject_cast<QMenu*>(w) && !qobject_cast<QMenuBar*>(w)) {
                    lastBar_ = menuBarOf(w->window());
                    if (openFirstMenu(w->window())) return true;
                }
            }
            break;
        case QEvent::ShortcutOverride: {
            // Before the key is matched: a command that may not run now
            // must be disabled by then, for the window the key was pressed
            // in. A key in an open menu belongs to the bar's window.
            auto* w = qobject_cast<QWidget*>(watched);
            QWidget* window = w ? w->window() : nullptr;
            keyWindow_ = window && !qobject_cast<QMenu*>(window) ? window : nullptr;
            const QPointer<QWidget> before = shortcutWindow_;
            shortcutWindow_ = keyWindow_;
            validate();
            shortcutWindow_ = before;
            break;
        }
        case QEvent::Shortcut:
            // A menu item's key: run for the window it was pressed in, as the
            // item would (the toolkit matches it against its active window,
            // which may not be that one).
            if (auto* item = qobject_cast<QAction*>(watched);
                item && commands_.count(item) &&
                !static_cast<QShortcutEvent*>(event)->isAmbiguous()) {
                const QPointer<QWidget> before = shortcutWindow_;
                shortcutWindow_ = keyWindow_;
                item->activate(QAction::Trigger);
                shortcutWindow_ = before;
                return true;
            }
            // The bar's own keys (Alt and a title's letter) open its menus.
            if (auto* bar = qobject_cast<QMenuBar*>(watched)) lastBar_ = bar;
            break;
        case QEvent::MouseButtonPress:
            if (auto* bar = qobject_cast<QMenuBar*>(watched)) lastBar_ = bar;
            break;
        case QEvent::ActionAdded:
        case QEvent::ActionRemoved:
            if (watched == model_.get()) {
                auto* e = static_cast<QActionEvent*>(event);
                for (const QPointer<QMenuBar>& bar : bars_) {
                    if (!bar) continue;
                    if (event->type() == QEvent::ActionRemoved)
                        bar->removeAction(e->action());
                    else
                        bar->insertAction(e->before(), e->action());
                }
            }
            break;
        case QEvent::Resize:
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->property(kHandPlaced).toBool())
                if (QMenuBar* bar = menuBarOf(w)) bar->resize(w->width(), bar->height());
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
