// The document model: its lifetime (the temporary files it owns), the
// window registry it keeps, and undo through its stack.
#include "test_support.h"

#include "MyDocument.h"
#include "NotificationCenter.h"
#include "ShellFakes.h"
#include "private_mounts.h"
#include "WQBitmap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QUndoCommand>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The document's setters take Qt strings while the tests build their paths with std::filesystem;
// fromStdString reads the bytes as UTF-8.
QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

// One byte is enough, because callers look only at whether the file is still there afterwards, not
// at what it holds.
void touch(const fs::path& p) {
    tvtest::write_file(p, "x", 1);
}

// Lets deleteLater'd controllers go.
void flushDeletes() {
    // The tests run no event loop, so deferred deletes would stay pending. A null receiver with
    // this event type delivers them for all objects of the current thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Fixture for tests in which a document may make or hold window controllers: the makers are
// replaced by fakes for the length of one test, so no real window code runs.
class DocumentTest : public ::testing::Test {
  protected:
    void SetUp() override { installFakeControllers(); }
    void TearDown() override {
        // Pending deletes are carried out first, so that controllers closed by the test are gone
        // before the fake makers are taken away.
        flushDeletes();
        removeFakeControllers();
    }
};

}  // namespace

// The dump is named to the document directly, but the export folder is not: the document has to
// recognise it as the parent folder of one of its source photographs.
TEST_F(DocumentTest, FreeingDeletesTheDumpAndTheHostExportFolder) {
    tvtest::TempDir dir;
    const fs::path dump = dir / "com.kelvory.tonvantara.source.tempAb12Cd";
    touch(dump);
    const fs::path exportDir = dir / "temp_lrexport2tonvantara_0123456789";
    fs::create_directories(exportDir);
    touch(exportDir / "IMG_1.tif");
    {
        MyDocument doc;
        doc.setSourceImagesDumpPath(q(dump));
        // The second path lies in a folder without the export name and need not exist; freeing has
        // to drop it from the list without acting on it.
        doc.setSourceFilePaths({q(exportDir / "IMG_1.tif"), "/elsewhere/IMG_2.tif"});
        doc.setImageDataHDR(QByteArray(16, 'a'));
        doc.setDocType("Radiance RGBE");
        doc.setW(2);
        doc.setH(2);
        doc.freeMainObjects();
        EXPECT_FALSE(fs::exists(dump));
        EXPECT_FALSE(fs::exists(exportDir));
        EXPECT_TRUE(doc.sourceFilePaths().isEmpty());
        // isNull asks for more than isEmpty: a string that was set to "" instead of being reset
        // would fail here, and likewise for the document type below.
        EXPECT_TRUE(doc.sourceImagesDumpPath().isNull());
        EXPECT_FALSE(doc.hasImageData());
        EXPECT_TRUE(doc.docType().isNull());
        // Number fields keep their values.
        EXPECT_EQ(doc.wImage(), 2);
        EXPECT_EQ(doc.hImage(), 2);
        // A second free finds nothing to do.
        doc.freeMainObjects();
    }
    // Only the export folder itself goes. Its parent, which also held the dump, must survive all
    // the frees, including the one made by the destructor at the end of the block.
    EXPECT_TRUE(fs::exists(dir.path()));
}

// Same clean-up as above, but reached through the destructor alone, without a call to
// freeMainObjects.
TEST_F(DocumentTest, DestroyingTheDocumentFreesItsFiles) {
    tvtest::TempDir dir;
    // The dump needs no special name, unlike the export folder: the document deletes exactly the
    // path it was given.
    const fs::path dump = dir / "dump.temp";
    touch(dump);
    const fs::path exportDir = dir / "temp_lrexport2tonvantara_abcdefghij";
    fs::create_directories(exportDir);
    touch(exportDir / "a.jpg");
    // Held by pointer so that the document can end before the temporary directory does; otherwise
    // the files would vanish with the directory and prove nothing.
    auto doc = std::make_unique<MyDocument>();
    doc->setSourceImagesDumpPath(q(dump));
    doc->setSourceFilePaths({q(exportDir / "a.jpg")});
    doc.reset();
    EXPECT_FALSE(fs::exists(dump));
    EXPECT_FALSE(fs::exists(exportDir));
}

