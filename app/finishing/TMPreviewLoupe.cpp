#include "TMPreviewLoupe.h"

#include <QFileInfo>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "AdjustmentsInterfaces.h"
#include "Document.h"
#include "MiscUtils.h"
#include "OwnerWindow.h"

namespace {
constexpr int kLoupeSide = 400;
}

TMLoupeWindow::TMLoupeWindow(QWidget* parent) : QWidget(parent, Qt::Tool) {
    setObjectName("loupeWindow");
    // A panel that becomes key only when needed: the adjustments window
    // keeps the keyboard while the loupe follows its clicks.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
}

TMPreviewLoupe::TMPreviewLoupe(QObject* parent) : ITMPreviewLoupe(parent) {
    setClosesOnEscape(true);
}

bool TMPreviewLoupe::methodHasNote(int method) {
    return method == 1 || method == 3 || method == 10 || method == 15;
}

QWidget* TMPreviewLoupe::loadWindow() {
    auto* w = new TMLoupeWindow;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    loupeImageView_ = new QLabel(w);
    loupeImageView_->setObjectName("loupeImageView");
    loupeImageView_->setFixedSize(kLoupeSide, kLoupeSide);
    loupeImageView_->setAlignment(Qt::AlignCenter);
    layout->addWidget(loupeImageView_);
    lblNote_ = new QLabel(
        tr("Local contrast in this detail may differ slightly from the full-size result."), w);
    lblNote_->setObjectName("lblNote");
    lblNote_->setWordWrap(true);
    lblNote_->setFixedSize(kLoupeSide, 36);
    lblNote_->setAlignment(Qt::AlignCenter);
    layout->addWidget(lblNote_);
    w->setFixedSize(kLoupeSide, kLoupeSide + lblNote_->height());
    return w;
}

void TMPreviewLoupe::updateTitle() {
    QString name;
    if (document()) name = QFileInfo(document()->fileName()).fileName();
    if (name.isEmpty()) name = tr("Untitled");
    window()->setWindowTitle(tr("Loupe - ") + name);
}

void TMPreviewLoupe::showWindow() {
    updateTitle();
    floatOverAdjustments();
    WindowController::showWindow();
}

void TMPreviewLoupe::floatOverAdjustments() {
    Document* doc = document();
    const int i = doc ? doc->hasWinCtrl("PreviewAndAdjust") : -1;
    WindowController* adjustments = i >= 0 ? doc->windowControllerAt(i) : nullptr;
    if (!adjustments || !adjustments->isWindowLoaded()) return;
    // Without a transient parent of its own the window system gives the
    // loupe the program's hidden leader window, and a click in the preview
    // raised the adjustments window, which takes the screen, over it. The
    // parent is set before the loupe first shows, so it is shown once.
    OwnerWindow::floatOver(window(), adjustments->window());
    if (over_ == adjustments) return;
    over_ = adjustments;
    // Left open, it would float over nothing, magnifying a preview that is
    // gone.
    connect(adjustments, &WindowController::windowWillClose, this, [this, adjustments] {
        if (over_ == adjustments) close();
    });
}

void TMPreviewLoupe::windowDidLoad() {
    updateTitle();
    winInitRect_ = QRect(QPoint(0, 0), window()->size());
    MiscUtils utils;
    utils.setForceColorSchemeToDark(true);
    utils.setColorSchemeForWindows({window()});
    prevMethod_ = 1;
}

bool TMPreviewLoupe::isNoteVisible() const {
    return lblNote_ && !lblNote_->isHidden();
}

void TMPreviewLoupe::afficheLoupeImage(const QImage& image, int tmMethod) {
    window();
    const bool note = methodHasNote(tmMethod);
    lblNote_->setHidden(!note);
    if (note != methodHasNote(prevMethod_)) {
        const int h = winInitRect_.height() - (note ? 0 : lblNote_->height());
        window()->setFixedSize(winInitRect_.width(), h);
    }
    image_ = image;
    loupeImageView_->setPixmap(QPixmap::fromImage(image));
    prevMethod_ = tmMethod;
}

bool TMPreviewLoupe::windowShouldClose() {
    if (Document* doc = document()) {
        for (WindowController* c : doc->windowControllers())
            if (c->windowNibName() == "PreviewAndAdjust")
                if (auto* adjust = qobject_cast<ISettingsAdjustments*>(c))
                    adjust->loupeClosed(true);
    }
    return true;
}
