// Small helpers the inspection windows share: the document's name in
// window titles, the picture a histogram counts and the scheme colours of
// text rows.
#pragma once

#include "InspectionModel.h"

#include <QImage>
#include <QString>

#include <memory>

class Document;
class MyDocument;
class QWidget;
struct WQBitmap;

namespace Inspection {

// The file name of the document, "Untitled" without one.
QString displayName(const Document* doc);

// A picture held in the samples form the histograms count: either the
// document's own 16-bit bitmap or an 8-bit copy of a screen image.
struct Picture {
    std::shared_ptr<const WQBitmap> bitmap;  // when set, counted directly
    QImage image;                            // otherwise, RGB888
    Samples samples() const;
};
// What the histogram window counts for `doc`: a 16-bit bitmap as it is,
// else the image of the document window's view (else the document's
// bitmap as a screen image).
Picture pictureOf(MyDocument& doc);

// Paints a text widget in the scheme's text colour on its background.
void setTextColour(QWidget* w, const QColor& colour);

}  // namespace Inspection
