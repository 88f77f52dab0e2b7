// Colour schemes and skinned controls: the rules of the skinning pass, the
// skins the custom controls pick, and a sample window rendered dark and
// light, saved as screenshots and checked at known pixels.
#include "test_support.h"

#include "ContextualHelpBox.h"
#include "MiscUtils.h"
#include "SkinImages.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WQRButtonCell.h"
#include "WQRPopUpButtonCell.h"
#include "WQScroller.h"
#include "WindowController.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <filesystem>

namespace {

// The scheme lives in the shared user defaults, so a value set here outlasts the calling test
// until something removes it. An empty value removes the key instead of storing an empty string,
// which puts the defaults back to "no scheme chosen".
void setScheme(const QString& value) {
    if (value.isEmpty())
        UserDefaults::standard().removeObject("ColorScheme");
    else
        UserDefaults::standard().setObject("ColorScheme", value);
}

// Declared as the first local of a test, it is destroyed last, after the widgets, and it also runs
// when an ASSERT leaves the test early. Without it a dark scheme set in one test would colour the
// tests after it.
struct SchemeReset {
    ~SchemeReset() { setScheme(QString()); }
};

// Reads the dynamic property that the skinning pass records on the widget, not the palette or a
// painted pixel. A widget without the property gives an invalid QColor, which tests can check with
// isValid(); its channels read 0, so near() would compare it as black.
QColor bg(const QWidget* w) {
    return w->property("backgroundColor").value<QColor>();
}
QColor fg(const QWidget* w) {
    return w->property("textColor").value<QColor>();
}

// Channels within 1 of each other (8-bit rounding of the calibrated greys).
::testing::AssertionResult near(const QColor& actual, const QColor& expected) {
    // Both colours are converted to RGB first, so colours kept in another QColor spec compare by
    // the same 8-bit channels. Alpha is not compared.
    const QColor a = actual.toRgb(), e = expected.toRgb();
    if (std::abs(a.red() - e.red()) <= 1 && std::abs(a.green() - e.green()) <= 1 &&
        std::abs(a.blue() - e.blue()) <= 1)
        return ::testing::AssertionSuccess();
    // Returning an AssertionResult instead of a bool lets a failed EXPECT_TRUE print both colours
    // as hex names.
    return ::testing::AssertionFailure()
           << "got " << a.name().toStdString() << ", expected " << e.name().toStdString();
}

// Weighted brightness from 0 (black) to 1 (white), as the three weights add up to 1. It works on
// the stored channel values without undoing their gamma, which is enough for the coarse dark and
// light limits used below.
double luminance(const QColor& c) {
    return (0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF());
}

}  // namespace

TEST(ColorScheme, ColoursAreTheSchemesGreys) {
    SchemeReset reset;
    MiscUtils m;
    const struct {
        QColor c;
        double grey;
    } cases[] = {
        {m.backListDark(), 0.26817},
        {m.backDarkColor(), 0.24905},
        {m.backBoxDark(), 0.22086},
        {m.backDisabledButtonDark(), 0.18428},
        {m.backButtonDark(), 0.16646},
        {m.backLightWindowColor(), 0.957},
        {m.backLightBoxColor(), 0.91},
        {m.backMediumBoxColor(), 0.85},
        {m.frontLightColor(), 0.93934},
        {m.frontButtonDark(), 0.8556},
        {m.frontMediumLightColor(), 0.7},
        {m.frontDarkColor(), 0.1},
        {MiscUtils::getMiddleGreyColor(), 0.4292827},
    };
    // The tolerance of 1e-4 is finer than one 8-bit step (1/255, about 0.004), so a scheme grey
    // that is off by a single 8-bit level fails. The comparisons of the integer channels then show
    // that the colour is a true grey, and the last one that it is opaque.
    for (const auto& c : cases) {
        EXPECT_NEAR(c.c.redF(), c.grey, 1e-4);
        EXPECT_EQ(c.c.red(), c.c.green());
        EXPECT_EQ(c.c.green(), c.c.blue());
        EXPECT_EQ(c.c.alphaF(), 1.0);
    }
    EXPECT_NEAR(m.getColorForRefresh().greenF(), 0.6, 1e-4);
    // The force flag belongs to this MiscUtils object and needs no stored scheme: the refresh
    // colour and the lighting button's image name turn dark while the user default stays
    // untouched. Clearing the flag brings the light names back.
    m.setForceColorSchemeToDark(true);
    EXPECT_NEAR(m.getColorForRefresh().blueF(), 0.9, 1e-4);
    EXPECT_EQ(m.getImageNameLightingButtonForState(1), "button-lighting-adjustment-on-dark");
    m.setForceColorSchemeToDark(false);
    EXPECT_EQ(m.getImageNameLightingButtonForState(0), "button-lighting-adjustment-off");
}