// The export folder is recognised by its name: a prefix of 25 characters, matched with case and at
// the start, followed by 10 more, 35 in total. Each case breaks one part of that rule, and the
// folder has to stay with its file.
TEST_F(DocumentTest, FoldersThatOnlyResembleTheExportFolderStay) {
    tvtest::TempDir dir;
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"temp_lrexport2tonvantara_012345678", "34 characters"},
        {"temp_lrexport2tonvantara_0123456789A", "36 characters"},
        {"temp_lrexport2tonvantarA_0123456789", "35 characters, prefix differs in case"},
        {"xtemp_lrexport2tonvantara_012345678", "35 characters, prefix not at the start"},
        {"photos_from_the_trip_2026_0123456789", "an ordinary folder"},
    };
    for (const auto& c : cases) {
        const fs::path folder = dir / c.name;
        fs::create_directories(folder);
        touch(folder / "IMG.tif");
        MyDocument doc;
        doc.setSourceFilePaths({q(folder / "IMG.tif")});
        doc.freeMainObjects();
        EXPECT_TRUE(fs::exists(folder / "IMG.tif")) << c.name << " (" << c.why << ")";
        // The list of sources is cleared whether or not the folder was removed.
        EXPECT_TRUE(doc.sourceFilePaths().isEmpty());
    }
}

TEST_F(DocumentTest, ALinkNamedLikeTheExportFolderIsNotFollowed) {
    tvtest::TempDir dir;
    const fs::path precious = dir / "precious";
    fs::create_directories(precious);
    touch(precious / "keep.tif");
    // The link's name satisfies the whole name rule, prefix and 35 characters, so only its being a
    // link can keep the document away from the folder behind it.
    const fs::path link = dir / "temp_lrexport2tonvantara_0123456789";
    fs::create_directory_symlink(precious, link);
    MyDocument doc;
    doc.setSourceFilePaths({q(link / "keep.tif")});
    doc.freeMainObjects();
    EXPECT_TRUE(fs::exists(precious / "keep.tif"));
}

