// TIFF header reader: the tags, the ICC profile and its helpers, the strip
// and offset arrays, and the first band of an uncompressed image.
#include <algorithm>
#include <vector>

#include "fuzz_input.h"
#include "wq_tiffinfo.h"

// Follows the header's own values from one reader to the next: tags lead to the profile, then to
// the strip offsets, then to pixels. Each value that sizes a buffer is bounded first, by the
// input's length or the pixel limit.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::InputFile file(data, size);
    TiffInfo info{};
    const int order = getTiffInfo(file.path(), &info);
    tvfuzz::check_walk_budget();
    if (order < 0) return 0;
    const int32_t* v = info.v;
    if (v[TI_ICC_LENGTH] > 0 && int64_t(v[TI_ICC_LENGTH]) <= int64_t(size)) {
        std::vector<uint8_t> profile(static_cast<size_t>(v[TI_ICC_LENGTH]));
        const int n = tif_profile(file.path(), profile.data());
        tvfuzz::check_walk_budget();
        if (n > 0) {
            float gamma = 0;
            trc_from_profile(profile.data(), n, &gamma);
            char name[32];
            get_profile_name(n, profile.data(), name);
        }
    }
    const int64_t width = v[TI_WIDTH], height = v[TI_HEIGHT], spp = v[TI_SAMPLES_PER_PIXEL];
    // Zero or negative rows per strip means a single strip as tall as the image.
    const int64_t rowsPerStrip = v[TI_ROWS_PER_STRIP] > 0 ? v[TI_ROWS_PER_STRIP] : height;
    if (width <= 0 || height <= 0 || spp <= 0 || spp > 8 || rowsPerStrip <= 0 ||
        width * height > tvfuzz::kMaxPixels)
        return 0;
    // Rounds up to count a short last strip: 100 rows in strips of 30 make 4. At four bytes an
    // entry, the count can't exceed what the input could hold.
    const int64_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
    if (strips * 4 > int64_t(size)) return 0;
    std::vector<int32_t> offsets(size_t(strips) + 1);
    if (arr_from_tiffOffset(file.path(), int32_t(strips), v[TI_STRIP_OFFSET], offsets.data()) < 0)
        return 0;
    const int bits = v[TI_BITS_PER_SAMPLE];
    if (bits != 8 && bits != 16) return 0;
    // At most 64 rows are read, which keeps the output buffer small.
    const int32_t band = int32_t(std::min<int64_t>(height, 64));
    std::vector<uint8_t> out(size_t(band * width * spp * (bits / 8)));
    read_strip_tif(file.path(), 0, band, int32_t(width), band, int32_t(spp), bits,
                   int32_t(rowsPerStrip), int32_t(height), offsets.data(), order, out.data());
    return 0;
}
