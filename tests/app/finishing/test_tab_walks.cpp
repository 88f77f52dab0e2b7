// The small windows by keyboard alone, in the light and the dark scheme:
// the HDR viewer, the histogram, the 32-bit histogram, the loupe, the brush
// and lasso panel, Unwrap Mirror Ball, the "Several files" question and the
// batch's merge options. Tab and Shift+Tab go round; each stop shows a
// focus mark (a frame or ring all round) that the stop before did not show
// there; every enabled control is a stop; a radio group takes the focus on
// its ticked button; the focused and the default button look apart; a
// control that is off looks off. Sheets of the stops go to build/screens.
#include "BatchAdvancedPanel.h"
#include "BatchMergePanel.h"
#include "BatchNamingPanel.h"
#include "BrushToolController.h"
#include "DocumentOpening.h"
#include "FocusStyle.h"
#include "HDRViewerController.h"
#include "HistogramController.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Prompts.h"
#include "RemapController.h"
#include "ShellFakes.h"
#include "TMPreviewLoupe.h"
#include "UserDefaults.h"
#include "WindowKeys.h"
#include "test_support.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace {

QString screens() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

// A window as a test holds it: what keeps it alive, the window, and the
// control its walk starts from.
struct Made {
    std::shared_ptr<void> keep;
    QWidget* window = nullptr;
    QWidget* start = nullptr;
};

std::shared_ptr<MyDocument> openFixture(const char* name, const QString& type) {
    auto doc = std::make_shared<MyDocument>();
    if (!DocumentOpening::readFromURL(
            *doc, QString::fromStdString((tvtest::fixtures() / name).string()), type))
        return nullptr;
    return doc;
}

// A controller of `T` in `doc`, which owns it; the document stays alive as
// long as the window is used.
template <typename T>
std::pair<std::shared_ptr<void>, T*> inDocument(std::shared_ptr<MyDocument> doc) {
    auto* c = new T;
    doc->addWindowController(c);
    c->window();
    return {doc, c};
}

template <typename T>
T* childNamed(QWidget* w, const char* name) {
    return w->findChild<T*>(name);
}

struct TabWalks : public ::testing::Test {
    void SetUp() override { installFakeControllers(); }
    void TearDown() override {
        UserDefaults::standard().removeObject("ColorScheme");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        removeFakeControllers();
    }
};

// The small windows, each made anew by its `make`.
struct SmallWindow {
    const char* name;
    std::function<Made()> make;
};
std::vector<SmallWindow> smallWindows() {
    return {
        {"hdr_viewer",
         [] {
             auto doc = openFixture("radiance_mesh_cyl_render.hdr", "Radiance RGBE");
             if (!doc) return Made{};
             doc->addWindowController(new FakeWQWindowController);
             auto [keep, c] = inDocument<HDRViewerController>(doc);
             return Made{keep, c->window(), c->btnHDRHelp()};
         }},
        {"histogram",
         [] {
             auto doc = openFixture("exif_canon_s40_mm.jpg", "JPEG");
             if (!doc) return Made{};
             auto [keep, c] = inDocument<HistogramController>(doc);
             return Made{keep, c->window(), c->histOK()};
         }},
        {"histogram_32bit",
         [] {
             auto doc = openFixture("radiance_mesh_cyl_render.hdr", "Radiance RGBE");
             if (!doc) return Made{};
             auto [keep, c] = inDocument<Hist32Controller>(doc);
             return Made{keep, c->window(), c->window()->findChild<QPushButton*>()};
         }},
        {"loupe",
         [] {
             auto c = std::make_shared<TMPreviewLoupe>();
             return Made{c, c->window(), nullptr};
         }},
        {"brush_lasso_panel",
         [] {
             auto c = std::make_shared<BrushToolController>();
             c->setSelectiveAdjustmentType(1);
             c->setPreviewSize(1000000);
             c->setIsBilateralFilteredImageReady(true);
             return Made{c, c->window(), c->btnTabBrush};
         }},
        {"unwrap_mirror_ball",
         [] {
             auto c = std::make_shared<RemapController>();
             return Made{c, c->window(), childNamed<QPushButton>(c->window(), "btnOK")};
         }},
        {"several_files",
         [] {
             auto c = std::make_shared<MultipleDragMessage>();
             c->window();
             return Made{c, c->window(), c->mtrProcess->checkedButton()};
         }},
        {"merge_options",
         [] {
             auto owner = std::make_shared<QWidget>();
             owner->resize(900, 700);
             owner->show();
             auto* panel = new BatchMergePanel(owner.get());
             return Made{owner, panel, panel->btnHDROK};
         }},
        {"naming",
         [] {
             auto owner = std::make_shared<QWidget>();
             owner->resize(900, 700);
             owner->show();
             auto* panel = new BatchNamingPanel(owner.get());
             return Made{owner, panel, panel->btnNamingOK};
         }},
        {"advanced_selection_automatic",
         [] {
             auto owner = std::make_shared<QWidget>();
             owner->resize(900, 700);
             owner->show();
             auto* panel = new BatchAdvancedPanel(owner.get());
             panel->btnAdvancedAutoDetect->setChecked(true);
             return Made{owner, panel, panel->btnAdvancedOK};
         }},
    };
}

