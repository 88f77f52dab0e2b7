// A pop-up button drawn from the "combobox" skins: the skin's left part
// stretched to the frame's width less the end cap, then the skin's right
// end cap (the arrow). Scheme "ColorSchemeDark" or empty; an optional
// custom background colour fills the frame first.
#pragma once

#include <QColor>
#include <QComboBox>
#include <QString>

class WQRPopUpButtonCell : public QComboBox {
    Q_OBJECT
  public:
    explicit WQRPopUpButtonCell(QWidget* parent = nullptr);

    const QString& colorScheme() const { return scheme_; }
    void setColorScheme(const QString& scheme);
    QColor customBackgroundColor() const { return background_; }
    void setCustomBackgroundColor(const QColor& color);
    bool biggerSize() const { return bigger_; }
    void setBiggerSize(bool bigger);

    enum class SizeClass { Small, Medium, Large };
    SizeClass sizeClass() const;
    // Skin name ("combobox_290x18", ...) and end-cap width for the current
    // frame, scheme and enabled state.
    QString skinName() const;
    int endCapWidth() const;

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString scheme_;
    QColor background_;
    bool bigger_ = false;
};
