#include "AppIconTile.h"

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

void AppIconTile::render() {
    QImage img(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawImage(QRect(0, 0, kSide, kSide), base_);
    if (progressShown_) {
        // Sharp edges: the done part ends exactly at w x v / 100.
        p.setRenderHint(QPainter::Antialiasing, false);
        const QRect bar = progressBarRect();
        const float done =
            progress_ > 0 ? float(std::min(progress_, 100.0) * bar.width() / 100.0) : 0.0f;
        p.fillRect(QRectF(bar.left() + done, bar.top(), bar.width() - done, bar.height()),
                   platformGrey());
        p.fillRect(QRectF(bar.left(), bar.top(), done, bar.height()), Qt::white);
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
    rendered_ = img;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(rendered_)));
}