void useScheme(const char* scheme) {
    if (*scheme)
        UserDefaults::standard().setObject("ColorScheme", scheme);
    else
        UserDefaults::standard().removeObject("ColorScheme");
}
}  // namespace

TEST_F(TabWalks, EveryStopOfTheSmallWindowsShowsItsFocus) {
    for (const auto& w : smallWindows()) {
        for (const char* scheme : {"", "ColorSchemeDark"}) {
            SCOPED_TRACE(std::string(w.name) + (*scheme ? ", dark" : ", light"));
            if (*scheme)
                UserDefaults::standard().setObject("ColorScheme", scheme);
            else
                UserDefaults::standard().removeObject("ColorScheme");
            Made m = w.make();
            ASSERT_NE(m.window, nullptr) << "the window could not be made";
            ASSERT_TRUE(windowkeys::activate(m.window));
            const QString sheet =
                screens() + "/tabs_" + w.name + (*scheme ? "_dark" : "_light") + ".png";
            m.window->grab().save(screens() + "/tabs_" + w.name + (*scheme ? "_dark" : "_light") +
                                  "_window.png");
            if (!m.start) {
                // A window without controls has no stop at all.
                for (QWidget* c : m.window->findChildren<QWidget*>())
                    EXPECT_FALSE(c->isVisible() && c->isEnabled() &&
                                 (c->focusPolicy() & Qt::TabFocus))
                        << "a stop with nothing to act on: " << windowkeys::names({c});
                EXPECT_TRUE(windowkeys::missedControls(m.window, {}).empty());
            } else {
                windowkeys::expectEveryStopShown(m.window, m.start, sheet);
            }
            m.window->hide();
        }
    }
}

// Tab into a radio group lands on its ticked button, whichever it is, so
// that Space there keeps the choice; the arrows still change it, and the
// group then has its stop on the new choice.
TEST_F(TabWalks, ARadioGroupTakesTheFocusOnItsTickedButton) {
    RemapController unwrap;
    MultipleDragMessage several;
    QWidget owner;
    owner.show();
    auto* naming = new BatchNamingPanel(&owner);
    const struct {
        const char* name;
        WindowController* c;
        std::function<QButtonGroup*()> group;
    } cases[] = {
        {"unwrap", &unwrap,
         [&] { return unwrap.window()->findChild<QRadioButton*>("interpolation0")->group(); }},
        {"several files", &several, [&] { return several.mtrProcess; }},
        {"naming", nullptr, [&] { return naming->mtrNamingOption; }},
    };
    for (const auto& k : cases) {
        QWidget* w = k.c ? k.c->window() : naming;
        ASSERT_TRUE(windowkeys::activate(w));
        QButtonGroup* group = k.group();
        ASSERT_NE(group, nullptr);
        for (QAbstractButton* ticked : group->buttons()) {
            SCOPED_TRACE(std::string(k.name) + ": " + ticked->text().toStdString());
            ticked->setChecked(true);
            QCoreApplication::processEvents();
            for (const bool backwards : {false, true}) {
                const windowkeys::Walk walk =
                    windowkeys::walkTabs(w, w->findChildren<QPushButton*>().front(), backwards);
                EXPECT_TRUE(walk.contains(ticked)) << walk.describe();
                for (QAbstractButton* other : group->buttons()) {
                    if (other != ticked) {
                        EXPECT_FALSE(walk.contains(other)) << walk.describe();
                    }
                }
            }
            ticked->setFocus(Qt::TabFocusReason);
            QTest::keyClick(ticked, Qt::Key_Space);
            EXPECT_TRUE(ticked->isChecked()) << "Space on the ticked button keeps the choice";
        }
        // An arrow moves the choice, and Tab then finds the new one.
        QAbstractButton* first = group->buttons().front();
        first->setChecked(true);
        first->setFocus(Qt::TabFocusReason);
        QTest::keyClick(first, Qt::Key_Down);
        QAbstractButton* second = group->buttons().at(1);
        EXPECT_TRUE(second->isChecked());
        EXPECT_TRUE(second->focusPolicy() & Qt::TabFocus);
        EXPECT_FALSE(first->focusPolicy() & Qt::TabFocus);
        w->hide();
    }
}

