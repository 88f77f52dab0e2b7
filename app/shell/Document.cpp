#include "Document.h"

#include "AppPaths.h"
#include "DocumentOpening.h"
#include "Keys.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "WindowController.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QWindow>
#include <QWidget>

#include <algorithm>

Document::Document(QObject* parent) : QObject(parent) {
    // An undo lowers the index and keeps the steps; a push after undos
    // drops steps and a clear empties the stack, neither is an undo.
    connect(&undo_, &QUndoStack::indexChanged, this, [this](int index) {
        const bool undone = index < undoIndex_ && undo_.count() == undoCount_;
        undoIndex_ = index;
        undoCount_ = int(undo_.count());
        // Below the saved picture the saved file's name no longer fits
        // (the step's own undo may already have named the picture). The
        // record goes once that picture cannot come back.
        if (savedName_.index >= 0 && undo_.cleanIndex() != savedName_.index) savedName_ = {};
        if (savedName_.index >= 0 && index < savedName_.index && fileName_ == savedName_.saved)
            setFileName(savedName_.before);
        if (undone)
            NotificationCenter::defaultCenter().post(NotificationName::kUndoManagerDidUndo, &undo_);
    });
}

void Document::savedAs(const QString& path) {
    const int index = undo_.index();
    // Saved again without a change: the picture's earlier name stays the
    // one an undo gives back.
    const QString before =
        savedName_.index == index && undo_.cleanIndex() == index ? savedName_.before : fileName_;
    clearChangeCount();
    setFileName(path);
    savedName_ = {index, before, path};
}

Document::~Document() {
    // The stack is emptied as it goes, after the fields the handler above
    // reads: it must not call back into a document being destroyed.
    QObject::disconnect(&undo_, nullptr, this, nullptr);
    releaseWindowControllers();
}

void Document::setFileName(const QString& path) {
    if (path == fileName_) return;
    fileName_ = path;
    emit fileNameChanged(path);
}

QString Document::displayName() const {
    if (fileName_.isEmpty()) return tr("Untitled");
    return QFileInfo(fileName_).fileName();
}

void Document::releaseWindowControllers() {
    // Their windows close without calling back into the document.
    auto list = std::move(controllers_);
    controllers_.clear();
    for (WindowController* c : list) {
        c->setDocument(nullptr);
        delete c;
    }
}

void Document::addWindowController(WindowController* controller) {
    if (!controller) return;
    if (std::find(controllers_.begin(), controllers_.end(), controller) != controllers_.end())
        return;
    controller->setParent(this);
    controller->setDocument(this);
    controllers_.push_back(controller);
    emit windowControllersChanged();
}

void Document::removeWindowController(WindowController* controller) {
    auto it = std::find(controllers_.begin(), controllers_.end(), controller);
    if (it == controllers_.end()) return;
    controllers_.erase(it);
    controller->setDocument(nullptr);
    if (controller->isVisible()) controller->window()->hide();
    controller->deleteLater();
    emit windowControllersChanged();
}

int Document::hasWinCtrl(const QString& nibName) const {
    for (int i = int(controllers_.size()) - 1; i >= 0; --i)
        if (controllers_[i]->windowNibName() == nibName) return i;
    return -1;
}

WindowController* Document::windowControllerAt(int index) const {
    if (index < 0 || index >= int(controllers_.size())) return nullptr;
    return controllers_[index];
}

void Document::showWindows() {
    for (WindowController* c : controllers_) c->showWindow();
}

void Document::closeAllWindows() {
    auto list = controllers_;
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)->close();
}

void Document::windowControllerDidClose(WindowController* controller) {
    removeWindowController(controller);
}

DocumentController& DocumentController::sharedDocumentController() {
    static DocumentController shared;
    return shared;
}

Document* DocumentController::makeUntitledDocumentOfType(const QString& typeName) {
    if (!factory_) return nullptr;
    std::unique_ptr<Document> doc = factory_(typeName);
    if (!doc) return nullptr;
    doc->setFileType(typeName);
    return addDocument(std::move(doc));
}

namespace {

// One spelling per file: the resolved path when the file exists (links and
// "." / ".." followed), else the cleaned absolute path.
QString samePathKey(const QString& path) {
    if (path.isEmpty()) return QString();
    const QFileInfo fi(path);
    const QString canonical = fi.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : canonical;
}

}  // namespace

