// The application's bitmap: what the window code shows as an image and what
// the utility classes hand between each other. Interleaved samples, rows
// from the top, `rowBytes` bytes from one row to the next, 16-bit samples in
// host byte order. The ICC bytes, when present, describe its colours.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct WQBitmap {
    int width = 0;
    int height = 0;
    int samplesPerPixel = 0;  // including an alpha sample
    int bitsPerSample = 0;    // 8 or 16
    bool hasAlpha = false;
    int64_t rowBytes = 0;
    QString colorSpaceName;  // "NSCalibratedRGBColorSpace" or "NSCalibratedWhiteColorSpace"
    QByteArray icc;
    std::vector<uint8_t> pixels;  // height x rowBytes bytes

    int bitsPerPixel() const { return samplesPerPixel * bitsPerSample; }
    uint8_t* row(int y) { return pixels.data() + int64_t(y) * rowBytes; }
    const uint8_t* row(int y) const { return pixels.data() + int64_t(y) * rowBytes; }

    // A zeroed bitmap with packed rows, or null when a size is invalid or
    // memory runs out.
    static std::unique_ptr<WQBitmap> make(int width, int height, int spp, int bps, bool alpha,
                                          const QString& colorSpaceName);

    // Rows [firstRow, endRow) as the 8-bit picture shown on screen (grey for
    // one or two samples, else RGB; 16-bit samples keep their high bytes),
    // written `bytesPerLine` apart into `bits`.
    void screenRows(int firstRow, int endRow, uint8_t* bits, int64_t bytesPerLine) const;
};
