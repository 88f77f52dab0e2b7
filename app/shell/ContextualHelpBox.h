// A help box: a framed text that shows the contextual help of the control
// under the pointer (StringUtils::contextualHelpFor with the identifier the
// control was attached with) and the box's resting text otherwise.
#pragma once

#include <QFrame>
#include <QHash>
#include <QString>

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

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QLabel* label_;
    QString resting_;
    QHash<QObject*, QString> ids_;
};
