// The rules of the preset thumbnail panel that need no window: the thumbnail
// sizes, the category menu and filter, favourites, the saved view options,
// the arrow-key order, the listing of the user's preset files, the import of
// preset files and the rendering of one thumbnail through the dispatcher.
// QtCore and the engine only, so that they are tested without widgets and
// the rendering runs on a worker thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

#include "PreviewRenderer.h"

namespace PresetPanel {

// The size thumbnails of tone-mapping presets (and of the fusion methods 10
// and 15) are rendered at: the document halved while the halved sides still
// add up to 400 or more.
QSize thumbWorkingSize(int width, int height);
// The size of the other fusion thumbnails: longest side 192.
QSize smallFusionSize(int width, int height);

// "ThumbListViewOptions": 1, 2, 101 or 102.
int viewOptions(bool twoColumns, bool largeThumbs);
void decodeViewOptions(int value, bool* twoColumns, bool* largeThumbs);

// The preset the up or down arrow chooses among `count` shown presets;
// `current` is the highlighted one or -1. -1 when nothing is shown.
int nextPresetIndex(int current, int count, bool down);

// Titles of the category menu of a tab; an empty text stands for a
// separator. `customCategories` are the category lists of the custom
// entries (nullopt when there is no custom list yet).
QStringList builtinCategoryTitles(bool isTmOnly);
QStringList customCategoryTitles(const std::optional<QList<QStringList>>& customCategories);

// Whether an entry with `category` shows under the menu title `title`.
bool entryShown(const QVariant& category, const QString& title, bool collectionMode);

// The favourites list after a star changed to `state` (1 on, 0 off);
// nullopt when nothing is to be written.
std::optional<QStringList> updatedFavorites(const QVariant& stored, const QString& id, int state);

// The settings method a preset file names (0 or below: not a preset) and
// whether this panel can use it.
bool includeXmpFile(const QString& path, bool isTmOnly, int* method);

struct UserPresets {
    QStringList toneMapping, fusion;
    int count = 0;  // -1 the folder path is empty, 0 it cannot be listed
};
// The usable preset files below `folder` at any depth, sorted by path
// ignoring case.
UserPresets listUserPresets(const QString& folder, bool isTmOnly);
// The group of a user preset: the folder that directly holds it; empty
// directly in the presets folder.
QString presetGroupFor(const QString& path, const QString& presetFolder);

struct ImportResult {
    int imported = 0;
    QString report;      // empty: nothing to report
    QString errorAlert;  // the "Error" alert's text, or empty
};
// Copies the preset files among `paths` into `presetFolder`, or into the
// group folder `group` inside it when `useGroup` and the trimmed name is not
// empty. Never overwrites; a group name that would leave the presets folder
// is refused like a folder that cannot be made.
ImportResult importPresetFiles(const QStringList& paths, const QString& presetFolder, bool useGroup,
                               const QString& group, bool isTmOnly);
// The report of an import (lines end with "\r\n").
QString importReport(const QStringList& imported, const QStringList& notPresets,
                     const QStringList& existing, int fusionCount, bool isTmOnly);

// The layout of the panel, in the container's y-up points (origin at its
// bottom left); the panel converts the frames once with `topDown`.
struct Layout {
    int w = 0, h = 0;  // the document
    float dim = 120;   // 120 small, 192 large
    float xF = 8, yF = 8, sp = 14;
    float labelW = 120, labelH = 16;  // the template label
    bool twoColumns = false, large = false;
};
// The cell spacing of an image: 12 when it is upright (w < h), else 14.
float spacingFor(int w, int h);
// The thumbnail of a cell: w > h: dim wide; otherwise 1.2 x (dim x w / h)
// wide and dim high.
QSizeF thumbSize(const Layout& l);
// The container's height for nB built-in and nU custom presets (516 points
// for no custom preset), never below `current`.
double containerHeight(const Layout& l, int nBuiltin, int nCustom, double current);
struct PresetFrames {
    QRectF thumb, label, star;  // y-up
};
// The frames of the n-th shown preset; `fittedLabelW` is its label's width
// for its text, `starSize` its star's (empty: no star).
PresetFrames presetFrames(const Layout& l, int n, double containerH, double fittedLabelW,
                          QSizeF starSize);
// A y-up frame in a container of height `containerH`, top-down.
QRectF topDown(const QRectF& yUp, double containerH);
// The width change of the panel and its window after the size toggle
// ("ChangeThumbnailsSize", `large` already changed) or the column toggle
// ("ChangeThumbnailsColumn", `twoColumns` already changed); `l.dim` is the
// size before the toggle. 0 for any other name.
float toggleDelta(const Layout& l, const QString& change);
// The window's frame after the panel widens it by `delta` (narrows it when
// negative): the width changes and the origin stays while the window fits
// inside `available`; beyond its right edge the window moves left, never
// past the left edge, and it grows no wider than `available` (the preview
// then gives up the rest).
QRect widenedFrame(const QRect& frame, int delta, const QRect& available);

// What one thumbnail is rendered from (copied for the worker thread).
struct ThumbSource {
    int docW = 0, docH = 0, spp = 3, bpsHdr = 32, photoCount = 0, nbProc = 1;
    float dynamicRange = 0;
    QByteArray base;          // working size, the document's own form
    QByteArray photosWork;    // working size, 8-bit, one photograph after another
    QByteArray photosSmall;   // small size, 8-bit
    QByteArray ghostMask;     // working size planes, or empty
    QList<int> ghostIndexes;  // photograph per plane
    QByteArray icc;
    // A photograph document's verdict of the "Zode Zidezivava", judged on
    // the full-size photograph: its thumbnails render by it, or are refused.
    std::optional<WholePhotograph> whole;
    // The verdict on the photograph shared with the live preview
    // (sharedVerdictFor), or null: prepareThumbSource then measures it
    // for these thumbnails alone.
    std::shared_ptr<WholePhotographVerdict> sharedVerdict;
};
// The base image and photographs at the working and small sizes, reduced
// from the document and its low-resolution photographs, and a photograph
// judged whole (ThumbSource::whole: the shared verdict, measured here only
// when nobody has measured it). The document is an
// RgbeImage (`bits` 32, rows of 4 x width bytes) or a bitmap of 8 or 16-bit
// samples whose rows are `rowBytes` apart. False when the document cannot be
// reduced.
bool prepareThumbSource(ThumbSource& s, const QByteArray& image, int bits, qint64 rowBytes,
                        const QByteArray& lowResPhotos, const QByteArray& ghostMask,
                        const QList<int>& ghostIndexes);
struct Thumb {
    // 8-bit, the document's samples per pixel (1 grey, 3 RGB), rows without
    // padding; empty on failure.
    QByteArray pixels;
    int width = 0, height = 0, spp = 3;
};
// One thumbnail rendered by hdr_process with the preset's 240-byte settings,
// with as many samples per pixel as the document has. A photograph by the
// "Zode Zidezivava" is converted and rendered with the whole photograph's
// figures and statistics, and refused (no thumbnail) when it is refused
// whole.
Thumb renderThumb(const ThumbSource& s, int method, const QByteArray& param);

}  // namespace PresetPanel
