// The image work of the deghosting window, without widgets: the size of the
// reduced preview, the 8-bit copies of the photographs at that size, the
// reduced merge and its display rendering with its automatic scale, the
// photograph proposed for a marked region, the exposure values and texts of
// the photograph list, and the rules of the strength control.
//
// Conventions:
//  - Reduced copies: 8-bit RGB, rows of 3 x width bytes, one photograph
//    after another in load order.
//  - RgbeImage rows are planar: the row's red mantissas, then green, blue
//    and exponents.
//  - Region boxes are 4 float32 {minimum x, maximum y, maximum x, minimum y}
//    in preview coordinates with y growing upwards.
//  - Plain functions; any thread.
#pragma once

#include "MergeToHDR.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <vector>

namespace DeghostingPreview {

// The size the photographs are reduced and merged at for the preview:
// at most 1200 wide for a landscape source, 800 high otherwise.
QSize basePreviewSize(int width, int height);

// Reduces the photographs (count of width x height x spp samples of bps
// bits) to `base` (or the source size when smaller). Returns count; -1 for
// sizes or a depth that cannot be used or a short buffer; -4 no memory.
int downsizeSourcePhotos(const QByteArray& photos, int count, int width, int height, int spp,
                         int bps, QSize base, QByteArray& out);

// The exposure value of an exposure time rounded to thirds and halves.
float roundedEV(float exposureTime);

// "F/8, 200, 1/60 s." from a 240-byte capture record; empty when the
// record is short.
QString exposureText(const QByteArray& metadataBuf);

// The automatic deghosting threshold of the preview for a strength 1..100.
int previewThreshold(int strength);

// "None ", "Very Mild", "Mild", "Medium", "Strong", "Very Strong".
QString strengthWord(int strength);

// The load-order photograph whose reduced copy has most pixels of a usable
// luminance inside the box; the earlier on a tie, 0 when none has any.
int bestExposure(const QByteArray& previews, int count, int width, int height, const float box[4]);

// The display scale of a reduced merge: 1 / (level - min) for the level
// below which 99.5 % of the pixels lie.
float displayScale(const QByteArray& rgbe, int width, int height, float imMin, float imMax);

// The scale with the brightness slider's value applied.
float brightnessScale(float scale, float brightness);

// 8-bit RGB rows (3 x width bytes) of an RgbeImage at `scale` with a 2.2
// display gamma; empty when the data is short.
QByteArray rendering(const QByteArray& rgbe, int width, int height, float scale);

// The reduced merge of the copies: request mode 2 uses `indexBasePhoto`,
// mode 1 the masks; statistics through imMin and imMax. Empty on failure.
QByteArray mergePreview(const QByteArray& previews, int count, QSize base,
                        const std::vector<float>& deltaT, const QByteArray& camCurve,
                        const GhostRequest& request, int indexBasePhoto,
                        const QList<QByteArray>& masks, const QList<int>& photos, float* imMin,
                        float* imMax);

}  // namespace DeghostingPreview
