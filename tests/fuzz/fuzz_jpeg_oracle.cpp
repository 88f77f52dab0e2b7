// The engine's JPEG reader against an oracle (jpeg_oracle.h): libjpeg's own
// decode of the same bytes, judged by what it met, read and skipped. The
// harness aborts when the reader's header call takes on a frame the oracle
// says must be refused before anything is sized (too many scans, scans that
// do not cover the frame, a frame beyond the data), when its decode accepts
// a file the oracle refuses, or when both read it and their pixels differ.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "jpeg_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX)) return 0;
    const tvfuzz::JpegVerdict v = tvfuzz::judge_jpeg(data, size);

    int32_t w = 0, h = 0, c = 0;
    if (wqread_jpg_thumbnail(data, int32_t(size), 1, &w, &h, &c, nullptr, nullptr) <= 0) return 0;
    if (!v.header.empty()) {
        std::fprintf(stderr, "the reader's header call took on a frame to refuse: %s\n",
                     v.header.c_str());
        std::abort();
    }
    if (int64_t(w) * h > tvfuzz::kMaxPixels || w <= 0 || h <= 0 || c <= 0 || c > 4) return 0;
    std::vector<uint8_t> ours(size_t(w) * size_t(h) * size_t(c));
    if (wqread_jpg_thumbnail(data, int32_t(size), 0, &w, &h, &c, nullptr, ours.data()) <= 0)
        return 0;
    if (!v.whole.empty()) {
        std::fprintf(stderr, "the reader accepted a file the oracle refuses: %s\n",
                     v.whole.c_str());
        std::abort();
    }
    if (v.decoded && (w != v.width || h != v.height || c != v.components || ours != v.pixels)) {
        std::fprintf(stderr, "the reader's pixels differ from libjpeg's\n");
        std::abort();
    }
    return 0;
}
