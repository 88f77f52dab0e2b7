// Image manipulation helpers: quarter turns and crops of 8/16-bit bitmaps
// and RgbeImages, the merged image of a PSD or PSB file, the logarithmic
// histogram of an RgbeImage, colour-space names and the built-in ICC
// profiles. No state; every method works on its arguments on the calling
// thread.
//
// An RgbeImage is h rows of 4 x w bytes: w red mantissas, then w green, w
// blue and w shared exponents; value = mantissa x 2^(exponent - 136).
// Functions taking RgbeImage data check that it holds the pixels they read
// and return an empty result otherwise.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include "WQBitmap.h"
#include "wq_psd.h"

struct CropRect {
    double x = 0, y = 0, width = 0, height = 0;  // pixels, origin top-left, y downwards
};

class Manip {
  public:
    // A quarter turn (90 clockwise, 270 counter-clockwise) into a new
    // bitmap of the exchanged size; an alpha sample is dropped (2 samples
    // become 1, 4 become 3). Null for another angle or an empty bitmap.
    static std::unique_ptr<WQBitmap> ldrRotate(const WQBitmap& src, int angle);
    // A quarter turn of an RgbeImage: the result is h wide and w high.
    static QByteArray hdrRotate(const QByteArray& rgbe, int width, int height, int angle);
    // The rectangle of an RgbeImage of the given width (its height follows
    // from the data's length); empty when the rectangle leaves the image.
    static QByteArray hdrCrop(const QByteArray& rgbe, int width, const CropRect& rect);
    // The rectangle of a bitmap (alpha dropped); null when it leaves the image.
    static std::unique_ptr<WQBitmap> ldrCrop(const WQBitmap& src, const CropRect& rect);
    // The merged image of a PSD/PSB file whose record getPsdInfo filled:
    // 3 samples of 8 or 16 bits; null for other depths or a read failure.
    static std::unique_ptr<WQBitmap> readPSD(const QString& path, const PsdInfo& info);
    // 65536 int32 counts of ln(luminance) between ln(min) and ln(max);
    // empty when ln(max) <= 0 or ln(min) == ln(max). Counted in bands of
    // rows on `threads` threads, the counts added: the same for any count.
    static QByteArray getHisto32(const QByteArray& rgbe, int width, int height, float min,
                                 float max, int threads = 1);
    // "NSCalibratedWhiteColorSpace" for 1 sample, "NSCalibratedRGBColorSpace" otherwise.
    static QString csNameFromSpp(int spp);

    // The file of a built-in ICC profile (0 sRGB, 1 Adobe RGB (1998),
    // 2 ProPhoto RGB), empty when none is found.
    static QString profilePath(int index);
    // The built-in profile at its own length (the size its header
    // declares, which the file must hold); empty when missing, unreadable
    // or not a profile. Every reader of a built-in profile goes through it.
    static QByteArray profileData(int index);
    // Copies up to `length` bytes of built-in profile `index` into `buffer`.
    // Returns length when that many bytes were read; -index - 10 for an
    // index above 2; -2 a negative index or a profile that cannot be found
    // or opened; -3 fewer than 4 bytes; -5 a file shorter than `length`.
    static int extract_profile(int index, int length, uint8_t* buffer);
};