TEST(ColorScheme, DarkDefaultWithoutForceKeepsLightListsAndHeaders) {
    SchemeReset reset;
    // The dark scheme comes from the user default alone here, with the force flag left off. The
    // window and the label text turn dark-scheme while the scroll view and the table header keep
    // the light window colour.
    setScheme("ColorSchemeDark");
    QWidget window;
    auto* scroll = new WQScrollView(&window);
    auto* table = new QTableWidget(2, 2, &window);
    auto* label = new QLabel("Exposure", &window);
    MiscUtils m;
    m.setColorSchemeForWindows({&window});
    EXPECT_TRUE(near(bg(&window), m.backDarkColor()));
    // "DarkWindowBackground" without the force flag is the light window colour.
    EXPECT_TRUE(near(bg(scroll), m.backLightWindowColor()));
    EXPECT_TRUE(near(bg(table->horizontalHeader()), m.backLightWindowColor()));
    EXPECT_TRUE(near(fg(label), m.frontLightColor()));
    // The scheme name handed to the controls follows the stored default even though the view's
    // background above stayed light, and the vertical scroller carries the same name as its view.
    EXPECT_EQ(scroll->colorScheme(), "ColorSchemeDark");
    EXPECT_EQ(scroll->verticalScroller()->colorScheme(), "ColorSchemeDark");
}

// A window laid out with plain container widgets (rows, columns) keeps its
// labels inside them, out of the skinning's reach: the window's own palette
// carries the scheme's text colour so they stay readable on its background.
TEST(ColorScheme, LabelsInsidePlainContainersTakeTheSchemesTextColour) {
    SchemeReset reset;
    for (const bool dark : {true, false}) {
        setScheme(dark ? "ColorSchemeDark" : QString());
        QWidget window;
        // The label sits two plain widgets below the window and the help text one, so neither is a
        // direct child that a pass over the window's children would meet.
        auto* column = new QWidget(&window);
        auto* row = new QWidget(column);
        auto* label = new QLabel("Strength", row);
        auto* help = new QTextBrowser(column);
        MiscUtils m;
        m.setColorSchemeForWindows({&window});
        const QColor text = dark ? m.frontLightColor() : m.frontDarkColor();
        // The palette is read here instead of the textColor property, because Qt hands the
        // window's palette roles down to descendants that set none of their own. A label draws
        // with WindowText and a text browser with Text, so both roles have to carry the scheme's
        // colour.
        EXPECT_TRUE(near(label->palette().color(QPalette::WindowText), text))
            << (dark ? "dark" : "light");
        EXPECT_TRUE(near(help->palette().color(QPalette::Text), text)) << (dark ? "dark" : "light");
    }
}

