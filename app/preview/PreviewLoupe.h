// The loupe's detail: a 400 x 400 crop of the full-size image (or of the
// full-size source photographs for the fusion methods) around the clicked
// point of the preview, rendered with the current settings through the
// preview's render. Runs on the preview's render queue, like every render.
#pragma once

#include <QByteArray>
#include <QPoint>
#include <QString>

#include "PreviewRenderer.h"

struct LoupeRequest {
    // The click in the shown preview, origin at the bottom left, y upwards.
    double px = 0, py = 0;
    // The shown size when the click happened.
    int previewW = 0, previewH = 0;
    bool largeFile = false;
    // The blending opacity slider's value.
    double blendingOpacity = 0;
    // The full-size image as the document holds it (RgbeImage bytes, or the
    // bitmap's pixels in rows of rowStrideOrig samples).
    QByteArray image;
    // The document's dump of the full-size source photographs.
    QString sourceImagesDumpPath;
    // The crop moved (a click), rather than the settings changed.
    bool cropUpdate = false;
};

// The crop origin for a click: centred on it, kept inside the image so
// that it ends one pixel before the last column and row.
QPoint loupeCropOrigin(const PreviewRenderer& r, const LoupeRequest& q);

// The loupe's rendered detail (400 x 400), or an empty result. Reads the
// photographs' dump on first need into r.sourcePhotosBuf; a dump that cannot
// be read, or whose length is not that of kMax photographs, sets
// r.allocSourceBufFailed for good.
PreviewRenderResult calculateLoupeImage(PreviewRenderer& r, const LoupeRequest& q);