// The host's folder loses, at the document's end, only the photographs the
// document opened from it, each the file it opened: what else the folder
// holds stays with it (a result, a user's file, a name that now leads to
// another file, a link, a user's folder bound inside in a mount namespace
// of the test's own), and the log names what kept it. A folder that went
// meanwhile is no failure.
TEST_F(DocumentTest, TheHostExportFolderLosesOnlyThePhotographsTheDocumentOpened) {
    struct Case {
        const char* what;
        bool bound;       // a user's folder bound at "mine"
        bool link;        // IMG_3.tif, a source, is a link to a user's file
        const char* put;  // a file put in the folder after the opening, or "-" to remove it
        std::vector<std::string> left;  // null: the folder goes
        // Null means that the log must not mention the folder at all. The text itself is compared
        // only in the cases where the folder stays.
        const char* words;              // in the log, after the folder's name
    };
    // The expected names are in sorted order, as the listing is sorted before the comparison. Only
    // the top level is listed, so a file put at sub/result.tif shows up as sub.
    const Case cases[] = {
        {"nothing but the photographs", false, false, nullptr, {}, ""},
        {"a result beside them", false, false, "sub/result.tif", {"sub"}, " (it holds sub, which"},
        {"a user's file beside them",
         false,
         false,
         "notes.txt",
         {"notes.txt"},
         " (it holds notes.txt"},
        {"a link to a user's file among them",
         false,
         true,
         nullptr,
         {"IMG_3.tif"},
         " (it holds IMG_3.tif, which"},
        {"a name that now leads to another file",
         false,
         false,
         "IMG_2.tif",
         {"IMG_2.tif"},
         " (it holds IMG_2.tif, which the host did not put there; the host's photographs in it "
         "were removed)"},
        {"a user's folder bound inside, and a result",
         true,
         false,
         "result.tif",
         {"mine", "result.tif"},
         " (it holds mine (a mount point, never entered) and result.tif, which the host "
         "did not put there; the host's photographs in it were removed)"},
        {"the folder gone meanwhile", false, false, "-", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::TempDir dir;
        // The user's own photographs live outside the export folder and can be reached from it
        // only through the link or the bound folder. Their bytes are checked after every case that
        // runs.
        const fs::path user = dir / "photos";
        fs::create_directories(user / "album");
        tvtest::write_file(user / "keep.tif", "pixels", 6);
        tvtest::write_file(user / "album" / "keep2.tif", "more", 4);
        const fs::path host = dir / "temp_lrexport2tonvantara_0123456789";
        fs::create_directories(host);
        touch(host / "IMG_1.tif");
        touch(host / "IMG_2.tif");
        if (c.link) fs::create_symlink(user / "keep.tif", host / "IMG_3.tif");
        // Building, changing and freeing sit in one function so that they can run as a whole
        // inside a private mount namespace. It returns an empty string on success, otherwise the
        // reason it could not go on.
        const auto end = [&]() -> std::string {
            if (c.bound)
                if (std::string e = tvtest::bind_folder(user, host / "mine"); !e.empty()) return e;
            MyDocument doc;
            QStringList sources = {q(host / "IMG_1.tif"), q(host / "IMG_2.tif")};
            if (c.link) sources << q(host / "IMG_3.tif");
            // This is the moment of opening. What changes in the folder after this line counts as
            // foreign, even under the name of a source, so the changes below must come after it.
            doc.setSourceFilePaths(sources);
            if (c.put && std::string(c.put) == "-") {
                fs::remove_all(host);
            } else if (c.put) {
                // Removing first makes IMG_2.tif a new file under the old name; writing over it
                // would keep the file the document opened. For the other names there is nothing to
                // remove and the call just returns false.
                fs::remove(host / c.put);
                // Needed for sub/result.tif, whose folder does not exist yet; for names directly
                // in the export folder it changes nothing.
                fs::create_directories((host / c.put).parent_path());
                tvtest::write_file(host / c.put, "result", 6);
            }
            doc.freeMainObjects();
            return std::string();
        };
        // Capturing starts before the run because the document's messages about the folder are
        // read back from standard error.
        testing::internal::CaptureStderr();
        // Only the mount needs mounts of the test's own.
        const std::string why = c.bound ? tvtest::with_private_mounts(end) : end();
        const std::string log = testing::internal::GetCapturedStderr();
        // A reason starting with "skip: " means the mount could not be tried here. The prefix has
        // 6 characters, so substr(6) leaves the bare reason. Any other non-empty reason fails at
        // the next assertion.
        if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
        ASSERT_EQ(why, "");
        // Comparing bytes rather than mere existence also catches a file emptied or rewritten
        // through the link or the bound folder.
        EXPECT_EQ(tvtest::read_file(user / "keep.tif"),
                  (std::vector<unsigned char>{'p', 'i', 'x', 'e', 'l', 's'}));
        EXPECT_EQ(tvtest::read_file(user / "album" / "keep2.tif"),
                  (std::vector<unsigned char>{'m', 'o', 'r', 'e'}));
        // Holds for every case: keeping the folder, or finding it already gone, must not be logged
        // as a failed removal.
        EXPECT_EQ(log.find("Tried but failed"), std::string::npos) << log;
        if (!c.words) {
            EXPECT_EQ(log.find("temporary Lightroom export folder"), std::string::npos) << log;
            continue;
        }
        // An empty list stands for a folder that was removed completely; the log then has to say
        // so with its full path.
        if (c.left.empty()) {
            EXPECT_FALSE(fs::exists(host));
            EXPECT_NE(log.find("Removed temporary Lightroom export folder: " + host.string()),
                      std::string::npos)
                << log;
            continue;
        }
        ASSERT_TRUE(fs::exists(host)) << log;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(host))
            left.push_back(e.path().filename().string());
        // directory_iterator gives the entries in no particular order, so they are sorted to match
        // the order in the cases.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        // The words are searched directly after the path, so a case may give only the beginning of
        // the explanation and leave the rest unchecked.
        EXPECT_NE(log.find("Kept temporary Lightroom export folder: " + host.string() + c.words),
                  std::string::npos)
            << log;
    }
}

