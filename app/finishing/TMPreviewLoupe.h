// The loupe of the tone-mapping preview (nib "TMPreviewLoupe", window
// TMLoupeWindow): a 400 x 400 detail of the full-size image rendered with
// the current settings, which the embedded preview sends on every click and
// every settings change. A tool window that does not take the focus from
// the adjustments window. For the methods whose local contrast depends on
// the image size (1, 3, 10 and 15) a note under the image says so; the
// window is shorter by the note's height while the note is hidden. It
// floats over the adjustments window whose preview it magnifies, and closes
// with it.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

#include "FinishingInterfaces.h"

class QLabel;

// The loupe's window: asks its controller before it closes.
class TMLoupeWindow : public QWidget {
    Q_OBJECT
  public:
    explicit TMLoupeWindow(QWidget* parent = nullptr);
};

class TMPreviewLoupe : public ITMPreviewLoupe {
    Q_OBJECT
  public:
    explicit TMPreviewLoupe(QObject* parent = nullptr);

    void afficheLoupeImage(const QImage& image, int tmMethod) override;

    const QImage& loupeImage() const { return image_; }
    int tmMethod() const { return prevMethod_; }
    bool isNoteVisible() const;
    QLabel* loupeImageView() const { return loupeImageView_; }

    // Whether the note stands under the image for `method`.
    static bool methodHasNote(int method);

    void showWindow() override;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    // "Loupe - " and the document's name; the window may be built before
    // the loupe joins its document, so this runs again when it shows.
    void updateTitle();
    // Makes the window float over its document's adjustments window (a
    // click in the preview brings that window to the front; the loupe stays
    // above it) and close with it. Run at every showing: the loupe is built
    // before it joins its document.
    void floatOverAdjustments();
    QLabel* loupeImageView_ = nullptr;
    QLabel* lblNote_ = nullptr;
    QRect winInitRect_;
    QImage image_;
    int prevMethod_ = 1;
    QPointer<WindowController> over_;  // the adjustments window it floats over
};
