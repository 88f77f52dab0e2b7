// Screening of the JPEG files of a set before the Selected Photos dialog
// shows them: each file is decoded at an eighth of its size by the
// program's own JPEG reader (ImageDecode::readJpegReduced, the reader and
// checks the merge uses), on worker threads. The reader meets every byte of
// entropy-coded data, so the verdict is the merge's own, and the small
// picture it gives serves as the thumbnail of a photograph without one.
#pragma once

#include "WQBitmap.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace JpegScreen {

// The longer side of the dialog's thumbnails: a reduced picture keeps at
// least this much where the photograph has it.
inline constexpr int kThumbnailSide = 200;

struct Verdict {
    // Why the file cannot be decoded whole; empty when it can.
    QString problem;
    // The picture at an eighth of the size (rounded up), or at a quarter or
    // a half, or whole, where an eighth would leave its longer side under
    // kThumbnailSide; null on a problem.
    std::shared_ptr<const WQBitmap> reduced;
};

// One verdict per path, in order, from at most `threads` workers at once
// (at least one). The calling thread waits for them.
std::vector<Verdict> screen(const QStringList& paths, int threads);

// The verdict on one file, decoded on the calling thread.
QString problemOfFile(const QString& path);

}  // namespace JpegScreen
