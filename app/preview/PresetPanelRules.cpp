/*
 * Holds the rules of a panel of preset thumbnails: which titles and presets it lists, what an
 * import copies and reports, where labels, stars and thumbnails sit, and how a thumbnail is
 * rendered. prepareThumbSource must fill a ThumbSource before renderThumb, which only reads it,
 * can use it for one preset after another. Both take their sizes from thumbWorkingSize and
 * smallFusionSize, so the stored planes fit the render. Method numbers from 10 up are fusion and
 * need at least two photos.
 */
#include "PresetPanelRules.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "MiscUtilsPresets.h"
#include "PreviewRenderer.h"
#include "wq_hdr_process.h"
#include "wq_preview.h"
#include "wq_resample.h"
#include "wq_types.h"
#include "wq_xmp.h"

namespace PresetPanel {

namespace {
QString tr(const char* text) {
    return MiscUtilsPresets::localized(text);
}
}  // namespace

// Halves both sides, rounding up, while the halves still sum to at least 400. 6000 by 4000 goes
// through 750 by 500 to 375 by 250 and stays there, because 188 by 125 sums to only 313. A side
// under 4 stops the halving, and n then ends the loop.
QSize thumbWorkingSize(int width, int height) {
    int w = width, h = height;
    const int n = int(std::floor(std::log2((double(width) + height) / 2.0)));
    for (int i = 0; i < n; ++i) {
        int hw = w, hh = h;
        if (w >= 4 && h >= 4) hw = (w >> 1) + (w & 1), hh = (h >> 1) + (h & 1);
        if (hw + hh >= 402) {
            w = hw, h = hh;
            continue;
        }
        if (hw + hh >= 400) w = hw, h = hh;
        break;
    }
    return {w, h};
}

// The longer side becomes 192 and the other follows in proportion, cut to a whole number: 6000 by
// 4000 gives 192 by 128.
QSize smallFusionSize(int width, int height) {
    if (width <= 0 || height <= 0) return {};
    if (width > height) return {192, int(float(height) * 192.0f / float(width))};
    return {int(float(width) * 192.0f / float(height)), 192};
}

// Packs both switches into one number: 1 or 2 for the columns, plus 100 for large thumbnails.
// decodeViewOptions depends on exactly these values and reads others as one small column.
int viewOptions(bool twoColumns, bool largeThumbs) {
    return 1 + (twoColumns ? 1 : 0) + (largeThumbs ? 100 : 0);
}

void decodeViewOptions(int value, bool* twoColumns, bool* largeThumbs) {
    *largeThumbs = value == 101 || value == 102;
    *twoColumns = value == 2 || value == 102;
}

// Wraps at both ends. A current index out of range counts as 0, so with five presets -1 goes down
// to 1 and up to 4.
int nextPresetIndex(int current, int count, bool down) {
    if (count <= 0) return -1;
    const int cur = current < 0 || current >= count ? 0 : current;
    if (down) return cur == count - 1 ? 0 : cur + 1;
    return cur == 0 ? count - 1 : cur - 1;
}

QStringList builtinCategoryTitles(bool isTmOnly) {
    QStringList t{tr("All Styles"),         tr("Compact List"),  QString(),
                  tr("Artistic"),           tr("Realistic"),     tr("Real Estate"),
                  tr("Black & White"),      QString(),           tr("Zizudir Evoziviz"),
                  tr("Devareze Rivudorid"), tr("Ravu Radedovo"), tr("Zode Zidezivava")};
    // Fusion goes in before the last blank, so leaving it out moves only that blank and Favorites,
    // from index 14 to 13.
    if (!isTmOnly) t << tr("Fusion");
    t << QString() << tr("Favorites");
    return t;
}

// Categories keep the order in which they are first met, each once. Favorites is skipped on the
// way because it is appended last.
QStringList customCategoryTitles(const std::optional<QList<QStringList>>& customCategories) {
    QStringList t;
    const QString favorites = tr("Favorites");
    if (customCategories) {
        t << tr("All Styles");
        for (const QStringList& cats : *customCategories)
            for (const QString& c : cats)
                if (!c.isEmpty() && c != favorites && !t.contains(c)) t << c;
    }
    t << tr("Import Presets...") << QString() << favorites;
    return t;
}

// A preset without a category, or with one that is neither text nor a list, shows under every
// title. An empty list shows only under the two titles let through first.
bool entryShown(const QVariant& category, const QString& title, bool collectionMode) {
    if (title == tr("All Styles") || title == tr("Import Presets...")) return true;
    if (!category.isValid() || category.isNull()) return true;
    if (category.typeId() == QMetaType::QString) return category.toString() == title;
    if (category.typeId() == QMetaType::QStringList ||
        category.typeId() == QMetaType::QVariantList) {
        const QStringList list = category.toStringList();
        if (list.isEmpty()) return false;
        return list.contains(title) || (collectionMode && list.contains(tr("All Collections")));
    }
    return true;
}

// A returned list is the new one to store; nullopt means nothing changes, as when the id is
// already there, is already absent, or state is neither 0 nor 1.
std::optional<QStringList> updatedFavorites(const QVariant& stored, const QString& id, int state) {
    const bool hasList = stored.isValid() && stored.canConvert<QStringList>();
    if (state == 0 && !hasList) return std::nullopt;
    QStringList list = hasList ? stored.toStringList() : QStringList();
    if (state == 1 && !list.contains(id)) {
        list << id;
        return list;
    }
    if (state == 0 && list.contains(id)) {
        list.removeAll(id);
        return list;
    }
    return std::nullopt;
}

// method is filled in even when the result is false, so that importPresetFiles can tell a file
// that is no preset (below 1) from a fusion preset held back by isTmOnly.
bool includeXmpFile(const QString& path, bool isTmOnly, int* method) {
    const int m = parse_xmp(QFile::encodeName(path).constData(), -1, nullptr);
    if (method) *method = m;
    return m >= 1 && (!isTmOnly || m < 10);
}

UserPresets listUserPresets(const QString& folder, bool isTmOnly) {
    UserPresets r;
    if (folder.isEmpty()) {
        // -1 sets an unnamed folder apart from one that is missing or holds no presets, which
        // counts 0.
        r.count = -1;
        return r;
    }
    if (!QFileInfo(folder).isDir()) return r;
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().suffix().toLower() != "xmp") continue;
        int m = 0;
        if (!includeXmpFile(path, isTmOnly, &m)) continue;
        ++r.count;
        (m >= 10 ? r.fusion : r.toneMapping) << path;
    }
    const auto byPath = [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    };
    std::sort(r.toneMapping.begin(), r.toneMapping.end(), byPath);
    std::sort(r.fusion.begin(), r.fusion.end(), byPath);
    return r;
}

