// batchrunner's utilities: the contrast curve, the finishing data, the
// colour-space code and linear profiles, the OpenEXR file of the merged
// image, the metadata copy's refusals, the export-folder rule, the thread
// count and the program's libraries.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QProcess>
#include <QFile>
#include <QVariantMap>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <algorithm>

#include "BatchCommandLine.h"
#include "BatchFileUtils.h"
#include "BatchProcess.h"
#include "BatchUtils.h"
#include "ChildProcesses.h"
#include "UserDefaults.h"
#include "crafted_jpeg.h"
#include "wq_jpeg.h"
#include "wq_rgbe.h"
#include "test_support.h"

namespace {

using batchtool::BatchUtils;

TEST(ContrastCurve, IdentityAndEnds) {
    const float zero[4] = {0, 0, 0, 0};
    const auto t = BatchUtils::getContrastCurveLUT(zero);
    ASSERT_EQ(t.size(), 65537u);
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(t[size_t(i)] == i || t[size_t(i)] == i - 1) << i;
    EXPECT_EQ(t[65536], 65535);
    const float presets[][4] = {
        {0.15f, 0, 0, 0.10f}, {0.5f, 0, 0, 0.25f}, {1.0f, 0.5f, 0.5f, 0.75f}};
    for (const auto& v : presets) {
        const auto c = BatchUtils::getContrastCurveLUT(v);
        EXPECT_EQ(c[0], 0);
        EXPECT_EQ(c[65535], 65535);
        EXPECT_EQ(c[65536], 65535);
        EXPECT_LT(c[16384], 16384);  // shadows darkened
        EXPECT_NEAR(c[32768], 32768, 40);
        for (size_t i = 1; i < c.size(); ++i) ASSERT_GE(c[i], c[i - 1]) << i;  // monotone
    }
}

TEST(ContrastCurve, HermiteRefusesMismatchedArrays) {
    EXPECT_EQ(BatchUtils::hermiteInterpolate(0.5f, {0, 0, 1, 1}, {1, 1, 1}), 0.0f);
    EXPECT_FLOAT_EQ(BatchUtils::hermiteInterpolate(0.5f, {0, 0, 1, 1}, {1, 1}), 0.5f);
}

TEST(MethodNames, RootNames) {
    EXPECT_EQ(BatchUtils::customSettingRootNameForMethod(2), "Zode Zidezivava");
    EXPECT_EQ(BatchUtils::customSettingRootNameForMethod(15), "Fusion/Interior");
    EXPECT_TRUE(BatchUtils::customSettingRootNameForMethod(5).isEmpty());
}

TEST(FinishingData, FromSettings) {
    batchtool::BatchProcess p;
    p.populateFinishingTouchData({{"NeedFinishing", 1}, {"ContrastS", -50}, {"ContrastH", 25}});
    ASSERT_TRUE(p.needFinishing());
    const float medium[4] = {0.5f, 0, 0, 0.25f};
    EXPECT_EQ(p.contrastCurveLUT(), BatchUtils::getContrastCurveLUT(medium));
    EXPECT_EQ(p.sharpenData(), (std::vector<float>{0.0f, 1.0f, 0.0f}));
    batchtool::BatchProcess q;
    q.populateFinishingTouchData({{"NeedFinishing", 1}, {"SharpenA", 50}, {"SharpenT", 3}});
    EXPECT_EQ(q.sharpenData(), (std::vector<float>{1.5f, 1.0f, 3.0f}));
    for (const QVariantMap& off :
         {QVariantMap{{"NeedFinishing", 0}, {"ContrastS", -50}}, QVariantMap{{"ContrastS", -50}}}) {
        batchtool::BatchProcess r;
        r.populateFinishingTouchData(off);
        EXPECT_FALSE(r.needFinishing());
        EXPECT_TRUE(r.contrastCurveLUT().empty());
    }
}

TEST(Threads, ProcessorCountIsAtLeastOne) {
    const int n = batchtool::BatchProcess::processorCount();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 32);
    EXPECT_EQ(batchtool::BatchProcess().bpsOut(), 16);
}

QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(Profiles, ColourSpaceCodesAndLinearForms) {
    const std::string icc = (tvtest::build_dir() / "resources" / "icc").string();
    const QByteArray srgb = readAll(icc + "/sRGB.icc");
    const QByteArray adobe = readAll(icc + "/AdobeRGB1998.icc");
    const QByteArray pro = readAll(icc + "/ProPhotoRGB.icc");
    ASSERT_FALSE(srgb.isEmpty());
    auto code = [](const QByteArray& b) {
        return batchtool::colorProfileEnumFromProfileData(
            int32_t(b.size()), reinterpret_cast<const uint8_t*>(b.constData()));
    };
    EXPECT_EQ(code(srgb), 0);
    EXPECT_EQ(code(adobe), 1);
    EXPECT_EQ(code(pro), 2);
    EXPECT_EQ(code(QByteArray()), 0);
    EXPECT_EQ(code(QByteArray(200, 'x')), 0);

    batchtool::setToolFolder(QString::fromStdString((tvtest::build_dir() / "bin").string()));
    for (int c : {4, 9, 12}) {
        const QByteArray lin = batchtool::linearProfileFor(c);
        ASSERT_GE(lin.size(), 101) << c;
        EXPECT_EQ(lin.mid(16, 4), "RGB ");
        EXPECT_EQ(code(lin), c == 4 ? 0 : (c == 9 ? 1 : 2));
    }
    EXPECT_TRUE(batchtool::linearProfileFor(32).isEmpty());
    // The shell's names of the display profiles exist too.
    for (const char* n : {"sRGB Profile.icc", "AdobeRGB1998.icc", "ProPhoto.icm"})
        EXPECT_TRUE(
            std::filesystem::is_regular_file(tvtest::build_dir() / "resources" / "profiles" / n))
            << n;
    batchtool::setToolFolder(QString());
}

// A 4 x 2 RgbeImage (row-planar: R, G, B mantissas then exponents).
QByteArray smallRgbe(bool flat) {
    const int w = 4, h = 2;
    QByteArray b(4 * w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t m = flat ? 128 : uint8_t(64 + 40 * x);
            for (int c = 0; c < 3; ++c) b[4 * w * y + c * w + x] = char(m);
            b[4 * w * y + 3 * w + x] = char(flat ? 129 : 129 + y);
        }
    return b;
}

TEST(OpenExr, NormalisedRgbWithoutAlpha) {
    TV_REQUIRE_TOOL("exrheader");
    tvtest::TempDir dir;
    UserDefaults::useFileForTesting(QString::fromStdString((dir / "d.ini").string()));
    const std::string path = (dir / "m.exr").string();
    EXPECT_EQ(batchtool::saveAsExr(smallRgbe(false), 4, 2, QString::fromStdString(path)), 2);
    const auto r = tvtest::run_tool({"exrheader", path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("R, 32-bit floating-point"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("B, 32-bit floating-point"), std::string::npos);
    EXPECT_EQ(r.out.find("A, "), std::string::npos) << "no alpha channel";
    // Values lie in 0..1 and span it (read back through the OpenEXR library).
    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    ASSERT_EQ(dw.max.x - dw.min.x + 1, 4);
    std::vector<float> px(3 * 8);
    Imf::FrameBuffer fb;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data() + c),
                                       3 * sizeof(float), 12 * sizeof(float)));
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    float lo = 2, hi = -1;
    for (float v : px) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_GT(hi, 0.5f);
    // No luminance range: -1 and no file.
    const std::string flat = (dir / "flat.exr").string();
    EXPECT_EQ(batchtool::saveAsExr(smallRgbe(true), 4, 2, QString::fromStdString(flat)), -1);
    EXPECT_FALSE(std::filesystem::exists(flat));
    EXPECT_EQ(batchtool::saveAsExr(QByteArray(5, 0), 4, 2, QString::fromStdString(flat)), -1);
    // "WriteExrViaMacAPI" "NO": the converter wq_exr2 writes the file.
    UserDefaults::standard().setObject("WriteExrViaMacAPI", "NO");
    const std::string viaTool = (dir / "tool.exr").string();
    EXPECT_EQ(batchtool::saveAsExr(smallRgbe(false), 4, 2, QString::fromStdString(viaTool)), 0);
    EXPECT_EQ(tvtest::run_tool({"exrheader", viaTool}).exitCode, 0);
    UserDefaults::standard().removeObject("WriteExrViaMacAPI");
}

// A tall RgbeImage with a smooth range of mantissas and exponents, some
// pixels black (exponent 0) and some outside the range scan's exponents.
QByteArray rampRgbe(int w, int h) {
    QByteArray b(4 * w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c)
                b[4 * w * y + c * w + x] = char(128 + (x * 7 + y * 3 + c * 11) % 128);
            const int e = (x + y) % 37 == 0 ? 0 : (y % 53 == 0 ? 220 : 110 + (x + 2 * y) % 40);
            b[4 * w * y + 3 * w + x] = char(e);
        }
    return b;
}

