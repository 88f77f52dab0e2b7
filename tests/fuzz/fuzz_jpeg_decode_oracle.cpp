// The program's JPEG reader (ImageDecode, which the batch and the screening
// use) against the oracle of jpeg_oracle.h: the harness aborts when the
// reader gives a picture of a file the oracle refuses, or other pixels than
// libjpeg's; the reduced decode of the screening must give the same verdict.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QString>

#include "ImageDecode.h"
#include "jpeg_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    const tvfuzz::JpegVerdict v = tvfuzz::judge_jpeg(data, size);
    // The reader sizes its image once its checks pass: a frame beyond what a
    // fuzzing run decodes is tried only where it must be refused before.
    if (v.header.empty() && v.framePixels > tvfuzz::kMaxPixels) return 0;
    tvfuzz::InputFile file(data, size);
    const QString path = QString::fromLocal8Bit(file.path());
    QString why, reducedWhy;
    const auto bmp = ImageDecode::readJpeg(path, &why);
    const auto reduced = ImageDecode::readJpegReduced(path, 8, 0, &reducedWhy);
    if ((bmp != nullptr) != (reduced != nullptr)) {
        std::fprintf(stderr, "the whole and the reduced decode disagree: %s / %s\n",
                     qPrintable(why), qPrintable(reducedWhy));
        std::abort();
    }
    if (!bmp) return 0;
    if (!v.whole.empty()) {
        std::fprintf(stderr, "the reader accepted a file the oracle refuses: %s\n",
                     v.whole.c_str());
        std::abort();
    }
    if (!v.decoded) return 0;
    bool same = bmp->width == v.width && bmp->height == v.height &&
                bmp->samplesPerPixel == v.components && bmp->bitsPerSample == 8;
    const size_t row = size_t(v.width) * size_t(v.components);
    for (int y = 0; same && y < v.height; ++y)
        same = std::memcmp(bmp->row(y), v.pixels.data() + row * size_t(y), row) == 0;
    if (!same) {
        std::fprintf(stderr, "the reader's pixels differ from libjpeg's\n");
        std::abort();
    }
    return 0;
}