// The group is the folder directly around the file: Nature/Sky/a.xmp under presetFolder belongs to
// "Sky", and a file in presetFolder itself has none.
QString presetGroupFor(const QString& path, const QString& presetFolder) {
    const QString dir = QFileInfo(path).absolutePath();
    if (QDir::cleanPath(dir) == QDir::cleanPath(QFileInfo(presetFolder).absoluteFilePath()))
        return {};
    return QFileInfo(dir).fileName();
}

namespace {
// At most 16 names are spelled out; 20 names end in a line for the other 4.
void appendSection(QString& text, const QString& heading, const QStringList& names) {
    if (names.isEmpty()) return;
    text += heading + "\r\n";
    for (int i = 0; i < names.size() && i < 16; ++i) text += QString("- %1\r\n").arg(names[i]);
    if (names.size() > 16) text += tr("and %1 more").arg(names.size() - 16) + "\r\n";
    text += "\r\n";
}
}  // namespace

QString importReport(const QStringList& imported, const QStringList& notPresets,
                     const QStringList& existing, int fusionCount, bool isTmOnly) {
    QString text;
    appendSection(text, tr("Successfully imported the following preset files:"), imported);
    appendSection(text, tr("Files not imported as they are not Tonvantara presets:"), notPresets);
    appendSection(text, tr("Files not imported as they already exist:"), existing);
    if (fusionCount >= 1 && isTmOnly) {
        if (fusionCount == 1)
            text +=
                tr("Note: one of the presets you imported uses Exposure Fusion methods. As "
                   "Fusion requires multiple photos taken with different exposures, this "
                   "preset will only be available when you have loaded bracketed photos.");
        else
            text += tr("Note: %1 of the presets you imported use Exposure Fusion methods. As "
                       "Fusion requires multiple photos taken with different exposures, these "
                       "presets will only be available when you have loaded bracketed photos.")
                        .arg(fusionCount);
        text += "\r\n";
    }
    return text;
}