TEST(ColorScheme, ForceFlagTakesEveryDarkBranch) {
    SchemeReset reset;
    // With no scheme stored, each dark result below can come from the force flag alone.
    setScheme(QString());
    QWidget window;
    auto* scroll = new WQScrollView(&window);
    auto* edit = new QLineEdit("Sunset", &window);
    auto* box = new QGroupBox("Alignment", &window);
    auto* boxLayout = new QVBoxLayout(box);
    // This check box gets an image name but no alternate, which is the case that the
    // alternate-image check further down depends on.
    auto* check = new QCheckBox("Align source images", box);
    SkinImages::setImageName(check, "checkbox-empty");
    boxLayout->addWidget(check);
    boxLayout->addWidget(new QLabel("Maximum shift", box));
    auto* popupInBox = new WQRPopUpButtonCell(box);
    boxLayout->addWidget(popupInBox);
    auto* tabs = new QTabWidget(&window);
    std::vector<QLabel*> tabLabels(3);
    for (int i = 0; i < 3; ++i) {
        // The label has no parent until the page's layout takes it, and the page none until
        // addTab(); from then on the window owns them all.
        tabLabels[i] = new QLabel(QString("page %1").arg(i));
        auto* page = new QWidget;
        (new QVBoxLayout(page))->addWidget(tabLabels[i]);
        // The first tab added becomes the current one, so the final index of 2 checked below can
        // only come from the skinning pass switching tabs.
        tabs->addTab(page, QString("Tab %1").arg(i));
    }
    MiscUtils m;
    m.setForceColorSchemeToDark(true);
    m.setColorSchemeForWindows({&window});
    EXPECT_TRUE(near(bg(&window), m.backDarkColor()));
    EXPECT_TRUE(near(bg(scroll), m.backDarkColor()));
    EXPECT_TRUE(near(bg(edit), m.backButtonDark())) << "editable field";
    EXPECT_FALSE(edit->hasFrame());
    EXPECT_TRUE(near(bg(box), m.backBoxDark()));
    EXPECT_TRUE(near(fg(check), m.frontLightColor()));
    EXPECT_EQ(SkinImages::imageName(check), "checkbox-empty-dark");
    EXPECT_EQ(SkinImages::alternateImageName(check), "checkbox-empty-dark")
        << "a cell without an alternate image gets the new image as alternate";
    // A pop-up inside a box takes the box's fill as its background, not the window's. The two dark
    // greys are near each other but still told apart: 0.22086 is about 56 of 255 and 0.24905 about
    // 64, well beyond the tolerance of 1 in near().
    EXPECT_TRUE(near(popupInBox->customBackgroundColor(), m.backBoxDark()));
    // Every tab was visited; the last one stays selected.
    EXPECT_EQ(tabs->currentIndex(), 2);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(fg(tabLabels[i]), m.frontLightColor())) << i;
}

TEST(ColorScheme, ControlsListGivesGreenButtonsTheLightButtonScheme) {
    SchemeReset reset;
    WQRButtonCell green("Merge"), white("Browse");
    SkinImages::setImageName(&green, "button-green_228x28");
    SkinImages::setImageName(&white, "button-white_156x28");
    WQRPopUpButtonCell popup;
    // Dark goes first and light second over the same three cells, so the second round also shows
    // that a dark scheme is cleared back to the empty name. The green button keeps its own scheme
    // in both rounds.
    for (bool dark : {true, false}) {
        MiscUtils m;
        m.setForceColorSchemeToDark(dark);
        m.setColorSchemeForControls({&green, &white, &popup});
        EXPECT_EQ(green.colorScheme(), "ColorSchemeDarkForLightButton");
        EXPECT_EQ(white.colorScheme(), dark ? "ColorSchemeDark" : "");
        EXPECT_EQ(popup.colorScheme(), dark ? "ColorSchemeDark" : "");
    }
}