// Setting the value it already has must still post, since observers refresh their buttons on the
// notification and not on a change of value.
TEST_F(DocumentTest, HdrProcessTypePostsOnEveryCall) {
    MyDocument doc;
    int posts = 0;
    QVariantMap info;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "RefreshStateShortcutButtons",
        [&](const Notification& n) {
            ++posts;
            info = n.userInfo;
        },
        &doc);
    doc.setHdrProcessType(1);
    doc.setHdrProcessType(1);
    // The observer captures the local counter and map by reference, so it is removed before they
    // go out of scope.
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(posts, 2);
    EXPECT_EQ(doc.hdrProcessType(), 1);
    EXPECT_EQ(info.value("ActiveDocumentState").toString(), "ChangedProcessStatus");
}

// The registry is a list in order of adding: viewer 0, document window 1, viewer 2. A search by
// nib name gives the highest matching index, here 2 for the viewer, or -1 when there is none.
TEST_F(DocumentTest, WindowRegistryFindsTheLastControllerOfANib) {
    MyDocument doc;
    EXPECT_EQ(doc.hasWinCtrl("MyDocument"), -1);
    EXPECT_EQ(doc.wqController(), nullptr);
    auto* first = new FakeHDRViewerController;
    auto* window = new FakeWQWindowController;
    auto* second = new FakeHDRViewerController;
    doc.addWindowController(first);
    doc.addWindowController(window);
    doc.addWindowController(second);
    EXPECT_EQ(doc.hasWinCtrl("HDRViewer"), 2);
    EXPECT_EQ(doc.hasHDRViewer(), 2);
    EXPECT_EQ(doc.hasWinCtrl("MyDocument"), 1);
    EXPECT_EQ(doc.wqController(), window);
    EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
    EXPECT_EQ(first->document(), &doc);

    // Closing the later viewer leaves the earlier one to be found.
    second->showWindow();
    // Removal goes by index, so the result of the search is passed straight on. With entry 2 gone,
    // the same search falls back to the viewer at 0.
    doc.removeHDRViewer(doc.hasHDRViewer());
    EXPECT_EQ(doc.hasHDRViewer(), 0);
    EXPECT_EQ(doc.windowControllers().size(), 2u);
    flushDeletes();
    // A window closed by its own close button leaves the registry too.
    window->showWindow();
    // This closes the window itself and not its controller, so the controller has to notice it and
    // leave the document's list on its own. Only the first viewer then remains.
    window->window()->close();
    EXPECT_EQ(doc.hasWinCtrl("MyDocument"), -1);
    EXPECT_EQ(doc.windowControllers().size(), 1u);
}

namespace {
// A window that refuses to close while it has unsaved work.
class GuardedController : public FakeInfoController {
  public:
    // Public so that the test can lift the refusal halfway through.
    bool busy = true;

  protected:
    bool windowShouldClose() override { return !busy; }
};
}  // namespace

// Both ways of closing, through the window and through the controller, have to ask
// windowShouldClose first. A refusal leaves the window visible and registered at index 0; once it
// is lifted, the same call closes and unregisters it.
TEST_F(DocumentTest, AWindowThatRefusesToCloseStaysRegistered) {
    MyDocument doc;
    auto* guarded = new GuardedController;
    doc.addWindowController(guarded);
    guarded->showWindow();
    guarded->window()->close();
    guarded->close();
    EXPECT_TRUE(guarded->isVisible());
    EXPECT_EQ(doc.hasWinCtrl("ImageProperty"), 0);
    guarded->busy = false;
    guarded->close();
    EXPECT_FALSE(guarded->isVisible());
    EXPECT_EQ(doc.hasWinCtrl("ImageProperty"), -1);
}

