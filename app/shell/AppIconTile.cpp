#include "AppIconTile.h"

#include "wq_memory.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kSide = 128;
constexpr int kBarHeight = 18;

// Our own icon: a dark tile with three overlapping exposures.
QImage builtInIcon() {
    QImage img(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, kSide);
    g.setColorAt(0, QColor(60, 64, 72));
    g.setColorAt(1, QColor(24, 26, 30));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(4, 4, kSide - 8, kSide - 8), 22, 22);
    const QColor tones[3] = {QColor(90, 110, 160, 200), QColor(200, 170, 90, 200),
                             QColor(250, 240, 220, 220)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(tones[i]);
        p.drawEllipse(QPointF(40 + i * 24, 64), 26, 26);
    }
    return img;
}
// The toolkit's plain grey (50 %).
QColor platformGrey() {
    return QColor(128, 128, 128);
}
}  // namespace

AppIconTile& AppIconTile::shared() {
    static AppIconTile tile;
    return tile;
}

AppIconTile::AppIconTile() : base_(builtInIcon()) {
    render();
}

void AppIconTile::setBaseImage(const QImage& image) {
    base_ = image.isNull()
                ? builtInIcon()
                : image.scaled(kSide, kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    render();
}

void AppIconTile::setBadgeLabel(const QString& label) {
    badge_ = label;
    render();
}

void AppIconTile::setProgress(double percent) {
    progress_ = std::isnan(percent) ? 0 : percent;
    progressShown_ = true;
    render();
}

void AppIconTile::hideProgress() {
    progressShown_ = false;
    render();
}

QRect AppIconTile::progressBarRect() const {
    return QRect(0, kSide - kBarHeight, kSide, kBarHeight);
}

QRect AppIconTile::badgeRect() const {
    return QRect(kSide - 50, 2, 48, 48);
}

int AppIconTile::whiteColumns() const {
    if (!progressShown_) return -1;
    // A pixel is white when its centre lies in the done part, which ends at
    // w x v / 100.
    const double done = progress_ > 0 ? std::min(progress_, 100.0) * kSide / 100.0 : 0.0;
    return std::clamp(int(std::ceil(done - 0.5)), 0, kSide);
}

void AppIconTile::render() {
    const Shown now{base_.cacheKey(), badge_, whiteColumns()};
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (drawn_ && now == shown_ && (handedOver_ || !gui)) return;
    if (!drawn_ || !(now == shown_)) {
        // Into the kept image: a copy of it (the window system's, a
        // caller's) is left as it is.
        if (rendered_.isNull())
            rendered_ = QImage(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
        rendered_.fill(Qt::transparent);
        QPainter p(&rendered_);
        p.setRenderHint(QPainter::Antialiasing);
        p.drawImage(QRect(0, 0, kSide, kSide), base_);
        if (now.white >= 0) {
            // Sharp edges: the done part ends on a whole column.
            p.setRenderHint(QPainter::Antialiasing, false);
            const QRect bar = progressBarRect();
            p.fillRect(
                QRect(bar.left() + now.white, bar.top(), bar.width() - now.white, bar.height()),
                platformGrey());
            p.fillRect(QRect(bar.left(), bar.top(), now.white, bar.height()), Qt::white);
            p.setRenderHint(QPainter::Antialiasing);
        }
        if (!badge_.isEmpty()) {
            const QRect r = badgeRect();
            p.setPen(QPen(Qt::white, 2));
            p.setBrush(QColor(220, 30, 30));
            p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
            QFont f = p.font();
            f.setBold(true);
            f.setPixelSize(badge_.size() > 2 ? 14 : 22);
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(r, Qt::AlignCenter, badge_);
        }
        p.end();
        shown_ = now;
        drawn_ = true;
        handedOver_ = false;
    }
    if (!gui) return;
    // The window system ends the program on an allocation it cannot have.
    // With the address space all but used up (a step of a road about to
    // find so too, and say so), the icon waits for its next change.
    const int64_t room = tv::available_memory_bytes();
    if (room >= 0 && room < (int64_t(16) << 20)) return;
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(rendered_)));
    handedOver_ = true;
}
