/*
 * Shows one text at a time in a framed label, chosen by watching other widgets. Attaching a
 * control records its identifier and installs the box as its event filter; pointer events then
 * look the control up in that map and swap the label between its help and the resting text. The
 * two static functions stand apart from this and serve views that size themselves for the longest
 * help text.
 */
#include "ContextualHelpBox.h"

#include "StringUtils.h"

#include <QEvent>
#include <QLabel>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

ContextualHelpBox::ContextualHelpBox(QWidget* parent) : QFrame(parent), label_(new QLabel) {
    setFrameShape(QFrame::StyledPanel);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->addWidget(label_);
}

void ContextualHelpBox::attach(QWidget* control, const QString& identifier) {
    if (!control) return;
    ids_.insert(control, identifier);
    // Without this attribute Qt sends the control no HoverEnter or HoverLeave, two of the four
    // events the filter waits for.
    control->setAttribute(Qt::WA_Hover, true);
    control->installEventFilter(this);
    // The pointer serves only as the map's key here, since the widget part of the control is
    // already gone. Dropping it keeps a later object at the same address from inheriting the
    // identifier.
    connect(control, &QObject::destroyed, this, [this](QObject* o) { ids_.remove(o); });
}

void ContextualHelpBox::showHelpFor(const QString& identifier) {
    const QString help =
        identifier.isEmpty() ? QString() : StringUtils::contextualHelpFor(identifier);
    label_->setText(help.isEmpty() ? resting_ : help);
}

void ContextualHelpBox::setRestingText(const QString& text) {
    resting_ = text;
    label_->setText(text);
}

QString ContextualHelpBox::text() const {
    return label_->text();
}

bool ContextualHelpBox::eventFilter(QObject* watched, QEvent* event) {
    auto it = ids_.find(watched);
    if (it != ids_.end()) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter)
            showHelpFor(*it);
        else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave)
            showHelpFor(QString());
    }
    // The event is only observed: handing it on lets the control react to the pointer as usual.
    return QFrame::eventFilter(watched, event);
}

QFont ContextualHelpBox::helpTextFont(const QFont& base) {
    QFont f = base;
    f.setFamilies({QStringLiteral("Lucida Grande"), base.family()});
    f.setPointSize(11);
    return f;
}

int ContextualHelpBox::textViewHeightForEveryHelpText(const QFont& font, int width,
                                                      qreal lineSpacing) {
    QStringList texts;
    for (const auto& [id, english] : StringUtils::helpTable())
        texts << StringUtils::contextualHelpFor(QString::fromLatin1(id));
    texts << StringUtils::contextualHelpFor("SelectiveTool1")
          << StringUtils::contextualHelpFor("SelectiveTool2");
    qreal tallest = 0;
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setTextWidth(width);
    for (const QString& text : texts) {
        if (text.isEmpty()) continue;
        // Laid out as the view shows it: plain text, the spacing added to
        // every line.
        doc.setPlainText(text);
        // The spacing has to be merged anew for each text, after setPlainText has replaced the
        // document's contents.
        QTextCursor all(&doc);
        all.select(QTextCursor::Document);
        QTextBlockFormat spacing;
        spacing.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
        all.mergeBlockFormat(spacing);
        tallest = std::max(tallest, doc.size().height());
    }
    // Rounded up so that a fraction of a pixel still gets its row: 140.2 gives 141.
    return int(std::ceil(tallest));
}