// Sorts the files into lists first, then makes the group folder, then copies. Files already
// present are not overwritten, and r.imported counts only copies that succeeded.
ImportResult importPresetFiles(const QStringList& paths, const QString& presetFolder, bool useGroup,
                               const QString& group, bool isTmOnly) {
    ImportResult r;
    QDir().mkpath(presetFolder);
    const QString root = QDir::cleanPath(QFileInfo(presetFolder).absoluteFilePath());
    QString dest = root;
    bool mustCreate = false;
    bool refused = false;
    const QString name = group.trimmed();
    if (useGroup && !name.isEmpty()) {
        // The name is the user's: it must not lead out of the presets folder.
        const QString candidate = QDir::cleanPath(root + '/' + name);
        // A ".." between slashes of either kind is refused. The last test also catches a name such
        // as ".", which cleans to the presets folder itself, while "Nature/Sky" passes and gives a
        // nested group.
        refused = QDir::isAbsolutePath(name) || name.split('/').contains("..") ||
                  name.split('\\').contains("..") || !candidate.startsWith(root + '/');
        dest = candidate;
        mustCreate = !QFileInfo(dest).isDir();
    }
    QStringList toImport, notPresets, existing;
    int fusionCount = 0;
    for (const QString& p : paths) {
        int m = 0;
        const bool usable = includeXmpFile(p, isTmOnly, &m);
        const QString fileName = QFileInfo(p).fileName();
        if (m < 1) {
            notPresets << p;
            continue;
        }
        if (!refused && QFileInfo::exists(dest + '/' + fileName))
            existing << p;
        else
            toImport << p;
        // Fusion presets held back by isTmOnly are still copied; this only counts them for the
        // note in the report.
        if (m > 9 && !usable) ++fusionCount;
    }
    // The folder is made only when there is something to put in it, so importing unusable files
    // leaves no empty group behind.
    if ((mustCreate || refused) && !toImport.isEmpty()) {
        if (refused || !QDir().mkpath(dest)) {
            toImport.clear();
            r.errorAlert = tr("Could not create folder for group %1").arg(name);
        }
    }
    QStringList done;
    for (const QString& p : toImport)
        if (QFile::copy(p, dest + '/' + QFileInfo(p).fileName())) done << p;
    const auto names = [](const QStringList& l) {
        QStringList n;
        for (const QString& p : l) n << QFileInfo(p).fileName();
        return n;
    };
    r.imported = int(done.size());
    r.report = importReport(names(done), names(notPresets), names(existing), fusionCount, isTmOnly);
    return r;
}

float spacingFor(int w, int h) {
    return w < h ? 12.0f : 14.0f;
}

// dim is the width of a landscape thumbnail but the height of a portrait or square one, whose
// width is also stretched by 1.2. With dim 120, 6000 by 4000 gives 120 by 80, and 4000 by 6000
// gives 96 by 120.
QSizeF thumbSize(const Layout& l) {
    if (l.w <= 0 || l.h <= 0) return {};
    if (l.w > l.h) return {l.dim, double(l.dim) * l.h / l.w};
    return {(double(l.dim) * l.w / l.h) * 1.2, l.dim};
}

// Each row takes the thumbnail, 16 for the label and the gap sp; the last row gives its gap back.
// Ten built-in rows with 80 high thumbnails and a gap of 14 need 10 * 110 + 12 = 1112, and 8 more
// make 1120. The result never falls below current.
double containerHeight(const Layout& l, int nBuiltin, int nCustom, double current) {
    const double p = thumbSize(l).height() + 16 + l.sp;
    const double hB = nBuiltin * p + 8 - l.sp + 8 + 10;
    const double hU = nCustom > 0 ? nCustom * p + 8 - l.sp + 8 + 10 : 516;
    return std::max(std::max(hB, hU) + 8, current);
}

