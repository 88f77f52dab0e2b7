// A scroll bar and a scroll area that follow the colour scheme: in the dark
// scheme the slot is filled with the dark button colour and the knob is
// drawn from the "scrollbar-handle-dark" skin in three parts; otherwise the
// toolkit draws them.
#pragma once

#include <QScrollArea>
#include <QScrollBar>
#include <QString>

class WQScroller : public QScrollBar {
    Q_OBJECT
  public:
    explicit WQScroller(Qt::Orientation orientation, QWidget* parent = nullptr);
    const QString& colorScheme() const { return scheme_; }
    void setColorScheme(const QString& scheme);
    // Vertical when taller than wide.
    bool isVerticalByShape() const { return height() > width(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString scheme_;
};

class WQScrollView : public QScrollArea {
    Q_OBJECT
  public:
    explicit WQScrollView(QWidget* parent = nullptr);
    const QString& colorScheme() const { return scheme_; }
    void setColorScheme(const QString& scheme);
    WQScroller* verticalScroller() const;
    WQScroller* horizontalScroller() const;

  private:
    QString scheme_;
    // Fills the corner between the two scrollers.
    QWidget* corner_ = nullptr;
};