// The focused button and the default button look apart: with the focus on
// Cancel the default OK loses its default look (Return presses Cancel) and
// Cancel carries the focus frame; with the focus on OK, OK shows both its
// default look and the frame, which it does not without the focus.
TEST_F(TabWalks, TheFocusedButtonAndTheDefaultButtonLookApart) {
    for (const char* scheme : {"", "ColorSchemeDark"}) {
        SCOPED_TRACE(*scheme ? "dark" : "light");
        if (*scheme)
            UserDefaults::standard().setObject("ColorScheme", scheme);
        else
            UserDefaults::standard().removeObject("ColorScheme");
        RemapController c;
        QWidget* w = c.window();
        ASSERT_TRUE(windowkeys::activate(w));
        windowkeys::useKeyboard(w);
        auto* ok = childNamed<QPushButton>(w, "btnOK");
        auto* cancel = childNamed<QPushButton>(w, "btnCancel");
        QWidget* radio = childNamed<QRadioButton>(w, "interpolation1");
        ASSERT_TRUE(ok && cancel && radio);
        ASSERT_TRUE(ok->isDefault());
        const auto look = [&](QWidget* focus) {
            focus->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            w->grab().save(screens() + "/default_and_focus_on_" + focus->objectName() +
                           (*scheme ? "_dark" : "_light") + ".png");
            return std::pair(ok->grab().toImage(), cancel->grab().toImage());
        };
        const auto [okAway, cancelAway] = look(radio);
        const auto [okOnCancel, cancelFocused] = look(cancel);
        const auto [okFocused, cancelOnOk] = look(ok);
        const QRect all = okAway.rect();
        EXPECT_TRUE(windowkeys::showsFocusMark(okAway, okFocused, all))
            << "the default button shows no focus of its own";
        EXPECT_TRUE(windowkeys::showsFocusMark(cancelAway, cancelFocused, cancel->rect()))
            << "Cancel shows no focus";
        EXPECT_NE(okOnCancel, okAway) << "OK keeps its default look while Return presses Cancel";
        EXPECT_EQ(cancelOnOk, cancelAway);
        w->hide();
    }
}

// Escape closes the brush and lasso panel, as its close button does.
TEST_F(TabWalks, EscapeClosesTheBrushAndLassoPanel) {
    QStringList seen;
    const auto token = NotificationCenter::defaultCenter().addObserver(
        "CloseBrushTool", [&](const Notification&) { seen << "CloseBrushTool"; });
    BrushToolController c;
    c.setSelectiveAdjustmentType(1);
    c.setIsBilateralFilteredImageReady(true);
    QWidget* w = c.window();
    ASSERT_TRUE(windowkeys::activate(w));
    for (QWidget* focus : std::initializer_list<QWidget*>{c.sldBrushSize, c.btnHelpContextual}) {
        c.showWindow();
        ASSERT_TRUE(windowkeys::activate(w));
        focus->setFocus(Qt::TabFocusReason);
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_FALSE(w->isVisible()) << focus->metaObject()->className();
    }
    EXPECT_EQ(seen.size(), 2);
    NotificationCenter::defaultCenter().removeObserver(token);
}

