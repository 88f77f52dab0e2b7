// Alerts and modal sessions answered by the test, and the application icon
// tile with its badge and progress bar.
#include "test_support.h"

#include "Alerts.h"
#include "AppIconTile.h"
#include "Panels.h"
#include "ShellFakes.h"
#include "WindowController.h"
#include "window_waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>
#include <QPushButton>
#include <QLineEdit>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <filesystem>
#include <functional>

namespace {
struct ResponderReset {
    ~ResponderReset() {
        AlertPresenter::setResponder({});
        ModalRunner::setResponder({});
    }
};
}  // namespace

TEST(Alerts, AResponderAnswersInsteadOfAPerson) {
    ResponderReset reset;
    AlertRequest seen;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        seen = r;
        return AlertAnswer{kAlertSecondButtonReturn, true};
    });
    AlertRequest r;
    r.title = "Multiple files dropped";
    r.message = "Do you want to merge them?";
    r.buttons = QStringList{"Merge", "Open One by One", "Cancel"};
    r.suppressionText = "Do not show this message again";
    const AlertAnswer a = AlertPresenter::run(r);
    EXPECT_EQ(a.button, kAlertSecondButtonReturn);
    EXPECT_TRUE(a.suppressionChecked);
    EXPECT_EQ(seen.buttons.size(), 3);
    EXPECT_EQ(seen.title, "Multiple files dropped");

    // An answer naming a button the alert does not have is taken as the
    // default button.
    AlertPresenter::setResponder([](const AlertRequest&) { return AlertAnswer{1007, false}; });
    EXPECT_EQ(AlertPresenter::runModal(r), kAlertFirstButtonReturn);
    // Without buttons the alert has one "OK".
    AlertPresenter::setResponder([&](const AlertRequest& req) {
        seen = req;
        return AlertAnswer{};
    });
    AlertPresenter::runModal(AlertRequest{"Title", "Text", {}, AlertRequest::Style::Critical, {}});
    EXPECT_EQ(seen.buttons, QStringList{"OK"});
}

TEST(Alerts, ARealMessageBoxClickedThroughQTest) {
    ResponderReset reset;
    AlertRequest r;
    r.title = "Save changes?";
    r.message = "Your changes will be lost otherwise.";
    r.buttons = QStringList{"Save", "Don't Save", "Cancel"};
    r.suppressionText = "Always";
    QString shownText;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shownText = box->text() + "|" + box->informativeText();
        QTest::mouseClick(box->checkBox(), Qt::LeftButton);
        for (QAbstractButton* b : box->buttons())
            if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
    });
    const AlertAnswer a = AlertPresenter::run(r);
    EXPECT_EQ(shownText, "Save changes?|Your changes will be lost otherwise.");
    EXPECT_EQ(a.button, kAlertThirdButtonReturn);
    EXPECT_TRUE(a.suppressionChecked);
}

// Escape and the window manager's close request answer an alert as its
// Cancel or Close button, wherever that stands among the buttons; an alert
// without either takes Escape for its one button that declines, or else
// ignores it (nothing to cancel) and stays.
TEST(Alerts, EscapeAndTheCloseRequestAnswerAsCancel) {
    ResponderReset reset;
    const struct {
        const char* name;
        QStringList buttons;
        bool byClose;  // the window system's close request, else Escape
        int answer;    // 0: the alert stays
    } cases[] = {
        {"the save question, Escape",
         {"Save", "Cancel", "Don't Save"},
         false,
         kAlertSecondButtonReturn},
        {"the save question, closed",
         {"Save", "Cancel", "Don't Save"},
         true,
         kAlertSecondButtonReturn},
        {"Cancel last, Escape",
         {"Merge", "Open One by One", "Cancel"},
         false,
         kAlertThirdButtonReturn},
        {"a Close button, Escape", {"Show the report", "Close"}, false, kAlertSecondButtonReturn},
        {"Continue or Cancel, closed", {"Continue", "Cancel"}, true, kAlertSecondButtonReturn},
        {"a notice, Escape", {"OK"}, false, kAlertFirstButtonReturn},
        {"nothing to cancel, Escape", {"Replace", "Keep Both", "Skip"}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlertRequest r;
        r.title = "Do you want to save the changes you made in the document a.tif?";
        r.message = "Your changes will be lost if you don't save them";
        r.buttons = c.buttons;
        bool stayed = false;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            if (c.byClose)
                box->close();
            else
                QTest::keyClick(box, Qt::Key_Escape);
            QApplication::processEvents();
            stayed = box->isVisible();
            // An alert that stayed is ended by a click.
            if (stayed) box->buttons().constLast()->click();
        });
        const int answer = AlertPresenter::runModal(r);
        if (c.answer == 0) {
            EXPECT_TRUE(stayed);
        } else {
            EXPECT_FALSE(stayed);
            EXPECT_EQ(answer, c.answer);
        }
    }
}

