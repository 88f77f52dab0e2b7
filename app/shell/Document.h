// The document side of the platform layer: a document owns its window
// controllers (in the order they were added) and one undo stack; the
// document controller owns the open documents.
//
// Conventions:
//  - GUI thread only (workers hand results over through MainQueue).
//  - `hasWinCtrl` searches the controllers from the last added towards the
//    first, so when two windows share a nib name the later one is found.
//  - Removing a controller releases it once control returns to the event
//    loop (deleteLater), so a controller may remove itself from a slot.
#pragma once

#include <QObject>
#include <QString>
#include <QUndoStack>

#include <functional>
#include <memory>
#include <vector>

class WindowController;

class Document : public QObject {
    Q_OBJECT
  public:
    explicit Document(QObject* parent = nullptr);
    ~Document() override;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // One undo stack per document; every step a command registers on the
    // document goes here. Each undo of it is announced application-wide as
    // "UndoManagerDidUndo" (sender: the stack).
    QUndoStack* undoManager() { return &undo_; }
    const QUndoStack* undoManager() const { return &undo_; }
    // Drops every undo and redo step (all of them target this document).
    void removeAllUndoActions() { undo_.clear(); }

    // Whether closing would lose something: an undo step since the last
    // save, or content that lies in no file yet (`setUnsavedContent`).
    bool isDocumentEdited() const { return !undo_.isClean() || unsavedContent_; }
    // Content made here rather than read from a file (a merge's image):
    // the document has unsaved changes until it is saved, even with no
    // undo step.
    void setUnsavedContent(bool unsaved) { unsavedContent_ = unsaved; }
    bool hasUnsavedContent() const { return unsavedContent_; }
    // Nothing left to save: after a save of the document's image, or when
    // its changes are discarded.
    void clearChangeCount() {
        undo_.setClean();
        unsavedContent_ = false;
    }

    const std::vector<WindowController*>& windowControllers() const { return controllers_; }
    // Takes ownership of `controller` and appends it.
    void addWindowController(WindowController* controller);
    // Removes `controller` from the list and releases it.
    void removeWindowController(WindowController* controller);
    // Index of the last controller whose nib name equals `nibName`, or -1.
    int hasWinCtrl(const QString& nibName) const;
    // The controller at `index`, or null.
    WindowController* windowControllerAt(int index) const;

    // Fills the document from the file at `path` of the document type
    // `typeName`; true when the document holds its content (or, for a file
    // converted in the background, when the conversion started). The base
    // reads nothing and returns false.
    virtual bool readFromURL(const QString& path, const QString& typeName) {
        Q_UNUSED(path);
        Q_UNUSED(typeName);
        return false;
    }
    // Creates the document's windows; called after a document was read or
    // made. The base makes none.
    virtual void makeWindowControllers() {}
    // Shows every window of the document.
    void showWindows();
    // Closes every window (their controllers are released).
    void closeAllWindows();

    QString fileName() const { return fileName_; }
    // A new path announces itself (fileNameChanged): windows titled with the
    // document's name follow a save under another name and the undo of a
    // step that renamed the document.
    void setFileName(const QString& path);
    // A save under `path` of the document's image: the document takes that
    // name with nothing left to save. The file holds the picture of this
    // moment only: an undo past it gives the earlier picture back the name
    // it had before the save.
    void savedAs(const QString& path);
    // The name windows show for the document: the file's name, or
    // "Untitled" for a document without a file.
    QString displayName() const;
    QString fileType() const { return fileType_; }
    void setFileType(const QString& type) { fileType_ = type; }

    // Called by a controller whose window closed.
    void windowControllerDidClose(WindowController* controller);

  protected:
    // Destroys every controller now, without the close round trip (the
    // document is going away).
    void releaseWindowControllers();

  signals:
    void windowControllersChanged();
    void fileNameChanged(const QString& path);

  private:
    QUndoStack undo_;
    int undoIndex_ = 0, undoCount_ = 0;
    bool unsavedContent_ = false;
    // The last save under another name: the undo index it saved, and the
    // names before and after it.
    struct SavedName {
        int index = -1;
        QString before, saved;
    } savedName_;
    std::vector<WindowController*> controllers_;
    QString fileName_;
    QString fileType_;
};

// The application's open documents, oldest first.
//
// Opening a file (`openDocumentWithContentsOfURL`) goes the way of the
// platform's document architecture: the document type from the file's
// extension, a document of that type from the installed factory, its
// `readFromURL`, then `makeWindowControllers` and, with display, its windows
// shown. A document that fails to read is dropped at once: nothing is added
// and no window of it stays. A file that is already open is not read again:
// its document's windows come to the front (a document of that file left
// without any window is closed and the file read anew).
class DocumentController : public QObject {
    Q_OBJECT
  public:
    using Factory = std::function<std::unique_ptr<Document>(const QString& typeName)>;

    static DocumentController& sharedDocumentController();

    // How documents of a type are made (app/main installs the application's
    // document class; tests install theirs).
    void setDocumentFactory(Factory factory) { factory_ = std::move(factory); }
    bool hasDocumentFactory() const { return bool(factory_); }
    // A new, empty document of `typeName`, added to the list; null when no
    // factory is installed or it makes none.
    Document* makeUntitledDocumentOfType(const QString& typeName);

    // Opens the file at `path` as a document (above); with `display` its
    // windows are shown and ordered front. Returns the document, or null
    // when the file's type is not one the application opens (an alert
    // says so), no factory makes a document of it, or reading fails (the
    // reader's alert has said why).
    Document* openDocumentWithContentsOfURL(const QString& path, bool display);
    // The open document whose file is `path` (the same file, however the
    // path is spelled), or null.
    Document* documentForURL(const QString& path) const;

    // Takes ownership of `document` and appends it.
    Document* addDocument(std::unique_ptr<Document> document);
    // Closes the document's windows and destroys it.
    void closeDocument(Document* document);
    // Destroys every document, newest first.
    void closeAllDocuments();
    std::vector<Document*> documents() const;
    // The document the user works on, which every command that acts on "the"
    // document takes: the front document (below), else, with no window of
    // a document on screen, the oldest open document; null when none is
    // open.
    Document* currentDocument() const;
    // The document of the main window: the front one on screen of the
    // windows a user works in (WindowController::isMainWindowNib) that
    // belongs to an open document, the window that has the keyboard first
    // (its activation may still be under way). The workflow shortcuts and
    // the batch windows belong to none: in front, they leave the part to the
    // document window behind them. Null when no such window is on screen.
    Document* frontDocument() const;

  signals:
    // A document was added, or closed and destroyed.
    void documentsChanged();

  private:
    std::vector<std::unique_ptr<Document>> documents_;
    Factory factory_;
};
