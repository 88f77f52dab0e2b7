// What the document uses of the raw conversion (subsystem 8): one camera
// raw file turned into an RGB bitmap with the user's single-raw settings.
// The conversion runs without a window, on the document's worker thread,
// so this interface needs QtCore only. Implemented in app/workflow, wired
// in app/main through ShellControllers; tests use the fakes of
// tests/app/fakes.
//
// Conventions: "nil" of the original operations is an empty (null) value
// here: a null QByteArray or a null bitmap.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct WQBitmap;

// Raw conversion of a single raw file, without a window.
class IRawController {
  public:
    virtual ~IRawController() = default;
    virtual void setFilePath(const QString& path) = 0;
    // Converts synchronously with the user's single-raw settings.
    virtual void processRawConversionOutsideUI() = 0;
    // The converted 8- or 16-bit RGB bitmap, or null.
    virtual std::shared_ptr<WQBitmap> rawProcessedRep() const = 0;
    virtual QByteArray profileData() const = 0;
    virtual QByteArray exifInfo() const = 0;
    // 8-bit 3-sample synthetic exposures, one after another, and their count.
    virtual QByteArray derivedFakeExposures() const = 0;
    virtual int exposureCount() const = 0;
    // Why the last conversion gave no bitmap, in words for the user; empty
    // after a success or when nothing is known.
    virtual QString failureReason() const { return QString(); }
};
