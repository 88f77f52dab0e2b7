// Radiance reader: size and header lines, capture lines, the whole image
// and a sampled preview.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "wq_radiance.h"

// Reads the capture lines first, whatever the size call says, then lets the reported dimensions
// gate and size the full read and the preview.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::InputFile file(data, size);
    MetadataBuf meta;
    std::memset(&meta, 0, sizeof meta);
    extract_rgbe_exif(file.path(), &meta);
    int32_t dim[3] = {0, 0, 0};
    if (rgbe_dim(file.path(), dim) < 0) return 0;
    const int64_t pixels = int64_t(dim[0]) * dim[1];
    if (pixels <= 0 || pixels > tvfuzz::kMaxPixels) return 0;
    std::vector<uint8_t> rgbe(size_t(pixels) * 4);
    wq_io_read_rgbe(dim[0], dim[1], file.path(), rgbe.data());
    // Both divisions round up, so a 5 x 7 image gives a 3 x 3 preview, which fits the full-size
    // buffer.
    const int32_t pw = (dim[0] + 1) / 2, ph = (dim[1] + 2) / 3;
    wq_io_read_preview_rgbe(dim[0], dim[1], pw, ph, file.path(), rgbe.data());
    return 0;
}
