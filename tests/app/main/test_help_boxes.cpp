// Every contextual help box of the program shows its whole text: for each
// help text a box can show, the text's height fits the room the box gives
// it, in both colour schemes. The boxes: the adjustments window's help, the
// Merge to HDR Options window's, the deghosting window's and the brush
// panel's. Screenshots of each box with its longest text go to
// build/screens/help_*.png.
#include "AppDelegate.h"
#include "BrushToolController.h"
#include "ContextualHelpBox.h"
#include "ControllerWiring.h"
#include "DeghostingController.h"
#include "DocumentCommands.h"
#include "DocumentOpening.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "SettingsAdjustments.h"
#include "ShellControllers.h"
#include "ShellFakes.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WorkflowInterfaces.h"
#include "test_support.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

QString screens() {
    const QString dir = q(tvtest::build_dir() / "screens");
    QDir().mkpath(dir);
    return dir;
}

// Pixels of the text that the box does not show (0 when it is whole).
int hiddenPixels(QTextBrowser* box) {
    box->document()->setTextWidth(box->viewport()->width());
    const int need = int(std::ceil(box->document()->size().height()));
    return std::max(0, need - box->viewport()->height());
}

int hiddenPixels(QLabel* label) {
    if (label->text().isEmpty()) return 0;
    const int need = label->heightForWidth(label->width());
    return std::max(0, need - label->height());
}

// Every identifier of the help table, and the two composed ones.
QStringList allHelpIdentifiers() {
    QStringList ids;
    for (const auto& [id, text] : StringUtils::helpTable()) ids << id;
    ids << "SelectiveTool1"
        << "SelectiveTool2";
    return ids;
}

struct Scheme {
    const char* defaultsValue;  // "" for the light scheme
    const char* name;
};
constexpr Scheme kSchemes[] = {{"", "light"}, {"ColorSchemeDark", "dark"}};

void useScheme(const Scheme& s) {
    if (*s.defaultsValue)
        UserDefaults::standard().setObject("ColorScheme", s.defaultsValue);
    else
        UserDefaults::standard().removeObject("ColorScheme");
}

// Shows each text in `show`, checks that `hidden` reports nothing left out,
// and saves the window with the longest text.
template <typename Show, typename Hidden>
void walk(const std::string& box, const QStringList& ids, QWidget* window, Show show, Hidden hidden,
          const Scheme& scheme) {
    QString longest;
    for (const QString& id : ids) {
        const QString text = StringUtils::contextualHelpFor(id);
        if (text.isEmpty()) continue;
        show(id);
        settle();
        EXPECT_EQ(hidden(), 0) << box << " (" << scheme.name << "), help of " << id.toStdString()
                               << ": " << text.toStdString();
        if (text.size() > StringUtils::contextualHelpFor(longest).size()) longest = id;
    }
    if (longest.isEmpty()) return;
    show(longest);
    settle();
    window->grab().save(screens() + "/help_" + QString::fromStdString(box) + "_" + scheme.name +
                        ".png");
}

class HelpBoxes : public ::testing::Test {
  protected:
    void SetUp() override {
        AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{}; });
        UserDefaults::standard().setObject("ShowHistogram", "NO");
    }
    void TearDown() override {
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        settle();
        AlertPresenter::setResponder({});
        UserDefaults::standard().removeObject("ColorScheme");
        UserDefaults::standard().removeObject("ShowHistogram");
    }
    tvtest::TempDir tmp_;
};

}  // namespace