// y counts upwards, so the thumbnail at y + 16 lies above its label. With containerH 1120, a gap
// of 14, yF 8 and 80 high thumbnails, row 0 has y 1016 and row 1 has 906.
PresetFrames presetFrames(const Layout& l, int n, double containerH, double fittedLabelW,
                          QSizeF starSize) {
    const QSizeF t = thumbSize(l);
    const double rowH = t.height() + 16;
    const int row = l.twoColumns ? n / 2 : n, col = l.twoColumns ? n % 2 : 0;
    const double y = containerH - ((l.sp + rowH) * row + l.yF + rowH);
    const double x = col == 0 ? l.xF : (l.w > l.h ? 3 * l.xF + l.labelW : 2 * l.xF + t.width());
    const double s = starSize.isEmpty() ? 0 : starSize.width() + 2;
    PresetFrames f;
    // Keeps the label within the thumbnail's right edge. With a thumbnail 120 wide and s 16, a
    // fitted width of 60 becomes 76, while 100 would run over and gets 120 - 16 = 104.
    const double labelW = t.width() < fittedLabelW + 2 * s ? t.width() - s : fittedLabelW + s;
    f.label = QRectF(x + s, y, labelW, l.labelH);
    if (!starSize.isEmpty()) f.star = QRectF(QPointF(x, y + 1), starSize);
    double tx = x + (l.dim - t.width()) * 0.5;
    if (l.w <= l.h && (l.large || l.twoColumns)) tx = col == 0 ? l.xF : 3 * l.xF + t.width();
    f.thumb = QRectF(tx, y + 16, t.width(), t.height());
    return f;
}

// r.y() is the lower edge, so the height is subtracted too: at 1032 and 80 high in a container of
// 1120, the result is 8.
QRectF topDown(const QRectF& r, double containerH) {
    return QRectF(r.x(), containerH - r.y() - r.height(), r.width(), r.height());
}

// Growth is capped at the screen's width, and what sticks out on the right moves the window left.
// On a screen 1920 wide, a window at 1700 that grows from 200 to 350 moves to 1570.
QRect widenedFrame(const QRect& frame, int delta, const QRect& available) {
    QRect f = frame;
    f.setWidth(std::max(1, frame.width() + delta));
    if (delta <= 0 || available.isEmpty()) return f;
    f.setWidth(std::max(frame.width(), std::min(f.width(), available.width())));
    const int overflow = f.right() - available.right();
    // Only ever to the left, and not past the screen's left edge.
    if (overflow > 0)
        f.moveLeft(std::max(std::min(available.left(), f.left()), f.left() - overflow));
    return f;
}

// l must already hold the new state, since a switch that is now on gives the positive change. With
// xF 10, m is 30: making a single portrait column large adds 72 - 30 = 42, and making it small
// again takes 42 away.
float toggleDelta(const Layout& l, const QString& change) {
    const float e = 2 * l.xF, m = 50 - e;
    if (change == "ChangeThumbnailsSize") {
        const float d = l.large ? 72.0f : -72.0f;
        float delta = l.twoColumns ? 2 * d : d;
        if (l.w < l.h) delta = l.large ? delta - m : delta + m;
        return delta;
    }
    if (change == "ChangeThumbnailsColumn") {
        float delta = e + l.dim;
        if (l.w < l.h) delta -= m;
        return l.twoColumns ? delta : -delta;
    }
    return 0;
}

