// A help box: a framed text that shows the contextual help of the control
// under the pointer (StringUtils::contextualHelpFor with the identifier the
// control was attached with) and the box's resting text otherwise.
#pragma once

#include <QFont>
#include <QFrame>
#include <QHash>
#include <QString>
#include <QStringList>

class QLabel;

class ContextualHelpBox : public QFrame {
    Q_OBJECT
  public:
    explicit ContextualHelpBox(QWidget* parent = nullptr);

    // Shows the help of `identifier` while the pointer is over `control`.
    void attach(QWidget* control, const QString& identifier);
    // Shows the help of `identifier` now (empty identifier: the resting
    // text).
    void showHelpFor(const QString& identifier);
    void setRestingText(const QString& text);
    QString text() const;
    // The identifiers of the controls attached, in no particular order.
    QStringList identifiers() const { return ids_.values(); }

    // The face and size of the help texts of the adjustments window: 11
    // points of "Lucida Grande", or of `base`'s family where that face is
    // not installed.
    static QFont helpTextFont(const QFont& base);
    // The height a text view `width` pixels wide (no frame, no scroll bar)
    // needs to show every help text of the program whole, in the user's
    // language, in `font` with `lineSpacing` pixels added between lines:
    // the tallest of them, with the document's margins. A box of a fixed
    // height sized this way never cuts a text's last line.
    static int textViewHeightForEveryHelpText(const QFont& font, int width, qreal lineSpacing);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLabel* label_;
    QString resting_;
    QHash<QObject*, QString> ids_;
};
