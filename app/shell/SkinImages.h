// Named interface images ("skins") for buttons, pop-ups, check boxes and
// scrollers. A name resolves, in order, to an image registered by code, to
// resources/interface/<name>.png, or to one of the built-in skins drawn
// here; any other name has no image (`exists` is false), which the skinning
// rules treat as "keep what you have".
//
// Buttons carry their image names as the dynamic properties "imageName" and
// "alternateImageName" (helpers below), so the rules can be applied to any
// QAbstractButton, and tests can read them back.
#pragma once

#include <QImage>
#include <QString>

class QStyle;
class QWidget;

namespace SkinImages {

bool exists(const QString& name);
// The image of that name, or a null image.
QImage named(const QString& name);
// Registers (or replaces) an image under a name.
void add(const QString& name, const QImage& image);

QString imageName(const QWidget* button);
QString alternateImageName(const QWidget* button);
void setImageName(QWidget* button, const QString& name);
void setAlternateImageName(QWidget* button, const QString& name);

// A style (the application's, wrapped) that draws the indicator of a check
// box or radio button from its image names: the image when off, the
// alternate image when on. Given to the buttons the skinning pass handles.
QStyle* indicatorStyle();

}  // namespace SkinImages
