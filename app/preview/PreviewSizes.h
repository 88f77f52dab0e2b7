// The size arithmetic of the live preview: the size levels between which
// the zoom buttons step by 1.2, their limits, the level of a fitted size,
// the separate base size of the "Devareze Rivudorid" and the shown size.
//
// Conventions: every quantity is float32 and every multiplication or
// division by the level ratio is rounded to float32 before the next, so the
// levels land on the same pixel sizes whatever the compiler keeps in
// registers. Sizes are (width, height); results that the callers truncate
// are returned as doubles, as the callers store them.
#pragma once

#include <QSizeF>

namespace PreviewSizes {

// The level ratio between neighbouring size levels.
inline constexpr double kLevelRatio = 1.2;

struct LevelLimits {
    int minLevel = 0;
    int maxLevel = 0;
};

// Limits of the size level for an image of wOrig x hOrig in a view
// rectangle of viewSize (landscape reads its width, portrait its height).
LevelLimits levelLimits(int wOrig, int hOrig, QSizeF viewSize);

// Dimensions of `level` for an image of `orig`, with a view rectangle
// `viewWidth` wide (only the width enters, for portrait images too).
QSizeF previewDimForSizeLevel(int level, QSizeF orig, double viewWidth);

// The level nearest a preview size, clamped to the limits (smallest first).
int sizeLevelForPreviewDim(QSizeF preview, QSizeF orig, double viewWidth, LevelLimits limits);

// The size near the base preview size whose halving chain ends in the same
// two coarsest sizes as the full image's; the base size unchanged when
// they already agree or a side is too small.
QSizeF tm3BasePreviewSize(QSizeF base, QSizeF orig);

// The base preview size that fits the box: landscape fills the width and
// then the height; portrait fills the height only.
QSize fitBasePreviewSize(QSizeF box, int wOrig, int hOrig);

// The shown size: the base preview size times the zoom, capped at the
// image, along the long side, the other side following the image's ratio.
QSize shownSize(int baseW, int baseH, float zoom, int wOrig, int hOrig);

}  // namespace PreviewSizes
