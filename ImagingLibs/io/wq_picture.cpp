/*
 * Checks a finished picture, settles how its samples reach the JPEG or TIFF writer, and calls that
 * writer. write_picture hands over the caller's rows as they are, or the same rows with from16Bits
 * set, or a packed copy made by convert. The copy is needed when a JPEG loses its alpha sample or
 * when 8-bit samples become 16. Checks come first, because the later steps narrow the row length
 * to int32 and size the copy from the dimensions.
 */
#include "wq_picture.h"

#include "wq_tiffwrite.h"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace tv {

namespace {

// The samples a file of `format` keeps of a pixel of `spp`: a JPEG has no
// alpha; the TIFF writer drops it itself.
int32_t keptSamples(PictureFormat format, int32_t spp) {
    if (format != PictureFormat::Jpeg) return spp;
    return spp == 2 ? 1 : spp == 4 ? 3 : spp;
}

// `rows` made `outSpp` samples of `outBits` a pixel, packed.
void convert(const PictureRows& rows, int32_t outSpp, int32_t outBits, uint8_t* out) {
    const int32_t w = rows.width, spp = rows.samplesPerPixel;
    const size_t outRow = size_t(w) * size_t(outSpp) * size_t(outBits / 8);
    for (int32_t y = 0; y < rows.height; ++y) {
        const uint8_t* in = static_cast<const uint8_t*>(rows.pixels) + y * rows.rowBytes;
        uint8_t* o = out + size_t(y) * outRow;
        for (int32_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < outSpp; ++c) {
                // Input steps by spp and output by outSpp, so a trailing alpha is passed over:
                // from 4 samples to 3, pixel 2 reads samples 8 to 10 and writes 6 to 8.
                const size_t i = size_t(x) * size_t(spp) + size_t(c);
                uint16_t v;
                if (rows.bitsPerSample == 16) {
                    // Copied bytewise, since the caller's pointer may not be aligned for uint16_t.
                    std::memcpy(&v, in + 2 * i, 2);
                } else {
                    // Going through 16 bits loses nothing for 8-bit output: 200 becomes 51400,
                    // whose high byte is 200 again.
                    v = uint16_t(in[i] * 257u);
                }
                const size_t j = size_t(x) * size_t(outSpp) + size_t(c);
                if (outBits == 16)
                    std::memcpy(o + 2 * j, &v, 2);
                else
                    o[j] = uint8_t(v >> 8);
            }
    }
}

}  // namespace

int32_t write_picture(const char* path, PictureFormat format, const PictureRows& rows,
                      const PictureExtras& extras) {
    if (!path || !rows.pixels) return -1;
    if (rows.width < 1 || rows.height < 1 || rows.samplesPerPixel < 1 || rows.samplesPerPixel > 4 ||
        (rows.bitsPerSample != 8 && rows.bitsPerSample != 16))
        return -1;
    const int32_t bytes = rows.bitsPerSample / 8;
    const int64_t rowSamples = int64_t(rows.width) * rows.samplesPerPixel;
    // The stride must be whole samples, as the from16Bits path passes it on as a sample count.
    if (rows.rowBytes < rowSamples * bytes || rows.rowBytes % bytes != 0 ||
        rows.rowBytes / bytes > std::numeric_limits<int32_t>::max())
        return -1;

    const int32_t outBits = format == PictureFormat::Tiff16 ? 16 : 8;
    const int32_t outSpp = keptSamples(format, rows.samplesPerPixel);
    ImageInfoRecord rec{};
    rec.width = rows.width;
    rec.height = rows.height;
    rec.samplesPerPixel = outSpp;
    rec.bitsPerSample = outBits;
    rec.xResolution = extras.xResolution;
    rec.yResolution = extras.yResolution;
    // Without a profile the length is zeroed, so the record agrees with the null pointer passed
    // beside it.
    rec.iccLength = extras.icc ? extras.iccLength : 0;
    rec.orientation = extras.orientation;

    // The writers read 8 bits as they are, 16 bits as they are (TIFF) and
    // the high bytes of 16 bits (from16Bits); the rest is made here.
    const void* pixels = rows.pixels;
    int64_t rowLength = rows.rowBytes;
    const JpegRowGate* gate = extras.gate;
    std::vector<uint8_t> made;
    if (outSpp == rows.samplesPerPixel && rows.bitsPerSample == outBits) {
        // As they are.
    } else if (outSpp == rows.samplesPerPixel && rows.bitsPerSample == 16) {
        rec.from16Bits = 1;  // the writers' stride then counts samples
        rowLength = rows.rowBytes / 2;
    } else {
        // Widening can outgrow int32 though the input row fitted: 400000000 RGB pixels take
        // 1200000000 bytes at 8 bits, 2400000000 at 16.
        const int64_t outRow = int64_t(rows.width) * outSpp * (outBits / 8);
        if (outRow > std::numeric_limits<int32_t>::max()) return -1;
        // convert reads every row without waiting, so all must exist first. The writer then reads
        // the complete copy and needs no gate.
        if (gate) {
            if (gate->wait(gate->context, rows.height) < rows.height) return -3;
            gate = nullptr;
        }
        try {
            made.resize(size_t(outRow) * size_t(rows.height));
        } catch (const std::bad_alloc&) {
            return -4;
        }
        convert(rows, outSpp, outBits, made.data());
        pixels = made.data();
        rowLength = outRow;
    }

    if (format == PictureFormat::Jpeg)
        return WQwritejpg_gated(path, extras.quality, &rec, int32_t(rowLength), extras.icc,
                                extras.meta, extras.gps, extras.iptcLength, extras.iptc,
                                extras.method, extras.settings, pixels, gate);
    return buf2tif(pixels, &rec, int32_t(rowLength), extras.icc, extras.meta, extras.gps,
                   extras.iptcLength, extras.iptc, extras.method, extras.settings, extras.xmpLength,
                   extras.xmp, path);
}

}  // namespace tv
