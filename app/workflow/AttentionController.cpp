/*
 * Builds the crop message window in code and ends its modal run with code 1 when OK is clicked.
 */
#include "AttentionController.h"

#include "MiscUtils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AttentionController::AttentionController(QObject* parent) : IAttentionController(parent) {}

QWidget* AttentionController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("cropMessageWindow");
    w->setWindowTitle(tr("Crop"));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(20, 18, 20, 14);
    auto* text = new QLabel(
        tr("First draw the area to keep: hold down the Control key and drag over the image. "
           "Then choose Crop again."));
    text->setObjectName("txtCropMessage");
    text->setWordWrap(true);
    // Without a least width the wrapped text could be laid out as a narrow column.
    text->setMinimumWidth(320);
    auto* ok = new QPushButton(tr("OK"));
    ok->setObjectName("btnOK");
    ok->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    // The label, the button and the row are made without a parent; adding them to the window's
    // layout makes the window own them.
    layout->addWidget(text);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &AttentionController::envoiOK);
    return w;
}

void AttentionController::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
}

void AttentionController::envoiOK() {
    stopModalWithCode(1);
}
