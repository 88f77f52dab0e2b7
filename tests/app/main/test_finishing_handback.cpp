// A host's tone-mapping run that ends in the Finishing Touch window: the host
// waits on the socket, the user finishes the picture and presses OK, and the
// finished pixels come back to the host through shared memory, byte for byte.
#include "AppDelegate.h"
#include "ControllerWiring.h"
#include "DocumentCommands.h"
#include "FinalTouchController.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PluginServer.h"
#include "SharedMemoryComm.h"
#include "SmallViews.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "app_test_util.h"
#include "host_client.h"
#include "wq_finishing.h"

#include <QCoreApplication>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

using namespace apptest;
namespace fs = std::filesystem;

namespace {

class FinishingHandBack : public ::testing::Test {
  protected:
    void SetUp() override {
        // The real windows and hand-back hooks, but the stand-in adjustments
        // window: the run goes straight on to the Finishing Touch window.
        installFakes(&log);
        const auto fakeAdjustments = ShellControllers::shared().settingsAdjustments;
        installApplicationControllers(&delegate);
        ShellControllers::shared().settingsAdjustments = [this, fakeAdjustments](int nibType) {
            auto made = fakeAdjustments(nibType);
            if (nibType == 1) adjustments.emplace_back(made.get());
            return made;
        };
        UserDefaults::standard().removeObject("FinalTouchSettings");
        UserDefaults::standard().setObject("MaxNumberOfCores", 4);
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        SharedMemoryComm::setWaitTimeoutMs(20000);
        delegate.applicationWillFinishLaunching();
    }
    void TearDown() override {
        if (delegate.pluginServer()) delegate.pluginServer()->stop();
        closeDocumentsAndWindows();
        AlertPresenter::setResponder({});
        SharedMemoryComm::setWaitTimeoutMs(0);
        removeFakeControllers();
    }
    // One run on a copy of `photo` (of `bits` bits a sample): finished with
    // "Medium Contrast" and "Medium Sharpening", then OK.
    void runToTheHost(const fs::path& photo, int bits) {
        const fs::path folder = tmp / "input";
        fs::create_directories(folder);
        fs::copy_file(photo, folder / photo.filename());
        const QString output = QString::fromStdString((tmp / "host_result.tif").string());
        delegate.applicationDidFinishLaunching(QStringList{"tonvantara", "-port", "tv.test.ft"});
        ASSERT_TRUE(delegate.pluginServer() && delegate.pluginServer()->isRunning());
        const QString socket = delegate.pluginServer()->socketPath();

        // The host: a waiting tone-mapping request, then the image.
        std::promise<std::string> replyP;
        std::promise<QByteArray> imageP;
        std::thread host([&] {
            const QByteArray block =
                PluginPort::encodeRequest({{"----", QString::fromStdString(folder.string())},
                                           {"processType", QString("ToneMap")},
                                           {"waitAction", 1},
                                           {"useSharedMemory", 1},
                                           {"outputPath", output},
                                           {"ldrBits", bits}});
            const auto reply = hostclient::send(socket, 1, block, 30000);
            replyP.set_value(reply.value_or("<none>"));
            QByteArray image(32 << 20, '\0');
            const int64_t got =
                SharedMemoryComm::readImageFromSharedBlock(output, image.data(), image.size());
            image.truncate(qsizetype(got));
            imageP.set_value(image);
        });
        auto joinHost = qScopeGuard([&] { host.join(); });
        auto replyF = replyP.get_future();
        auto imageF = imageP.get_future();

        ASSERT_TRUE(waitUntil([&] { return toneMapped() && toneMapped()->imageDataLDR(); },
                              tvtest::kWindowWaitMs));
        MyDocument* doc = toneMapped();
        const std::shared_ptr<WQBitmap> original = doc->imageDataLDR();
        ASSERT_EQ(original->bitsPerSample, bits);
        // The adjustments window's Process hands the run on to this window.
        delegate.setAutomationWaitAction(2);
        DocumentCommands::performPostProcess(*doc, QString());
        const int i = doc->hasWinCtrl("FinalTouch");
        ASSERT_GE(i, 0);
        auto* ft = qobject_cast<FinalTouchController*>(doc->windowControllerAt(i));
        ASSERT_NE(ft, nullptr);
        EXPECT_TRUE(ft->isPsPlugin());
        EXPECT_EQ(delegate.automationWaitAction(), 3);
        ft->changeTabTo(0);
        ft->chooseContrastPreset(4);  // "Medium Contrast"
        ft->changeTabTo(1);
        ft->chooseSharpenPreset(3);  // "Medium Sharpening"

        // What the host must get: at 8 bits the image on screen (it holds
        // every adjustment at full size); at 16 bits the engine's curve and
        // sharpening applied to the original pixels, as OK renders them.
        std::vector<uint8_t> want;
        if (bits == 8) {
            want = doc->imageDataLDR()->pixels;
        } else {
            want = original->pixels;
            const std::vector<uint16_t> curve = ft->curveLUT();
            const float sharp[3] = {float(ft->slider(1, 0)->value()) / 100.0f + 1.0f,
                                    float(ft->slider(1, 1)->value()),
                                    float(ft->slider(1, 2)->value())};
            ASSERT_GT(post_adj(1, original->width, original->height, original->samplesPerPixel, 0,
                               int32_t(original->rowBytes / 2), 16, curve.data(), sharp, nullptr,
                               want.data()),
                      0);
        }
        ASSERT_NE(want, original->pixels);
        // The host still waits.
        EXPECT_EQ(replyF.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

        ft->doneButton()->click();
        const QByteArray image = imageF.get();
        EXPECT_EQ(replyF.get().substr(0, 1), "1");
        ASSERT_EQ(size_t(image.size()), want.size());
        EXPECT_EQ(0, std::memcmp(image.constData(), want.data(), want.size()));
        EXPECT_TRUE(alerts.isEmpty()) << alerts.join("; ").toStdString();
        // The block's name is gone once the host has its image.
        EXPECT_LT(shm_open(SharedMemoryComm::posixName(output).constData(), O_RDONLY, 0), 0);
    }
    MyDocument* toneMapped() const {
        for (const auto& a : adjustments)
            if (a && a->document()) return qobject_cast<MyDocument*>(a->document());
        return nullptr;
    }

    PrivateRuntime rt;
    tvtest::TempDir tmp;
    LoadPhotosLog log;
    AppDelegate delegate;
    std::vector<QPointer<ISettingsAdjustments>> adjustments;
    QStringList alerts;
};

TEST_F(FinishingHandBack, EightBitPictureComesBackAsShown) {
    runToTheHost(tvtest::fixtures() / "exif_canon_s40_mm.jpg", 8);
}

// OK renders "Final" again on the 16-bit image before it goes back.
TEST_F(FinishingHandBack, SixteenBitPictureComesBackRenderedAtSixteenBits) {
    TV_REQUIRE_TESTDATA();
    runToTheHost(tvtest::shared_testdata() / "tiff" / "flower-rgb-contig-16.tif", 16);
}

}  // namespace
