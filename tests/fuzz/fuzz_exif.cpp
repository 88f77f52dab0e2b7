// Capture metadata reader: the input read as TIFF, JPEG and PSD, then the
// IPTC block it names, the metadata buffers and the capture time.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "wq_exif.h"
#include "wq_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tvfuzz::InputFile file(data, size);
    for (int kind : {EXIF_KIND_TIFF, EXIF_KIND_JPEG, EXIF_KIND_PSD}) {
        ExifInfo info;
        getExifData(file.path(), kind, &info);
        tvfuzz::check_walk_budget();
        if (info.iptcLength > 0 && int64_t(info.iptcLength) <= int64_t(size)) {
            std::vector<uint8_t> iptc(size_t(info.iptcLength));
            read_iptc(file.path(), info.iptcLength, info.iptcOffset, iptc.data());
        }
        MetadataBuf meta;
        GpsBuf gps;
        std::memset(&meta, 0, sizeof meta);
        std::memset(&gps, 0, sizeof gps);
        metadataBufFromExifInfo(&info, &meta, &gps);
        double seconds = 0;
        time_from_datetime(info.captureTime, 2000000000, &seconds);
    }
    return 0;
}
