// The application icon as a tile that can carry a badge (a short text in a
// red disc, top right) and a progress bar along its bottom edge (18 points
// high, the whole width: white for the part done, grey for the rest), in
// place of a dock tile. A change of what the icon shows (the base image, the
// badge's text, the bar's white columns) redraws it into the one image the
// tile keeps and, with a GUI application running, makes it the application's
// window icon; a call that changes nothing of that draws nothing, so that the
// many progress reports of a long step cost no memory beside the step.
#pragma once

#include <QImage>
#include <QString>

class AppIconTile {
  public:
    // The application's tile.
    static AppIconTile& shared();

    AppIconTile();
    // The plain icon drawn under badge and bar (a built-in one by default).
    void setBaseImage(const QImage& image);
    QImage baseImage() const { return base_; }

    // Empty text: no badge.
    void setBadgeLabel(const QString& label);
    QString badgeLabel() const { return badge_; }
    // Shows the bar filled w x percent / 100 from the left: all grey at 0
    // and below, all white at 100 and above.
    void setProgress(double percent);
    double progress() const { return progress_; }
    // Takes the bar away (the plain icon again, with the badge if any).
    void hideProgress();
    bool isProgressShown() const { return progressShown_; }

    // The icon as shown now.
    QImage image() const { return rendered_; }
    // Rectangle of the progress bar inside the image (for tests).
    QRect progressBarRect() const;
    QRect badgeRect() const;

  private:
    // The columns of the bar drawn white for progress_; -1 without a bar.
    int whiteColumns() const;
    void render();
    QImage base_;
    QImage rendered_;
    QString badge_;
    double progress_ = 0;
    bool progressShown_ = false;
    // What rendered_ shows, and whether the window system has it yet.
    struct Shown {
        qint64 base = 0;
        QString badge;
        int white = -1;
        bool operator==(const Shown&) const = default;
    };
    Shown shown_;
    bool drawn_ = false;
    bool handedOver_ = false;
};