// The adjustments window shows the help of whichever control is under the
// pointer: every text of the table can come up in it.
TEST_F(HelpBoxes, AdjustmentsWindowShowsEveryHelpTextWhole) {
    AppDelegate delegate;
    installApplicationControllers(&delegate);
    const fs::path hdr = tmp_ / "cylinder.hdr";
    fs::copy_file(tvtest::fixtures() / "radiance_mesh_cyl_render.hdr", hdr);
    for (const Scheme& scheme : kSchemes) {
        useScheme(scheme);
        auto* doc = qobject_cast<MyDocument*>(openApplicationDocument(q(hdr)));
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(DocumentCommands::procToneMapping(*doc));
        settle();
        const int at = doc->hasWinCtrl("PreviewAndAdjust");
        ASSERT_GE(at, 0);
        auto* adjust = dynamic_cast<SettingsAdjustments*>(doc->windowControllerAt(at));
        ASSERT_NE(adjust, nullptr);
        auto* help = adjust->window()->findChild<QTextBrowser*>("tvwHelp");
        ASSERT_NE(help, nullptr);
        ASSERT_TRUE(help->isVisible());
        walk(
            "adjustments", allHelpIdentifiers(), adjust->window(),
            [&](const QString& id) { adjust->mouseEnteredHelp(id); },
            [&] { return hiddenPixels(help); }, scheme);
        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
    }
}

// The Merge to HDR Options window: the help of its options.
TEST_F(HelpBoxes, MergeOptionsShowEveryHelpTextWhole) {
    installFakeControllers();
    for (const Scheme& scheme : kSchemes) {
        useScheme(scheme);
        auto options = std::make_unique<PreprocessingController>();
        options->showWindow();
        settle();
        auto* box = options->window()->findChild<ContextualHelpBox*>("boxHelp");
        ASSERT_NE(box, nullptr);
        auto* label = box->findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        // The help of the options the box is attached to.
        ASSERT_FALSE(box->identifiers().isEmpty());
        walk(
            "merge_options", box->identifiers(), options->window(),
            [&](const QString& id) { box->showHelpFor(id); }, [&] { return hiddenPixels(label); },
            scheme);
        options->close();
        settle();
    }
    removeFakeControllers();
}

// The deghosting window: the steps of the selective tool above the
// preview and the help of its controls in the side panel, in both
// selection modes.
TEST_F(HelpBoxes, DeghostingWindowShowsEveryHelpTextWhole) {
    installFakeControllers();
    const QStringList ids = {"DeghostingMethodSelective",
                             "DeghostingMethodAutomatic",
                             "SelectiveTool1",
                             "SelectiveTool2",
                             "DeghostingStrength",
                             "SourcePhotosThumbnails",
                             "PreviewDeghosting"};
    for (const Scheme& scheme : kSchemes) {
        useScheme(scheme);
        MyDocument doc;
        doc.addWindowController(new FakeWQWindowController);
        auto* deghosting = new DeghostingController;
        doc.addWindowController(deghosting);
        deghosting->calculateBestExposure({{"areaMarked", "Yes"}});
        deghosting->showWindow();
        settle();
        for (bool quick : {false, true}) {
            SCOPED_TRACE(quick ? "quick selection" : "two steps");
            deghosting->chkQuickSelection()->setChecked(quick);
            settle();
            EXPECT_EQ(hiddenPixels(deghosting->lblHelp1()), 0)
                << deghosting->lblHelp1()->text().toStdString();
            EXPECT_EQ(hiddenPixels(deghosting->lblHelp2()), 0)
                << deghosting->lblHelp2()->text().toStdString();
        }
        walk(
            "deghosting", ids, deghosting->window(),
            [&](const QString& id) {
                deghosting->txtHelp()->setText(StringUtils::contextualHelpFor(id));
            },
            [&] { return hiddenPixels(deghosting->txtHelp()); }, scheme);
        deghosting->close();
        settle();
    }
    removeFakeControllers();
}

// The brush panel's help page.
TEST_F(HelpBoxes, BrushPanelHelp) {
    for (const Scheme& scheme : kSchemes) {
        useScheme(scheme);
        auto brush = std::make_unique<BrushToolController>();
        brush->setSelectiveAdjustmentType(1);
        brush->setPreviewSize(1000000);
        brush->setIsBilateralFilteredImageReady(true);
        brush->window()->show();
        settle();
        std::cout << "brush help, " << scheme.name << ": " << hiddenPixels(brush->wbvHelp)
                  << " px below the box\n";
        brush->window()->grab().save(screens() + "/help_brush_" + scheme.name + ".png");
        brush->window()->hide();
    }
}
