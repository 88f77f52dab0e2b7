// Colours, blending and "Fusion/2 images" of the adjustments window,
// offscreen with the fake preview: the exposure labels of the "Blend with"
// menu, the colour views and their markers, the colour reset, the blend
// choice and its preview request, the two photo lists and the slots they
// write. Screenshots of the sections and the photo page go to build/screens.
#include <gtest/gtest.h>

#include "AdjustmentsControllers.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "FinalRendering.h"
#include "MyDocument.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "test_support.h"
#include "wq_settings.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Drives the adjustments window with an in-memory document and a fake preview that records each
// request it gets. Method settings are blocks of 240 bytes, read as 60 floats: `block` builds one,
// `at` reads a slot and returns NaN for a shorter block, which fails an equality check. A typical
// test fills the document with `setPhotos`, calls `open`, may pick a method, changes a control,
// then compares the stored block, the last preview request and the undo history. User defaults,
// the shared controllers and the default locale are process-wide, so the fixture sets them before
// each test and cleans up after it.
float at(const QByteArray& b, int slot) {
    return b.size() >= 240 ? reinterpret_cast<const float*>(b.constData())[slot] : NAN;
}

// Starts from what `def_param` writes for the method and then overwrites the given slots, so a
// test states only what differs from the defaults: `block(10, {{34, 1}})` is method 10's defaults
// with slot 34 at 1. The zero fill gives a fixed value to any slot that `def_param` leaves alone.
QByteArray block(int method, std::initializer_list<std::pair<int, float>> changes = {}) {
    QByteArray b(240, '\0');
    def_param(method, reinterpret_cast<float*>(b.data()));
    for (auto [slot, v] : changes) reinterpret_cast<float*>(b.data())[slot] = v;
    return b;
}

// Packs the values in the machine's own float layout, 4 bytes each, so three times make 12 bytes.
// The byte array takes a deep copy, which matters because the initializer list's storage ends with
// the call.
QByteArray floats(std::initializer_list<float> v) {
    return QByteArray(reinterpret_cast<const char*>(std::data(v)), qsizetype(v.size() * 4));
}

// A null combo box gives an empty list, so a failed widget lookup ends in a readable comparison
// and not a crash.
QStringList itemsOf(const QComboBox* c) {
    QStringList out;
    for (int i = 0; c && i < c->count(); ++i) out << c->itemText(i);
    return out;
}

// Same null rule as for the combo box; the texts come in row order, which the photo list tests
// compare directly.
QStringList itemsOf(const QListWidget* l) {
    QStringList out;
    for (int i = 0; l && i < l->count(); ++i) out << l->item(i)->text();
    return out;
}

// Creates the directory with any missing parents on each call, since saving a grab does not create
// directories. An existing directory is no error.
QString screensDir() {
    const QString dir = QString::fromStdString((tvtest::build_dir() / "screens").string());
    QDir().mkpath(dir);
    return dir;
}