Document* DocumentController::documentForURL(const QString& path) const {
    const QString key = samePathKey(path);
    if (key.isEmpty()) return nullptr;
    for (const auto& d : documents_)
        if (samePathKey(d->fileName()) == key) return d.get();
    return nullptr;
}

Document* DocumentController::openDocumentWithContentsOfURL(const QString& path, bool display) {
    if (path.isEmpty()) return nullptr;
    if (Document* open = documentForURL(path)) {
        // A photograph opened twice would be two documents editing one
        // file: the open one comes to the front instead. One left without
        // any window (a raw conversion that gave no image) has nothing to
        // bring front: it goes, and the file is read again.
        if (open->windowControllers().empty()) {
            closeDocument(open);
        } else {
            if (display) open->showWindows();
            return open;
        }
    }
    const QString name = QFileInfo(path).fileName();
    const QString typeName = DocumentOpening::typeNameForPath(path);
    if (typeName.isNull()) {
        AppPaths::logLine("openDocumentWithContentsOfURL - no document type for " + path);
        AlertRequest alert;
        alert.title = "Error";
        alert.message =
            QString("Could not open %1.\nTonvantara Pro does not open files of this type.")
                .arg(name);
        alert.buttons = {"OK"};
        AlertPresenter::runModal(alert);
        return nullptr;
    }
    if (!factory_) {
        AppPaths::logLine("openDocumentWithContentsOfURL - no document class installed");
        return nullptr;
    }
    std::unique_ptr<Document> doc = factory_(typeName);
    if (!doc) {
        AppPaths::logLine("openDocumentWithContentsOfURL - no document of type " + typeName);
        return nullptr;
    }
    const QString absolute = QFileInfo(path).absoluteFilePath();
    doc->setFileType(typeName);
    doc->setFileName(absolute);
    if (!doc->readFromURL(absolute, typeName)) {
        // The reader has told the user; the document and anything it made
        // go now.
        AppPaths::logLine("openDocumentWithContentsOfURL - could not read " + path + ": " +
                          DocumentOpening::lastOpenError());
        return nullptr;
    }
    Document* added = addDocument(std::move(doc));
    added->makeWindowControllers();
    if (display) added->showWindows();
    return added;
}

Document* DocumentController::addDocument(std::unique_ptr<Document> document) {
    if (!document) return nullptr;
    documents_.push_back(std::move(document));
    Document* added = documents_.back().get();
    emit documentsChanged();
    return added;
}

void DocumentController::closeDocument(Document* document) {
    auto it = std::find_if(documents_.begin(), documents_.end(),
                           [&](const std::unique_ptr<Document>& d) { return d.get() == document; });
    if (it == documents_.end()) return;
    std::unique_ptr<Document> doc = std::move(*it);
    documents_.erase(it);
    doc.reset();
    emit documentsChanged();
}

void DocumentController::closeAllDocuments() {
    while (!documents_.empty()) closeDocument(documents_.back().get());
}

std::vector<Document*> DocumentController::documents() const {
    std::vector<Document*> out;
    for (const auto& d : documents_) out.push_back(d.get());
    return out;
}

Document* DocumentController::currentDocument() const {
    if (Document* front = frontDocument()) return front;
    return documents_.empty() ? nullptr : documents_.front().get();
}

Document* DocumentController::frontDocument() const {
    const auto isOpen = [this](const Document* d) {
        return std::any_of(documents_.begin(), documents_.end(),
                           [d](const std::unique_ptr<Document>& o) { return o.get() == d; });
    };
    // The window that has the keyboard comes first: while its activation is
    // being announced it is not yet at the front of the window order.
    std::vector<WindowController*> order = WindowController::orderedControllers();
    if (const QWindow* focus = QGuiApplication::focusWindow())
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->window()->windowHandle() == focus) {
                order.insert(order.begin(), c);
                break;
            }
    // The workflow shortcuts or a batch window in front hand the main
    // window's part over to the document window behind them, as the
    // shortcuts window hands over the keyboard.
    for (WindowController* c : order)
        if (c->isShownMainWindow() && c->document() && isOpen(c->document())) return c->document();
    return nullptr;
}