// Escape closes the HDR Viewer, as the window manager's close key does,
// wherever the focus is in it.
TEST_F(TabWalks, EscapeClosesTheHDRViewer) {
    auto doc = openFixture("radiance_mesh_cyl_render.hdr", "Radiance RGBE");
    ASSERT_NE(doc, nullptr);
    doc->addWindowController(new FakeWQWindowController);
    for (const bool onHelp : {true, false}) {
        SCOPED_TRACE(onHelp ? "on the help button" : "on the window");
        auto [keep, c] = inDocument<HDRViewerController>(doc);
        QWidget* w = c->window();
        ASSERT_TRUE(windowkeys::activate(w));
        QWidget* focus = onHelp ? c->btnHDRHelp() : w;
        if (onHelp) focus->setFocus(Qt::TabFocusReason);
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_FALSE(w->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// A control that is off looks off, with the label that names it, and is
// out of the chain; once on, it looks on and a click moves it (the longest
// pause of the advanced selection, off while frames of each set are chosen).
TEST_F(TabWalks, AControlThatIsOffLooksOffAndOneThatLooksOnWorks) {
    QWidget owner;
    owner.resize(900, 700);
    owner.show();
    auto* p = new BatchAdvancedPanel(&owner);
    ASSERT_TRUE(windowkeys::activate(p));
    QSlider* pause = p->sldAdvancedAutoTimeDiff;
    QLabel* label = nullptr;
    for (QLabel* l : p->findChildren<QLabel*>())
        if (l->text().startsWith("Longest pause")) label = l;
    ASSERT_NE(label, nullptr);
    p->btnAdvancedOK->setFocus(Qt::TabFocusReason);
    // The share of a picture's pixels that changed clearly.
    const auto changed = [](const QImage& a, const QImage& b) {
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb u = a.pixel(x, y), v = b.pixel(x, y);
                n += std::abs(qRed(u) - qRed(v)) + std::abs(qGreen(u) - qGreen(v)) +
                         std::abs(qBlue(u) - qBlue(v)) >
                     40;
            }
        return double(n) / (a.width() * a.height());
    };
    const auto pictures = [&] {
        QCoreApplication::processEvents();
        return std::pair(pause->grab().toImage(), label->grab().toImage());
    };
    ASSERT_TRUE(p->partialSelect());
    const auto [pauseOff, labelOff] = pictures();
    const int value = pause->value();
    QTest::mouseClick(pause, Qt::LeftButton, {}, QPoint(pause->width() - 4, pause->height() / 2));
    EXPECT_EQ(pause->value(), value) << "an off slider moved";
    const windowkeys::Walk off = windowkeys::walkTabs(p, p->btnAdvancedOK);
    EXPECT_FALSE(off.contains(pause)) << off.describe();
    p->grab().save(screens() + "/advanced_selection_frames_of_each_set.png");

    p->btnAdvancedAutoDetect->setChecked(true);
    p->btnAdvancedOK->setFocus(Qt::TabFocusReason);
    const auto [pauseOn, labelOn] = pictures();
    EXPECT_GT(changed(pauseOff, pauseOn), 0.05) << "the off slider looks as the on one";
    EXPECT_GT(changed(labelOff, labelOn), 0.02) << "its label looks the same off and on";
    EXPECT_TRUE(label->isEnabled());
    QTest::mouseClick(pause, Qt::LeftButton, {}, QPoint(pause->width() - 4, pause->height() / 2));
    EXPECT_GT(pause->value(), value) << "an on slider did not move";
    const windowkeys::Walk on = windowkeys::walkTabs(p, p->btnAdvancedOK);
    EXPECT_TRUE(on.contains(pause)) << on.describe();
    p->grab().save(screens() + "/advanced_selection_automatic.png");
}

// The batch's merge options as Merge to HDR Options: the controls of an
// option that is not ticked are off, look off with the labels that name
// them, and are no stops; ticked, they are on and stops again.
TEST_F(TabWalks, TheControlsOfAnUntickedMergeOptionAreOff) {
    QWidget owner;
    owner.resize(900, 700);
    owner.show();
    auto* p = new BatchMergePanel(&owner);
    ASSERT_TRUE(windowkeys::activate(p));
    const auto label = [&](const char* text, QWidget* beside) {
        // The label in the row of `beside`, in the same box.
        for (QLabel* l : beside->parentWidget()->findChildren<QLabel*>())
            if (l->text() == text &&
                std::abs(l->mapTo(p, QPoint()).y() - beside->mapTo(p, QPoint()).y()) < 30)
                return l;
        return static_cast<QLabel*>(nullptr);
    };
    const struct {
        const char* option;
        QCheckBox* tick;
        std::vector<QWidget*> controls;
        std::vector<QLabel*> labels;
    } cases[] = {
        {"Reduce ghosting artifacts",
         p->chkGhost,
         {p->sldDeghostingStrength, p->txtDeghostingStrength, p->cmbDeghostingBaseExposure},
         {label("Strength:", p->txtDeghostingStrength),
          label("Base exposure:", p->cmbDeghostingBaseExposure), p->lblDeghostingStrength}},
        {"Reduce noise",
         p->chkNR,
         {p->cmbWhoNR, p->sldNR},
         {label("Strength:", p->sldNR), p->txtNR}},
        {"Align source images",
         p->chkAlign,
         {p->chkCrop, p->chkPerspective, p->sldAlignmentShift},
         {label("Maximum shift:", p->sldAlignmentShift), p->txtAlignmentShift}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        for (QLabel* l : c.labels) ASSERT_NE(l, nullptr);
        std::vector<QColor> onColours;
        for (const bool ticked : {true, false}) {
            SCOPED_TRACE(ticked ? "ticked" : "unticked");
            c.tick->setChecked(ticked);
            QCoreApplication::processEvents();
            const windowkeys::Walk walk = windowkeys::walkTabs(p, p->btnHDROK);
            for (QWidget* w : c.controls) {
                EXPECT_EQ(w->isEnabled(), ticked) << windowkeys::names({w});
                EXPECT_EQ(walk.contains(w), ticked) << walk.describe();
            }
            // An off label is greyed: drawn in another colour than on.
            for (size_t i = 0; i < c.labels.size(); ++i) {
                const QColor text = c.labels[i]->palette().color(QPalette::WindowText);
                if (ticked)
                    onColours.push_back(text);
                else
                    EXPECT_NE(text, onColours[i]) << c.labels[i]->text().toStdString();
            }
        }
        p->grab().save(screens() + "/merge_options_" + c.tick->objectName() + "_unticked.png");
    }
}

// The focus chain survives the focused control going away: hidden with
// its section while another window is in front, hidden while its own
// window is in front, taken away while another is, or a hidden control
// given the focus by the program. Tab and Shift+Tab then go on to a
// control the user can reach, which shows its focus.
TEST_F(TabWalks, TheFocusChainSurvivesTheFocusedControlGoingAway) {
    FocusStyle::install();
    const struct {
        const char* name;
        bool otherInFront;  // another window is active while it happens
        std::function<void(QWidget* section, QWidget* field)> goAway;
    } cases[] = {
        {"section hidden behind another window", true,
         [](QWidget* section, QWidget*) { section->hide(); }},
        {"section hidden in front", false, [](QWidget* section, QWidget*) { section->hide(); }},
        {"control deleted behind another window", true,
         [](QWidget*, QWidget* field) { delete field; }},
        {"control off behind another window", true,
         [](QWidget*, QWidget* field) { field->setEnabled(false); }},
        {"focus set on a hidden control", false,
         [](QWidget* section, QWidget* field) {
             section->hide();
             field->setFocus(Qt::OtherFocusReason);
         }},
    };
    for (const auto& c : cases) {
        for (const bool backwards : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (backwards ? ", Shift+Tab" : ", Tab"));
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            auto* first = new QPushButton("First", &window);
            auto* section = new QWidget(&window);
            auto* inner = new QVBoxLayout(section);
            auto* field = new QSlider(Qt::Horizontal, section);
            inner->addWidget(field);
            auto* last = new QPushButton("Last", &window);
            layout->addWidget(first);
            layout->addWidget(section);
            layout->addWidget(last);
            QWidget other;
            other.setGeometry(600, 0, 200, 100);
            auto* otherButton = new QPushButton("Other", &other);
            (void)otherButton;
            ASSERT_TRUE(windowkeys::activate(&window));
            windowkeys::useKeyboard(&window);
            field->setFocus(Qt::TabFocusReason);
            ASSERT_EQ(QApplication::focusWidget(), field);
            if (c.otherInFront) {
                ASSERT_TRUE(windowkeys::activate(&other));
            }
            c.goAway(section, field);
            QCoreApplication::processEvents();
            ASSERT_TRUE(windowkeys::activate(&window));
            const QImage before = windowkeys::windowPicture(&window);
            // Through the window, as the platform delivers keys: to the
            // control the window holds as focused.
            QTest::keyClick(window.windowHandle(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                            backwards ? Qt::ShiftModifier : Qt::NoModifier);
            QCoreApplication::processEvents();
            QWidget* now = QApplication::focusWidget();
            ASSERT_NE(now, nullptr) << "Tab left nothing focused";
            EXPECT_TRUE(now == first || now == last) << windowkeys::names({now});
            EXPECT_TRUE(now->isVisible() && now->isEnabled());
            if (now == first || now == last) {
                EXPECT_TRUE(windowkeys::showsFocusMark(
                    before, windowkeys::windowPicture(&window),
                    windowkeys::markArea(&window, now, window.devicePixelRatioF())))
                    << "no focus shown on " << windowkeys::names({now});
            }
            // And the walk goes round again.
            const windowkeys::Walk walk = windowkeys::walkTabs(&window, first, backwards);
            EXPECT_TRUE(walk.cameRound) << walk.describe();
            EXPECT_TRUE(walk.contains(last)) << walk.describe();
        }
    }
}

// Every mark of a state or of the focus keeps 3:1 against what is around it
// in both schemes, read from pictures of each control: the box of each
// check box and radio button against the ground, its tick against its
// unticked box, and each stop with the focus against itself without it.
TEST_F(TabWalks, EveryStateAndFocusMarkKeepsThreeToOneInBothSchemes) {
    for (const auto& w : smallWindows()) {
        for (const char* scheme : {"", "ColorSchemeDark"}) {
            SCOPED_TRACE(std::string(w.name) + (*scheme ? ", dark" : ", light"));
            useScheme(scheme);
            Made m = w.make();
            ASSERT_NE(m.window, nullptr) << "the window could not be made";
            ASSERT_TRUE(windowkeys::activate(m.window));
            EXPECT_EQ(windowkeys::contrastFaults(m.window), "");
            m.window->hide();
        }
    }
}

// The focus is shown as the toolkit's own styles decide: not after clicks
// alone, and once the keyboard has moved it in the window, from then on,
// clicks included.
TEST_F(TabWalks, TheFocusShowsOnceTheKeyboardMovedIt) {
    for (const char* scheme : {"", "ColorSchemeDark"}) {
        SCOPED_TRACE(*scheme ? "dark" : "light");
        useScheme(scheme);
        QWidget owner;
        owner.resize(900, 700);
        owner.show();
        auto* p = new BatchMergePanel(&owner);
        ASSERT_TRUE(windowkeys::activate(p));
        ASSERT_FALSE(p->testAttribute(Qt::WA_KeyboardFocusChange));
        QSlider* shift = p->sldDeghostingStrength;
        QSlider* strength = p->sldNR;
        p->chkGhost->setChecked(true);
        p->chkNR->setChecked(true);
        // A click on a slider's knob: the focus, but no frame.
        const auto clickKnob = [&](QSlider* s) {
            QStyleOptionSlider o;
            o.initFrom(s);
            o.orientation = s->orientation();
            o.minimum = s->minimum();
            o.maximum = s->maximum();
            o.sliderPosition = o.sliderValue = s->value();
            const QRect knob =
                s->style()->subControlRect(QStyle::CC_Slider, &o, QStyle::SC_SliderHandle, s);
            const int value = s->value();
            QTest::mouseClick(s, Qt::LeftButton, {}, knob.center());
            EXPECT_EQ(s->value(), value) << "the click on the knob moved it";
        };
        const QImage bare = windowkeys::windowPicture(p);
        const qreal ratio = p->devicePixelRatioF();
        for (QSlider* s : {shift, strength}) {
            const QImage before = windowkeys::windowPicture(p);
            clickKnob(s);
            ASSERT_EQ(QApplication::focusWidget(), s);
            const QImage after = windowkeys::windowPicture(p);
            EXPECT_FALSE(
                windowkeys::showsFocusMark(before, after, windowkeys::markArea(p, s, ratio), bare))
                << "a click alone shows the focus on " << s->objectName().toStdString();
        }
        // Tab: the frame shows, and from then on a click shows it too.
        const QImage beforeTab = windowkeys::windowPicture(p);
        QTest::keyClick(strength, Qt::Key_Tab);
        QWidget* next = QApplication::focusWidget();
        ASSERT_NE(next, strength);
        const QImage tabbed = windowkeys::windowPicture(p);
        EXPECT_TRUE(windowkeys::showsFocusMark(beforeTab, tabbed,
                                               windowkeys::markArea(p, next, ratio), bare))
            << "Tab shows no focus on " << windowkeys::names({next});
        clickKnob(shift);
        EXPECT_TRUE(windowkeys::showsFocusMark(tabbed, windowkeys::windowPicture(p),
                                               windowkeys::markArea(p, shift, ratio), bare))
            << "once the keyboard moved the focus, a click shows it as well";
        p->grab().save(screens() + "/focus_after_keyboard" + (*scheme ? "_dark" : "_light") +
                       ".png");
        p->hide();
    }
}
