// The files the engine reads and writes when they are not what they should
// be: a path naming a FIFO, a device or a folder is never read (a FIFO would
// block the reader, a device feed it without end), and a write that fails
// for want of room leaves the system's cause in errno and in its message,
// and no file behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch_mount.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_jpeg.h"
#include "wq_psd.h"
#include "wq_radiance.h"
#include "wq_raw.h"
#include "wq_rgbe.h"
#include "wq_source_file.h"
#include "wq_tiffinfo.h"
#include "wq_tiffwrite.h"
#include "wq_xmp.h"

namespace fs = std::filesystem;

namespace {

TEST(Sources, OnlyRegularFilesAreRead) {
    tvtest::TempDir dir;
    const fs::path fifo = dir / "photo.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Every reader that takes a path, with the code it gives for a file it
    // cannot open.
    struct Reader {
        const char* name;
        std::function<int(const char*)> read;
    };
    std::vector<uint8_t> buffer(4096);
    const Reader readers[] = {
        {"rgbe_dim",
         [](const char* p) {
             int32_t d[3];
             return rgbe_dim(p, d);
         }},
        {"extract_rgbe_exif",
         [](const char* p) {
             MetadataBuf m{};
             return extract_rgbe_exif(p, &m);
         }},
        {"wq_io_read_rgbe", [&](const char* p) { return wq_io_read_rgbe(4, 4, p, buffer.data()); }},
        {"wq_io_read_preview_rgbe",
         [&](const char* p) { return wq_io_read_preview_rgbe(4, 4, 2, 2, p, buffer.data()); }},
        {"getTiffInfo",
         [](const char* p) {
             TiffInfo i{};
             return getTiffInfo(p, &i);
         }},
        {"tif_profile", [&](const char* p) { return tif_profile(p, buffer.data()); }},
        {"fp2rgbe",
         [&](const char* p) {
             TiffInfo i{};
             i.v[TI_WIDTH] = i.v[TI_HEIGHT] = 2;
             i.v[TI_SAMPLES_PER_PIXEL] = 3;
             float a, b, c;
             return fp2rgbe(p, &i, &a, &b, &c, buffer.data());
         }},
        {"infojpg",
         [](const char* p) {
             ImageInfoRecord i{};
             return infojpg(p, &i);
         }},
        {"jpg_profile", [&](const char* p) { return jpg_profile(p, buffer.data()); }},
        {"getPsdInfo",
         [](const char* p) {
             PsdInfo i{};
             return getPsdInfo(p, &i);
         }},
        {"psd_profile", [&](const char* p) { return psd_profile(p, buffer.data()); }},
        {"getExifData",
         [](const char* p) {
             ExifInfo i{};
             return getExifData(p, 1, &i);
         }},
        {"read_iptc", [&](const char* p) { return read_iptc(p, 16, 0, buffer.data()); }},
        {"parse_xmp", [](const char* p) { return parse_xmp(p, -1, nullptr); }},
        {"extract_xmp",
         [&](const char* p) {
             return extract_xmp(p, 16, 0, reinterpret_cast<char*>(buffer.data()));
         }},
        {"get_raw_info",
         [](const char* p) {
             ColorSpaceInfo cs{};
             RawInfo ri{};
             return get_raw_info(p, &cs, &ri);
         }},
    };
    // /dev/zero would feed a header reader zeros for ever; a FIFO without a
    // writer would block the open itself.
    const std::string paths[] = {fifo.string(), "/dev/zero", dir.path().string()};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const std::string& p : paths)
        for (const Reader& r : readers) EXPECT_EQ(r.read(p.c_str()), -1) << r.name << " " << p;
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();

    errno = 0;
    EXPECT_EQ(tv::open_source_fd(fifo.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tv::open_source((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A small photograph for the writers.
std::vector<uint8_t> pixels(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 640);
    return px;
}

ImageInfoRecord record(int w, int h) {
    ImageInfoRecord info{};
    info.width = w;
    info.height = h;
    info.samplesPerPixel = 3;
    info.bitsPerSample = 8;
    info.xResolution = info.yResolution = 72;
    info.orientation = 1;
    return info;
}

struct Written {
    int32_t code;
    int error;
    std::string message;
};

// Writes a 640 x 480 image as TIFF and as JPEG into `folder`.
std::vector<Written> write_both(const fs::path& folder) {
    const std::vector<uint8_t> px = pixels(640, 480);
    const ImageInfoRecord info = record(640, 480);
    std::vector<Written> out;
    for (bool jpeg : {false, true}) {
        const fs::path p = folder / (jpeg ? "r.jpg" : "r.tif");
        testing::internal::CaptureStderr();
        errno = 0;
        const int32_t code = jpeg ? WQwritejpg(p.c_str(), 100, &info, 640 * 3, nullptr, nullptr,
                                               nullptr, 0, nullptr, 0, nullptr, px.data())
                                  : buf2tif(px.data(), &info, 640 * 3, nullptr, nullptr, nullptr, 0,
                                            nullptr, 0, nullptr, 0, nullptr, p.c_str());
        const int error = errno;
        out.push_back({code, error, testing::internal::GetCapturedStderr()});
    }
    return out;
}

TEST(Sources, WritesPastTheFileSizeLimitKeepTheirCause) {
    tvtest::TempDir dir;
    std::vector<Written> w;
    {
        tvtest::FileSizeLimit limit(16384);
        w = write_both(dir.path());
    }
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].code, -3);  // a row of the TIFF
    EXPECT_EQ(w[1].code, -3);
    for (const Written& x : w) {
        EXPECT_EQ(x.error, EFBIG) << x.message;
        EXPECT_NE(x.message.find(std::strerror(EFBIG)), std::string::npos) << x.message;
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a partly written file was left";
    // And with room, the same calls write both files.
    w = write_both(dir.path());
    EXPECT_EQ(w[0].code, 480);
    EXPECT_EQ(w[1].code, 480);
}

TEST(Sources, FullDiskSaysNoSpaceLeft) {
    tvtest::TempDir dir;
    tvtest::ScratchMount mount(dir / "full", 16384);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    for (const Written& x : write_both(dir / "full")) {
        EXPECT_LT(x.code, 0);
        EXPECT_EQ(x.error, ENOSPC) << x.message;
        EXPECT_NE(x.message.find("No space left on device"), std::string::npos) << x.message;
    }
    EXPECT_TRUE(fs::is_empty(dir / "full")) << "a partly written file was left";
}

}  // namespace