TEST(ShellControllers, FakesAreMadeWithTheirNibNames) {
    installFakeControllers();
    auto& m = ShellControllers::shared();
    // The controllers stay alive in the table because two of them are used again below by
    // position: index 5 is the adjustments window made with 1, index 6 the one made with 2.
    // Inserting a row above them would shift both.
    const struct {
        std::unique_ptr<WindowController> c;
        const char* nib;
    } cases[] = {
        {ShellControllers::make(m.wqWindowController), "MyDocument"},
        {ShellControllers::make(m.progressController), "Progress"},
        {ShellControllers::make(m.loadPhotosController), "LoadBracketedPhotos"},
        {m.overviewController(0), "Overview"},
        {ShellControllers::make(m.prefController), "Preferences"},
        {m.settingsAdjustments(1), "PreviewAndAdjust"},
        {m.settingsAdjustments(2), "BatchSettingsAdjustment"},
        {ShellControllers::make(m.attentionController), "CropMessage"},
        {ShellControllers::make(m.finalTouchController), "FinalTouch"},
        {ShellControllers::make(m.hdrViewerController), "HDRViewer"},
        {ShellControllers::make(m.histogramController), "HistogramWindow"},
        {ShellControllers::make(m.hist32Controller), "Hist32Window"},
        {ShellControllers::make(m.infoController), "ImageProperty"},
        {ShellControllers::make(m.embeddedSettings), "EmbeddedSettings"},
        {ShellControllers::make(m.remapController), "RemapWindow"},
        {ShellControllers::make(m.tmPreviewLoupe), "TMPreviewLoupe"},
        {ShellControllers::make(m.batchController), "Batch"},
        {ShellControllers::make(m.convertController), "BatchConvert"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.c, nullptr) << c.nib;
        EXPECT_EQ(c.c->windowNibName(), c.nib);
    }
    // The adjustments window forwards mouse events to its preview only
    // when it has one.
    auto* adjust = qobject_cast<FakeSettingsAdjustments*>(cases[5].c.get());
    auto* panel = qobject_cast<FakeSettingsAdjustments*>(cases[6].c.get());
    ASSERT_TRUE(adjust && panel);
    adjust->mouseDown({3, 4});
    // This one has no preview, so the call has to pass without touching a null pointer; the
    // expectation below confirms that there is none.
    panel->mouseDown({3, 4});
    EXPECT_EQ(adjust->preview.count("parentWindowMouseDown"), 1);
    EXPECT_EQ(panel->wqPreviewController(), nullptr);
    // The panels the adjustments window embeds have no window of their own.
    EXPECT_NE(ShellControllers::make(m.wqPreviewController), nullptr);
    EXPECT_NE(ShellControllers::make(m.wqPresetsController), nullptr);
    removeFakeControllers();
    // With the fakes removed the maker is unset, and make answers null instead of calling it.
    EXPECT_EQ(ShellControllers::make(ShellControllers::shared().wqWindowController), nullptr);
}

// The flag decides only whether the progress window stops listening: with 0 it still observes
// after removal, with 1 it does not. In both cases it leaves the registry and is deleted later.
TEST_F(DocumentTest, RemoveProgressStopsObservingWhenAsked) {
    for (int flag : {0, 1}) {
        MyDocument doc;
        doc.removeProgress(flag);  // none: nothing happens
        auto* progress = new FakeProgressController;
        // A QPointer turns null when its object is destroyed, which lets the test see the deletion
        // without owning the controller.
        QPointer<FakeProgressController> alive(progress);
        doc.addWindowController(progress);
        progress->showWindow();
        NotificationCenter::defaultCenter().post(
            "progressReportUpdated", nullptr,
            QVariantMap{{"progressText", "Merging..."}, {"progressStatus", 40.0}});
        // Shows that the window was observing before the removal; without this the check for flag
        // 1 could pass for a window that never listened.
        EXPECT_EQ(progress->text, "Merging...");
        doc.removeProgress(flag);
        EXPECT_EQ(doc.hasWinCtrl("Progress"), -1);
        // The controller may still be asked here because its deletion is only scheduled; after
        // flushDeletes below the pointer would dangle.
        EXPECT_EQ(progress->isObserving(), flag == 0) << "flag " << flag;
        flushDeletes();
        EXPECT_TRUE(alive.isNull()) << "the document released its progress window";
    }
}