// A saturated colour brighter than the brightest luminance keeps its hue:
// its channels stay in their ratio above 1, where a clip to 1 would turn a
// deep orange towards yellow. Whatever the range, every value is a number.
TEST(OpenExr, HighlightsAboveWhiteKeepTheirValues) {
    // Pixel 0: grey, the darkest luminance; pixel 1: orange (red 250, green
    // 120, blue 10), whose luminance (54 r + 183 g + 19 b) / 256 is below
    // the grey of pixel 2, the brightest.
    const int w = 3;
    QByteArray rgbe(4 * w, 0);
    const uint8_t mant[3][3] = {{128, 128, 128}, {250, 120, 10}, {200, 200, 200}};
    for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) rgbe[c * w + x] = char(mant[x][c]);
        rgbe[3 * w + x] = char(130);
    }
    const auto* px = reinterpret_cast<const uint8_t*>(rgbe.constData());
    float lo = 0, hi = 0;
    ASSERT_TRUE(batchtool::rgbeLuminanceRange(w, 1, px, 1, &lo, &hi));
    std::vector<float> out(3 * w, -1.0f);
    batchtool::rgbeRowsToUnit(w, px, 0, 1, lo, hi, 1, out.data());
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[6], 1.0f);
    EXPECT_GT(out[3], 1.0f) << "the orange's red lies above the normalised white";
    const float t = hi / 200.0f;  // one mantissa step at exponent 130
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(out[size_t(3 + c)], std::max(0.0f, (mant[1][c] * t - lo) / (hi - lo)), 1e-5f)
            << c;
    // A range too narrow for floats: infinities and NaN become numbers.
    for (const float top : {lo, std::nextafter(lo, 1.0f)}) {
        std::fill(out.begin(), out.end(), -1.0f);
        batchtool::rgbeRowsToUnit(w, px, 0, 1, lo, top, 1, out.data());
        for (float v : out) {
            EXPECT_TRUE(std::isfinite(v)) << v;
            EXPECT_GE(v, 0.0f);
        }
    }
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The threaded conversion gives hdr2cgbuf's values (the one-thread
// reference) up to 1; above, where the reference clips to 1, the file keeps
// the value. The file is written in bands of rows: the same bytes on any
// thread count, across band edges.
TEST(OpenExr, ThreadedBandsMatchTheReference) {
    const int w = 23, h = 1100;  // more rows than one band
    const QByteArray rgbe = rampRgbe(w, h);
    std::vector<float> reference(size_t(4) * w * h, -1.0f);
    QByteArray writable = rgbe;
    ASSERT_EQ(hdr2cgbuf(w, h, reinterpret_cast<uint8_t*>(writable.data()), reference.data()), h);
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        float lo = 0, hi = 0;
        ASSERT_TRUE(batchtool::rgbeLuminanceRange(
            w, h, reinterpret_cast<const uint8_t*>(rgbe.constData()), threads, &lo, &hi));
        std::vector<float> rows(size_t(3) * w * (h - 300));
        batchtool::rgbeRowsToUnit(w, reinterpret_cast<const uint8_t*>(rgbe.constData()), 300, h, lo,
                                  hi, threads, rows.data());
        size_t above = 0;
        for (int64_t i = 0; i < int64_t(w) * (h - 300); ++i)
            for (int c = 0; c < 3; ++c) {
                const float v = rows[size_t(3 * i + c)];
                ASSERT_EQ(std::min(v, 1.0f), reference[size_t(4 * (i + 300 * w) + c)])
                    << "pixel " << i << " channel " << c;
                above += v > 1.0f ? 1 : 0;
            }
        EXPECT_GT(above, 0u) << "the ramp's brightest rows lie above the normalised white";
    }
    tvtest::TempDir dir;
    std::string first;
    for (int threads : {1, 2, 8}) {
        const std::string path = (dir / ("t" + std::to_string(threads) + ".exr")).string();
        ASSERT_EQ(batchtool::writeExrFile(rgbe, w, h, QString::fromStdString(path), threads), h);
        const std::string bytes = fileBytes(path);
        ASSERT_FALSE(bytes.empty());
        if (first.empty())
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << threads << " threads wrote other bytes";
    }
    // The values read back are the reference's.
    Imf::InputFile in((dir / "t8.exr").c_str());
    std::vector<float> px(size_t(3) * w * h);
    Imf::FrameBuffer fb;
    const char* names[3] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data() + c),
                                       3 * sizeof(float), size_t(3) * w * sizeof(float)));
    in.setFrameBuffer(fb);
    in.readPixels(0, h - 1);
    for (int64_t i = 0; i < int64_t(w) * h; ++i)
        ASSERT_EQ(std::min(px[size_t(3 * i + 1)], 1.0f), reference[size_t(4 * i + 1)]) << i;
    // No luminance range: refused before any file is made.
    float lo = 0, hi = 0;
    EXPECT_FALSE(batchtool::rgbeLuminanceRange(
        4, 2, reinterpret_cast<const uint8_t*>(smallRgbe(true).constData()), 4, &lo, &hi));
    EXPECT_EQ(batchtool::writeExrFile(smallRgbe(true), 4, 2,
                                      QString::fromStdString((dir / "f.exr").string()), 4),
              -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "f.exr"));
}