TEST(ColorScheme, ButtonImagesFollowTheScheme) {
    SchemeReset reset;
    QWidget view;
    auto* white = new QPushButton("Load", &view);
    SkinImages::setImageName(white, "button-white_156x28");
    // Both names already end in "-dark", so this button has something to lose in the light pass at
    // the end of the test.
    auto* lightOnly = new QPushButton("Tutorials", &view);
    SkinImages::setImageName(lightOnly, "WorkflowTutorials-dark");
    SkinImages::setAlternateImageName(lightOnly, "WorkflowLargeActive-dark");
    auto* saved = new QPushButton("Save", &view);
    SkinImages::setImageName(saved, "button-green-save");
    auto* lighting = new QPushButton(&view);
    lighting->setCheckable(true);
    // The checked state decides the image: the button starts with the "off" name, and after the
    // dark pass it must carry the "on" name, the same one that
    // getImageNameLightingButtonForState(1) gives under the force flag.
    lighting->setChecked(true);
    SkinImages::setImageName(lighting, "button-lighting-adjustment-off");

    MiscUtils dark;
    dark.setForceColorSchemeToDark(true);
    dark.setBackAndFontColorsFor(&view, true, true, "DarkWindowBackground");
    EXPECT_EQ(SkinImages::imageName(white), "WorkflowLargeActive-dark");
    EXPECT_EQ(white->property("buttonType").toInt(), 5);
    EXPECT_TRUE(near(fg(white), dark.frontButtonDark()));
    EXPECT_EQ(SkinImages::imageName(saved), "button-green-save");
    EXPECT_FALSE(fg(saved).isValid()) << "the save button is left alone";
    EXPECT_EQ(SkinImages::imageName(lighting), "button-lighting-adjustment-on-dark");
    EXPECT_EQ(SkinImages::alternateImageName(lighting), "button-lighting-adjustment-on-dark");

    // A second MiscUtils without the force flag skins the same view again. The image names live
    // with the widgets, so this pass starts from what the dark pass left behind.
    MiscUtils light;
    light.setBackAndFontColorsFor(&view, true, true, "LightWindowBackground");
    // "-dark" comes off where a light image of that name exists.
    EXPECT_EQ(SkinImages::imageName(lightOnly), "WorkflowTutorials");
    EXPECT_EQ(SkinImages::alternateImageName(lightOnly), "WorkflowLargeActive");
}

TEST(ColorScheme, CheckBoxAndRadioTable) {
    const struct {
        bool dark;
        // The image name before the call. In the light rows "checkbox-empty-dark" loses its suffix
        // while "checkbox-small-dark" keeps it, so the small box looks the same in both schemes.
        const char* from;
        const char* image;
        // The alternate image expected afterwards. Each box starts with "old-alternate"; the row
        // with the unknown name is the one that keeps it, since a name outside the table changes
        // neither image.
        const char* alternateWhenItHadOne;
    } cases[] = {
        {true, "checkbox-empty", "checkbox-empty-dark", "checkbox-ticked-dark"},
        {true, "checkbox-small", "checkbox-small-dark", "checkbox-small-ticked-dark"},
        {true, "radio-button-unselected", "radio-button-unselected-dark",
         "radio-button-selected-dark"},
        {false, "checkbox-small-dark", "checkbox-small-dark", "checkbox-small-ticked-dark"},
        {false, "checkbox-empty-dark", "checkbox-empty", "checkbox-ticked"},
        {false, "radio-button-unselected-dark", "radio-button-unselected", "radio-button-selected"},
        {true, "checkbox-unknown", "checkbox-unknown", "old-alternate"},
    };
    MiscUtils m;
    for (const auto& c : cases) {
        // A check box stands in for the radio rows too, because the images are chosen by the name
        // it carries and not by the widget's class. The scheme is passed as an argument, so the
        // test changes no user default and needs no SchemeReset.
        QCheckBox box;
        SkinImages::setImageName(&box, c.from);
        SkinImages::setAlternateImageName(&box, "old-alternate");
        m.handleCheckboxOrRadioFor(&box, c.dark);
        EXPECT_EQ(SkinImages::imageName(&box), c.image) << c.from;
        EXPECT_EQ(SkinImages::alternateImageName(&box), c.alternateWhenItHadOne) << c.from;
    }
}

