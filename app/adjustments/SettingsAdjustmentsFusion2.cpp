// "Fusion/2 images": the two lists of source photographs, each without the
// photograph chosen in the other, the thumbnails of the two choices, and the
// choice written into slots 0 and 1 of the method's settings.
#include "SettingsAdjustments.h"

#include "AdjustmentsTables.h"
#include "AppPaths.h"
#include "MyDocument.h"
#include "wq_preview.h"
#include "wq_resample.h"

#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace {

// Everything here turns on two member indices, one per side, that are read and written as photo
// numbers while the lists work in rows. buildFusion2Controls has to run first, because the other
// methods find their widgets by name in controls_ and give up or skip when one is absent.
// setupFusion2Lists then fills the lists and makes the thumbnails. From there a row change enters
// tableViewSelectionDidChange, which updates one index, rebuilds both lists and, while this method
// is the one shown, stores the indices through withFusion2Choice and asks for a new preview.
constexpr int kThumbSide = 140;

// Photo of row r of a list that leaves out photo e, and back.
int indexOfRow(int row, int excluded) {
    // With four photos and photo 1 left out, rows 0, 1, 2 stand for photos 0, 2, 3.
    return row >= excluded ? row + 1 : row;
}
// The index must differ from the excluded one, which has no row of its own: with photo 1 left out,
// photo 1 would give row 0, the row of photo 0.
int rowForIndex(int index, int excluded) {
    return index >= excluded ? index - 1 : index;
}

}  // namespace

void SettingsAdjustments::buildFusion2Controls(QWidget* page, QGridLayout* grid, int row) {
    // Registers a widget under its object name, the key by which the later methods look it up. It
    // returns a plain QWidget, hence the casts at the calls.
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        controls_.insert(name, widget);
        return widget;
    };
    // The photo lists take the place of the page's note: a wrapped note
    // asks for more height than it shows, which left a gap above them.
    if (QLayoutItem* item = grid->itemAtPosition(0, 0))
        if (auto* note = qobject_cast<QLabel*>(item->widget())) {
            // Once the note is gone its cell is free, so the box goes into row 0 instead of the
            // row the caller passed.
            grid->removeWidget(note);
            delete note;
            row = 0;
        }
    auto* box = new QWidget(page);
    box->setObjectName("boxFusion2Images");
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(0, 6, 0, 0);
    // QT_TR_NOOP only marks the titles for translation; the tr(title) call in the loop looks them
    // up.
    const std::pair<const char*, const char*> sides[] = {{"1", QT_TR_NOOP("First photo")},
                                                         {"2", QT_TR_NOOP("Second photo")}};
    for (auto [n, title] : sides) {
        auto* v = new QVBoxLayout;
        auto* label =
            static_cast<QLabel*>(add(new QLabel(tr(title), box), QString("lblImage") + n));
        auto* image = static_cast<QLabel*>(add(new QLabel(box), QString("imageView") + n));
        image->setFixedSize(kThumbSide, kThumbSide * 2 / 3);
        image->setAlignment(Qt::AlignCenter);
        auto* list =
            static_cast<QListWidget*>(add(new QListWidget(box), QString("tblFileList") + n));
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setFixedWidth(kThumbSide + 10);
        list->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        list->setStyleSheet("QListWidget { background: transparent; }");
        v->addWidget(label);
        v->addWidget(image);
        v->addWidget(list);
        v->addStretch(1);
        h->addLayout(v);
        // The digit becomes the side number, 1 or 2, which the slot uses to tell the lists apart.
        const int which = n[0] - '0';
        connect(list, &QListWidget::currentRowChanged, this,
                [this, which](int r) { tableViewSelectionDidChange(which, r); });
    }
    h->addStretch(1);
    grid->addWidget(box, row, 0, 1, 3);
}

QByteArray SettingsAdjustments::withFusion2Choice(const QByteArray& block) const {
    // The batch panel has no photographs to choose from.
    if (!isMainAdjustmentWindow() || block.size() < adj::kSlots * 4) return block;
    // This constructor makes a deep copy, so writing the floats below leaves the caller's block
    // unchanged.
    QByteArray b(block.constData(), block.size());
    float* v = reinterpret_cast<float*>(b.data());
    v[0] = float(indexOfSelectedFile1_);
    v[1] = float(indexOfSelectedFile2_);
    return b;
}