class AdjustmentsColors : public ::testing::Test {
  protected:
    // The defaults go to a file in the temporary directory first, so the `setObject` that follows,
    // and what the window stores later, stay out of the user's own settings. The locale is fixed
    // because the exposure labels depend on it: US English gives "EV", French gives "IL". The
    // times are deliberately not sorted, which lets tests tell document order from menu order.
    void SetUp() override {
        UserDefaults::useFileForTesting(QString::fromStdString((tmp / "defaults.ini").string()));
        UserDefaults::standard().setObject("ShowHistogram", "NO");
        installFakeControllers();
        installAdjustmentsControllers(ShellControllers::shared());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        setPhotos(3, floats({1 / 100.f, 1 / 400.f, 1 / 25.f}));
    }
    // Closes windows that a test left open while the controllers are still installed, and only
    // then removes them.
    void TearDown() override {
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded() && c->isVisible()) c->close();
        // No event loop runs between tests, so objects waiting on `deleteLater` would live on into
        // the next one; this deletes them now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QLocale::setDefault(QLocale::c());
        removeFakeControllers();
    }
    // An HDR document of n photographs with their reduced images.
    void setPhotos(int n, const QByteArray& times) {
        // Can be called again within a test to replace the default three photographs. The size of
        // `times` is not checked against `n`, and one menu case relies on that mismatch.
        doc.setW(300), doc.setH(200), doc.setSpp(3), doc.setBps(32), doc.setIsHdrType(1);
        doc.setImagesCount(n);
        doc.setDeltaT(times);
        // Each reduced image takes 300 * 200 * 3 = 180000 bytes, stored one after the other.
        // Photograph i is a flat grey of 40 + 50 * i, so a thumbnail can be traced to its source;
        // five photographs reach 240, and a sixth would no longer fit in a byte.
        QByteArray low(qsizetype(300) * 200 * 3 * n, '\0');
        for (int i = 0; i < n; ++i)
            std::fill(low.begin() + qsizetype(300) * 200 * 3 * i,
                      low.begin() + qsizetype(300) * 200 * 3 * (i + 1), char(40 + 50 * i));
        doc.setLowResSourceImages(low);
        QStringList paths;
        // The number in the name is 4200 plus the document index, so a list showing "IMG_4202"
        // refers to photograph 2.
        for (int i = 0; i < n; ++i) paths << QString("/photos/IMG_%1.jpg").arg(4200 + i);
        doc.setSourceFilePaths(paths);
        // Never read here; the document removes it when it closes.
        doc.setSourceImagesDumpPath(QString::fromStdString((tmp / "dump").string()));
    }
    // Goes through the document command, as the application does, and then searches the document's
    // controllers for the window. Returns null when the command fails or no such controller
    // exists, so callers assert the result. The first match wins, so a test that opens twice has
    // to get rid of the earlier window first.
    SettingsAdjustments* open() {
        if (!DocumentCommands::procToneMapping(doc)) return nullptr;
        for (WindowController* c : doc.windowControllers())
            if (auto* a = qobject_cast<SettingsAdjustments*>(c)) return a;
        return nullptr;
    }
    // Gives null if the window holds another kind of preview controller. The fake's `properties`,
    // `count` and `lastRequest` are how the tests see what the window sent.
    static FakeWQPreviewController* previewOf(SettingsAdjustments* a) {
        return dynamic_cast<FakeWQPreviewController*>(a->wqPreviewController());
    }
    // Finds the method through the title kept in the item data, not through the visible text or
    // the row. It returns void because `ASSERT_EQ` needs that, and the assertion leaves only this
    // helper, not the calling test.
    static void chooseMethod(SettingsAdjustments* a, int method) {
        for (int i = 0; i < a->methodMenu()->count(); ++i) {
            const QString title = a->methodMenu()->itemData(i).toString();
            if (adj::methodForTitle(title) == method) a->setMethod(title);
        }
        ASSERT_EQ(a->tmMethod(), method);
    }
    // Imitates a finished keyboard edit. `setText` clears the line edit's modified flag, so the
    // flag must be set after it, and it does not emit `editingFinished`, so the signal is sent by
    // hand.
    static void typeInto(QLineEdit* t, const QString& text) {
        t->setText(text);
        t->setModified(true);
        emit t->editingFinished();
    }

    // Declared before `doc` so that it is destroyed after it: the document's dump path lies in
    // this directory.
    tvtest::TempDir tmp;
    MyDocument doc;
};