TEST(SkinnedControls, PopUpSkinAndEndCapBySize) {
    WQRPopUpButtonCell popup;
    // The skin comes from height, size flag, scheme and enabled state together. At height 22 the
    // bigger size moves the skin from 18 to 21 points and the end cap from 13 to 15; at height 15
    // the dark skin has a cap of 12 where the light one has 11; a disabled pop-up of height 26
    // takes the 21-point disabled skin.
    const struct {
        int height;
        bool bigger;
        const char* scheme;
        bool enabled;
        const char* skin;
        int cap;
    } cases[] = {
        {22, false, "", true, "combobox_290x18", 13},
        {22, true, "", true, "combobox_290x21", 15},
        {15, false, "ColorSchemeDark", true, "combobox-dark_290x15", 12},
        {15, false, "", true, "combobox_290x15", 11},
        {26, false, "", false, "combobox-disabled_290x21", 15},
    };
    // One pop-up serves all rows, so each round sets all four inputs; leaving one out would let
    // the previous row's value decide the skin.
    for (const auto& c : cases) {
        popup.resize(120, c.height);
        popup.setBiggerSize(c.bigger);
        popup.setColorScheme(c.scheme);
        popup.setEnabled(c.enabled);
        EXPECT_EQ(popup.skinName(), c.skin) << c.height << " " << c.scheme;
        EXPECT_EQ(popup.endCapWidth(), c.cap) << c.height << " " << c.scheme;
        EXPECT_TRUE(SkinImages::exists(popup.skinName()));
    }
}

TEST(SkinnedControls, HighlightedButtonsAreFlatAndSkinsFollowTheFrame) {
    WQRButtonCell grey("Cancel");
    SkinImages::setImageName(&grey, "button-grey_180x28");
    grey.resize(120, 28);
    EXPECT_EQ(grey.skinNameForFrame(), "button-grey_180x28");
    grey.setDown(true);
    const QImage shot = grey.grab().toImage();
    // Samples near two opposite corners and at the centre of the 120 x 28 button: a skin image
    // would differ in shading or rounded corners, a flat fill is the same at all three.
    for (QPoint p : {QPoint(2, 2), QPoint(60, 14), QPoint(117, 25)})
        EXPECT_TRUE(near(shot.pixelColor(p), QColor::fromRgbF(0.3f, 0.3f, 0.3f)))
            << "a highlighted grey button is one flat grey and no image";

    WQRButtonCell white("Browse");
    SkinImages::setImageName(&white, "button-white_156x28");
    // The stored name says 156x28, but the skin is picked for the frame: at 200 x 24 it is the
    // 24-point white image, 192 wide.
    white.resize(200, 24);
    EXPECT_EQ(white.skinNameForFrame(), "button-white_192x24");
    white.setColorScheme("ColorSchemeDark");
    // Dark: the white names carry "-dark_", so this one is no longer white.
    EXPECT_EQ(white.skinNameForFrame(), "");
    SkinImages::setImageName(&white, "WorkflowTutorials-dark");
    white.setDown(true);
    // The highlight fill is not one fixed colour: the grey button above is filled with 0.3 grey,
    // while this image name under the dark scheme gives black.
    EXPECT_EQ(white.highlightFillColor(), QColor(Qt::black));
}

TEST(ColorScheme, TitlesEnablingAndScreenFit) {
    SchemeReset reset;
    QPushButton green("Merge");
    SkinImages::setImageName(&green, "button-green_228x28");
    auto t = MiscUtils::getAdjustedTitleForButtonCell(&green, "ColorSchemeDark");
    EXPECT_TRUE(t.valid);
    EXPECT_TRUE(t.bold);
    EXPECT_TRUE(near(t.color, QColor::fromRgbF(0.7f, 0.7f, 0.7f)));
    QPushButton plain("Plain");
    // An enabled button without an image, in no scheme, needs no title of its own, which the
    // result reports as not valid. Disabling the same button gives it the middle grey.
    EXPECT_FALSE(MiscUtils::getAdjustedTitleForButtonCell(&plain, QString()).valid);
    plain.setEnabled(false);
    t = MiscUtils::getAdjustedTitleForButtonCell(&plain, QString());
    EXPECT_TRUE(near(t.color, MiscUtils::getMiddleGreyColor()));

    // One child at each level: enabling goes down to the controls.
    QWidget view;
    auto* inner = new QWidget(&view);
    auto* slider = new QSlider(inner);
    auto* label = new QLabel("Strength", inner);
    MiscUtils m;
    m.changeEnabilityControlsInView(&view, false);
    EXPECT_FALSE(slider->isEnabled());
    // A label shows its state through its text colour, so it is checked by colour: the platform's
    // grey when the view is disabled, and the scheme's normal dark text again once it is enabled.
    EXPECT_TRUE(near(fg(label), MiscUtils::platformGray()));
    m.changeEnabilityControlsInView(&view, true);
    EXPECT_TRUE(slider->isEnabled());
    EXPECT_TRUE(near(fg(label), m.frontDarkColor()));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // A width of zero gives the neutral factor 1 instead of a division by zero, and an image that
    // already fits is not enlarged.
    EXPECT_EQ(MiscUtils::scalingForImageSize(0, 100, 0.8), 1.0f);
    EXPECT_EQ(MiscUtils::scalingForImageSize(10, 10, 0.8), 1.0f);
    // An image four times as wide as the screen, allowed half of it, has to shrink to 0.5 / 4 =
    // 0.125. On a screen 1920 wide that is 960 / 7680. The height of 10 plays no part, as the
    // width is the tighter limit.
    const double wide = screen.width() * 4.0;
    EXPECT_NEAR(MiscUtils::scalingForImageSize(wide, 10, 0.5), screen.width() * 0.5 / wide, 1e-6);
}