void SettingsAdjustments::setupFusion2Lists() {
    auto* list1 = qobject_cast<QListWidget*>(controls_.value("tblFileList1"));
    auto* list2 = qobject_cast<QListWidget*>(controls_.value("tblFileList2"));
    const MyDocument* d = doc();
    if (!list1 || !list2 || !d) return;
    // Returning here also skips the thumbnails, since the labels that would show them are hidden.
    if (d->imagesCount() == 2) {
        // Two photographs: nothing to choose.
        for (const char* name :
             {"tblFileList1", "tblFileList2", "imageView1", "imageView2", "lblImage1", "lblImage2"})
            if (QWidget* w = controls_.value(name)) w->setVisible(false);
        return;
    }
    reloadFusion2Lists();
    if (!hasExposuresDerivedFromSingleRaw_) createThumbnailsSourceImages();
}

void SettingsAdjustments::reloadFusion2Lists() {
    const MyDocument* d = doc();
    // One row fewer than there are photos, as each list omits one: five photos give four rows.
    // Without a document, or with exposures derived from a single raw, the lists stay empty.
    const int rows =
        !d || hasExposuresDerivedFromSingleRaw_ ? 0 : std::max(0, d->imagesCount() - 1);
    const QStringList paths = d ? d->sourceFilePaths() : QStringList();
    const std::pair<const char*, int> lists[] = {{"tblFileList1", indexOfSelectedFile2_},
                                                 {"tblFileList2", indexOfSelectedFile1_}};
    for (auto [name, excluded] : lists) {
        auto* list = qobject_cast<QListWidget*>(controls_.value(name));
        if (!list) continue;
        // Clearing, filling and selecting all change the current row. Unblocked, those signals
        // would reach tableViewSelectionDidChange, which calls this method again.
        const QSignalBlocker block(list);
        list->clear();
        for (int r = 0; r < rows; ++r) {
            const int photo = indexOfRow(r, excluded);
            list->addItem(photo < paths.size() ? QFileInfo(paths[photo]).completeBaseName()
                                               : QString());
        }
        // The list that leaves out the second choice has to highlight the first, and the other way
        // round.
        const int chosen =
            excluded == indexOfSelectedFile2_ ? indexOfSelectedFile1_ : indexOfSelectedFile2_;
        const int r = rowForIndex(chosen, excluded);
        if (r >= 0 && r < rows) list->setCurrentRow(r);
        // As tall as its names, up to eight of them.
        const int rowHeight = std::max(list->sizeHintForRow(0), list->fontMetrics().height());
        // With rows 18 high, a frame of 1 and four names this gives 18 * 4 + 2 + 4 = 78. An empty
        // list has no row hint, so the font height stands in, and it still gets the height of two
        // rows.
        list->setFixedHeight(rowHeight * std::clamp(rows, 2, 8) + 2 * list->frameWidth() + 4);
    }
}