TEST_F(DocumentTest, MakeWindowControllersResetsStateAndMakesTheDocumentWindow) {
    MyDocument withSources;
    withSources.setLowResSourceImages(QByteArray(300, '\1'));
    withSources.setBpsSourcePhotos(8);
    withSources.setImagesCount(3);
    // Non-zero on purpose, like the next value, so that the reset to 0 by makeWindowControllers
    // can be seen.
    withSources.setNoMenuAccess(2);
    withSources.setPostProcessingFusedResult(1);
    withSources.makeWindowControllers();
    EXPECT_EQ(withSources.imagesCount(), 3);
    EXPECT_EQ(withSources.noMenuAccess(), 0);
    EXPECT_EQ(withSources.postProcessingFusedResult(), 0);
    ASSERT_NE(withSources.wqController(), nullptr);
    // The fake registry remembers the document window that was made, so this shows that the
    // document registered that very object.
    EXPECT_EQ(withSources.wqController(), FakeRegistry::shared().wqWindowController.data());

    // Same buffer and count as above, but with 16 instead of 8 and the document window deferred:
    // the count now drops from 3 to 0 and no window is registered.
    MyDocument sixteenBit;
    sixteenBit.setLowResSourceImages(QByteArray(300, '\1'));
    sixteenBit.setBpsSourcePhotos(16);
    sixteenBit.setImagesCount(3);
    sixteenBit.setDeferAddingWQWinController(1);
    sixteenBit.makeWindowControllers();
    EXPECT_EQ(sixteenBit.imagesCount(), 0);
    EXPECT_EQ(sixteenBit.wqController(), nullptr) << "deferred: no document window";
}

TEST_F(DocumentTest, AfficheImageReachesTheImageViewOrLogs) {
    MyDocument doc;
    QImage img(4, 3, QImage::Format_RGB888);
    img.fill(Qt::red);
    doc.afficheImage(img);  // no window: only logs
    doc.makeWindowControllers();
    auto* window = FakeRegistry::shared().wqWindowController.data();
    ASSERT_NE(window, nullptr);
    doc.afficheImage(img);
    // One and not two: the image given before the window existed was not kept and delivered later.
    EXPECT_EQ(window->view.setCount, 1);
    EXPECT_EQ(window->view.image().size(), QSize(4, 3));
    // The window is still registered but offers no image view, which has to be handled like having
    // no window: the count stays at 1.
    window->hasView = false;
    doc.afficheImage(img);
    EXPECT_EQ(window->view.setCount, 1);
}

// Sizes of 100x100, 200x50 and 50x200 all cover 10000, so the first wins; of 100, 900 and 400 the
// second does. A lone size is chosen even with no area, whereas two sizes without area give -1, as
// does an empty list.
TEST(DocumentIndexBestRep, LargestAreaEarliestOnTies) {
    const struct {
        std::vector<QSize> sizes;
        int expected;
    } cases[] = {
        {{}, -1},
        {{QSize(0, 0)}, 0},
        {{QSize(100, 100), QSize(200, 50), QSize(50, 200)}, 0},
        {{QSize(10, 10), QSize(30, 30), QSize(20, 20)}, 1},
        {{QSize(0, 10), QSize(10, 0)}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(MyDocument::indexBestRep(c.sizes), c.expected);
}

TEST_F(DocumentTest, ClosingADocumentPutsTheShortcutsWindowBehindTheOthers) {
    // Declared before the documents so that it outlives them: closing a document reorders this
    // window.
    FakeOverviewController overview;
    overview.showWindow();
    auto doc1 = std::make_unique<MyDocument>();
    auto doc2 = std::make_unique<MyDocument>();
    auto doc3 = std::make_unique<MyDocument>();
    for (auto* d : {doc1.get(), doc2.get(), doc3.get()}) {
        d->makeWindowControllers();
        d->showWindows();
    }
    // Put in front of all the document windows, so that its later place between two of them can
    // only come from the closing.
    overview.orderFront();
    ASSERT_EQ(WindowController::orderedControllers().front(), &overview);
    IWQWindowController* w1 = doc1->wqController();
    IWQWindowController* w2 = doc2->wqController();
    // Moving behind w1 and then behind w2 leaves the order w2, overview, w1, because w2 was shown
    // after w1 and stands in front of it.
    doc3.reset();
    const auto order = WindowController::orderedControllers();
    // Ordered behind each remaining document window in the application's
    // list order, so it ends directly behind the last of them (doc2's).
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], w2);
    EXPECT_EQ(order[1], &overview);
    EXPECT_EQ(order[2], w1);
}