TEST(MetadataCopy, Refusals) {
    tvtest::TempDir dir;
    std::ofstream(dir / "src.jpg") << "x";
    const QString src = QString::fromStdString((dir / "src.jpg").string());
    EXPECT_EQ(batchtool::copyMetadataFrom(src, QString::fromStdString((dir / "none.jpg").string())),
              -1);
    EXPECT_EQ(batchtool::copyMetadataFrom(QString(), src), -1);
    batchtool::setToolFolder(QString::fromStdString(dir.path().string()));
    EXPECT_EQ(batchtool::copyMetadataFrom(src, src), -5);  // no metadata/exiftool there
    batchtool::setToolFolder(QString());
}

// batchrunner hands exiftool's status back as it is, runs it with -m (minor
// warnings unsaid) and hands what it still says to the caller for the
// report, or why it failed in words where it said nothing; nothing reaches
// standard output, standard error only a diagnostic.
TEST(MetadataCopy, ExifToolStatusAndMessagesGoToTheCaller) {
    tvtest::TempDir dir;
    std::filesystem::create_directories(dir / "metadata");
    std::ofstream(dir / "src.jpg") << "x";
    std::ofstream(dir / "dest.jpg") << "y";
    const QString src = QString::fromStdString((dir / "src.jpg").string());
    const QString dest = QString::fromStdString((dir / "dest.jpg").string());
    const std::string args = (dir / "args").string();
    struct Case {
        const char* script;
        int status;
        const char* problem;
    };
    const Case cases[] = {
        {"echo '    1 image files updated'; echo 'Warning: Error rebuilding maker notes' >&2", 0,
         "Warning: Error rebuilding maker notes"},
        {"echo 'Error: Not a valid JPG' >&2; echo 'Error: second' >&2; exit 3", 3,
         "Error: Not a valid JPG; Error: second"},
        {"exit 2", 2, "exiftool ended with status 2 without saying why"},
        {"echo '    0 image files updated'", 0, ""},
        {"echo 'Error: partly' >&2; kill -SEGV $$", -6,
         "exiftool was ended by signal 11 (Segmentation fault): Error: partly"},
        {"kill -XFSZ $$", -6, "exiftool was ended by signal 25 (File size limit exceeded)"},
        // Not a program the system can start.
        {nullptr, -6, "exiftool could not be started ("},
    };
    batchtool::setToolFolder(QString::fromStdString(dir.path().string()));
    for (const Case& c : cases) {
        const auto tool = dir / "metadata" / "exiftool";
        std::filesystem::remove(tool);
        if (c.script)
            std::ofstream(tool) << "#!/bin/sh\necho \"$@\" > '" << args << "'\n"
                                << c.script << "\n";
        else
            std::ofstream(tool) << "#!/nonexistent/interpreter\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        QString problem;
        const int status = batchtool::copyMetadataFrom(src, dest, &problem);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string script = c.script ? c.script : "(cannot start)";
        SCOPED_TRACE(script);
        EXPECT_EQ(status, c.status);
        if (c.script) {
            EXPECT_EQ(problem.toStdString(), c.problem);
        } else {
            // The rest is the system's reason.
            EXPECT_EQ(problem.toStdString().rfind(c.problem, 0), 0u) << problem.toStdString();
            EXPECT_GT(problem.size(), int(std::strlen(c.problem)) + 3) << problem.toStdString();
            continue;
        }
        // Only as a diagnostic (tests echo them; a user's run shows none,
        // see the quiet run of test_run.cpp).
        if (!err.empty()) {
            EXPECT_EQ(err.rfind("tonvantara: ", 0), 0u) << err;
        }
        EXPECT_EQ(out, "");
        std::ifstream given(args);
        std::string line;
        std::getline(given, line);
        EXPECT_EQ(line.rfind("-overwrite_original", 0), 0u) << line;
        EXPECT_NE(line.find(" -m "), std::string::npos) << line;
    }
    batchtool::setToolFolder(QString());
}

// An exiftool killed while it writes leaves its half-written copy beside the
// file, which a later exiftool refuses to overwrite: the copy removes it, but
// never such a file that was there before it ran.
TEST(MetadataCopy, AKilledExifToolLeavesNoHalfWrittenCopy) {
    tvtest::TempDir dir;
    std::filesystem::create_directories(dir / "metadata");
    std::ofstream(dir / "src.jpg") << "x";
    const auto tool = dir / "metadata" / "exiftool";
    std::ofstream(tool) << "#!/bin/sh\nfor last; do :; done\n"
                           "printf 'half a copy' > \"${last}_exiftool_tmp\"\nkill -KILL $$\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    batchtool::setToolFolder(QString::fromStdString(dir.path().string()));
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "a leftover of its own before" : "none before");
        const auto dest = dir / (before ? "kept.jpg" : "dest.jpg");
        std::ofstream(dest) << "y";
        const auto leftover = dir / (dest.filename().string() + "_exiftool_tmp");
        if (before) std::ofstream(leftover) << "not this copy's";
        QString problem;
        EXPECT_EQ(batchtool::copyMetadataFrom(QString::fromStdString((dir / "src.jpg").string()),
                                              QString::fromStdString(dest.string()), &problem),
                  -6);
        EXPECT_EQ(problem.toStdString(), "exiftool was ended by signal 9 (Killed)");
        EXPECT_EQ(std::filesystem::exists(leftover), before);
    }
    batchtool::setToolFolder(QString());
}