// A notice that comes while an alert is up goes at the screen's centre: over
// the alert it would hide its text and buttons. So it does while the window
// system still reports the window behind the alert as the active one, as it
// does for seconds on a busy machine before the window manager got round to
// the alert.
TEST(Alerts, ANoticeOverAnAlertGoesAtTheScreensCentreWhileTheWindowBehindIsStillReportedActive) {
    ResponderReset reset;
    QWidget behind;
    behind.setWindowTitle("Start");
    behind.setGeometry(20, 30, 300, 200);
    behind.show();
    behind.activateWindow();
    ASSERT_TRUE(tvtest::waitActive(&behind));
    const QRect area = behind.screen()->availableGeometry();
    QRect noticeAt;
    bool staleActive = false;
    QTimer::singleShot(0, [&] {
        auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(alert, nullptr);
        // The alert's activation not told yet.
        behind.activateWindow();
        QTest::qWait(50);
        staleActive = QApplication::activeWindow() == &behind;
        QTimer::singleShot(0, [&] {
            auto* notice = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(notice, nullptr);
            ASSERT_NE(notice, alert);
            noticeAt = notice->frameGeometry();
            notice->buttons().constFirst()->click();
        });
        AlertPresenter::run(AlertRequest{"A message is open",
                                         "this file waits until it is closed.",
                                         {"OK"},
                                         AlertRequest::Style::Informational,
                                         {}});
        alert->buttons().constFirst()->click();
    });
    AlertPresenter::run(AlertRequest{"The file could not be opened",
                                     "It is not a photograph.",
                                     {"OK"},
                                     AlertRequest::Style::Warning,
                                     {}});
    ASSERT_TRUE(staleActive) << "the window behind the alert could not be reported active";
    ASSERT_TRUE(noticeAt.isValid());
    EXPECT_LE((noticeAt.center() - area.center()).manhattanLength(), 2)
        << "the notice at " << noticeAt.x() << "," << noticeAt.y() << " is not at the centre of "
        << area.width() << " x " << area.height();
}

TEST(Alerts, PlatformAlertsGoThroughThePresenter) {
    ResponderReset reset;
    QStringList seen;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        seen << r.title << r.message << r.buttons;
        return AlertAnswer{};
    });
    AlertPresenter::installForPlatformAlerts();
    Alerts::show("Merge failed", "Not enough memory.", "OK");
    Alerts::setPresenter({});
    EXPECT_EQ(seen, (QStringList{"Merge failed", "Not enough memory.", "OK"}));
}

TEST(ModalRunner, StopModalWithCodeEndsTheSession) {
    ResponderReset reset;
    FakeRemapController remap;
    bool wasModal = false, wasVisible = false;
    QTimer::singleShot(0, [&] {
        wasModal = remap.isRunningModal();
        wasVisible = remap.window()->isVisible();
        remap.stopModalWithCode(1);
    });
    EXPECT_EQ(remap.runModal(), 1);
    EXPECT_TRUE(wasModal);
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(remap.isRunningModal());

    // Closing the window ends the session with 0.
    QTimer::singleShot(0, [&] { remap.window()->close(); });
    EXPECT_EQ(remap.runModal(), 0);
}

TEST(ModalRunner, AResponderAnswersWithoutShowing) {
    ResponderReset reset;
    QString nib;
    ModalRunner::setResponder([&](WindowController& c) {
        nib = c.windowNibName();
        return 1;
    });
    FakeHistogramController histogram;
    EXPECT_EQ(histogram.runModal(), 1);
    EXPECT_EQ(nib, "HistogramWindow");
    EXPECT_FALSE(histogram.isVisible());
}

// A window built of plain widgets follows a dialog's keys: Return presses
// the focused push button, stays in a field that took it (the value applied)
// and otherwise presses the one visible, enabled default button, never a
// hidden or disabled one, nor where two panels each show one. Escape
// presses the window's Cancel; the Close command's key closes the window.
class ButtonsWindow : public WindowController {
  public:
    explicit ButtonsWindow(bool withCancel)
        : WindowController("ButtonsWindow"), withCancel_(withCancel) {}
    QLineEdit* field = nullptr;
    QSpinBox* spin = nullptr;
    QSlider* slider = nullptr;
    QCheckBox* box = nullptr;
    QPushButton* apply = nullptr;
    QPushButton* cancel = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* second = nullptr;
    int okClicks = 0, applyClicks = 0, cancelClicks = 0, secondClicks = 0;
    int spinApplied = -1;