// The labels of one exposure-time set, in the menu's (ascending) order.
TEST(ExposureEntries, LabelsValuesAndTitleOrder) {
    // The expected values are stops relative to the time at index n / 2 of the sorted list,
    // rounded to simple fractions. A ratio of 1.25 is log2(1.25) = 0.32 stops and becomes 1/3;
    // 1.62 stops become 1 2/3; 1.5 stays as it is. With only two times the longer one is the
    // reference, hence -2 and 0.
    const float c = 1 / 100.f;
    const struct Case {
        const char* name;
        std::vector<float> times;
        const char* language;
        QStringList titles;
        std::vector<float> values;  // document order
    } cases[] = {
        {"three stops apart",
         {1 / 100.f, 1 / 400.f, 1 / 25.f},
         "en-US",
         {"Blend with -2 EV photo", "Blend with  0 EV photo", "Blend with +2 EV photo"},
         {0, -2, 2}},
        {"a third above and below the middle",
         {c, 1.25f * c, 0.8f * c},
         "en",
         {"Blend with -  1/3 EV photo", "Blend with  0 EV photo", "Blend with +  1/3 EV photo"},
         {0, 0.33333334f, -0.33333334f}},
        {"halves and two thirds",
         {c, c * std::exp2(1.5f), c / std::exp2(1.62f)},
         "en",
         {"Blend with -1 2/3 EV photo", "Blend with  0 EV photo", "Blend with +1 1/2 EV photo"},
         {0, 1.5f, -1.6666666f}},
        {"French: IL, the label last",
         {1 / 100.f, 1 / 400.f, 1 / 25.f},
         "fr-FR",
         {"Blend with photo-2 IL", "Blend with photo 0 IL", "Blend with photo+2 IL"},
         {0, -2, 2}},
        {"Japanese: the label first",
         {1 / 100.f, 1 / 25.f},
         "ja",
         {"-2 EV photoBlend with", " 0 EV photoBlend with"},
         {-2, 0}},
        {"a language too short counts as none",
         {1 / 100.f, 1 / 25.f},
         "f",
         {"Blend with -2 EV photo", "Blend with  0 EV photo"},
         {-2, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QVariantList entries;
        std::vector<float> values;
        // Two results in different orders come back: `entries` sorted for the menu, `values`
        // matching the input times. For 1/100, 1/400 and 1/25 the entries run -2, 0, +2 while the
        // values are 0, -2, 2.
        ASSERT_TRUE(SettingsAdjustments::exposureEntries(k.times, k.language, &entries, &values));
        QStringList titles;
        for (const QVariant& e : entries) titles << e.toMap().value("TitleDisplayedEV").toString();
        EXPECT_EQ(titles, k.titles);
        ASSERT_EQ(values.size(), k.values.size());
        for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], k.values[i]) << i;
        // The menu entries carry the same values, in ascending time order.
        for (int i = 1; i < entries.size(); ++i)
            EXPECT_LT(entries[i - 1].toMap().value("ValueDisplayedEV").toFloat(),
                      entries[i].toMap().value("ValueDisplayedEV").toFloat());
    }
    // No exposure value without a positive, finite time.
    for (float bad : {0.0f, -0.01f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        // Both lists start with one element, so a failed call that cleared or appended to the
        // entries would show in the size. The bad time sits between two good ones: a single bad
        // time refuses the whole set.
        QVariantList entries{1};
        std::vector<float> values{7};
        EXPECT_FALSE(SettingsAdjustments::exposureEntries({1 / 100.f, bad, 1 / 25.f}, "en",
                                                          &entries, &values))
            << bad;
        EXPECT_EQ(entries.size(), 1) << "nothing written";
    }
}

// The document's own HDR image as the blend's 8-bit source: rows of
// mantissa planes then exponents, black where the exponent is 0.
TEST(BlendPicture, RgbeRowsBecomeEightBitPixels) {
    // Row 0: (128, 64, 0) at 2^-7, then a black pixel; row 1: red 32 at
    // 2^-7, then (1, 1, 1) at 2^0.
    const uint8_t rows[] = {128, 200, 64, 200, 0, 200, 129, 0,  //
                            32,  1,   0,  1,   0, 1,   129, 136};
    const QByteArray rgbe(reinterpret_cast<const char*>(rows), sizeof rows);
    // Each row holds its two reds, two greens, two blues, then two exponents. A sample is mantissa
    // * 2^(exponent - 136): 128 with exponent 129 gives 1.0 and 0xff, 64 gives 0.5 and 0xbb, 32
    // gives 0.25 and 0x89. The second pixel of row 0 has mantissas of 200 but exponent 0, so it
    // must come out black.
    const QByteArray rgb = adj::rgbeToBlendPicture(rgbe, 2, 2, 3, 1.0f);
    // The length is passed explicitly because the data contains zero bytes; without it the array
    // would end at the first one.
    const QByteArray expected(
        "\xff\xbb\x00"
        "\x00\x00\x00"
        "\x89\x00\x00"
        "\xff\xff\xff",
        12);
    EXPECT_EQ(rgb, expected);
    // The scale comes before the curve; one sample takes the red plane.
    EXPECT_EQ(adj::rgbeToBlendPicture(rgbe, 2, 2, 1, 0.5f), QByteArray("\xbb\x00\x64\xbb", 4));
    // A scale that is not a number gives black, a short image nothing.
    EXPECT_EQ(adj::rgbeToBlendPicture(rgbe, 2, 2, 1, NAN), QByteArray(4, '\0'));
    // A 2 x 2 picture needs 2 rows of 4 * 2 bytes, 16 in all. One byte short gives an empty
    // result, not a partly filled picture.
    EXPECT_TRUE(adj::rgbeToBlendPicture(rgbe.left(15), 2, 2, 3, 1.0f).isEmpty());
}

// The selected item is at index n / 2, which is also the 0 EV one: 1 of three, 2 of four and 2 of
// five. `evCount` is 0 both where the times cannot be used and where the menu offers only the
// original.
TEST_F(AdjustmentsColors, BlendWithMenuFromTheDocumentsExposureTimes) {
    const struct Case {
        const char* name;
        int photos;
        QByteArray times;
        bool french;
        QStringList items;
        int selected;
        int evCount;
    } cases[] = {
        {"three photographs, the middle selected",
         3,
         floats({1 / 100.f, 1 / 400.f, 1 / 25.f}),
         false,
         {"Blend with -2 EV photo", "Blend with  0 EV photo", "Blend with +2 EV photo"},
         1,
         3},
        {"French",
         3,
         floats({1 / 100.f, 1 / 400.f, 1 / 25.f}),
         true,
         {"Blend with photo-2 IL", "Blend with photo 0 IL", "Blend with photo+2 IL"},
         1,
         3},
        {"five photographs select item 2",
         5,
         floats({1 / 25.f, 1 / 400.f, 1 / 100.f, 1 / 200.f, 1 / 50.f}),
         false,
         {"Blend with -2 EV photo", "Blend with -1 EV photo", "Blend with  0 EV photo",
          "Blend with +1 EV photo", "Blend with +2 EV photo"},
         2,
         5},
        {"four photographs select the upper middle",
         4,
         floats({1 / 400.f, 1 / 200.f, 1 / 100.f, 1 / 50.f}),
         false,
         {"Blend with -2 EV photo", "Blend with -1 EV photo", "Blend with  0 EV photo",
          "Blend with +1 EV photo"},
         2,
         4},
        {"a zero time gives an empty menu", 3, floats({1 / 100.f, 0, 1 / 25.f}), false, {}, -1, 0},
        {"times of another count give an empty menu",
         3,
         floats({1 / 100.f, 1 / 25.f}),
         false,
         {},
         -1,
         0},
        {"one photograph blends with the original",
         1,
         QByteArray(),
         false,
         {"Blend with original"},
         0,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Set before `open`, so that the menu is built under the case's language.
        QLocale::setDefault(k.french ? QLocale(QLocale::French, QLocale::France)
                                     : QLocale(QLocale::English, QLocale::UnitedStates));
        setPhotos(k.photos, k.times);
        SettingsAdjustments* a = open();
        ASSERT_TRUE(a);
        EXPECT_EQ(itemsOf(a->blendWithMenu()), k.items);
        EXPECT_EQ(a->blendWithMenu()->currentIndex(), k.selected);
        // One 4-byte float per photograph, so three exposures give 12 bytes and an unusable set
        // gives an empty array.
        EXPECT_EQ(a->listEvPerPhoto().size(), k.evCount * 4);
        EXPECT_EQ(a->displayedEvList().size(), k.evCount);
        if (k.evCount > 0) {
            // The preview gets the document-order values.
            EXPECT_EQ(previewOf(a)->properties.value("listEvPerPhoto").toByteArray(),
                      a->listEvPerPhoto());
        }
        // Choosing in an empty or "original" menu stores nothing.
        const QByteArray before = a->storedSettings(a->tmMethod());
        if (k.evCount == 0) {
            a->selectBlendWith(0);
            EXPECT_EQ(a->storedSettings(a->tmMethod()), before);
        }
        a->close();
        // The closed window has to be really gone before the next case, otherwise `open` could
        // find the old controller among the document's.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Both passes hand over the same three exposures. Only the `IsSinglePhoto` entry differs, and it
// overrides the list.
TEST_F(AdjustmentsColors, TheSinglePhotoBatchPanelOffersTheOriginalOnly) {
    for (const bool singlePhoto : {true, false}) {
        auto made = ShellControllers::shared().settingsAdjustments(2);
        auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
        ASSERT_TRUE(panel);
        QVariantMap dico{{"PresetMethod", 1}, {"PresetParam", QVariant()}};
        if (singlePhoto) dico.insert("IsSinglePhoto", 1);
        panel->setCurrentCustomSettingsDico(dico);
        QVariantList evs;
        for (int ev = -1; ev <= 1; ++ev)
            evs << QVariantMap{{"TitleDisplayedEV", QString("%1 EV").arg(ev)},
                               {"ValueDisplayedEV", double(ev)}};
        panel->setDisplayedEvList(evs);
        // Called for its effect, not its result: the menu is read only once the window has been
        // asked for, after the settings and the exposures are in place.
        panel->window();
        const QStringList expected =
            singlePhoto ? QStringList{"Blend with original"} : QStringList{"-1 EV", "0 EV", "1 EV"};
        EXPECT_EQ(itemsOf(panel->blendWithMenu()), expected);
    }
}

// The blend choice stores slot 52 and, with an opacity, asks the preview
// for the blend only, once.
TEST_F(AdjustmentsColors, BlendChoiceAndOpacity) {
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    FakeWQPreviewController* p = previewOf(a);
    const int method = a->tmMethod();
    QComboBox* menu = a->blendWithMenu();
    ASSERT_EQ(menu->count(), 3);

    // Without opacity: stored, no request, no history entry.
    int requests = p->count("updateTMPreview");
    size_t history = a->history().done().size();
    a->selectBlendWith(2);
    // The slot holds the exposure value, not the item index. Here both happen to be 2; item 0
    // further down stores -2 and tells them apart.
    EXPECT_EQ(at(a->storedSettings(method), 52), 2.0f);
    EXPECT_EQ(p->count("updateTMPreview"), requests);
    EXPECT_EQ(a->history().done().size(), history);

    // The opacity typed: a blend-only request, 100 kept to 99.
    typeInto(a->textField("txtBlendingOpacity"), "100");
    EXPECT_EQ(at(a->storedSettings(method), 51), 99.0f);
    EXPECT_EQ(p->lastRequest.value("needsBlendingOnly").toInt(), 1);
    // The field is rewritten with the limited value, so what the user sees agrees with what is
    // stored.
    EXPECT_EQ(a->textField("txtBlendingOpacity")->text(), "99");

    requests = p->count("updateTMPreview");
    history = a->history().done().size();
    a->selectBlendWith(0);
    EXPECT_EQ(at(a->storedSettings(method), 52), -2.0f);
    EXPECT_EQ(p->count("updateTMPreview"), requests + 1);
    EXPECT_EQ(p->lastRequest.value("needsBlendingOnly").toInt(), 1);
    EXPECT_EQ(a->history().done().size(), history + 1);
    EXPECT_TRUE(a->currentPresetName().isEmpty());
    // The next change of another kind renders everything again.
    typeInto(a->textField("txtGlobalSaturation"), "3");
    EXPECT_EQ(p->lastRequest.value("needsBlendingOnly").toInt(), 0);

    // A stored exposure finds the nearest item when the settings are shown.
    QVariantMap dico = a->settingValuesDico();
    // The stored 1.7 matches no item exactly. Its distances to -2, 0 and +2 are 3.7, 1.7 and 0.3,
    // so item 2 is expected.
    dico.insert(QString("Method%1").arg(method), block(method, {{51, 30}, {52, 1.7f}}));
    a->setSettingValuesDico(dico);
    a->bulkUpdateControlsForMethod(method, 2);
    EXPECT_EQ(menu->currentIndex(), 2);
    EXPECT_EQ(a->slider("sldBlendingOpacity")->value(), 30);

    // A drag of the opacity slider asks for blend-only renders.
    WQSlider* s = a->slider("sldBlendingOpacity");
    // Holding the slider down makes the value change count as part of a drag. The request is
    // checked before the release, since it has to go out while the user is still dragging.
    s->setSliderDown(true);
    s->setValue(45);
    EXPECT_EQ(p->lastRequest.value("needsBlendingOnly").toInt(), 1);
    s->setSliderDown(false);
    EXPECT_EQ(at(a->storedSettings(method), 51), 45.0f);
}

// A single photograph has no exposure to choose: showing a stored blend
// leaves the slider at 0 while the settings keep their opacity.
TEST_F(AdjustmentsColors, WithoutExposuresTheOpacitySliderShowsZero) {
    setPhotos(1, QByteArray());
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    const int method = a->tmMethod();
    QVariantMap dico = a->settingValuesDico();
    dico.insert(QString("Method%1").arg(method), block(method, {{51, 30}}));
    a->setSettingValuesDico(dico);
    a->bulkUpdateControlsForMethod(method, 2);
    EXPECT_EQ(a->slider("sldBlendingOpacity")->value(), 0);
    EXPECT_EQ(at(a->storedSettings(method), 51), 30.0f);
}

// Menu item 0 is the whole image and items 1 to 8 are single colours. Colour c keeps its
// saturation in slot 20 + c, hue in 30 + c and brightness in 40 + c, so Red uses 21, 31 and 41,
// and Magenta, item 8, has its brightness in 48. A trailing "*" marks an item whose values are not
// neutral.
TEST_F(AdjustmentsColors, ColourViewsWriteTheirSlots) {
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    chooseMethod(a, 1);
    QComboBox* colors = a->colorMenu();
    ASSERT_EQ(colors->count(), 9);
    auto* tab = a->window()->findChild<QStackedWidget*>("tabColor");
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->currentIndex(), 0);

    // Red: the individual sliders edit slots 21, 31 and 41; the global
    // saturation slider is ignored while a colour is chosen.
    a->selectColor(1);
    EXPECT_EQ(tab->currentIndex(), 1);
    EXPECT_EQ(UserDefaults::standard().integerForKey("LastUsedColorView"), 1);
    const QByteArray before = a->storedSettings(1);
    typeInto(a->textField("txtGlobalSaturation"), "5");
    EXPECT_EQ(a->storedSettings(1), before);
    typeInto(a->textField("txtIndividualColorSaturation"), "4");
    typeInto(a->textField("txtIndividualColorHue"), "-2");
    EXPECT_EQ(at(a->storedSettings(1), 21), 4.0f);
    EXPECT_EQ(at(a->storedSettings(1), 31), -2.0f);
    EXPECT_EQ(colors->itemText(1), "Red*");
    EXPECT_EQ(colors->currentIndex(), 1) << "the marker keeps the selection";

    // Magenta shows its own (neutral) values; writing there marks it too.
    a->selectColor(8);
    // The individual colours share one set of fields, so choosing another colour must reload them;
    // Red's 4 must not remain here.
    EXPECT_EQ(a->textField("txtIndividualColorSaturation")->text(), "0");
    typeInto(a->textField("txtIndividualColorBrightness"), "1.5");
    EXPECT_EQ(at(a->storedSettings(1), 48), 1.5f);
    EXPECT_EQ(colors->itemText(8), "Magenta*");
    EXPECT_EQ(colors->itemText(0), "Image Colors") << "only individual colours are set";

    // Double clicks bring Red's sliders back to 0: Red is neutral again.
    a->selectColor(1);
    QTest::mouseDClick(a->slider("sldIndividualColorSaturation"), Qt::LeftButton);
    EXPECT_EQ(colors->itemText(1), "Red*") << "the hue is still set";
    QTest::mouseDClick(a->slider("sldIndividualColorHue"), Qt::LeftButton);
    EXPECT_EQ(at(a->storedSettings(1), 21), 0.0f);
    EXPECT_EQ(at(a->storedSettings(1), 31), 0.0f);
    EXPECT_EQ(colors->itemText(1), "Red");
    EXPECT_EQ(colors->itemText(8), "Magenta*");

    // A colour chosen while a selection is edited is not remembered.
    previewOf(a)->adjustmentType = 1;
    a->selectColor(3);
    EXPECT_EQ(UserDefaults::standard().integerForKey("LastUsedColorView"), 1);
    previewOf(a)->adjustmentType = 0;
}

// A changed slot from 21 to 48 marks the item given by its last digit: 34 marks 4, 22 marks 2 and
// 47 marks 7. Whole-image slots, such as 3 for method 10 and 12 for method 11, mark item 0. The
// cases share one window, so markers left from an earlier case would also fail the comparison.
TEST_F(AdjustmentsColors, MarkersFollowTheShownSettings) {
    const struct Case {
        const char* name;
        int method;
        QByteArray settings;
        QList<int> marked;
    } cases[] = {
        {"neutral", 10, block(10), {}},
        {"whole-image saturation", 10, block(10, {{3, 2}}), {0}},
        {"one colour's hue", 10, block(10, {{34, 1}}), {4}},
        {"whole image and two colours", 11, block(11, {{12, 1}, {22, 1}, {47, -1}}), {0, 2, 7}},
        {"colour brightness alone", 2, block(2, {{41, 3}}), {1}},
    };
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        chooseMethod(a, k.method);
        QVariantMap dico = a->settingValuesDico();
        dico.insert(QString("Method%1").arg(k.method), k.settings);
        a->setSettingValuesDico(dico);
        // The settings were replaced directly and not through a control, so the controls and
        // markers are refreshed explicitly.
        a->bulkUpdateControlsForMethod(k.method, 0);
        QList<int> marked;
        for (int i = 0; i < a->colorMenu()->count(); ++i)
            if (a->colorMenu()->itemText(i).endsWith('*')) marked << i;
        EXPECT_EQ(marked, k.marked);
    }
}

TEST_F(AdjustmentsColors, ResetBringsTheColoursBackToNeutral) {
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    chooseMethod(a, 10);
    // Fusion/Natural: saturation 3, brightness 6, temperature 12.
    QByteArray changed = block(10, {{0, 7}, {3, 2}, {6, -1}, {12, 3}, {22, 4}, {38, -2}, {51, 20}});
    QVariantMap dico = a->settingValuesDico();
    dico.insert("Method10", changed);
    a->setSettingValuesDico(dico);
    a->setCurrentPresetName("Mine");
    const size_t history = a->history().done().size();
    a->window()->findChild<QPushButton*>("btnResetColors")->click();
    const QByteArray s = a->storedSettings(10);
    const QByteArray def = block(10);
    // Neutral means the method's own default, so these slots are compared with the default block
    // and not with 0.
    for (int slot : {3, 6, 12, 22, 38}) EXPECT_EQ(at(s, slot), at(def, slot)) << slot;
    EXPECT_EQ(at(s, 0), 7.0f) << "the method's own settings stay";
    EXPECT_EQ(at(s, 51), 20.0f) << "blending stays";
    EXPECT_TRUE(a->currentPresetName().isEmpty());
    EXPECT_EQ(a->history().done().size(), history + 1);
    for (int i = 0; i < a->colorMenu()->count(); ++i)
        EXPECT_FALSE(a->colorMenu()->itemText(i).endsWith('*')) << i;

    // Nothing to reset: the settings stay as they were and the preset name
    // still goes, but no step is added: Undo would take back nothing.
    a->setCurrentPresetName("Mine");
    // Asking for the reset settings of an already neutral block returns the same 240 bytes. That
    // is the case in which the click below must leave the history alone.
    EXPECT_EQ(a->getSettingsWithColorsReset("ActiveSettings"), s);
    const bool undoBefore = a->undoButton()->isEnabled();
    a->window()->findChild<QPushButton*>("btnResetColors")->click();
    EXPECT_EQ(a->storedSettings(10), s);
    EXPECT_TRUE(a->currentPresetName().isEmpty());
    EXPECT_EQ(a->history().done().size(), history + 1) << "an empty undo step";
    EXPECT_EQ(a->undoButton()->isEnabled(), undoBefore);
    // A new selection's start: the defaults with neutral colours.
    EXPECT_EQ(a->getSettingsWithColorsReset("DefaultSettings"), def);
}

// "Fusion/2 images": each list leaves out the other's photograph; the
// choice goes into slots 0 and 1 of method 13.
TEST_F(AdjustmentsColors, PhotoListsOfFusionTwoImages) {
    setPhotos(4, floats({1 / 400.f, 1 / 100.f, 1 / 25.f, 1 / 6.f}));
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    auto* list1 = a->window()->findChild<QListWidget*>("tblFileList1");
    auto* list2 = a->window()->findChild<QListWidget*>("tblFileList2");
    ASSERT_TRUE(list1 && list2);
    // Photographs 0 and 1 are chosen at the start, so the first list lacks IMG_4201 and the second
    // lacks IMG_4200. A row is therefore not a photograph index: rows at or after the gap stand
    // for the row number plus one.
    EXPECT_EQ(itemsOf(list1), (QStringList{"IMG_4200", "IMG_4202", "IMG_4203"}));
    EXPECT_EQ(itemsOf(list2), (QStringList{"IMG_4201", "IMG_4202", "IMG_4203"}));
    EXPECT_EQ(list1->currentRow(), 0);
    EXPECT_EQ(list2->currentRow(), 0);
    ASSERT_EQ(a->vignettes().size(), 4);
    // Each thumbnail is its own photograph (grey levels 40, 90, 140, 190).
    for (int i = 0; i < 4; ++i) EXPECT_EQ(qGray(a->vignettes()[i].pixel(5, 5)), 40 + 50 * i) << i;
    EXPECT_EQ(a->vignettes()[0].width(), a->window()->findChild<QLabel*>("imageView1")->width());

    chooseMethod(a, 13);
    EXPECT_EQ(at(a->storedSettings(13), 0), 0.0f);
    EXPECT_EQ(at(a->storedSettings(13), 1), 1.0f);
    FakeWQPreviewController* p = previewOf(a);
    const int requests = p->count("updateTMPreview");
    // Row 2 lies past the gap at photograph 1, so it means photograph 3. The second list must now
    // leave out 3 and take 0 back, which moves its unchanged choice, photograph 1, from row 0 to
    // row 1. That rebuild must not cause a second preview request.
    list1->setCurrentRow(2);
    EXPECT_EQ(a->indexOfSelectedFile1(), 3);
    EXPECT_EQ(at(a->storedSettings(13), 0), 3.0f);
    EXPECT_EQ(at(a->storedSettings(13), 1), 1.0f);
    EXPECT_EQ(itemsOf(list2), (QStringList{"IMG_4200", "IMG_4201", "IMG_4202"}));
    EXPECT_EQ(list2->currentRow(), 1);
    EXPECT_EQ(p->count("updateTMPreview"), requests + 1);
    EXPECT_EQ(at(p->lastRequest.value("baseHdrRenderingParamData").toByteArray(), 0), 3.0f);
    // Lets pending layout and paint events run so that the grab shows the new state.
    QCoreApplication::processEvents();
    a->window()->grab().save(screensDir() + "/adjustments_fusion2_images.png");

    // Another method shown: the lists and indices change, the settings not.
    chooseMethod(a, 10);
    const QByteArray stored13 = a->storedSettings(13);
    // The second list now leaves out photograph 3, so row 0 is photograph 0. Method 13's block
    // keeps its old slot 1 until that method is shown again.
    list2->setCurrentRow(0);
    EXPECT_EQ(a->indexOfSelectedFile2(), 0);
    EXPECT_EQ(a->storedSettings(13), stored13);
    // Back on the method, its block takes the lists' choice.
    chooseMethod(a, 13);
    EXPECT_EQ(at(a->storedSettings(13), 0), 3.0f);
    EXPECT_EQ(at(a->storedSettings(13), 1), 0.0f);
}

// With two photographs there is nothing to choose, so the lists and image views are hidden and no
// thumbnails are made, yet slots 0 and 1 must still name the pair. `isVisibleTo` answers for the
// window as if it were shown, so the window need not be on screen.
TEST_F(AdjustmentsColors, TwoPhotographsRenderPhotosZeroAndOne) {
    setPhotos(2, floats({1 / 100.f, 1 / 25.f}));
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    for (const char* name : {"tblFileList1", "tblFileList2", "imageView1", "imageView2"})
        EXPECT_FALSE(a->window()->findChild<QWidget*>(name)->isVisibleTo(a->window())) << name;
    EXPECT_TRUE(a->vignettes().isEmpty());
    chooseMethod(a, 13);
    EXPECT_EQ(at(a->storedSettings(13), 0), 0.0f);
    EXPECT_EQ(at(a->storedSettings(13), 1), 1.0f);
    const QByteArray sent =
        previewOf(a)->lastRequest.value("baseHdrRenderingParamData").toByteArray();
    EXPECT_EQ(at(sent, 1), 1.0f);
}

TEST_F(AdjustmentsColors, AMissingReducedImageKeepsAPlaceholder) {
    setPhotos(4, floats({1 / 400.f, 1 / 100.f, 1 / 25.f, 1 / 6.f}));
    // The third photograph's reduced image is cut short, the fourth absent.
    QByteArray low = doc.lowResSourceImages();
    // Keeps two whole images, 360000 bytes, and 100 bytes of the third. That remainder must not be
    // drawn as the photograph, hence the check against its grey of 140.
    low.truncate(qsizetype(300) * 200 * 3 * 2 + 100);
    doc.setLowResSourceImages(low);
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    // Still one entry per photograph, so the index into the thumbnails stays the document index
    // even where the image data is lacking.
    ASSERT_EQ(a->vignettes().size(), 4);
    EXPECT_EQ(qGray(a->vignettes()[1].pixel(5, 5)), 90);
    EXPECT_NE(qGray(a->vignettes()[2].pixel(5, 5)), 140);
    EXPECT_EQ(a->vignettes()[3].size(), a->vignettes()[0].size());
}

// The sections as a photographer sees them: the main window (always dark)
// with a colour chosen and a blend set, and the batch panel in both schemes.
TEST_F(AdjustmentsColors, Screenshots) {
    SettingsAdjustments* a = open();
    ASSERT_TRUE(a);
    // The colour comes first because the individual fields edit whichever colour is selected at
    // that moment.
    a->selectColor(2);
    typeInto(a->textField("txtIndividualColorSaturation"), "3.5");
    typeInto(a->textField("txtBlendingOpacity"), "35");
    a->selectBlendWith(2);
    QCoreApplication::processEvents();
    const QString dir = screensDir();
    EXPECT_TRUE(a->window()->grab().save(dir + "/adjustments_colors_blending_dark.png"));
    for (const char* scheme : {"ColorSchemeDark", "ColorSchemeLight"}) {
        // Stored before the panel is made, so that the panel is built under this scheme.
        UserDefaults::standard().setObject("ColorScheme", scheme);
        auto made = ShellControllers::shared().settingsAdjustments(2);
        auto* panel = qobject_cast<SettingsAdjustments*>(made.get());
        panel->setCurrentCustomSettingsDico(
            {{"PresetMethod", 3}, {"PresetParam", block(3, {{51, 25}, {24, 2}})}});
        QVariantList evs;
        for (int ev = -2; ev <= 2; ++ev)
            evs << QVariantMap{{"TitleDisplayedEV", QString("Blend with %1 EV photo").arg(ev)},
                               {"ValueDisplayedEV", double(ev)}};
        // This panel is not opened from the document, so its exposures are supplied by hand.
        panel->setDisplayedEvList(evs);
        made->showWindow();
        panel->selectColor(4);
        QCoreApplication::processEvents();
        // "ColorScheme" has 11 letters, so `mid(11)` leaves "Dark" or "Light" and the two passes
        // write different files.
        EXPECT_TRUE(panel->window()->grab().save(dir + "/adjustments_colors_panel_" +
                                                 QString(scheme).mid(11).toLower() + ".png"));
        made->close();
    }
}

}  // namespace