namespace {

// A window like the merge options: title, fields, buttons, a pop-up, a box
// of check boxes, tabs, a table, a scroll view and a help box.
class SampleWindowController : public WindowController {
  public:
    SampleWindowController() : WindowController("SampleSkin") {}
    // These pointers stay null until loadWindow() has built the window. The widgets belong to the
    // window through their Qt parents, so the pointers are for looking at them and never for
    // deleting them.
    QLabel* title = nullptr;
    QLineEdit* edit = nullptr;
    WQRButtonCell* white = nullptr;
    WQRButtonCell* green = nullptr;
    WQRPopUpButtonCell* popup = nullptr;
    QGroupBox* box = nullptr;
    WQScrollView* scroll = nullptr;
    ContextualHelpBox* help = nullptr;
    QSlider* strength = nullptr;

  protected:
    QWidget* loadWindow() override {
        auto* w = new QWidget;
        w->setWindowTitle(QObject::tr("Merge to HDR Options"));
        w->resize(620, 560);
        auto* v = new QVBoxLayout(w);
        v->setContentsMargins(16, 16, 16, 16);
        title = new QLabel(QObject::tr("Merge to HDR Options"));
        QFont f = title->font();
        f.setPointSize(f.pointSize() + 4);
        f.setBold(true);
        title->setFont(f);
        v->addWidget(title);

        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(QObject::tr("Name")));
        edit = new QLineEdit("Sunset bracket");
        row->addWidget(edit, 1);
        popup = new WQRPopUpButtonCell;
        popup->addItems({"Zizudir Evoziviz", "Zode Zidezivava", "Ravu Radedovo"});
        popup->setFixedSize(180, 22);
        row->addWidget(popup);
        v->addLayout(row);

        box = new QGroupBox(QObject::tr("Alignment"));
        auto* bl = new QVBoxLayout(box);
        auto* align = new QCheckBox(QObject::tr("Align source images"));
        // Unlike the check box in the force flag test, these carry an alternate image as well, so
        // the skinning has a ticked picture to swap along with the empty one.
        SkinImages::setImageName(align, "checkbox-empty");
        SkinImages::setAlternateImageName(align, "checkbox-ticked");
        align->setChecked(true);
        auto* crop = new QCheckBox(QObject::tr("Crop aligned result"));
        SkinImages::setImageName(crop, "checkbox-empty");
        SkinImages::setAlternateImageName(crop, "checkbox-ticked");
        auto* persp = new QRadioButton(QObject::tr("Correct perspective"));
        SkinImages::setImageName(persp, "radio-button-unselected");
        SkinImages::setAlternateImageName(persp, "radio-button-selected");
        persp->setChecked(true);
        bl->addWidget(align);
        bl->addWidget(crop);
        bl->addWidget(persp);
        strength = new QSlider(Qt::Horizontal);
        strength->setRange(0, 100);
        strength->setValue(70);
        bl->addWidget(new QLabel(QObject::tr("Strength")));
        bl->addWidget(strength);
        v->addWidget(box);

