// Decoding of whole photographs for the batch runs: TIFF (any compression
// libtiff reads, 8, 16 or 32-bit float samples, chunky or planar) and JPEG.
// Internal to tv_batch_core.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

#include "DecodeAhead.h"
#include "ImageDecode.h"
#include "WQBitmap.h"

namespace tvbatch {

// The program's TIFF reader (ImageDecode::readTiff), strips or tiles,
// with the batch's additions: 32-bit float samples are read too, and for a
// depth other than 8, 16 or 32 the bitmap carries the header's size and
// depth but no pixels, for the caller to report. Null when the file cannot
// be read; `why`, when given, then receives the reader's one-line reason
// (libtiff's own when the file cannot be opened).
std::unique_ptr<WQBitmap> decodeTiff(const QString& path, QString* why = nullptr);
// decodeTiff's header without the pixels (ImageDecode::readTiffHeader): the
// size, sample count and depth decodeTiff gives, or false with the reason
// it would give.
bool decodeTiffHeader(const QString& path, ImageDecode::TiffHeader* header, QString* why = nullptr);
// The windowed program's JPEG decoder (ImageDecode::readJpeg): a truncated
// file is refused, with the reason.
std::unique_ptr<WQBitmap> decodeJpeg(const QString& path, QString* why = nullptr);
// By type code: 1 TIFF, 2 JPEG, 3 PSD (FileUtils); null for others.
std::unique_ptr<WQBitmap> decodeBitmap(const QString& path, int typeCode, QString* why = nullptr);

// Decoding ahead on threads, shared with the windowed program's merge.
using DecodeAhead = tv::DecodeAhead;

}  // namespace tvbatch