// Makes a thumbnail for every photo, not just the two chosen, so that a later selection only has
// to swap a pixmap.
void SettingsAdjustments::createThumbnailsSourceImages() {
    const MyDocument* d = doc();
    auto* view1 = qobject_cast<QLabel*>(controls_.value("imageView1"));
    auto* view2 = qobject_cast<QLabel*>(controls_.value("imageView2"));
    if (!d || !view1) return;
    const int s = view1->width();
    const int w = d->wImage(), h = d->hImage(), spp = d->spp(), n = d->imagesCount();
    if (w < 1 || h < 1 || spp < 1 || n < 1) return;
    int lw = 0, lh = 0;
    levelForTargetDim(1024, w, h, &lw, &lh);
    int tw = 0, th = 0;
    // The longer side takes the label's width and the other is truncated to whole pixels: 6000 by
    // 4000 becomes 140 by 93. A square photo takes the second branch and gets equal sides.
    if (w > h) {
        tw = s;
        th = int(float(s) * float(h) / float(w));
    } else {
        tw = int(float(s) * float(w) / float(h));
        th = s;
    }
    const QByteArray& low = d->lowResSourceImages();
    // The reduced photos are read as lying back to back with one byte per sample, so photo i
    // starts at i times this size. Starting from qint64 keeps the product out of int arithmetic.
    const qint64 photoBytes = qint64(lw) * lh * spp;
    QList<QImage> thumbs;
    for (int i = 0; i < n; ++i) {
        QImage thumb;
        if (spp == 1 || spp == 3) {
            // A very elongated photo can truncate to a side of 0, which makes this image null and
            // leads to the placeholder below.
            QImage img(tw, th, spp == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
            // A photograph past the end of the reduced images is not read.
            if (!img.isNull() && photoBytes > 0 && low.size() >= photoBytes * (i + 1)) {
                std::vector<uint8_t> dst(size_t(tw) * th * spp, 0);
                const int r = wq_downsample(lw, lh, lw * spp, tw, th, tw * spp, spp, WQ_SAMPLES_U8,
                                            low.constData() + photoBytes * i, dst.data());
                if (r > 0) {
                    // QImage pads its lines to four bytes while dst is packed, so the copy goes
                    // line by line: 93 RGB pixels are 279 bytes in dst but 280 in the image.
                    for (int y = 0; y < th; ++y)
                        std::memcpy(img.scanLine(y), dst.data() + size_t(y) * tw * spp,
                                    size_t(tw) * spp);
                    thumb = img;
                }
            }
        }
        if (thumb.isNull()) {
            // A placeholder keeps the later thumbnails at their photographs.
            AppPaths::logLine(QString("No thumbnail for source photo %1").arg(i));
            thumb = QImage(std::max(1, tw), std::max(1, th), QImage::Format_RGB888);
            thumb.fill(QColor(60, 60, 60));
        }
        thumbs << thumb;
    }
    if (indexOfSelectedFile1_ >= 0 && indexOfSelectedFile1_ < thumbs.size())
        view1->setPixmap(QPixmap::fromImage(thumbs[indexOfSelectedFile1_]));
    // Only view1 was checked at the top, so view2 is tested here.
    if (view2 && indexOfSelectedFile2_ >= 0 && indexOfSelectedFile2_ < thumbs.size())
        view2->setPixmap(QPixmap::fromImage(thumbs[indexOfSelectedFile2_]));
    setVignettes(thumbs);
}

void SettingsAdjustments::tableViewSelectionDidChange(int list, int row) {
    // Qt reports row -1 when a list has no current row. Comparing with vignettes_ also ignores
    // selections made before there are thumbnails.
    if (row < 0 || row >= vignettes_.size()) return;
    const bool first = list == 1;
    // A reference, so the assignment below changes the member itself. The other side's index is
    // only read, to turn the row into a photo.
    int& chosen = first ? indexOfSelectedFile1_ : indexOfSelectedFile2_;
    const int other = first ? indexOfSelectedFile2_ : indexOfSelectedFile1_;
    const int photo = indexOfRow(row, other);
    if (photo == chosen) return;
    chosen = photo;
    // Has to follow the assignment: the opposite list must now drop the newly chosen photo and
    // take back the former one.
    reloadFusion2Lists();
    if (auto* view = qobject_cast<QLabel*>(controls_.value(first ? "imageView1" : "imageView2")))
        if (chosen < vignettes_.size()) view->setPixmap(QPixmap::fromImage(vignettes_[chosen]));
    // The settings follow only while the method is the one shown.
    if (!cmbMethod_ || cmbMethod_->currentData().toString() != adj::methodName(13)) return;
    // The stored block is fetched anew and only its first two slots are replaced, so the remaining
    // settings carry over. It is written back before the refresh is requested.
    const QByteArray stored = storedSettings(13);
    if (stored.size() < adj::kSlots * 4) return;
    updateBaseOrSelectionHdrRenderingParam(13, withFusion2Choice(stored));
    setCurrentPresetName(QString());
    sendRefreshPreviewRequestFor(13, false);
}