  protected:
    QWidget* loadWindow() override {
        auto* w = new QWidget;
        auto* l = new QVBoxLayout(w);
        field = new QLineEdit;
        spin = new QSpinBox;
        spin->setRange(-100, 100);
        // The value reaches the window on Return or Tab, not per key.
        spin->setKeyboardTracking(false);
        slider = new QSlider(Qt::Horizontal);
        box = new QCheckBox("Option");
        apply = new QPushButton("Apply");
        cancel = new QPushButton("Cancel");
        ok = new QPushButton("OK");
        ok->setDefault(true);
        second = new QPushButton("Other panel's OK");
        second->setDefault(true);
        second->hide();
        for (QWidget* c :
             std::initializer_list<QWidget*>{field, spin, slider, box, apply, cancel, ok, second})
            l->addWidget(c);
        if (withCancel_) setCancelButton(cancel);
        QObject::connect(ok, &QPushButton::clicked, [this] { ++okClicks; });
        QObject::connect(apply, &QPushButton::clicked, [this] { ++applyClicks; });
        QObject::connect(cancel, &QPushButton::clicked, [this] { ++cancelClicks; });
        QObject::connect(second, &QPushButton::clicked, [this] { ++secondClicks; });
        QObject::connect(spin, &QSpinBox::valueChanged, [this](int v) { spinApplied = v; });
        return w;
    }

  private:
    bool withCancel_;
};