// An exiftool that cannot start because no descriptor is left is named by
// that, the error of the pipes to it, never by an errno that something done
// meanwhile left behind: here the warning Qt prints about the pipe, through
// a message handler that looks for a file that is not there.
TEST(MetadataCopy, AStartWithoutDescriptorsIsNamedByTheCallThatFailed) {
    tvtest::TempDir dir;
    std::filesystem::create_directories(dir / "metadata");
    std::ofstream(dir / "src.jpg") << "x";
    std::ofstream(dir / "dest.jpg") << "y";
    const auto tool = dir / "metadata" / "exiftool";
    std::ofstream(tool) << "#!/bin/sh\necho '    1 image files updated'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    batchtool::setToolFolder(QString::fromStdString(dir.path().string()));
    const QtMessageHandler before = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) { errno = ENOENT; });
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor is the limit: none is left.
    const int lowest = ::dup(0);
    ::close(lowest);
    struct rlimit none = saved;
    none.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    QString problem;
    const int status =
        batchtool::copyMetadataFrom(QString::fromStdString((dir / "src.jpg").string()),
                                    QString::fromStdString((dir / "dest.jpg").string()), &problem);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    qInstallMessageHandler(before);
    batchtool::setToolFolder(QString());
    EXPECT_EQ(status, -6);
    EXPECT_EQ(problem.toStdString(), "exiftool could not be started (Too many open files)");
}

TEST(ExportFolder, OnlyAFolderNamedLikeTheExportIsRemoved) {
    tvtest::TempDir dir;
    struct Case {
        const char* folder;
        bool removed;
    };
    const Case cases[] = {
        {"LRExport2Tonvantara_5", true},
        {"lrexport2tonvantara", true},
        {"x-LrExport2TONVANTARA-y", true},
        {"lrexport2tonvantara_1/user photos", false},  // only higher up: kept
        {"exports", false},
    };
    for (const Case& c : cases) {
        const auto folder = dir / c.folder;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "a.jpg") << "x";
        std::vector<QString> log;
        const int use = batchtool::takeLightroomExportFolder(
            {QString::fromStdString((folder / "a.jpg").string())});
        const PrivateFolders::HostFolderEnd r = batchtool::removeLightroomExportFolder(
            use, [&](const QString& l) { log.push_back(l); });
        EXPECT_EQ(r, c.removed ? PrivateFolders::HostFolderEnd::Removed
                               : PrivateFolders::HostFolderEnd::NotUsed)
            << c.folder;
        EXPECT_EQ(std::filesystem::exists(folder), !c.removed) << c.folder;
        if (c.removed) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_TRUE(log[0].startsWith("Removed temporary Lightroom export folder: "));
        }
    }
}

// A link named like the export is not the host's folder: what it leads to
// keeps everything, and the log says why the folder was not removed. A
// folder gone before the run's end is no failure and logs nothing.
TEST(ExportFolder, ALinkNamedLikeTheExportIsNotFollowedAndAGoneFolderIsNoFailure) {
    tvtest::TempDir dir;
    const auto mine = dir / "my photographs";
    std::filesystem::create_directories(mine);
    std::ofstream(mine / "a.jpg") << "x";
    const auto link = dir / "lrexport2tonvantara_link";
    std::filesystem::create_directory_symlink(mine, link);
    std::vector<QString> log;
    const auto sink = [&](const QString& l) { log.push_back(l); };
    int use =
        batchtool::takeLightroomExportFolder({QString::fromStdString((link / "a.jpg").string())});
    EXPECT_EQ(batchtool::removeLightroomExportFolder(use, sink),
              PrivateFolders::HostFolderEnd::Kept);
    EXPECT_TRUE(std::filesystem::exists(mine / "a.jpg"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].toStdString(), "Kept temporary Lightroom export folder: " + link.string() +
                                        " (it is a symbolic link, not the host's folder)");
    const auto host = dir / "lrexport2tonvantara_gone";
    std::filesystem::create_directories(host);
    std::ofstream(host / "a.jpg") << "x";
    use = batchtool::takeLightroomExportFolder({QString::fromStdString((host / "a.jpg").string())});
    std::filesystem::remove_all(host);
    log.clear();
    EXPECT_EQ(batchtool::removeLightroomExportFolder(use, sink),
              PrivateFolders::HostFolderEnd::Gone);
    EXPECT_EQ(log, std::vector<QString>{});
}

}  // namespace