        auto* tabs = new QTabWidget;
        auto* t1 = new QWidget;
        auto* t1l = new QVBoxLayout(t1);
        t1l->addWidget(new QLabel(QObject::tr("Reduce noise on source images")));
        auto* table = new QTableWidget(2, 2);
        table->setHorizontalHeaderLabels({"Photo", "EV"});
        table->setItem(0, 0, new QTableWidgetItem("IMG_0001.tif"));
        table->setItem(0, 1, new QTableWidgetItem("-2.0"));
        table->setItem(1, 0, new QTableWidgetItem("IMG_0002.tif"));
        table->setItem(1, 1, new QTableWidgetItem("+2.0"));
        table->setFixedHeight(90);
        t1l->addWidget(table);
        tabs->addTab(t1, QObject::tr("Sources"));
        auto* t2 = new QWidget;
        (new QVBoxLayout(t2))->addWidget(new QLabel(QObject::tr("Ghost removal")));
        tabs->addTab(t2, QObject::tr("Deghosting"));
        v->addWidget(tabs);

        scroll = new WQScrollView;
        auto* content = new QWidget;
        auto* cl = new QVBoxLayout(content);
        // Twelve rows, from IMG_1001 at 1/2 s to IMG_1012 at 1/4096 s, are far taller than the
        // view's fixed 90 points, so the vertical scroller is needed.
        for (int i = 1; i <= 12; ++i)
            cl->addWidget(new QLabel(QString("IMG_%1.CR2   1/%2 s").arg(1000 + i).arg(1 << i)));
        // Wider than the 620 of the window, so the view needs a horizontal scroller too. With both
        // scrollers present there is a corner between them, which the dark test samples.
        content->setMinimumWidth(700);
        scroll->setWidget(content);
        scroll->setFixedHeight(90);
        v->addWidget(scroll);

        help = new ContextualHelpBox;
        help->setRestingText(QObject::tr("Point at a setting to read about it."));
        help->setFixedHeight(64);
        // Ties the slider to the help text filed under "Strength"; the test later looks up the
        // same key to know what the box must show.
        help->attach(strength, "Strength");
        v->addWidget(help);

        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        white = new WQRButtonCell(QObject::tr("Cancel"));
        SkinImages::setImageName(white, "button-white_156x28");
        white->setFixedSize(140, 28);
        green = new WQRButtonCell(QObject::tr("Align and Merge"));
        SkinImages::setImageName(green, "button-green_228x28");
        green->setFixedSize(180, 28);
        buttons->addWidget(white);
        buttons->addWidget(green);
        v->addLayout(buttons);
        return w;
    }
};

QImage skinAndShoot(SampleWindowController& c, bool dark, const char* file) {
    setScheme(dark ? "ColorSchemeDark" : "ColorSchemeLight");
    // The window has to be shown before the skinning, because the controls passed on below are
    // created when it is loaded.
    c.showWindow();
    MiscUtils m;
    m.setForceColorSchemeToDark(dark);  // a window that is always dark sets it too
    m.setColorSchemeForWindows({c.window()});
    m.setColorSchemeForControls({c.white, c.green, c.popup, c.scroll});
    c.help->setAutoFillBackground(true);
    // Lets pending layout and paint events run, so that the picture and the positions measured in
    // it afterwards belong to the final layout.
    QApplication::processEvents();
    const QImage shot = c.window()->grab().toImage();
    const auto dir = tvtest::build_dir() / "screens";
    std::filesystem::create_directories(dir);
    shot.save(QString::fromStdString((dir / file).string()));
    return shot;
}

}  // namespace

