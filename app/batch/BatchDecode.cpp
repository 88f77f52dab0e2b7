#include "BatchDecode.h"

#include "FileUtils.h"
#include "ImageDecode.h"

namespace tvbatch {

namespace {

void setWhy(QString* why, const QString& text) {
    if (why) *why = text;
}

// The program's reader, which also takes the batch's float photographs
// and leaves a depth it does not read (32-bit integers too) to the
// caller's report.
ImageDecode::TiffReadOptions batchTiffOptions() {
    ImageDecode::TiffReadOptions options;
    options.floats = true;
    options.headerForOtherDepths = true;
    options.integers32AsOtherDepth = true;
    return options;
}

}  // namespace

std::unique_ptr<WQBitmap> decodeTiff(const QString& path, QString* why) {
    return ImageDecode::readTiff(path, why, batchTiffOptions());
}

bool decodeTiffHeader(const QString& path, ImageDecode::TiffHeader* header, QString* why) {
    return ImageDecode::readTiffHeader(path, header, why, batchTiffOptions());
}

std::unique_ptr<WQBitmap> decodeJpeg(const QString& path, QString* why) {
    // The windowed program's decoder: the frame checked before anything is
    // reserved, and a file whose data ends early refused, not padded.
    return ImageDecode::readJpeg(path, why);
}

std::unique_ptr<WQBitmap> decodeBitmap(const QString& path, int typeCode, QString* why) {
    if (typeCode == 1) return decodeTiff(path, why);
    if (typeCode == 2) return decodeJpeg(path, why);
    if (typeCode == 3) {
        auto bmp = FileUtils::getBitmapFromPSD(path);
        if (!bmp) setWhy(why, "not a readable PSD or PSB file, or its image is too large");
        return bmp;
    }
    setWhy(why, "not a photograph the batch reads");
    return nullptr;
}

}  // namespace tvbatch