namespace {

// A small JPEG from the engine's writer, as the results are written.
void writeSmallJpeg(const std::filesystem::path& path, uint8_t grey) {
    constexpr int kSide = 16;
    const ImageInfoRecord rec{kSide, kSide, 3, 8, 72, 72, 0, 0, 0, 0, 1, 0, 0};
    const std::vector<uint8_t> pixels(size_t(kSide * kSide * 3), grey);
    ASSERT_EQ(WQwritejpg(path.c_str(), 90, &rec, kSide * 3, nullptr, nullptr, nullptr, 0, nullptr,
                         0, nullptr, pixels.data()),
              kSide);
}

QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

// A copy made by the kept exiftool after its warm-up writes the same bytes,
// status and messages as a new exiftool; a destination it cannot write
// fails the same way.
TEST(MetadataCopy, KeptExifToolCopiesAsANewOne) {
    TV_REQUIRE_TOOL("exiftool");
    tvtest::TempDir dir;
    writeSmallJpeg(dir / "src.jpg", 200);
    ASSERT_EQ(
        tvtest::run_tool({"exiftool", "-q", "-overwrite_original", "-Make=Kamera",
                          "-ExposureTime=1/8", "-FNumber=5.6", "-ISO=200", "-GPSLatitude=45.43",
                          "-GPSLatitudeRef=N", "-Orientation#=6", (dir / "src.jpg").string()})
            .exitCode,
        0);
    std::filesystem::create_directories(dir / "bin" / "metadata");
    std::string exiftool = tvtest::run_tool({"which", "exiftool"}).out;
    exiftool.erase(exiftool.find_last_not_of('\n') + 1);
    std::filesystem::create_symlink(exiftool, dir / "bin" / "metadata" / "exiftool");
    batchtool::setToolFolder(q(dir / "bin"));
    struct Case {
        const char* name;
        bool jpeg;  // false: a text file named .jpg
    };
    for (const Case c : {Case{"a.jpg", true}, Case{"b.jpg", false}}) {
        for (const char* way : {"new", "kept"}) {
            const auto dest = dir / (std::string(way) + "_" + c.name);
            if (c.jpeg)
                writeSmallJpeg(dest, 60);
            else
                std::ofstream(dest) << "not a photograph";
        }
        batchtool::ExifToolSession session;
        ASSERT_TRUE(batchtool::startMetadataCopy(session, q(dir / "src.jpg"), [](const QString& p) {
            writeSmallJpeg(p.toStdString(), 128);
            return true;
        }));
        QString byNew, byKept;
        const int statusNew = batchtool::copyMetadataFrom(
            q(dir / "src.jpg"), q(dir / ("new_" + std::string(c.name))), &byNew);
        const int statusKept = batchtool::copyMetadataFrom(
            q(dir / "src.jpg"), q(dir / ("kept_" + std::string(c.name))), &byKept, &session);
        EXPECT_TRUE(session.running()) << c.name;
        EXPECT_EQ(statusKept, statusNew) << c.name;
        // The messages name their own file.
        EXPECT_EQ(byKept.replace(QStringLiteral("kept_"), QStringLiteral("new_")).toStdString(),
                  byNew.toStdString())
            << c.name;
        EXPECT_EQ(statusNew == 0, c.jpeg) << c.name << ": " << byNew.toStdString();
        EXPECT_TRUE(tvtest::read_file(dir / ("kept_" + std::string(c.name))) ==
                    tvtest::read_file(dir / ("new_" + std::string(c.name))))
            << c.name;
        if (c.jpeg) {
            const auto r = tvtest::run_tool(
                {"exiftool", "-s3", "-Make", "-Software", (dir / "kept_a.jpg").string()});
            EXPECT_EQ(r.out, "Kamera\nTonvantara Batch Plugin\n");
        }
    }
    batchtool::setToolFolder(QString());
}

namespace {

// While it lives, a program this thread starts runs before it until that
// program waits or ends: the thread keeps to the processor it is on, in
// first-in first-out order (its children with it), which nothing of the
// ordinary share takes from them. A child that ends at once has then ended
// before its start returns. Needs the right to set that order (root, or a
// real-time priority limit).
class ChildrenFirst {
  public:
    ChildrenFirst() {
        CPU_ZERO(&was_);
        const int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof was_, &was_) != 0) return;
        policy_ = sched_getscheduler(0);
        sched_getparam(0, &param_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_param first{};
        first.sched_priority = 1;
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0 &&
              sched_setscheduler(0, SCHED_FIFO, &first) == 0;
    }
    ~ChildrenFirst() {
        if (policy_ < 0) return;
        sched_setscheduler(0, policy_, &param_);
        sched_setaffinity(0, sizeof was_, &was_);
    }
    ChildrenFirst(const ChildrenFirst&) = delete;
    ChildrenFirst& operator=(const ChildrenFirst&) = delete;
    bool ok() const { return ok_; }