TEST(SampleWindow, SkinnedDarkAndLight) {
    SchemeReset reset;
    SampleWindowController c;
    const QImage dark = skinAndShoot(c, true, "sample_window_dark.png");
    MiscUtils m;
    QWidget* w = c.window();
    // Inside the layout's 16-point margin, where no child widget covers the window's own
    // background.
    EXPECT_TRUE(near(dark.pixelColor(3, 3), m.backDarkColor())) << "window background";
    // mapTo() turns a point of the box into a point of the window, since the picture covers the
    // whole window. Six points in from the left and bottom edges lies within the box's fill, clear
    // of its frame and contents.
    const QPoint inBox = c.box->mapTo(w, QPoint(6, c.box->height() - 6));
    EXPECT_TRUE(near(dark.pixelColor(inBox), m.backBoxDark())) << "box fill";
    const QPoint inEdit = c.edit->mapTo(w, QPoint(c.edit->width() - 4, c.edit->height() / 2));
    EXPECT_TRUE(near(dark.pixelColor(inEdit), m.backButtonDark())) << "editable field";
    const QPoint popupBody = c.popup->mapTo(w, QPoint(4, c.popup->height() / 2));
    // The skin is a picture with shading, so its brightness is held to a limit instead of one
    // exact colour.
    EXPECT_LT(luminance(dark.pixelColor(popupBody)), 0.35) << "dark pop-up skin";
    const QPoint greenBody = c.green->mapTo(w, QPoint(6, c.green->height() / 2));
    const QColor g = dark.pixelColor(greenBody);
    // Green has to lead red by more than 40 of 255 levels, which no grey or white skin does.
    EXPECT_GT(g.green(), g.red() + 40) << "green button skin";
    EXPECT_EQ(c.white->colorScheme(), "ColorSchemeDark");
    EXPECT_EQ(c.green->colorScheme(), "ColorSchemeDarkForLightButton");
    // Scroller slot (below the knob, which sits at the top) and the corner
    // between the two scrollers take the dark slot colour.
    QScrollBar* vbar = c.scroll->verticalScrollBar();
    const QPoint slot = vbar->mapTo(w, QPoint(vbar->width() / 2, vbar->height() - 3));
    EXPECT_TRUE(near(dark.pixelColor(slot), m.backButtonDark())) << "scroller slot";
    QWidget* corner = c.scroll->cornerWidget();
    // Ends the test here when there is no corner, as the next line calls through the pointer.
    ASSERT_NE(corner, nullptr);
    const QPoint cornerPoint = corner->mapTo(w, corner->rect().center());
    EXPECT_TRUE(near(dark.pixelColor(cornerPoint), m.backButtonDark())) << "scroll view corner";

    // The help box follows the pointer.
    QEvent enter(QEvent::Enter);
    // The event is sent straight to the slider and handled before sendEvent() returns, so no real
    // pointer has to move and the text can be read at once.
    QApplication::sendEvent(c.strength, &enter);
    EXPECT_EQ(c.help->text(), StringUtils::contextualHelpFor("Strength"));
    // Guards the comparison above, which would also hold if the help text for the key and the box
    // were both empty.
    EXPECT_FALSE(c.help->text().isEmpty());
    const auto screens = tvtest::build_dir() / "screens";
    c.window()->grab().save(
        QString::fromStdString((screens / "sample_window_dark_help.png").string()));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(c.strength, &leave);
    EXPECT_EQ(c.help->text(), "Point at a setting to read about it.");

    // A second, fresh window, so that the light result does not start from widgets already skinned
    // dark. skinAndShoot() also changes the stored scheme, which is why the dark checks come
    // before it.
    SampleWindowController lightWindow;
    const QImage light = skinAndShoot(lightWindow, false, "sample_window_light.png");
    QWidget* lw = lightWindow.window();
    EXPECT_TRUE(near(light.pixelColor(3, 3), m.backLightWindowColor()));
    const QPoint inLightBox = lightWindow.box->mapTo(lw, QPoint(6, lightWindow.box->height() - 6));
    EXPECT_TRUE(near(light.pixelColor(inLightBox), m.backLightBoxColor()));
    const QPoint lightPopup =
        lightWindow.popup->mapTo(lw, QPoint(4, lightWindow.popup->height() / 2));
    EXPECT_GT(luminance(light.pixelColor(lightPopup)), 0.8) << "light pop-up skin";
    // The stored scheme is "ColorSchemeLight" here, yet the button ends up with the empty name,
    // which is how the controls express light.
    EXPECT_EQ(lightWindow.white->colorScheme(), "");
}
