// The application's main menu. The desktop has no global menu bar, so the
// one menu model is shown in a bar of its own by every window of a window
// controller.
//
// Conventions:
//  - The model is `model()`: a menu that is never shown, whose items are
//    the top-level menus ("Tonvantara Pro", "File", "Edit", "View",
//    "Automate", "Help"), each item carrying its submenu; no menu is made
//    without items. The submenus and their actions are shared by every bar,
//    so removing an item from a submenu shows in every window at once;
//    removing a top-level item from the model removes it from every bar.
//  - Titles go through tr() (MainMenu's context); the application menu's
//    title "Tonvantara Pro" is not translated. Code that looks items up by
//    title compares with the same translated texts.
//  - An item that runs a command of the delegate carries the command's name
//    as its objectName ("loadPhotos", "showHDRViewer", ...; see
//    AppDelegate::handlesMenuCommand). An item that acts on the document of
//    the main window (AppDelegate::mainWindowDocument) carries its action's
//    name, ending in ':' ("saveDocumentAs:", "rotate90:", ...), and is
//    validated by DocumentCommands::validateMenuItem; without such a
//    document it is disabled.
//  - A menu opened from a window's own bar, and a shortcut pressed in a
//    window, act on that window (`commandWindow`): its document's state is
//    shown and its document takes the command, whichever window the
//    toolkit holds active (a popup's grab can keep the activation of another
//    window from arriving). Every item is validated through
//    AppDelegate::validateMenuItem before its menu shows and before a key
//    press is matched to a shortcut; a triggered item is validated again
//    before its command runs. While a window runs modally no item acts.
//  - The check marks of checkable items ("HDR Viewer", "Workflow
//    Shortcuts") are set by validation only; choosing the item leaves the
//    mark as it was when the command runs.
//  - GUI thread only. The model outlives the bars; a bar belongs to its
//    window.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class AppDelegate;
class MyDocument;
class QAction;
class QMenu;
class QMenuBar;
class QWidget;
class WindowController;

class MainMenu : public QObject {
    Q_OBJECT
  public:
    explicit MainMenu(AppDelegate* delegate);
    ~MainMenu() override;

    // The model: one item per top-level menu, in bar order.
    QMenu* model() const { return model_.get(); }
    // The top-level item titled `title` (translated, without the '&' of its
    // Alt key), or null.
    QAction* topLevelItem(const QString& title) const;
    // A top-level item's title without the '&' that marks its Alt key.
    static QString plainTitle(const QAction* top);
    // Opens the first menu of `window`'s bar (the F10 key); false when the
    // window has no bar.
    static bool openFirstMenu(QWidget* window);
    QAction* hdrViewerItem() const { return hdrViewerItem_; }
    QAction* overviewItem() const { return overviewItem_; }

    // Gives `window` a bar showing the model's top-level menus; the same
    // bar when it has one already, null for a null window. A window with a
    // layout takes the bar through it; a window placed by hand grows by the
    // bar's height and its children move down by as much.
    QMenuBar* attachTo(QWidget* window);
    // The bar attachTo gave `window`, or null.
    static QMenuBar* menuBarOf(const QWidget* window);

    // Makes every main window of a window controller get its bar (those
    // already loaded now, the others when they load), until this object
    // ends.
    void installAsWindowDecorator();
    // Whether the window of that nib is one of the main windows, the only
    // ones the decorator gives a bar.
    static bool isMainWindow(const QString& nibName);

    // Enables or disables the items of `menu` (null: every menu).
    void validate(QMenu* menu = nullptr);
    // Runs the item's command when validation allows it now.
    void perform(QAction* item);
    // Whether the item may run now (no modal session considered).
    bool validateItem(QAction* item) const;
    // Whether an item's name is a document action ("rotate90:").
    static bool isDocumentAction(const QString& command);
    // The window a command comes from while it is chosen and run: the
    // window whose bar opened the menu on screen, or the window the key of
    // a shortcut was pressed in; null otherwise (the main window is meant).
    QWidget* commandWindow() const;
    // The desktop's bindings of a standard key, or `fallback` where the
    // desktop binds none (a session without GNOME's or KDE's bindings
    // leaves Save As without a key).
    static QList<QKeySequence> standardKeyOr(QKeySequence::StandardKey key,
                                             const QKeySequence& fallback);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QMenu* addMenu(const QString& title);
    QAction* addItem(QMenu* menu, const QString& title, const QString& command,
                     std::function<void()> run);
    QAction* addDocumentItem(QMenu* menu, const QString& title, const QString& action,
                             std::function<void(MyDocument&)> run);
    void skin(QWidget* widget) const;
    bool modalSessionRuns() const;

    AppDelegate* delegate_;
    std::unique_ptr<QMenu> model_;
    std::vector<std::unique_ptr<QMenu>> menus_;
    std::vector<QPointer<QMenuBar>> bars_;
    std::map<QAction*, std::function<void()>> commands_;
    QAction* hdrViewerItem_ = nullptr;
    QAction* overviewItem_ = nullptr;
    QAction* quitItem_ = nullptr;
    bool decorating_ = false;
    // See commandWindow: the window of the bar whose menu is open (kept
    // until the chosen item has run), the bar that last had the mouse or a
    // key, the window a key was pressed in and the one of the shortcut
    // being run.
    QPointer<QWidget> menuWindow_;
    QPointer<QMenuBar> lastBar_;
    QPointer<QWidget> keyWindow_;
    QPointer<QWidget> shortcutWindow_;
};