// False means that no base picture could be made. Trouble with the photos still returns true but
// leaves photosWork empty, and renderThumb then answers fusion presets with an empty Thumb.
bool prepareThumbSource(ThumbSource& s, const QByteArray& image, int bits, qint64 rowBytes,
                        const QByteArray& lowResPhotos, const QByteArray& ghostMask,
                        const QList<int>& ghostIndexes) {
    const QSize ws = thumbWorkingSize(s.docW, s.docH);
    if (ws.isEmpty() || (bits != 32 && bits != 8 && bits != 16) || s.spp < 1) return false;
    const int pixelBytes = bits == 32 ? 4 : s.spp * bits / 8;
    if (bits == 32) rowBytes = qint64(s.docW) * 4;
    // The last row needs its pixels but not its padding: 50 rows of 640 bytes with 600 used need
    // 640 * 49 + 600 = 31960. A 16-bit row must be even because the stride is passed on in
    // samples.
    if (rowBytes < qint64(s.docW) * pixelBytes || rowBytes % (bits == 16 ? 2 : 1) != 0 ||
        qint64(image.size()) < rowBytes * (s.docH - 1) + qint64(s.docW) * pixelBytes)
        return false;
    s.bpsHdr = bits;
    s.base = QByteArray(qint64(ws.width()) * ws.height() * pixelBytes, '\0');
    if (ws == QSize(s.docW, s.docH)) {
        for (int y = 0; y < s.docH; ++y)
            std::memcpy(s.base.data() + qint64(y) * s.docW * pixelBytes,
                        image.constData() + y * rowBytes, size_t(s.docW) * pixelBytes);
    } else if (extract_basepreview(bits, s.docW, s.docH, s.spp,
                                   int(bits == 32 ? qint64(s.docW) * s.spp : rowBytes / (bits / 8)),
                                   ws.width(), ws.height(), 0, image.constData(), nullptr,
                                   s.base.data()) <= 0) {
        return false;
    }
    // A reduction has tones at the borders of flat areas that the
    // photograph has not: the thumbnails of the "Zode Zidezivava" render by
    // the verdict on the whole photograph, as Process does.
    s.whole.reset();
    if (bits != 32) {
        const auto measure = [&] {
            return measureWholePhotograph(engineDispatcher(), s.nbProc, s.docW, s.docH, s.spp,
                                          rowBytes / (bits / 8), bits, image);
        };
        s.whole = s.sharedVerdict ? s.sharedVerdict->get(measure) : measure();
    }
    // Cleared before the early returns below, so that planes of an earlier picture cannot remain
    // beside the new base.
    s.photosWork.clear(), s.photosSmall.clear(), s.ghostMask.clear(), s.ghostIndexes.clear();
    if (s.photoCount < 2) return true;
    int lw = 0, lh = 0;
    if (levelForTargetDim(1024, s.docW, s.docH, &lw, &lh) < 0) return true;
    const qint64 lowPlane = qint64(lw) * lh * s.spp;
    if (lowResPhotos.size() < lowPlane * s.photoCount) return true;
    const QSize ss = smallFusionSize(s.docW, s.docH);
    const qint64 workPlane = qint64(ws.width()) * ws.height() * s.spp;
    const qint64 smallPlane = qint64(ss.width()) * ss.height() * s.spp;
    // Both sets are built aside and stored only after every photo has been reduced; a failure
    // midway leaves neither.
    QByteArray work(workPlane * s.photoCount, '\0'), small(smallPlane * s.photoCount, '\0');
    for (int k = 0; k < s.photoCount; ++k) {
        const char* src = lowResPhotos.constData() + k * lowPlane;
        char* dw = work.data() + k * workPlane;
        if (QSize(lw, lh) == ws)
            std::memcpy(dw, src, size_t(workPlane));
        else if (extract_basepreview(8, lw, lh, s.spp, lw * s.spp, ws.width(), ws.height(), 0, src,
                                     nullptr, dw) <= 0)
            return true;
        if (wq_downsample(lw, lh, lw * s.spp, ss.width(), ss.height(), ss.width() * s.spp, s.spp,
                          WQ_SAMPLES_U8, src, small.data() + k * smallPlane) <= 0)
            return true;
    }
    s.photosWork = work, s.photosSmall = small;
    if (!ghostMask.isEmpty() && !ghostIndexes.isEmpty()) {
        PreviewRenderer r;
        r.wOrig = s.docW, r.hOrig = s.docH, r.kMax = s.photoCount;
        r.ghostMask = ghostMask, r.indexFixedExpo = ghostIndexes;
        bool failed = false;
        const int w = ws.width(), h = ws.height();
        s.ghostMask = resizedGhostMaskPlanes(
            r, w, h,
            [&](const QByteArray& plane) {
                // One bit per pixel without row padding, rounded up to whole bytes: 375 by 250
                // takes 11719.
                QByteArray out((qint64(w) * h + 7) / 8, '\0');
                const int res = downsample_decimate(s.docW, s.docH, w, h, 1, 1, 1, 0, 0, 0,
                                                    plane.constData(), out.data());
                return res > 0 ? out : QByteArray();
            },
            &failed);
        if (!s.ghostMask.isEmpty()) s.ghostIndexes = ghostIndexes.mid(0, s.photoCount);
    }
    return true;
}