  private:
    cpu_set_t was_;
    int policy_ = -1;
    sched_param param_{};
    bool ok_ = false;
};

}  // namespace

// What exiftool would read otherwise on a line of its own is never sent:
// such a copy, and one from an exiftool that went away, is made by a new
// exiftool. A kept exiftool that ends at once gives the same answer
// whether it ended before its start sent the warm-up or after: started,
// and the copy made by a new one.
TEST(MetadataCopy, UnsendableOrLostCopiesFallBack) {
    tvtest::TempDir dir;
    std::filesystem::create_directories(dir / "metadata");
    std::ofstream(dir / "src.jpg") << "x";
    const std::string args = (dir / "args").string();
    // Kept mode ends at once; a one-off copy notes its arguments.
    const auto tool = dir / "metadata" / "exiftool";
    std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = -stay_open ] && exit 0\necho \"$@\" > '" << args
                        << "'\necho '    1 image files updated'\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    batchtool::setToolFolder(q(dir.path()));
    for (const bool goneFirst : {false, true})
        for (const char* name : {"plain.jpg", "line\n-break.jpg", "cr\r.jpg"}) {
            SCOPED_TRACE(std::string(name) + (goneFirst ? ", the tool gone before the warm-up"
                                                        : ", the tool ending as it likes"));
            std::filesystem::remove(args);
            std::ofstream(dir / name) << "y";
            batchtool::ExifToolSession session;
            bool started = false;
            if (goneFirst) {
                const ChildrenFirst first;
                if (!first.ok()) GTEST_SKIP() << "this thread cannot yield to its children";
                started = batchtool::startMetadataCopy(session, q(dir / "src.jpg"),
                                                       [](const QString&) { return true; });
            } else {
                started = batchtool::startMetadataCopy(session, q(dir / "src.jpg"),
                                                       [](const QString&) { return true; });
            }
            ASSERT_TRUE(started);
            EXPECT_EQ(
                batchtool::copyMetadataFrom(q(dir / "src.jpg"), q(dir / name), nullptr, &session),
                0);
            std::ifstream given(args);
            std::string line;
            std::getline(given, line);
            EXPECT_EQ(line.rfind("-overwrite_original -tagsfromfile", 0), 0u) << line;
        }
    for (const char* arg : {"", "#x", " x", "a\nb", "a\rb"})
        EXPECT_FALSE(batchtool::ExifToolSession::sendable(QString::fromLatin1(arg))) << arg;
    EXPECT_TRUE(batchtool::ExifToolSession::sendable(QStringLiteral("/a b/c%#.jpg ")));
    // A source with '%' goes through the ordinary copy's link.
    std::ofstream(dir / "src%d.jpg") << "x";
    batchtool::ExifToolSession session;
    EXPECT_FALSE(batchtool::startMetadataCopy(session, q(dir / "src%d.jpg"),
                                              [](const QString&) { return true; }));
    EXPECT_FALSE(session.running());
    batchtool::setToolFolder(QString());
}