namespace {
// Replaces the document's HDR buffer; undo puts the old one back.
class ReplaceImage : public QUndoCommand {
  public:
    ReplaceImage(MyDocument* doc, QByteArray next, const QString& name)
        : QUndoCommand(name), doc_(doc), next_(std::move(next)) {}
    void redo() override {
        // The old buffer is taken at each redo and not in the constructor, so undo returns to what
        // the document held just before this command ran.
        prev_ = doc_->imageDataHDR();
        doc_->setImageDataHDR(next_);
    }
    void undo() override { doc_->setImageDataHDR(prev_); }

  private:
    // Not owned. The command lives on the document's own undo stack, so the document is there
    // whenever undo or redo is called.
    MyDocument* doc_;
    QByteArray next_, prev_;
};
}  // namespace

TEST_F(DocumentTest, UndoAndRedoThroughTheDocumentsStack) {
    MyDocument doc;
    const QByteArray original(64, '\x10'), rotated(64, '\x20'), cropped(32, '\x30');
    doc.setImageDataHDR(original);
    QUndoStack* undo = doc.undoManager();
    // push takes ownership of the command and runs its redo at once, so the buffer is already
    // replaced when it returns.
    undo->push(new ReplaceImage(&doc, rotated, "Rotate"));
    undo->push(new ReplaceImage(&doc, cropped, "Cropping"));
    EXPECT_EQ(doc.imageDataHDR(), cropped);
    EXPECT_EQ(undo->undoText(), "Cropping");
    undo->undo();
    EXPECT_EQ(doc.imageDataHDR(), rotated);
    EXPECT_EQ(undo->redoText(), "Cropping");
    undo->undo();
    EXPECT_EQ(doc.imageDataHDR(), original);
    EXPECT_FALSE(undo->canUndo());
    // Two redos walk forward again from original through rotated to cropped.
    undo->redo();
    undo->redo();
    EXPECT_EQ(doc.imageDataHDR(), cropped);
    // Each document has its own stack.
    MyDocument other;
    EXPECT_NE(other.undoManager(), undo);
    EXPECT_FALSE(other.undoManager()->canUndo());
    // Clearing the stack forgets the history without running any undo, so the cropped buffer stays
    // as it is.
    doc.removeAllUndoActions();
    EXPECT_FALSE(undo->canUndo());
    EXPECT_EQ(doc.imageDataHDR(), cropped);
}

TEST_F(DocumentTest, DocumentControllerOwnsItsDocuments) {
    auto& dc = DocumentController::sharedDocumentController();
    // The controller is shared by the whole process, so the factory set here is cleared again at
    // the end of the test.
    dc.setDocumentFactory([](const QString&) { return std::make_unique<MyDocument>(); });
    tvtest::TempDir dir;
    const fs::path dump = dir / "dump";
    touch(dump);
    // The pointer is only borrowed: the controller owns the document and destroys it in
    // closeDocument, after which doc must not be used.
    auto* doc = qobject_cast<MyDocument*>(dc.makeUntitledDocumentOfType("Radiance RGBE"));
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->fileType(), "Radiance RGBE");
    EXPECT_EQ(dc.currentDocument(), doc);
    doc->setSourceImagesDumpPath(q(dump));
    dc.closeDocument(doc);
    EXPECT_TRUE(dc.documents().empty());
    // The dump is gone without flushDeletes, so closing destroyed the document at once and its
    // destructor freed the file.
    EXPECT_FALSE(fs::exists(dump));
    dc.setDocumentFactory({});
    // Without a factory no document can be made, and the caller gets null.
    EXPECT_EQ(dc.makeUntitledDocumentOfType("TIFF"), nullptr);
}