Thumb renderThumb(const ThumbSource& s, int method, const QByteArray& param) {
    if (param.size() < tv::kTmParamBytes || s.base.isEmpty()) return {};
    const bool fusion = method >= 10;
    if (fusion && (s.photoCount < 2 || s.photosWork.isEmpty())) return {};
    const bool small = method >= 11 && method <= 14;
    const QSize size = small ? smallFusionSize(s.docW, s.docH) : thumbWorkingSize(s.docW, s.docH);
    const int w = size.width(), h = size.height(), spp = s.spp;
    std::vector<float> settings(tv::kTmParamSlots, 0.0f);
    std::memcpy(settings.data(), param.constData(), size_t(tv::kTmParamBytes));
    std::vector<float> stats(10, 0.0f);
    std::vector<int32_t> indexes;
    QByteArray ghosts;
    // Without a resized mask, each photo gets the index -1 and the engine receives a null mask.
    if (method == 10 || method == 15) {
        if (!s.ghostMask.isEmpty()) {
            ghosts = s.ghostMask;
            indexes.assign(s.ghostIndexes.begin(), s.ghostIndexes.end());
        } else {
            indexes.assign(size_t(std::max(1, s.photoCount)), -1);
        }
    }
    std::vector<uint8_t> work;
    if (method == 1) {
        // Rounding down to a multiple of 4 can fall short of the source: 375 by 251 with three
        // 16-bit samples gives 564748 here but 564750 in b, hence the larger of the two.
        const qint64 a = (qint64(6) * w * h) / 4 * 4;
        const qint64 b = s.bpsHdr == 32 ? 0 : qint64(w) * h * spp * (s.bpsHdr / 8);
        work.assign(size_t(std::max(a, b)), 0);
    } else if (method == 3) {
        work.assign(size_t(pyram_len2(w, h) * 4), 0);
    } else if (method == 11) {
        settings[2] = 2.0f, settings[3] = 1.0f;
    } else if (method == 12) {
        work.assign(size_t(qint64(w) * h * 2), 0);
    } else if (method == 13) {
        settings[1] = 1.0f;
    } else if (method == 15) {
        work.assign(size_t(qint64(w) * h * spp * 2), 0);
        settings[14] = s.dynamicRange;
    }
    const qint64 imageBytes = qint64(w) * h * spp;
    std::vector<uint8_t> out;
    if (method == 3)
        out.assign(size_t(qint64(w) * h * 4), 0);
    else if (method == 10 || method == 15)
        out.assign(size_t(pyram_len2(w, h) * spp * 2), 0);
    else
        out.assign(size_t(imageBytes), 0);
    // Only this method uses the figures of the whole photograph, and only when they were measured;
    // a failed measurement gives no thumbnail rather than one judged by the reduction.
    const bool judged = method == WQ_METHOD_ZODE_ZIDEZIVAVA && s.bpsHdr != 32 && s.whole;
    if (judged && s.whole->result < 0) return {};
    if (judged) std::memcpy(stats.data(), s.whole->stats, sizeof s.whole->stats);
    // Every preset renders from its own copy: the engine may write into its source.
    QByteArray source = fusion ? (small ? s.photosSmall : s.photosWork) : s.base;
    // A copied QByteArray shares its buffer until it is detached, so this keeps the planes in s
    // unchanged.
    source.detach();
    const int rc = hdr_process_figures(
        nullptr, s.nbProc, s.photoCount, w, h, spp, w * spp, fusion ? 8 : s.bpsHdr, 8, method,
        reinterpret_cast<TmParam*>(settings.data()), nullptr, stats.data(), 0, 0, judged ? 1 : 0, 0,
        work.empty() ? nullptr : work.data(), indexes.empty() ? nullptr : indexes.data(),
        ghosts.isEmpty() ? nullptr : reinterpret_cast<uint8_t*>(ghosts.data()), source.data(),
        out.data(), judged ? &s.whole->figures : nullptr, nullptr);
    if (rc <= 0 || (spp != 1 && spp != 3)) return {};
    return {QByteArray(reinterpret_cast<const char*>(out.data()), imageBytes), w, h, spp};
}

}  // namespace PresetPanel