TEST(WindowKeys, ReturnAndEscapeFollowTheFocusThenTheDefaultAndCancelButtons) {
    enum Focus { kField, kSpin, kSlider, kCheckBox, kApply, kCancel, kOk };
    const struct Case {
        const char* name;
        Focus focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool okEnabled = true, secondShown = false, withCancel = true, cancelEnabled = true;
        int ok = 0, apply = 0, cancel = 0;
    } cases[] = {
        {"Return in a text field stays", kField, Qt::Key_Return, Qt::NoModifier},
        {"Return in a number field stays", kSpin, Qt::Key_Return, Qt::NoModifier},
        {"Enter in a number field stays", kSpin, Qt::Key_Enter, Qt::KeypadModifier},
        {"Return on a slider", kSlider, Qt::Key_Return, Qt::NoModifier, true, false, true, true, 1},
        {"Return on a check box", kCheckBox, Qt::Key_Return, Qt::NoModifier, true, false, true,
         true, 1},
        {"Return on the focused Cancel", kCancel, Qt::Key_Return, Qt::NoModifier, true, false, true,
         true, 0, 0, 1},
        {"Return on another focused button", kApply, Qt::Key_Return, Qt::NoModifier, true, false,
         true, true, 0, 1},
        {"Return on the default button", kOk, Qt::Key_Return, Qt::NoModifier, true, false, true,
         true, 1},
        {"Enter of the keypad on a slider", kSlider, Qt::Key_Enter, Qt::KeypadModifier, true, false,
         true, true, 1},
        {"Ctrl+Return is not Return", kSlider, Qt::Key_Return, Qt::ControlModifier},
        {"a disabled default button", kSlider, Qt::Key_Return, Qt::NoModifier, false},
        {"two panels each showing one", kSlider, Qt::Key_Return, Qt::NoModifier, true, true},
        {"Escape in a field is Cancel", kField, Qt::Key_Escape, Qt::NoModifier, true, false, true,
         true, 0, 0, 1},
        {"Escape on the default button is Cancel", kOk, Qt::Key_Escape, Qt::NoModifier, true, false,
         true, true, 0, 0, 1},
        {"Escape with Cancel disabled", kSlider, Qt::Key_Escape, Qt::NoModifier, true, false, true,
         false},
        {"Escape in a window without Cancel", kSlider, Qt::Key_Escape, Qt::NoModifier, true, false,
         false},
        {"Shift+Escape is not Escape", kSlider, Qt::Key_Escape, Qt::ShiftModifier},
        {"Ctrl+W closes the window", kField, Qt::Key_W, Qt::ControlModifier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ButtonsWindow w(c.withCancel);
        w.showWindow();
        QApplication::processEvents();
        w.ok->setEnabled(c.okEnabled);
        w.cancel->setEnabled(c.cancelEnabled);
        w.second->setVisible(c.secondShown);
        QWidget* target = c.focus == kField      ? static_cast<QWidget*>(w.field)
                          : c.focus == kSpin     ? static_cast<QWidget*>(w.spin)
                          : c.focus == kSlider   ? static_cast<QWidget*>(w.slider)
                          : c.focus == kCheckBox ? static_cast<QWidget*>(w.box)
                          : c.focus == kApply    ? static_cast<QWidget*>(w.apply)
                          : c.focus == kCancel   ? static_cast<QWidget*>(w.cancel)
                                                 : static_cast<QWidget*>(w.ok);
        target->setFocus();
        if (c.focus == kSpin) QTest::keyClicks(w.spin, "-30");
        QTest::keyClick(target, c.key, c.modifiers);
        EXPECT_EQ(w.okClicks, c.ok);
        EXPECT_EQ(w.applyClicks, c.apply);
        EXPECT_EQ(w.cancelClicks, c.cancel);
        EXPECT_EQ(w.secondClicks, 0);
        EXPECT_FALSE(w.box->isChecked());
        EXPECT_EQ(w.isVisible(), c.key != Qt::Key_W) << "only the Close key closes it";
        if (c.focus == kSpin) {
            EXPECT_EQ(w.spinApplied, -30) << "the typed value is applied";
            EXPECT_EQ(w.window()->focusWidget(), w.spin) << "and the field keeps the focus";
        }
        w.close();
    }
}

TEST(AppIconTile, BadgeAndProgressBarAreDrawnAndRemoved) {
    AppIconTile tile;
    const QImage plain = tile.image();
    const QRect bar = tile.progressBarRect();
    EXPECT_EQ(bar, QRect(0, 128 - 18, 128, 18)) << "18 points along the whole bottom edge";
    const int y = bar.center().y();
    const QColor white(255, 255, 255), grey(128, 128, 128);
    const QPoint badge = tile.badgeRect().center() + QPoint(-12, 0);

    // Value, and the first and last columns that must be white (-1: none).
    struct Case {
        double value;
        int lastWhite;
    } cases[] = {{50, 63}, {100, 127}, {150, 127}, {0, -1}, {-1, -1}};
    for (const Case& c : cases) {
        tile.setProgress(c.value);
        const QImage img = tile.image();
        for (int x : {0, 63, 64, 127}) {
            const QColor want = x <= c.lastWhite ? white : grey;
            EXPECT_EQ(img.pixelColor(x, y), want) << "value " << c.value << " column " << x;
            EXPECT_EQ(img.pixelColor(x, bar.top()), want) << "top row of the bar";
        }
        EXPECT_NE(img.pixelColor(64, bar.top() - 1), grey) << "nothing above the bar";
    }

    tile.setBadgeLabel("3");
    EXPECT_EQ(tile.image().pixelColor(badge), QColor(220, 30, 30));

    tile.setBadgeLabel(QString());
    tile.hideProgress();
    EXPECT_EQ(tile.image(), plain);

    tile.setProgress(70);
    tile.setBadgeLabel("12");
    const auto dir = tvtest::build_dir() / "screens";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(tile.image().save(QString::fromStdString((dir / "app_icon_tile.png").string())));
}

// The many progress reports of a long step draw the icon and hand it to the
// window system only when what it shows changes: values that leave the bar
// on the same column, the same badge again, a bar hidden twice. A change
// draws it again, into the image the tile keeps, and the window icon
// follows.
TEST(AppIconTile, DrawsOnlyWhenWhatItShowsChanges) {
    AppIconTile tile;
    tile.setBadgeLabel("Merging");
    tile.setProgress(50);
    const auto drawn = [&] { return tile.image().cacheKey(); };
    const auto given = [] { return QGuiApplication::windowIcon().cacheKey(); };
    qint64 image = drawn(), icon = given();
    // 50 % to 50.3 % all end the white part after column 63.
    for (int step = 0; step < 3000; ++step) {
        tile.setProgress(50.0 + step * 1e-4);
        tile.setBadgeLabel("Merging");
    }
    EXPECT_EQ(drawn(), image) << "redrawn with nothing changed";
    EXPECT_EQ(given(), icon) << "handed to the window system with nothing changed";
    EXPECT_EQ(tile.progress(), 50.0 + 2999 * 1e-4) << "the value is kept all the same";

    // Each change is drawn and handed over once, whatever repeats it.
    struct Change {
        const char* label;
        std::function<void()> make;
        bool same = true;  // made again, it shows the same (a new base image is new)
    };
    const Change changes[] = {
        {"bar one column on", [&] { tile.setProgress(51); }},
        {"badge", [&] { tile.setBadgeLabel("Aligning"); }},
        {"bar hidden", [&] { tile.hideProgress(); }},
        {"badge gone", [&] { tile.setBadgeLabel(QString()); }},
        {"base image",
         [&] {
             QImage base(64, 64, QImage::Format_ARGB32_Premultiplied);
             base.fill(Qt::darkCyan);
             tile.setBaseImage(base);
         },
         false},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.label);
        const QImage before = tile.image();
        c.make();
        EXPECT_NE(drawn(), image);
        EXPECT_NE(given(), icon);
        EXPECT_NE(tile.image(), before) << "drawn, yet the same picture";
        EXPECT_EQ(QGuiApplication::windowIcon().pixmap(128).toImage().convertToFormat(
                      QImage::Format_ARGB32_Premultiplied),
                  tile.image())
            << "the window icon is not the tile";
        image = drawn();
        icon = given();
        if (!c.same) continue;
        c.make();
        EXPECT_EQ(drawn(), image) << "the same change drawn twice";
        EXPECT_EQ(given(), icon);
    }
}
