// A push button that draws itself from image skins according to its colour
// scheme ("ColorSchemeDark", "ColorSchemeDarkForLightButton" or empty). Its
// image is the one named by its "imageName" property (SkinImages); its title
// is drawn by the button with the colour and weight MiscUtils gives.
#pragma once

#include <QPushButton>
#include <QString>

class WQRButtonCell : public QPushButton {
    Q_OBJECT
  public:
    explicit WQRButtonCell(const QString& title = QString(), QWidget* parent = nullptr);

    const QString& colorScheme() const { return scheme_; }
    void setColorScheme(const QString& scheme);

    // The skin this cell draws for its image name and size ("" when it draws
    // the image itself, scaled to the frame). Exposed for tests.
    QString skinNameForFrame() const;
    // While highlighted the frame is one flat colour; invalid when the
    // button draws normally.
    QColor highlightFillColor() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString scheme_;
};
