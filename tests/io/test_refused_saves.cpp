// The engine's writers, as the program's saves run them, on file systems
// that refuse calls without the file being wrong (no file modes on FAT and
// shares through FUSE): each writer still replaces the chosen file whole
// and leaves nothing else. The refusals come from the tests' library of
// refusals linked into this program (tests/common/refuse_calls.c, driven by
// TV_REFUSE), and from a real FAT image mounted through FUSE.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fat_mount.h"
#include "quarnel.h"
#include "test_support.h"
#include "wq_jpeg.h"
#include "wq_radiance.h"
#include "wq_tiffwrite.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 40, kH = 30;

struct Writer {
    const char* name;
    const char* ext;
    const char* reader;                     // the outside tool that reads the file back
    const char* wanted;                     // in its answer
    std::function<int(const char*)> write;  // the height on success
};

ImageInfoRecord info(int depth) {
    ImageInfoRecord i{};
    i.width = kW;
    i.height = kH;
    i.samplesPerPixel = 3;
    i.bitsPerSample = depth;
    i.xResolution = i.yResolution = 300;
    i.orientation = 1;
    return i;
}

std::vector<Writer> writers() {
    static std::vector<uint8_t> px8(size_t(kW) * kH * 3);
    static std::vector<uint16_t> px16(px8.size());
    static std::vector<float> pxf(px8.size());
    static std::vector<uint8_t> rgbe(size_t(kW) * kH * 4);
    for (size_t i = 0; i < px8.size(); ++i) {
        px8[i] = uint8_t(i * 7);
        px16[i] = uint16_t(i * 501);
        pxf[i] = float(i % 97) / 40.0f;
    }
    for (size_t i = 0; i < rgbe.size(); ++i) rgbe[i] = i % 4 == 3 ? 128 : uint8_t(i * 3);
    static const ImageInfoRecord i8 = info(8), i16 = info(16), i32 = info(32);
    return {
        {"JPEG", "jpg", "identify", "JPEG",
         [](const char* p) {
             return WQwritejpg(p, 90, &i8, kW * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                               nullptr, px8.data());
         }},
        {"TIFF 8", "tif", "tiffinfo", "Bits/Sample: 8",
         [](const char* p) {
             return buf2tif(px8.data(), &i8, kW * 3, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"TIFF 16", "tif", "tiffinfo", "Bits/Sample: 16",
         [](const char* p) {
             return buf2tif(px16.data(), &i16, kW * 6, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"TIFF 32", "tif", "tiffinfo", "Bits/Sample: 32",
         [](const char* p) {
             return buf2tif(pxf.data(), &i32, kW * 12, nullptr, nullptr, nullptr, 0, nullptr, 0,
                            nullptr, 0, nullptr, p);
         }},
        {"Radiance", "hdr", "identify", "HDR",
         [](const char* p) { return wq_io_rgbe_write(p, kW, kH, nullptr, "", rgbe.data()); }},
        {"DNG 8", "dng", "tiffinfo", "Bits/Sample: 8",
         [](const char* p) { return wq_write_int8_dng(p, kW, kH, 3, kW * 3, 0, px8.data()); }},
        {"DNG float", "dng", "tiffinfo", "Bits/Sample: 32",
         [](const char* p) { return wq_write_float_dng(p, kW, kH, 3, 32, kW * 3, 0, pxf.data()); }},
    };
}

// Writes each writer's file over an older file at `folder`/out.<ext> (the
// program's save replaces the file the user chose): the new file is there
// whole, read back by an outside tool, and nothing else is left.
void expectEveryWriterReplaces(const fs::path& folder) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const fs::path out = folder / (std::string("out.") + w.ext);
        fs::remove(out);
        tvtest::write_file(out, std::vector<unsigned char>{'o', 'l', 'd'});
        ASSERT_EQ(w.write(out.c_str()), kH) << std::strerror(errno);
        const tvtest::ToolResult r = tvtest::run_tool({w.reader, out.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(w.wanted), std::string::npos) << r.out << r.err;
        for (const auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path(), out) << "left behind";
        fs::remove(out);
    }
}

class RefusedSaves : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"identify", "tiffinfo"})
            if (!tvtest::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    void TearDown() override { unsetenv("TV_REFUSE"); }
    tvtest::TempDir dir_;
};

TEST_F(RefusedSaves, EveryWriterReplacesItsFileWhereFileModesAreRefused) {
    for (const char* call : {"fchmod", "chmod", "fchmodat"})
        for (const char* code : {"ENOSYS", "EPERM", "EOPNOTSUPP"}) {
            const std::string refuse = std::string(call) + "=" + code;
            SCOPED_TRACE(refuse);
            setenv("TV_REFUSE", refuse.c_str(), 1);
            const fs::path folder = dir_ / "out";
            fs::create_directories(folder);
            expectEveryWriterReplaces(folder);
            fs::remove_all(folder);
        }
}

TEST_F(RefusedSaves, EveryWriterReplacesItsFileOnAFatFolder) {
    const fs::path folder = dir_ / "fat";
    tvtest::FatMount fat(dir_.path(), folder, 64);
    if (!fat.mounted()) GTEST_SKIP() << "no FAT folder: " << fat.why();
    expectEveryWriterReplaces(folder);
}

}  // namespace
