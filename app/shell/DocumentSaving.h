// Writing a document's image to a file the user chooses: 8/16-bit images
// as TIFF or JPEG (`saveDocumentAs`), 32-bit images as Radiance, OpenEXR or
// floating-point TIFF (`saveHDR`), with profile, EXIF, GPS, IPTC keyword,
// settings XMP and the metadata of the middle source photograph.
//
// Conventions:
//  - GUI thread; the writers and the metadata tool run synchronously.
//  - Every format is written to a temporary file beside the destination
//    and renamed over it only when complete: a failed save leaves an
//    earlier file at the destination untouched, and an alert says why.
//  - Return value: the writer's result (> 0 written), 0 when nothing was
//    written on purpose (cancelled, declined, no image), a negative code
//    when a write failed (the alert was shown).
#pragma once

#include <QString>

class MyDocument;

namespace DocumentSaving {

// The save-panel entries of a document of `bps` bits (16, 8 or 32), its
// default index and the user default remembering the choice (none for 32).
QStringList formatList(int bps);

int saveDocumentAs(MyDocument& doc);
int saveHDR(MyDocument& doc);

// Method and 60 values of the embedded settings; false when the document's
// XMP names no method with settings.
bool embeddedSettings(const MyDocument& doc, int* method, float values[60]);
bool hasEmbeddedSettings(const MyDocument& doc);
// "<method>:<v0>:...:<v59>" (six decimals), or a null text.
QString getTMSettingsAsColonSeparatedString(const MyDocument& doc);

// The path whose metadata a save copies (middle source photograph), or a
// null text when the document has no source paths.
QString metadataSourcePath(const MyDocument& doc);

}  // namespace DocumentSaving
