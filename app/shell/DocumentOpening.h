// Filling a document from a file: the document types the application
// opens, the pixels of each kind, the metadata read after them and the
// upright turn of portrait JPEG/TIFF photographs.
//
// Conventions:
//  - GUI thread. The conversion that `loadSingleRawFile` starts runs on
//    the document's serial worker and hands back through the main queue;
//    a document closed meanwhile gets nothing back.
//  - A file that cannot be read gives one alert "Error" / "Could not open
//    <name>." with the reason on a second line, and leaves the document
//    without image data (nothing is half-opened); `readFromURL` then
//    returns false and `lastOpenError` gives the reason.
//  - Type names: "TIFF", "JPEG", "PNG", "PSD", "RAW", "Radiance RGBE",
//    "OpenEXR", "Tonvantara Memory Dump".
#pragma once

#include <QByteArray>
#include <QString>

class MyDocument;

namespace DocumentOpening {

// The document type name of a path by its extension (any case); a null
// text for a file the application does not open.
QString typeNameForPath(const QString& path);

// Reads `path` as `typeName` into `doc`. A raw file starts its conversion
// and returns true at once; the other types return whether the document
// holds an image.
bool readFromURL(MyDocument& doc, const QString& path, const QString& typeName);
// The reason of the last failed open on this thread (empty after a success).
QString lastOpenError();

// RgbeImage bytes of a Radiance file (empty on failure); sets the size
// and statistics of `doc`.
QByteArray loadRadianceFile(MyDocument& doc, const QString& path);

// Starts the conversion of a camera raw file on the document's worker;
// returns 1.
int loadSingleRawFile(MyDocument& doc, const QString& path);

// Reads the metadata of the document's file (EXIF, GPS, IPTC, XMP, ICC,
// orientation and resolution).
void extractExifInfo(MyDocument& doc);

}  // namespace DocumentOpening
