#include "Panels.h"

#include "Alerts.h"
#include "OwnerWindow.h"
#include "WindowController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

#include <vector>

namespace {
AlertPresenter::Responder& alertResponder() {
    static AlertPresenter::Responder r;
    return r;
}
ModalRunner::Responder& modalResponder() {
    static ModalRunner::Responder r;
    return r;
}
AlertCollector*& currentCollector() {
    static AlertCollector* c = nullptr;
    return c;
}
}  // namespace

AlertCollector::AlertCollector() : outer_(currentCollector()) {
    currentCollector() = this;
}

AlertCollector::~AlertCollector() {
    currentCollector() = outer_;
}

namespace {

// An alert placed as the program's questions are: over the window it
// belongs to (OwnerWindow::of), not over the screen's centre, which is
// where Qt puts a message box of no parent. Placed before it is shown, so
// that the toolkit never asks for that centre first (a busy window manager
// may keep the first place it was asked for); again once the box has taken
// its size, before it goes on the screen, and when its wrapped text gives
// it its final height just after (the user cannot resize it).
class PlacedMessageBox : public QMessageBox {
  public:
    void setVisible(bool visible) override {
        if (visible && !placed_) {
            owner_ = OwnerWindow::of(this);
            // Over another alert it would hide that alert's text and
            // buttons, and the two would look like one: it comes at the
            // screen's centre.
            if (qobject_cast<QMessageBox*>(owner_)) owner_ = nullptr;
            placed_ = true;
            place();
        }
        QMessageBox::setVisible(visible);
    }

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        if (event->spontaneous() || !placed_) return;
        place();
    }
    void resizeEvent(QResizeEvent* event) override {
        QMessageBox::resizeEvent(event);
        if (placed_ && isVisible()) place();
    }

  private:
    void place() {
        if (placing_) return;
        placing_ = true;
        OwnerWindow::centreOver(this, owner_);
        placing_ = false;
    }
    QPointer<QWidget> owner_;
    bool placed_ = false, placing_ = false;
};

}  // namespace

AlertAnswer AlertPresenter::run(const AlertRequest& request) {
    AlertRequest req = request;
    if (req.buttons.isEmpty()) req.buttons << QCoreApplication::translate("Alerts", "OK");
    if (AlertCollector* c = currentCollector(); c && req.buttons.size() == 1) {
        c->notices_ << req;
        return AlertAnswer{};
    }
    if (alertResponder()) {
        AlertAnswer a = alertResponder()(req);
        if (a.button < kAlertFirstButtonReturn ||
            a.button >= kAlertFirstButtonReturn + req.buttons.size())
            a.button = kAlertFirstButtonReturn;
        return a;
    }
    PlacedMessageBox box;
    // The program's name: the alert speaks for the program, not a window.
    box.setWindowTitle(QCoreApplication::translate("Alerts", "Tonvantara Pro"));
    box.setText(req.title);
    box.setInformativeText(req.message);
    switch (req.style) {
        case AlertRequest::Style::Informational:
            box.setIcon(QMessageBox::Information);
            break;
        case AlertRequest::Style::Warning:
            box.setIcon(QMessageBox::Warning);
            break;
        case AlertRequest::Style::Critical:
            box.setIcon(QMessageBox::Critical);
            break;
    }
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < req.buttons.size(); ++i) {
        // Roles only order the buttons; the answer is the index given.
        QPushButton* b = box.addButton(req.buttons[i],
                                       i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons.push_back(b);
        if (i == 0) box.setDefaultButton(b);
    }
    // Escape and the window manager's close answer as the Cancel (or Close)
    // button wherever it stands; Qt finds that button only when it is the
    // one button that declines, which a "Don't Save" beside it is too.
    for (QAbstractButton* b : buttons) {
        const QString text = b->text().remove('&');
        if (text == QCoreApplication::translate("Alerts", "Cancel") ||
            text == QCoreApplication::translate("Alerts", "Close")) {
            box.setEscapeButton(b);
            break;
        }
    }
    QCheckBox* suppression = nullptr;
    if (!req.suppressionText.isEmpty()) {
        suppression = new QCheckBox(req.suppressionText);
        box.setCheckBox(suppression);
    }
    box.exec();
    AlertAnswer answer;
    for (size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i]) answer.button = kAlertFirstButtonReturn + int(i);
    answer.suppressionChecked = suppression && suppression->isChecked();
    return answer;
}

void AlertPresenter::setResponder(Responder responder) {
    alertResponder() = std::move(responder);
}

void AlertPresenter::installForPlatformAlerts() {
    Alerts::setPresenter([](const QString& title, const QString& message, const QString& button) {
        AlertRequest r;
        r.title = title;
        r.message = message;
        r.buttons << button;
        run(r);
    });
}

int ModalRunner::run(WindowController& controller) {
    QWidget* w = controller.window();
    if (modalResponder()) return modalResponder()(controller);
    QEventLoop loop;
    controller.modalCode_ = 0;
    controller.modalLoop_ = &loop;
    w->setWindowModality(Qt::ApplicationModal);
    controller.showWindow();
    // A question takes the keys at once, also one the program asks while
    // another of its windows, or another program, was active (files handed
    // over from outside).
    w->activateWindow();
    QPointer<WindowController> guard(&controller);
    QPointer<QWidget> window(w);
    int code = loop.exec();
    if (guard) guard->modalLoop_ = nullptr;
    if (window) {
        // The session ends with its window off the screen: Qt drops the
        // modality of a window only while it is hidden, and a window that
        // stayed modal would block every other window of the program.
        if (window->isVisible()) window->hide();
        window->setWindowModality(Qt::NonModal);
    }
    return code;
}

void ModalRunner::setResponder(Responder responder) {
    modalResponder() = std::move(responder);
}