// Another user of the results folder swaps the names of the unfinished
// results (the renderings and the HDR file) while the run writes them: the
// run fails with the reason and publishes nothing under those names.
TEST(PendingResults, SwappedNamesEndTheRunWithAReason) {
    namespace fs = std::filesystem;
    tvtest::TempDir dir;
    ASSERT_EQ(tvtest::run_tool({TV_MAKE_PRESET, (dir / "zode.xmp").string(), "2"}).exitCode, 0);
    QStringList photos;
    for (int k = 0; k < 3; ++k) {
        const fs::path p = dir / ("p" + std::to_string(k) + ".jpg");
        ASSERT_GT(tvtest::write_test_jpeg(p, 96, 64, 0.5f + 0.5f * k), 0);
        photos << q(p);
    }
    // Each swap moves the folder away to `aside` first.
    struct Swap {
        const char* what;
        std::function<void(const fs::path& folder, const fs::path& file, const fs::path& aside)>
            make;
    };
    const std::vector<Swap> swaps = {
        {"a link to another folder",
         [&](const fs::path& folder, const fs::path& file, const fs::path& aside) {
             fs::rename(folder, aside);
             fs::create_directories(aside.string() + "-other");
             std::ofstream(aside.string() + "-other/" + file.filename().string()) << "planted";
             fs::create_directory_symlink(aside.string() + "-other", folder);
         }},
        {"another folder",
         [&](const fs::path& folder, const fs::path& file, const fs::path& aside) {
             fs::rename(folder, aside);
             fs::create_directory(folder);
             std::ofstream(folder / file.filename()) << "planted";
         }},
        {"nothing", [&](const fs::path& folder, const fs::path&,
                        const fs::path& aside) { fs::rename(folder, aside); }},
    };
    struct Output {
        QStringList options;
        std::vector<std::string> names;
    };
    const std::vector<Output> outputs = {{{"-s", "jpg"}, {"r.jpg"}},
                                         {{"-s", "tif", "-h", "exr"}, {"r.tif", "r.exr"}}};
    for (const Output& o : outputs) {
        for (const Swap& swap : swaps) {
            SCOPED_TRACE(o.options.join(' ').toStdString() + ", replaced by " + swap.what);
            const fs::path out = dir / "out", aside = dir / "aside";
            fs::remove_all(out);
            fs::remove_all(aside);
            fs::create_directories(out);
            fs::create_directories(aside);
            std::mutex mutex;
            std::set<const tvbatch::PendingResult*> swapped;
            tvbatch::PendingResult::setCheckHook([&](const tvbatch::PendingResult& p) {
                const std::lock_guard<std::mutex> lock(mutex);
                if (!swapped.insert(&p).second) return;
                swap.make(p.folderPath().toStdString(), p.hiddenPath().toStdString(),
                          aside / std::to_string(swapped.size()));
            });
            const batchtool::CommandLine cl = batchtool::parseCommandLine(
                QStringList{"-i3"} + photos +
                QStringList{"-x", q(dir / "zode.xmp"), "-o", q(out / "r.jpg")} + o.options);
            ASSERT_EQ(cl.status, 0) << cl.err.toStdString();
            QString report;
            int result = 0;
            {
                batchtool::BatchProcess process;
                process.setBatchSettingsDico(cl.settings);
                process.setFilteredPathList(cl.photos);
                process.setGivenCount(cl.givenCount);
                process.setResPath(cl.outputPath);
                process.setReportSink([&](const QString& piece) { report += piece; });
                result = process.runBatch();
            }
            tvbatch::PendingResult::setCheckHook(nullptr);
            EXPECT_EQ(swapped.size(), o.names.size());
            EXPECT_NE(result, 0) << report.toStdString();
            EXPECT_NE(report.indexOf("was replaced or removed"), -1) << report.toStdString();
            EXPECT_EQ(report.indexOf("successfully completed"), -1) << report.toStdString();
            for (const auto& e : fs::directory_iterator(out))
                EXPECT_EQ(e.path().filename().string()[0], '.') << "published: " << e.path();
        }
    }
}

// The outside programs (exiftool, wq_exr2) start through the same
// preparation. Started from a thread that blocks and ignores signals and
// holds a descriptor without close-on-exec, the program sees none of that;
// and it ends when the process that started it ends, even by SIGKILL.
TEST(ChildProcesses, StartCleanAndEndWithTheirParent) {
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // no close-on-exec
    sigset_t held, old;
    sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&held, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &old), 0);
    // batchrunner ignores SIGXFSZ (QProcess itself puts SIGPIPE back).
    struct sigaction ignore {};
    struct sigaction oldXfsz {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &oldXfsz);
    // Programs that leave their masks and descriptors as they find them.
    const auto runPrepared = [](const QString& program, const QStringList& args) {
        QProcess p;
        ChildProcesses::prepare(p);
        p.setProgram(program);
        p.setArguments(args);
        p.start(QIODevice::ReadOnly);
        p.waitForFinished(-1);
        return QString::fromLocal8Bit(p.readAllStandardOutput());
    };
    const QString masks = runPrepared("/bin/cat", {"/proc/self/status"});
    const QString fds = runPrepared("/bin/ls", {"/proc/self/fd"});
    ::sigaction(SIGXFSZ, &oldXfsz, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaked[0]);
    ::close(leaked[1]);
    EXPECT_TRUE(masks.contains("SigBlk:\t0000000000000000")) << masks.toStdString();
    EXPECT_TRUE(masks.contains("SigIgn:\t0000000000000000")) << masks.toStdString();
    // Its standard ones, and the folder ls reads.
    EXPECT_EQ(fds.split("\n", Qt::SkipEmptyParts).join(" ").toStdString(), "0 1 2 3");

    // A parent that starts a program and is killed: the program ends too.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ::close(report[0]);
        QProcess sleeper;
        ChildProcesses::prepare(sleeper);
        sleeper.setProgram("/bin/sleep");
        sleeper.setArguments({"300"});
        sleeper.start(QIODevice::NotOpen);
        const pid_t pid = sleeper.waitForStarted(-1) ? pid_t(sleeper.processId()) : 0;
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
        ::raise(SIGKILL);
    }
    ::close(report[1]);
    pid_t sleeper = 0;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), ssize_t(sizeof sleeper));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_GT(sleeper, 0);
    // Gone, or a zombie that the new parent has not reaped yet.
    const auto running = [sleeper] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running()) << "sleep " << sleeper << " outlived its parent";
    if (running()) ::kill(sleeper, SIGKILL);
}
