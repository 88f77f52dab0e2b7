// The adjustments window's tests on the Venice bracket of ../shared/testdata
// at a quarter of its size, merged once per suite by the engine: the
// document is the merged HDR image with the photographs as its source dump
// and, at this size, as the preview's reduced photographs too. Suites
// derive from VeniceWindowTest and add their own set-up and tear-down.
#pragma once

#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "MyDocument.h"
#include "PreviewControllers.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_hdr_merge.h"

#include <QByteArray>

#include <cstdint>
#include <string>
#include <vector>

namespace adjtest {

struct Bracket {
    int w = 0, h = 0;
    std::vector<uint8_t> photos;  // 8-bit RGB, one after another
    QByteArray rgbe;              // empty when the bracket did not merge
};

inline Bracket* mergeVenice() {
    auto* b = new Bracket;
    const std::string err = tvtest::decode_bracket(
        tvtest::shared_testdata() / "brackets" / "venice_handheld_aeb",
        {"IMG_4209.jpg", "IMG_4210.jpg", "IMG_4211.jpg"}, 4, b->photos, b->w, b->h);
    if (!err.empty()) return b;
    std::vector<float> times = {1 / 80.f, 1 / 320.f, 1 / 20.f};
    std::vector<float> lut(256);
    HdrMergeStats stats{};
    std::vector<uint8_t> src = b->photos;
    b->rgbe = QByteArray(qint64(4) * b->w * b->h, '\0');
    if (wq_hdr_merge(nullptr, 0, 3, b->w, b->h, 3, -1.0f, 8, 0, lut.data(), times.data(),
                     src.data(), &stats, reinterpret_cast<uint8_t*>(b->rgbe.data())) != b->h)
        b->rgbe.clear();
    return b;
}

class VeniceWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!tvtest::shared_testdata().empty()) bracket_ = mergeVenice();
    }
    static void TearDownTestSuite() {
        delete bracket_;
        bracket_ = nullptr;
    }
    // The defaults in a file of their own, the real preview and adjustments
    // windows beside the fakes, and the document.
    void SetUp() override {
        if (tvtest::shared_testdata().empty())
            GTEST_SKIP() << "shared test data (../shared/testdata) is absent; skipped";
        ASSERT_TRUE(bracket_ && !bracket_->rgbe.isEmpty()) << "the Venice bracket did not merge";
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        UserDefaults::standard().setObject("ShowHistogram", "NO");
        installFakeControllers();
        installPreviewControllers(ShellControllers::shared());
        installAdjustmentsControllers(ShellControllers::shared());
        const Bracket& b = *bracket_;
        dumpPath = QString::fromStdString((tmp / "dump.raw").string());
        tvtest::write_file(tmp / "dump.raw", b.photos.data(), b.photos.size());
        doc.setFileName(QString::fromStdString((tmp / "venice.hdr").string()));
        doc.setDocType("Radiance RGBE");
        doc.setW(b.w), doc.setH(b.h), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(3);
        doc.setImageDataHDR(b.rgbe);
        doc.setSourceImagesDumpPath(dumpPath);
        doc.setBpsSourcePhotos(8);
        // The preview's reduced photographs: the full ones serve at this size.
        doc.setLowResSourceImages(
            QByteArray(reinterpret_cast<const char*>(b.photos.data()), qsizetype(b.photos.size())));
        const int32_t order[3] = {1, 0, 2};
        doc.setOrderedPhotosArr(QByteArray(reinterpret_cast<const char*>(order), sizeof order));
    }

    static inline Bracket* bracket_ = nullptr;
    tvtest::TempDir tmp;
    MyDocument doc;
    QString dumpPath;
};

}  // namespace adjtest
