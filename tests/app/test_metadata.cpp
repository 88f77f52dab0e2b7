// Capture metadata: relative exposures, exposure-data check, the EXIF
// walker against exiftool on real photographs, and the lens lookup's
// decisions.
#include "MetaData.h"
#include "exiftool.h"
#include "test_support.h"
#include "wq_metadata.h"

#include <QLocale>

#include <cmath>
#include <cstring>
#include <map>

namespace {

// Builds a metadata record from pairs of slot number and value. The memset matters because the
// slots left out must read as zero, which is how the tests state a missing value. The slot number
// is not checked, so it has to lie inside m.v.
QByteArray record(std::initializer_list<std::pair<int, int32_t>> entries) {
    MetadataBuf m;
    std::memset(&m, 0, sizeof m);
    for (auto [i, v] : entries) m.v[i] = v;
    return QByteArray(reinterpret_cast<const char*>(&m), sizeof m);
}

// Slots 0 and 1 hold the exposure time as a fraction, 2 and 3 the f-number, 5 the ISO and 4 a
// value entered by hand in thousandths of a stop, so -2000 gives 2^-2 = 0.25.
TEST(MetaData, RelativeExposureTable) {
    const auto ev = MetaData::getEV({
        record({{0, 1}, {1, 100}, {2, 8}, {3, 1}, {5, 100}}),  // 1/100 s f/8 ISO 100
        record({{0, 1}, {1, 25}, {2, 8}, {3, 1}, {5, 100}}),   // 1/25 s: 4 x the light
        record({{0, 1}, {1, 25}, {2, 4}, {3, 1}, {5, 400}}),   // f/4, ISO 400: 16 x that
        record({{0, 1}, {1, 100}}),                            // no f-number: f/8; no ISO: 100
        record({{4, -2000}}),                                  // entered by hand: 2^-2
        record({{0, 5}}),                                      // only the denominator is 0
        QByteArray(10, '\0'),                                  // too short: all zero, 2^0
    });
    ASSERT_EQ(ev.size(), 7u);
    // Light grows with time and ISO and falls with the square of the f-number: 0.01 * 100 *
    // 20.64516 / 64 is about 0.3226.
    EXPECT_FLOAT_EQ(ev[0], 0.01f * 100 * 20.64516f / 64);
    EXPECT_FLOAT_EQ(ev[1] / ev[0], 4.0f);
    // Two stops from f/8 to f/4 (64 / 16 = 4) times ISO 400 over 100 (4) make 16, at the same 1/25
    // s.
    EXPECT_FLOAT_EQ(ev[2] / ev[1], 16.0f);
    EXPECT_FLOAT_EQ(ev[3], ev[0]);
    EXPECT_FLOAT_EQ(ev[4], 0.25f);
    // A numerator without a denominator counts as no light at all, unlike a record with both at
    // zero, which falls back to the value in slot 4.
    EXPECT_EQ(ev[5], 0.0f);
    EXPECT_FLOAT_EQ(ev[6], 1.0f);
}

// The answer is 0 unless both halves of the exposure time are set. With them, slot 6 decides
// between 1 and 2. An empty array must be answered too, not read as a record.
TEST(MetaData, ExposureDataPresent) {
    EXPECT_EQ(MetaData::scanExif(record({{0, 1}, {1, 60}, {6, 2}})), 2);
    EXPECT_EQ(MetaData::scanExif(record({{0, 1}, {1, 60}})), 1);
    EXPECT_EQ(MetaData::scanExif(record({{0, 0}, {1, 60}, {6, 2}})), 0);
    EXPECT_EQ(MetaData::scanExif(record({{0, 1}, {1, 0}})), 0);
    EXPECT_EQ(MetaData::scanExif(QByteArray()), 0);
}

// getMetaData on each real photograph against exiftool -n -j.
TEST(MetaData, ExifWalkerAgreesWithExiftoolOnRealPhotographs) {
    TV_REQUIRE_TESTDATA();
    TV_REQUIRE_TOOL("exiftool");
    std::vector<std::filesystem::path> files;
    for (const char* sub :
         {"jpeg", "brackets/venice_handheld_aeb", "brackets/sony_rx100m6_sequence"})
        for (const auto& e : std::filesystem::directory_iterator(tvtest::shared_testdata() / sub))
            if (e.path().extension() != ".md") files.push_back(e.path());
    // One exiftool run for all files; its JSON array is cut into one object
    // per file.
    std::vector<std::string> argv{"exiftool",
                                  "-n",
                                  "-j",
                                  "-G1",
                                  "-ExifIFD:ExposureTime",
                                  "-ExifIFD:FNumber",
                                  "-ExifIFD:ISO",
                                  "-ExifIFD:FocalLength",
                                  "-IFD0:Model",
                                  "-ExifIFD:DateTimeOriginal",
                                  "-IFD1:ThumbnailOffset",
                                  "-IFD1:ThumbnailLength"};
    for (const auto& f : files) argv.push_back(f.string());
    const tvtest::ToolResult r = tvtest::run_tool(argv);
    std::map<std::string, std::map<std::string, std::string>> byFile;
    // An object ends at a brace that begins a line. The search resumes from that end, so a brace
    // inside a value is not taken for the start of another object.
    for (size_t pos = 0; (pos = r.out.find('{', pos)) != std::string::npos;) {
        const size_t end = r.out.find("\n}", pos);
        auto tags = tvtest::parse_exiftool_json(r.out.substr(pos, end - pos + 2));
        byFile[tags["SourceFile"]] = tags;
        pos = end;
    }
    // The lookup by path below would quietly make an empty tag set for a file exiftool did not
    // report, and its checks would then be skipped.
    ASSERT_EQ(byFile.size(), files.size()) << r.err;
    int withExposure = 0;
    for (const auto& f : files) {
        const auto bytes = tvtest::read_file(f);
        const QByteArray rec = MetaData::getMetaData(
            QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
        ASSERT_EQ(rec.size(), 240);
        MetadataBuf m;
        std::memcpy(&m, rec.constData(), sizeof m);
        const auto& tags = byFile[f.string()];
        SCOPED_TRACE(f.filename().string());
        auto has = [&](const char* k) { return tags.count(k) && !tags.at(k).empty(); };
        if (has("ExifIFD:ExposureTime")) {
            const double want = std::stod(tags.at("ExifIFD:ExposureTime"));
            // The limit is the largest signed 32-bit number, which the numerator in slot 0 cannot
            // exceed. The rest of this file's tags are not compared.
            if (want > 2147483647.0) {
                // A broken value beyond the record's signed range: no exposure data.
                EXPECT_EQ(MetaData::scanExif(rec), 0);
                continue;
            }
            ASSERT_NE(m.v[1], 0);
            // The tolerance is relative, a millionth of the exposure, so that short times are held
            // as tightly as long ones: for 1/100 s it is 1e-8 s.
            EXPECT_NEAR(double(m.v[0]) / m.v[1], want, want * 1e-6);
            EXPECT_GE(MetaData::scanExif(rec), 1);
            ++withExposure;
        }
        // A zero denominator means the record holds no f-number. It is passed over here, which
        // also keeps the division defined; the focal length below is treated likewise.
        if (has("ExifIFD:FNumber") && m.v[3] != 0) {
            EXPECT_NEAR(double(m.v[2]) / m.v[3], std::stod(tags.at("ExifIFD:FNumber")), 1e-3);
        }
        if (has("ExifIFD:ISO")) {
            EXPECT_EQ(m.v[5], std::stoi(tags.at("ExifIFD:ISO")));
        }
        if (has("ExifIFD:FocalLength") && m.v[11] != 0) {
            EXPECT_NEAR(double(m.v[10]) / m.v[11], std::stod(tags.at("ExifIFD:FocalLength")), 1e-3);
        }
        if (has("IFD0:Model")) {
            // The model takes 64 bytes from byte 92 and is padded with zeros. The string built
            // here includes the padding, so the next line cuts it at the first zero byte.
            std::string model(reinterpret_cast<const char*>(m.v) + 92, 64);
            model = model.c_str();
            while (!model.empty() && model.back() == ' ') model.pop_back();
            EXPECT_EQ(model, tags.at("IFD0:Model"));
        }
        if (has("ExifIFD:DateTimeOriginal")) {
            // The date follows right after the model, at 92 + 64 = 156. Its 19 characters are the
            // form "YYYY:MM:DD HH:MM:SS"; anything exiftool adds after them is cut off.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.v) + 156, 19),
                      tags.at("ExifIFD:DateTimeOriginal").substr(0, 19));
        }
        if (has("IFD1:ThumbnailOffset") && has("IFD1:ThumbnailLength") &&
            std::stoi(tags.at("IFD1:ThumbnailLength")) > 0) {
            EXPECT_EQ(m.v[16], std::stoi(tags.at("IFD1:ThumbnailOffset")));
            EXPECT_EQ(m.v[17], std::stoi(tags.at("IFD1:ThumbnailLength")));
        }
    }
    // Tags that are absent skip their checks, so without this count the test could pass having
    // compared no exposure.
    EXPECT_GE(withExposure, 10);
}

TEST(MetaData, BrokenAndTruncatedBlocksGiveZerosWithoutReadingPastThem) {
    TV_REQUIRE_TESTDATA();
    const auto bytes = tvtest::read_file(tvtest::shared_testdata() / "jpeg" / "Canon_40D.jpg");
    const QByteArray whole(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    // Every truncation of the EXIF part parses without reading outside it
    // (the sanitizer build checks the reads).
    for (int n = 0; n < 1200; n += 7) MetaData::getMetaData(whole.left(n));
    // The start marker is followed directly by the start of the scan, so there is no EXIF block to
    // find and the record stays all zero.
    const QByteArray none = MetaData::getMetaData(QByteArray("\xFF\xD8\xFF\xDA nothing", 12));
    EXPECT_EQ(none, QByteArray(240, '\0'));
    // A TIFF header in big-endian order, but with 43 where classic TIFF has 42: it is refused, not
    // walked.
    EXPECT_EQ(MetaData::getMetaData(QByteArray("MM\x00\x2B\x00\x00\x00\x08", 8)),
              QByteArray(240, '\0'));
    // A directory chain that points at itself ends.
    QByteArray loop("II*\0\x08\0\0\0\x01\0\x0f\x01\x02\0\x01\0\0\0\0\0\0\0\x08\0\0\0", 26);
    // The 26 bytes are an 8-byte header, a count of one, a 12-byte entry and the offset of the
    // next directory, which is 8 again, the directory just read. A walker that followed it without
    // a limit would never return.
    loop.append(QByteArray(32, '\0'));
    EXPECT_EQ(MetaData::getMetaData(loop).size(), 240);
}

// Encodes texts in the form decodeLensOutput reads: each in hex with a zero byte after it, then
// one more zero byte as the end. "OK" becomes "4f4b" and a zero. An empty text would look like the
// end, so none may be passed.
QByteArray hexTexts(std::initializer_list<const char*> texts) {
    QByteArray out;
    for (const char* t : texts) {
        out += QByteArray(t).toHex();
        out += '\0';
    }
    out += '\0';
    return out;
}

// The first text is the status, the names up to "-" are exact matches and those after it
// compatible lenses. A unique match needs one exact name, the "-" and nothing after it: "OK",
// "Lens A" without the "-" counts as multiple.
TEST(MetaData, LensLookupDecisions) {
    const struct {
        std::initializer_list<const char*> texts;
        const char* status;
        QStringList exact, compatible;
    } cases[] = {
        {{"OK", "Canon EF 50mm f/1.8", "-"}, "UniqueExactMatch", {"Canon EF 50mm f/1.8"}, {}},
        {{"OK", "-", "Lens B"}, "MultipleMatchesOrCompatible", {}, {"Lens B"}},
        {{"NOTFOUND", "-"}, "NoMatchNoCompatible", {}, {}},
        {{"OK", "Lens A"}, "MultipleMatchesOrCompatible", {"Lens A"}, {}},
        {{"OK", "A", "B", "-", "C", "D"}, "MultipleMatchesOrCompatible", {"A", "B"}, {"C", "D"}},
    };
    for (const auto& c : cases) {
        const QByteArray out = hexTexts(c.texts);
        const QStringList texts = MetaData::decodeLensOutput(out.constData(), int(out.size()));
        EXPECT_EQ(texts.size(), qsizetype(c.texts.size()));
        const QVariantMap r = MetaData::lensResultFromTexts(texts);
        EXPECT_EQ(r.value("LensesFoundStatus").toString(), c.status);
        // A list without names must be missing from the map, not present and empty; the value
        // checks below could not tell the two apart.
        EXPECT_EQ(r.contains("ExactMatchLenses"), !c.exact.isEmpty());
        EXPECT_EQ(r.contains("CompatibleLenses"), !c.compatible.isEmpty());
        EXPECT_EQ(r.value("ExactMatchLenses").toStringList(), c.exact);
        EXPECT_EQ(r.value("CompatibleLenses").toStringList(), c.compatible);
    }
    // A status with neither a name nor "-" is an incomplete answer and yields an empty map,
    // without even a LensesFoundStatus.
    EXPECT_TRUE(MetaData::lensResultFromTexts({"OK"}).isEmpty());
    // Output that fills the whole buffer without an end still stops inside it.
    const QByteArray full(64, 'a');
    // The 64 characters hold no zero byte, so the length passed is the only thing that stops the
    // decoder. Whether it keeps the unfinished text or drops it is left open.
    EXPECT_LE(MetaData::decodeLensOutput(full.constData(), int(full.size())).size(), 1);
}

// Each half spoils one condition: first the locale is Japanese with complete data, then the locale
// is restored and the camera model removed. The default locale belongs to the whole process, so it
// must be put back before other tests run.
TEST(MetaData, LensLookupAnswersNothingInJapaneseOrWithoutCameraModel) {
    QVariantMap info;
    info["FocalLength"] = 50.0;
    info["Aperture"] = 1.8;
    QByteArray model(65, '\0');
    std::memcpy(model.data(), "Canon EOS 40D", 13);
    info["CameraModel"] = model;
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    EXPECT_TRUE(MetaData::getMatchingAndCompatibleLensesForFile("/none.jpg", info).isEmpty());
    QLocale::setDefault(saved);
    QVariantMap noModel = info;
    noModel.remove("CameraModel");
    EXPECT_TRUE(MetaData::getMatchingAndCompatibleLensesForFile("/none.jpg", noModel).isEmpty());
}

}  // namespace
