/*
 * Carries out the menu commands on a document: turning, cropping, unwrapping, the two background
 * reductions, exposure, zoom, and opening the histogram, info, adjustment and finishing windows. A
 * command that changes pixels copies the document's state first, sets the new fields and then
 * pushes an undo step, which writes the new state once more and redraws the window. The reductions
 * compute on the document's worker from copies taken on the GUI thread; a closure returned to the
 * main thread installs the result and may start the next process the request names. Commands share
 * the document's menu mode: 1 while a modal window runs, 2 while the adjustments window is open,
 * and validateMenuItem enables items by it.
 */
#include "DocumentCommands.h"

#include "DocumentSaving.h"
#include "HistoWindow.h"
#include "Keys.h"
#include "Manip.h"
#include "MyDocument.h"
#include "Panels.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"

#include "SerialWorker.h"
#include "wq_ca.h"
#include "wq_hdr_noise.h"
#include "wq_noise.h"

#include <QAbstractButton>
#include <QDebug>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QUndoCommand>

#include <cmath>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

namespace {

// What an undo step saves and gives back. Copying it is cheap: the byte array is implicitly shared
// and the bitmap is held by shared pointer, so a snapshot duplicates no pixels until somebody
// writes to them.
struct ImageState {
    QByteArray hdr;
    std::shared_ptr<WQBitmap> ldr;
    int w = 0, h = 0, orientation = 0, spp = 0;

    // Must be taken before the command's first setter; a later call would record a half-changed
    // document as the state to return to.
    static ImageState of(const MyDocument& d) {
        return {d.imageDataHDR(), d.imageDataLDR(), d.wImage(),
                d.hImage(),       d.orientation(),  d.spp()};
    }
};

// Draws at the document's present exposure. When no image can be made the window keeps the picture
// it has.
void redisplay(MyDocument& doc) {
    const QImage img = DocumentCommands::screenImage(doc, doc.exposureLevel());
    if (!img.isNull()) doc.afficheImage(img);
}

// One undo step: the state before and after a command. The document's
// fields are replaced wholesale, so undo gives back the very bytes the
// command started from (bitmaps are shared, never changed in place; the
// 32-bit reductions that work in place keep a copy first).
class ImageStateCommand : public QUndoCommand {
  public:
    ImageStateCommand(MyDocument& doc, const QString& name, ImageState before, ImageState after)
        : QUndoCommand(name), doc_(&doc), before_(std::move(before)), after_(std::move(after)) {}
    void undo() override { apply(before_); }
    // QUndoStack::push calls this at once, so the after state is applied a first time when the
    // step is registered, not just on a later redo.
    void redo() override { apply(after_); }

  private:
    // Sets the pixels together with the size, orientation and sample count that describe them, and
    // redraws last, because screenImage reads those fields from the document.
    void apply(const ImageState& s) {
        if (!doc_) return;
        doc_->setImageDataHDR(s.hdr);
        doc_->setImageDataLDR(s.ldr);
        doc_->setW(s.w);
        doc_->setH(s.h);
        doc_->setOrientation(s.orientation);
        doc_->setSpp(s.spp);
        // A picture of another size refits the window as it is shown (the
        // view's image size follows every picture it is given); one of the
        // same size leaves the window as the user has it.
        redisplay(*doc_);
    }
    // Guarded pointer: it turns null when the document is destroyed, and apply then does nothing.
    QPointer<MyDocument> doc_;
    ImageState before_, after_;
};

// Call this after the pixels, size and sample count are all set: the after state is read from the
// document here. The push drops redo steps beyond the current one and redraws the window through
// redo.
void registerStep(MyDocument& doc, const QString& name, const ImageState& before) {
    doc.undoManager()->push(new ImageStateCommand(doc, name, before, ImageState::of(doc)));
}

// The viewer is looked up by its index among the controllers. 0 is a valid index and a negative
// one means there is none, hence the test against 0.
void closeViewer(MyDocument& doc) {
    if (const int v = doc.hasHDRViewer(); v >= 0) doc.removeHDRViewer(v);
}

// A bitmap whose rows are packed copies of the source's colour samples
// (alpha dropped), for the engine calls that want packed rows.
std::shared_ptr<WQBitmap> packed(const WQBitmap& src) {
    // Alpha is taken to be the last sample, since the copy below keeps the leading ones. For
    // 16-bit RGBA, outSpp is 3 and bytes is 2: pixel 2 is copied as 6 bytes from offset 16 of the
    // source row to offset 12 of the new row.
    const int outSpp = src.hasAlpha ? src.samplesPerPixel - 1 : src.samplesPerPixel;
    auto out = WQBitmap::make(src.width, src.height, outSpp, src.bitsPerSample, false,
                              Manip::csNameFromSpp(outSpp));
    // Callers must check for null, which means the new bitmap could not be made.
    if (!out) return nullptr;
    out->icc = src.icc;
    const int bytes = src.bitsPerSample / 8;
    // Goes through row() on both sides, so padding at the end of a source row is left behind.
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            std::memcpy(out->row(y) + size_t(x) * outSpp * bytes,
                        src.row(y) + size_t(x) * src.samplesPerPixel * bytes,
                        size_t(outSpp) * bytes);
    return out;
}

// Shows a progress window owned by the document. The plain pointer is kept because release()
// empties the smart one. With no controller to make, the job runs without a progress display; the
// ends of the job call removeProgress either way.
void startProgress(MyDocument& doc, const QString& text) {
    if (auto p = ShellControllers::make(ShellControllers::shared().progressController)) {
        IProgressController* prog = p.get();
        doc.addWindowController(p.release());
        prog->showWindow();
        prog->setProgress(text, -1);
    }
}

}  // namespace

namespace DocumentCommands {

// Makes an 8-bit picture for the screen, or a null image for an empty bitmap or when QImage cannot
// allocate. One or two samples per pixel count as grey.
QImage imageFromBitmap(const WQBitmap& bmp) {
    if (bmp.width < 1 || bmp.height < 1 || bmp.pixels.empty()) return {};
    const bool grey = bmp.samplesPerPixel <= 2;
    QImage img(bmp.width, bmp.height, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (img.isNull()) return {};
    // QImage pads its rows to a multiple of four bytes, so the row length is passed along: an
    // RGB888 row 3 pixels wide holds 9 bytes but takes 12.
    bmp.screenRows(0, bmp.height, img.bits(), img.bytesPerLine());
    return img;
}

// The 16-bit samples of a bitmap as a 64-bit RGBX image (grey spread to
// the three colours; an alpha sample dropped).
static QImage deepImageFromBitmap(const WQBitmap& bmp) {
    // Anything but 16-bit samples gives a null image, because the loop below reads the rows as
    // uint16_t.
    if (bmp.width < 1 || bmp.height < 1 || bmp.bitsPerSample != 16 || bmp.samplesPerPixel < 1)
        return {};
    QImage img(bmp.width, bmp.height, QImage::Format_RGBX64);
    if (img.isNull()) return {};
    const int s = bmp.samplesPerPixel;
    const bool grey = s <= 2;
    for (int y = 0; y < bmp.height; ++y) {
        const auto* in = reinterpret_cast<const uint16_t*>(bmp.row(y));
        auto* o = reinterpret_cast<uint16_t*>(img.scanLine(y));
        for (int x = 0; x < bmp.width; ++x) {
            // Grey repeats sample 0. With grey plus alpha (s = 2), pixel 5 reads in[10] three
            // times; with RGBA (s = 4) it reads in[20] to in[22] and leaves the alpha in[23] out.
            for (int c = 0; c < 3; ++c) o[x * 4 + c] = in[x * s + (grey ? 0 : c)];
            o[x * 4 + 3] = 65535;
        }
    }
    return img;
}

// The bitmap wins when the document holds one, and exposure then has no effect. HDR pixels are
// rendered by the main image window's controller, so without that controller the result is null,
// which callers have to expect.
QImage screenImage(MyDocument& doc, float exposure) {
    if (doc.imageDataLDR()) return imageFromBitmap(*doc.imageDataLDR());
    if (doc.imageDataHDR().isEmpty()) return {};
    if (IWQWindowController* wq = doc.wqController())
        return wq->rgbeScreenRep(doc.imageDataHDR(), doc.wImage(), doc.hImage(), exposure);
    return {};
}

// Takes quarter turns of 90 or 270 degrees and refuses other angles. The viewer is closed before
// the turn is tried, so it stays closed even if the turn then fails.
bool rotate(MyDocument& doc, int angle) {
    if (angle != 90 && angle != 270) return false;
    if (!doc.hasImageData()) return false;
    closeViewer(doc);
    // Taken before the setters below. The failure returns that follow leave the document's fields
    // unchanged and record no step.
    const ImageState before = ImageState::of(doc);
    if (doc.bps() == 32 && !doc.imageDataHDR().isEmpty()) {
        QByteArray turned = Manip::hdrRotate(doc.imageDataHDR(), doc.wImage(), doc.hImage(), angle);
        if (turned.isEmpty()) return false;
        doc.setImageDataHDR(turned);
    } else if (doc.imageDataLDR()) {
        std::shared_ptr<WQBitmap> turned = Manip::ldrRotate(*doc.imageDataLDR(), angle);
        if (!turned) return false;
        turned->icc = doc.imageDataLDR()->icc;
        doc.setSpp(turned->samplesPerPixel);
        doc.setImageDataLDR(turned);
    } else {
        return false;
    }
    // The old width is kept aside because setW overwrites it: a 600 x 400 image becomes 400 x 600.
    // Both must be set before registerStep reads the new state.
    const int w = doc.wImage();
    doc.setW(doc.hImage());
    doc.setH(w);
    if (doc.orientation() > 1) doc.setOrientation(1);
    // The step shows the turned picture: the view takes its size there.
    registerStep(doc, "Rotate", before);
    doc.showWindows();
    return true;
}

// Supplies the rectangle drawn in the image view. The default QSizeF is -1 x -1, so an HDR
// document without a view ends in the same notice as one with no rectangle drawn; a document of
// another type needs no rectangle here.
bool crop(MyDocument& doc) {
    IWQWindowController* wq = doc.wqController();
    auto* view = wq ? dynamic_cast<WQImageView*>(wq->retourneView()) : nullptr;
    if (!doc.isHdrType()) return crop(doc, {}, {}, 0);
    if (!view) return crop(doc, {}, {}, 0);
    return crop(doc, view->origNew(), view->sizeNew(), view->width());
}

bool crop(MyDocument& doc, QPointF origNew, QSizeF sizeNew, double viewFrameWidth) {
    // Documents that are not HDR are cropped in the finishing window, opened at its crop tab.
    // False here means that no pixels have changed yet.
    if (!doc.isHdrType()) {
        performPostProcess(doc, "Crop");
        return false;
    }
    // No rectangle has been drawn: a modal notice appears and the document, its viewer included,
    // is left as it is.
    if (sizeNew.width() <= 0 || sizeNew.height() <= 0) {
        if (auto note = ShellControllers::make(ShellControllers::shared().attentionController)) {
            if (ModalRunner::run(*note) == 1) note->close();
        }
        return false;
    }
    closeViewer(doc);
    if (viewFrameWidth <= 0 || doc.imageDataHDR().isEmpty()) return false;
    // Image pixels per unit of the view, used for both axes. With a 4000 x 3000 image in a view
    // 1000 wide, s is 4: origin (100, 50) and size 950 x 200 become x = 400, y = 200 and a height
    // of 800, while the width of 3800 is cut to the 3600 pixels left of the image.
    const float s = float(double(doc.wImage()) / viewFrameWidth);
    // The rectangle is clipped to the image on every side, so the crop
    // helper never reads outside the pixels.
    double x = std::max(0.0, origNew.x() * s), y = std::max(0.0, origNew.y() * s);
    // The origin stays on the last pixel at the latest, so the remaining width and height computed
    // next are at least 1.
    x = std::min(x, double(doc.wImage() - 1));
    y = std::min(y, double(doc.hImage() - 1));
    double cw = std::min(sizeNew.width() * s, double(doc.wImage()) - x);
    double ch = std::min(sizeNew.height() * s, double(doc.hImage()) - y);
    // A selection smaller than one image pixel in either direction would floor to an empty crop,
    // so it is refused.
    if (int(cw) < 1 || int(ch) < 1) return false;
    // Flooring the origin and the size separately cannot pass the edge: x + cw is at most the
    // image width, and both parts only get smaller.
    CropRect r{std::floor(x), std::floor(y), std::floor(cw), std::floor(ch)};
    const ImageState before = ImageState::of(doc);
    QByteArray cropped = Manip::hdrCrop(doc.imageDataHDR(), doc.wImage(), r);
    if (cropped.isEmpty()) return false;
    doc.setImageDataHDR(cropped);
    // Uses the floored rectangle that hdrCrop was given, so the size matches the pixels it
    // returned.
    doc.setW(int(r.width));
    doc.setH(int(r.height));
    registerStep(doc, "Cropping", before);
    qInfo("current view:  %1.0f %1.0f   %1.0f x %1.0f  -  vs new:  %d x %d", origNew.x(),
          origNew.y(), viewFrameWidth, viewFrameWidth, doc.wImage(), doc.hImage());
    if (IWQWindowController* wq = doc.wqController()) {
        // The selection was drawn on the picture before the crop, so its coordinates no longer fit
        // the new one.
        if (auto* view = dynamic_cast<WQImageView*>(wq->retourneView())) view->clearHdrRectangle();
        wq->formatAndSetScreenImageForDoc(&doc);
    }
    doc.showWindows();
    return true;
}

// Runs the remap window modally and accepts a result twice as wide as the source and equally high.
// Returns true when the image was replaced; a cancelled window or a result of the wrong shape
// leaves the pixels alone and adds no undo step.
bool remap(MyDocument& doc) {
    auto rc = ShellControllers::make(ShellControllers::shared().remapController);
    if (!rc) return false;
    // The document owns the controller from the next line on; this pointer stays good until
    // removeWindowController at the end.
    IRemapController* r = rc.get();
    doc.addWindowController(rc.release());
    closeViewer(doc);
    // In mode 1 validateMenuItem disables every command, so none can change the document while the
    // modal loop is running.
    doc.setNoMenuAccess(1);
    bool changed = false;
    if (ModalRunner::run(*r) == 1) {
        const ImageState before = ImageState::of(doc);
        const int w = doc.wImage(), h = doc.hImage();
        if (doc.bps() == 32 && !doc.imageDataHDR().isEmpty()) {
            QByteArray out = r->hdrRemap(doc.imageDataHDR(), w, h);
            // HDR pixels take four bytes, so 1000 x 500 must come back as 2000 x 500 x 4 =
            // 4,000,000 bytes. The cast keeps the product from overflowing int on large images.
            if (out.size() == int64_t(w) * 2 * h * 4) {
                doc.setImageDataHDR(out);
                changed = true;
            }
        } else if (doc.imageDataLDR() && doc.imageDataLDR()->bitsPerSample == 16) {
            // A 16-bit image goes through the window's 16-bit road and
            // stays 16-bit.
            const WQBitmap& src = *doc.imageDataLDR();
            // The undo snapshot taken above shares this bitmap, so src stays valid even after the
            // document is given the new one.
            const QImage out = r->ldrRemap(deepImageFromBitmap(src));
            if (out.width() == w * 2 && out.height() == h &&
                out.format() == QImage::Format_RGBX64) {
                auto bmp = WQBitmap::make(w * 2, h, 3, 16, false, Manip::csNameFromSpp(3));
                if (bmp) {
                    bmp->icc = src.icc;
                    for (int y = 0; y < h; ++y) {
                        // The window returns four 16-bit samples per pixel and the bitmap stores
                        // three, so the filler sample is skipped: pixel 2 goes from in[8..10] to
                        // o[6..8].
                        const auto* in = reinterpret_cast<const uint16_t*>(out.constScanLine(y));
                        auto* o = reinterpret_cast<uint16_t*>(bmp->row(y));
                        for (int x = 0; x < w * 2; ++x)
                            for (int c = 0; c < 3; ++c) o[x * 3 + c] = in[x * 4 + c];
                    }
                    doc.setImageDataLDR(std::move(bmp));
                    doc.setBps(16);
                    doc.setSpp(3);
                    changed = true;
                }
            }
        } else if (doc.imageDataLDR()) {
            const QImage out = r->ldrRemap(imageFromBitmap(*doc.imageDataLDR()));
            if (out.width() == w * 2 && out.height() == h) {
                // Settles the pixel layout at three bytes, whatever format the window returned, so
                // that the row copy below has the right length.
                const QImage rgb = out.convertToFormat(QImage::Format_RGB888);
                auto bmp = WQBitmap::make(w * 2, h, 3, 8, false, Manip::csNameFromSpp(3));
                if (bmp) {
                    bmp->icc = doc.imageDataLDR()->icc;
                    // Copied row by row because QImage pads its rows to four bytes while only the
                    // pixel bytes are wanted.
                    for (int y = 0; y < h; ++y)
                        std::memcpy(bmp->row(y), rgb.constScanLine(y), size_t(w) * 2 * 3);
                    doc.setImageDataLDR(std::move(bmp));
                    doc.setBps(8);
                    doc.setSpp(3);
                    changed = true;
                }
            }
        }
        if (changed) {
            // The width doubles once the new pixels are in place and before the step is recorded;
            // the height is unchanged.
            doc.setW(w * 2);
            registerStep(doc, "Unwrap", before);
            redisplay(doc);
        }
    }
    // Runs after acceptance and cancellation alike. Leaving out the reset to mode 0 would keep the
    // menus disabled.
    r->close();
    doc.removeWindowController(r);
    doc.setNoMenuAccess(0);
    doc.showWindows();
    return changed;
}

namespace {

// How a background image command ends, on the main thread: it reports
// failText when it failed, else hands the new image (HDR or LDR) to the
// document, records the step and goes on with the request's next process.
// The document's worker runs it only while the document exists.
SerialWorker::Finish finishImageCommand(MyDocument* doc, bool ok, const QString& failText, bool hdr,
                                        const QByteArray& hdrOut,
                                        const std::shared_ptr<WQBitmap>& result,
                                        const QString& step, const ImageState& before,
                                        const QVariantMap& request) {
    // The failure end captures just the document and the text: the image stays as it was and no
    // undo step is recorded.
    if (!ok)
        return [doc, failText] {
            doc->removeProgress(0);
            AlertPresenter::runModal({"Error", failText, {"OK"}});
        };
    // Captures by value, since this runs after the worker function that built it has returned and
    // its locals are gone.
    return [=] {
        if (hdr)
            doc->setImageDataHDR(hdrOut);
        else
            doc->setImageDataLDR(result);
        // The before state dates from when the job was posted; the after state is read from the
        // document now, with the new pixels in it.
        registerStep(*doc, step, before);
        endProcessingOnLoadedImage(*doc, request);
    };
}

// How a background image command that threw ends: the progress goes and
// the alert names the cause (the command's own memory text when memory ran
// out), as when the command reports its failure itself.
SerialWorker::Failed commandFailed(MyDocument* doc, const QString& memoryText) {
    // Receives exceptions that escape the job. A bad_alloc inside the compute step is caught in
    // postReduction and comes back as an ordinary failure instead.
    return [doc, memoryText](const JobFailure& failure) {
        doc->removeProgress(0);
        AlertPresenter::runModal(
            {"Error", failure.outOfMemory() ? memoryText : failure.text(), {"OK"}});
    };
}

// A reduction of the document's pixels on its worker: `compute` makes the
// new pixels (the HDR buffer or the bitmap) and answers whether it did.
// Memory running out in it, or the job failing otherwise, ends with the
// progress gone and `memoryText` (or the cause) in an alert.
using ReductionStep = std::function<bool(std::shared_ptr<WQBitmap>& result, QByteArray& hdrOut)>;
// Shared frame of both reductions. Everything the job needs is captured by value here on the GUI
// thread; the worker merely passes the document pointer on to the closures that run on the main
// thread.
void postReduction(MyDocument& doc, const QString& progress, const QString& memoryText,
                   const QString& step, const QVariantMap& request, ReductionStep compute) {
    closeViewer(doc);
    startProgress(doc, progress);
    MyDocument* target = &doc;
    const ImageState before = ImageState::of(doc);
    // Decides which of the two outputs the end installs, so compute has to fill hdrOut for a
    // 32-bit document and result otherwise.
    const bool hdr = doc.bps() == 32;
    doc.worker().post(
        &doc,
        [=](const CancelToken&) {
            std::shared_ptr<WQBitmap> result;
            QByteArray hdrOut;
            bool ok = false;
            // Turns memory exhaustion into a plain failure with the command's own text. Other
            // exceptions go on to the handler posted with the job.
            try {
                ok = compute(result, hdrOut);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
            return finishImageCommand(target, ok, memoryText, hdr, hdrOut, result, step, before,
                                      request);
        },
        commandFailed(target, memoryText));
}

}  // namespace

// True means the job was posted, not that it succeeded; success or failure shows later, on the
// main thread. The document must have exactly three samples per pixel.
bool reduceCA(MyDocument& doc, const QVariantMap& request) {
    if (doc.spp() != 3 || !doc.hasImageData()) return false;
    const bool hdr = doc.bps() == 32;
    // These copies keep the source pixels alive and independent of the document while the job
    // runs.
    const QByteArray src = doc.imageDataHDR();
    const auto ldr = doc.imageDataLDR();
    const int w = doc.wImage(), h = doc.hImage();
    postReduction(
        doc, "Reducing chromatic aberrations...",
        "Chromatic Aberrations reduction could not run due to insufficient memory",
        "Reduce Chromatic Aberrations", request,
        [=](std::shared_ptr<WQBitmap>& result, QByteArray& hdrOut) {
            // Scratch space of 4.25 floats per pixel; the + 1 makes up for the integer division.
            // 1000 x 800 pixels need 3,400,001 floats. Starting with size_t keeps the product out
            // of int.
            std::vector<float> work(size_t(w) * h * 17 / 4 + 1);
            if (hdr) {
                // One float per pixel is used as storage for the four bytes of an HDR pixel; the
                // bytes are copied out unconverted below.
                std::vector<float> out(size_t(w) * h);
                if (ca_correct(w, h, w * 4, 32, work.data(), src.constData(), 0, out.data()) <= 0)
                    return false;
                hdrOut = QByteArray(reinterpret_cast<const char*>(out.data()), int64_t(w) * h * 4);
                return true;
            }
            if (!ldr) return false;
            // The engine call here is for three packed samples. The bitmap itself is checked as
            // well as the document's count, and is repacked if it carries alpha or another number
            // of samples.
            auto in = ldr->hasAlpha || ldr->samplesPerPixel != 3 ? packed(*ldr) : ldr;
            if (!in) return false;
            // Room for the source's own size or four bytes per pixel, whichever is larger, rounded
            // up to whole floats. At 1000 x 800, 8-bit rows of 3000 bytes give 2,400,000 against
            // 3,200,000, so 800,000 floats; 16-bit rows of 6000 bytes give 1,200,000.
            const size_t outBytes = std::max<size_t>(size_t(h) * in->rowBytes, size_t(w) * h * 4);
            std::vector<float> out((outBytes + 3) / 4);
            if (ca_correct(w, h, int32_t(in->rowBytes), in->bitsPerSample, work.data(),
                           in->pixels.data(), 0, out.data()) <= 0)
                return false;
            result = WQBitmap::make(w, h, 3, in->bitsPerSample, false, "NSCalibratedRGBColorSpace");
            if (!result) return false;
            result->icc = ldr->icc;
            std::memcpy(result->pixels.data(), out.data(), result->pixels.size());
            return true;
        });
    return true;
}

// Like reduceCA, true means that the job was posted. The user's settings are read here, before the
// job starts, so the worker does not touch them.
bool reduceNoise(MyDocument& doc, const QVariantMap& request) {
    if (!doc.hasImageData()) return false;
    const bool hdr = doc.bps() == 32;
    const QByteArray src = doc.imageDataHDR();
    const auto ldr = doc.imageDataLDR();
    const int w = doc.wImage(), h = doc.hImage(), spp = doc.spp(), bps = doc.bps();
    UserDefaults& d = UserDefaults::standard();
    int n = d.hasKey(DefaultsKey::kMaxNumberOfCores)
                ? int(d.integerForKey(DefaultsKey::kMaxNumberOfCores, 1))
                : 1;
    // Without a stored setting one thread is used; a stored 0 becomes 1 and a stored 64 becomes
    // 32.
    n = std::clamp(n, 1, 32);
    postReduction(
        doc, "Reducing noise...", "Noise reduction could not run due to insufficient memory",
        "Reduce Noise", request, [=](std::shared_ptr<WQBitmap>& result, QByteArray& hdrOut) {
            if (hdr) {
                // The copy shares its bytes with src until the non-const data() call below
                // detaches it, so the document and the undo snapshot keep their pixels.
                QByteArray in = src;  // the engine may scribble on its input
                QByteArray out(int64_t(w) * h * 4, 0);
                if (denoise1(140, w, h, 0, spp, bps, reinterpret_cast<uint8_t*>(in.data()),
                             reinterpret_cast<uint8_t*>(out.data())) > 0)
                    hdrOut = out;
                else
                    hdrOut = src;  // the image stays
                // Counts as success even when the engine declined: the source pixels are handed
                // back, a step is recorded and the request's next process still runs.
                return true;
            }
            if (!ldr) return false;
            auto in = ldr->hasAlpha ? packed(*ldr) : ldr;
            NoiseReductionParams p{};
            nr_def(&p);
            // The request gives a percentage and the engine takes a fraction: 25 becomes 0.25.
            // Without the entry the value set by nr_def stands.
            if (request.contains("NoiseReductionStrength"))
                p.slot[0] = request["NoiseReductionStrength"].toFloat() / 100.f;
            // The tile shrinks as threads are added: 1 to 3 threads use 2048, 4 to 7 use 1024, and
            // 8 or more use 512.
            const int tile = n < 4 ? 2048 : n < 8 ? 1024 : 512;
            result = WQBitmap::make(w, h, in->samplesPerPixel, in->bitsPerSample, false,
                                    Manip::csNameFromSpp(in->samplesPerPixel));
            // The row stride is passed in samples rather than bytes: a 16-bit row of 6000 bytes is
            // given as 3000.
            if (!result ||
                denoise2(w, h, in->samplesPerPixel, int32_t(in->rowBytes / (in->bitsPerSample / 8)),
                         in->bitsPerSample, tile, n, &p, nullptr, in->pixels.data(),
                         result->pixels.data()) <= 0)
                return false;
            result->icc = ldr->icc;
            return true;
        });
    return true;
}

// Common end of a successful reduction, on the main thread. The request's NextProcessToLaunch
// entry picks what follows: another reduction, the adjustments window, or simply showing the
// document.
void endProcessingOnLoadedImage(MyDocument& doc, const QVariantMap& request) {
    // Comes first, so that a following reduction can put up its own progress window.
    doc.removeProgress(0);
    const QString next = request.value("NextProcessToLaunch").toString();
    if (next == "ReduceCA") {
        // Runs after this step's end has left the worker: the next
        // reduction is a new job of the same worker.
        QPointer<MyDocument> target(&doc);
        // The guarded pointer covers a document closed before the event loop gets here. The new
        // request names the adjustments window as its next process, so the chain ends there and
        // does not start this reduction again.
        QTimer::singleShot(0, qApp, [target] {
            if (target) reduceCA(*target, {{"NextProcessToLaunch", "GoToAdjustAndPreview"}});
        });
        return;
    }
    // The document window shows the reduced pixels before anything opens
    // on them: the adjustments window starts from the window's picture.
    const QImage img = screenImage(doc, doc.exposureLevel());
    if (img.isNull()) {
        AlertPresenter::runModal(
            {"Error", "Cannot display final image due to insufficient memory", {"OK"}});
        return;
    }
    doc.afficheImage(img);
    if (next == "GoToAdjustAndPreview") {
        procToneMapping(doc);
        return;
    }
    doc.showWindows();
}

// Multiplies the exposure used for display; the stored pixels do not change and no undo step is
// made. A level of 2 with factor 1.5 becomes 3. Does nothing without HDR pixels.
void exposureAdjust(MyDocument& doc, float factor) {
    if (doc.imageDataHDR().isEmpty()) return;
    const float level = doc.exposureLevel() * factor;
    const QImage img = screenImage(doc, level);
    doc.setExposureLevel(level);
    if (!img.isNull()) doc.afficheImage(img);
    doc.showWindows();
}

namespace {
// Zooms the document window and, if open, the HDR viewer. The window always gets the final zoom;
// the viewer gets a scale to set when absolute is true, else a factor relative to its present one.
void zoomTo(MyDocument& doc, float zoom, float viewerFactor, bool absolute) {
    if (IWQWindowController* wq = doc.wqController()) wq->scaleImageTo(zoom);
    if (const int v = doc.hasHDRViewer(); v >= 0) {
        if (auto* viewer = dynamic_cast<IHDRViewerController*>(doc.windowControllerAt(v))) {
            if (absolute)
                viewer->setAbsoluteEchelle(viewerFactor);
            else
                viewer->setEchelle(viewerFactor);
        }
    }
}
// The zoom at which the view fits the screen, or 1 when there is no view to ask.
float screenZoom(MyDocument& doc) {
    IWQWindowController* wq = doc.wqController();
    auto* view = wq ? dynamic_cast<WQImageView*>(wq->retourneView()) : nullptr;
    return view ? view->niveauZoomPourEcran() : 1.0f;
}
float currentZoom(MyDocument& doc) {
    IWQWindowController* wq = doc.wqController();
    return wq ? wq->niveauZoom() : 1.0f;
}
}  // namespace

namespace {
// While Adjust & Preview is open (menu mode 2) the zoom commands are its
// preview's buttons: Zoom In "+", Zoom Out "-", Fit to Screen "Fit";
// enabled exactly when the button is, doing what a click does. Null for
// another command, and when the button is not there or can do nothing now.
QAbstractButton* previewZoomButton(const MyDocument& doc, const QString& action) {
    // Both the menu validation and the click go through this lookup, so an item is enabled under
    // the same conditions as its click works.
    if (doc.noMenuAccess() != 2) return nullptr;
    const char* name = action == "zoomIn:"       ? "btnZoomPlus"
                       : action == "zoomOut:"    ? "btnZoomMinus"
                       : action == "zoomNormal:" ? "btnFitToScreen"
                                                 : nullptr;
    if (!name) return nullptr;
    const int i = doc.hasWinCtrl("PreviewAndAdjust");
    WindowController* c = i >= 0 ? doc.windowControllerAt(i) : nullptr;
    if (!c || !c->isWindowLoaded()) return nullptr;
    auto* b = c->window()->findChild<QAbstractButton*>(name);
    // isVisibleTo asks whether the button would show if its window did, so a button hidden inside
    // the panel is refused without the window itself having to be on screen.
    return b && b->isEnabled() && b->isVisibleTo(c->window()) ? b : nullptr;
}

// In menu mode 2, clicks the preview's button of the command and answers
// true (the document window's zoom is left alone); else false.
bool clickPreviewZoomButton(MyDocument& doc, const QString& action) {
    // In mode 2 the answer is true even when the button is missing or disabled: the command is
    // used up and cannot fall through to zooming the document window.
    if (doc.noMenuAccess() != 2) return false;
    if (QAbstractButton* b = previewZoomButton(doc, action)) b->click();
    return true;
}
}  // namespace

void zoomIn(MyDocument& doc) {
    if (clickPreviewZoomButton(doc, "zoomIn:")) return;
    // From a zoom of 0.5 the window goes to 0.6, while the viewer is scaled by 1.2 from its own
    // present scale.
    zoomTo(doc, currentZoom(doc) * 1.2f, 1.2f, false);
}
void zoomOut(MyDocument& doc) {
    if (clickPreviewZoomButton(doc, "zoomOut:")) return;
    zoomTo(doc, currentZoom(doc) / 1.2f, float(1 / 1.2), false);
}
// Has no counterpart among the preview's buttons, so it acts on the document window and the viewer
// directly.
void zoom100(MyDocument& doc) {
    zoomTo(doc, 1.f, 1.f, true);
}
void zoomNormal(MyDocument& doc) {
    if (clickPreviewZoomButton(doc, "zoomNormal:")) return;
    const float z = screenZoom(doc);
    zoomTo(doc, z, z, true);
}

// With menu mode 0 this runs the histogram window modally and returns null. In the other modes it
// opens a panel that follows another window and returns it, or null when one is already open or
// there is no window to follow.
HistoSettings* viewHistogram(MyDocument& doc) {
    const int mode = doc.noMenuAccess();
    if (mode == 0) {
        auto hc = ShellControllers::make(ShellControllers::shared().histogramController);
        if (!hc) return nullptr;
        IHistogramController* h = hc.get();
        doc.addWindowController(hc.release());
        doc.setNoMenuAccess(1);
        if (ModalRunner::run(*h) == 1) h->close();
        doc.showWindows();
        // The controller may have left the document's list when its window closed; h is passed on
        // only if a histogram window is still listed.
        if (doc.hasWinCtrl("HistogramWindow") >= 0) doc.removeWindowController(h);
        doc.setNoMenuAccess(0);
        return nullptr;
    }
    if (doc.hasWinCtrl("HistoSettings") >= 0) return nullptr;
    WindowController* source = nullptr;
    // Mode 2 follows the adjustments window; otherwise the document's first controller is the
    // source.
    if (mode == 2) {
        const int i = doc.hasWinCtrl("PreviewAndAdjust");
        if (i < 0) return nullptr;
        source = doc.windowControllerAt(i);
    } else {
        source = doc.windowControllerAt(0);
    }
    if (!source) return nullptr;
    auto* panel = new HistoSettings;
    // Ownership goes to the document straight away, so the plain new needs no delete here.
    doc.addWindowController(panel);
    // Connected before displayHisto is called below, so an update sent from that call finds the
    // panel listening.
    panel->observeHistoUpdatesFrom(source);
    panel->showWindow();
    if (auto* adj = dynamic_cast<ISettingsAdjustments*>(source)) adj->displayHisto();
    return panel;
}

// Modal like the plain histogram: menu mode 1 lasts for the run and is reset at the end, and the
// controller is removed only if such a window is still listed.
void viewHist32(MyDocument& doc) {
    closeViewer(doc);
    auto hc = ShellControllers::make(ShellControllers::shared().hist32Controller);
    if (!hc) return;
    IHist32Controller* h = hc.get();
    doc.addWindowController(hc.release());
    doc.setNoMenuAccess(1);
    if (ModalRunner::run(*h) == 1) h->close();
    doc.showWindows();
    if (doc.hasWinCtrl("Hist32Window") >= 0) doc.removeWindowController(h);
    doc.setNoMenuAccess(0);
}

void getImageInfo(MyDocument& doc) {
    // One info window per document: a second call does nothing while the first is listed.
    if (doc.hasWinCtrl("ImageProperty") >= 0) return;
    auto ic = ShellControllers::make(ShellControllers::shared().infoController);
    if (!ic) return;
    doc.addWindowController(ic.release());
    doc.showWindows();
}

// Opens the adjustments window on the current image and puts the menus in mode 2. Returns false,
// with the mode unchanged, when repacking fails or no window can be made.
bool procToneMapping(MyDocument& doc) {
    closeViewer(doc);
    auto bmp = doc.imageDataLDR();
    // The bitmap's colour profile fills in for a document that has none; an existing document
    // profile is kept.
    if (doc.profileData().isEmpty() && bmp && !bmp->icc.isEmpty()) {
        doc.setProfileData(bmp->icc);
        doc.setIccLength(int(bmp->icc.size()));
    }
    QByteArray profile = doc.profileData();
    if ((doc.docType() == "TIFF" || doc.docType() == "PNG") && bmp && bmp->bitsPerSample == 16) {
        // For 16-bit TIFF and PNG images the bitmap's own profile is passed to the window, even
        // where the document holds a different one.
        profile = bmp->icc;
        if (bmp->samplesPerPixel == 4 || bmp->samplesPerPixel == 2) {
            auto repacked = packed(*bmp);
            if (!repacked) return false;
            // Replaces the document's bitmap without an undo step. The sample count must follow
            // it, as alpha may have been dropped.
            doc.setImageDataLDR(repacked);
            doc.setSpp(repacked->samplesPerPixel);
            bmp = repacked;
        }
    }
    auto adj = ShellControllers::shared().settingsAdjustments
                   ? ShellControllers::shared().settingsAdjustments(1)
                   : nullptr;
    if (!adj) return false;
    // Read after the repacking above, so it is the row length of the bitmap the document now
    // holds. HDR documents, and those without a bitmap, pass 0.
    adj->setBpr(doc.bps() == 32 || !bmp ? 0 : int(bmp->rowBytes));
    adj->setIsLargeFileProc(0);
    adj->setColorSyncProfileData(profile);
    if (IWQWindowController* wq = doc.wqController()) {
        QImage img = wq->retourneView() ? wq->retourneView()->image() : QImage();
        // If the view has no picture yet, the controller is asked to make one and the view is read
        // a second time; the image may still be null after that.
        if (img.isNull()) {
            wq->formatAndSetScreenImageForDoc(&doc);
            img = wq->retourneView() ? wq->retourneView()->image() : QImage();
        }
        doc.setScreenRepImage(img);
    }
    ISettingsAdjustments* a = adj.get();
    doc.addWindowController(adj.release());
    doc.setIsResult(0);
    // previewZoomButton and viewHistogram look for the adjustments window in this mode, so it is
    // set once that controller has been added.
    doc.setNoMenuAccess(2);
    a->showWindow();
    UserDefaults::standard().setObject(DefaultsKey::kLastKeyWindow, a->windowNibName());
    UserDefaults::standard().synchronize();
    const auto all = WindowController::allControllers();
    // Searches from the end of the list and moves just the first match, the last listed overview
    // window, below the new window.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->windowNibName() == "Overview") {
            (*it)->orderWindowBelow(a);
            break;
        }
    return true;
}

void performPostProcess(MyDocument& doc, const QString& tab) {
    // With the finishing window already open this returns at once, so a request for the crop tab
    // does not switch its tab.
    if (doc.hasWinCtrl("FinalTouch") >= 0) return;
    auto ft = ShellControllers::make(ShellControllers::shared().finalTouchController);
    if (!ft) return;
    if (tab == "Crop") ft->startWithTab(2);
    // Read before release(), which leaves ft empty.
    const QString nib = ft->windowNibName();
    doc.addWindowController(ft.release());
    UserDefaults::standard().setObject(DefaultsKey::kLastKeyWindow, nib);
    doc.showWindows();
}

void postProcess(MyDocument& doc) {
    performPostProcess(doc, QString());
}

// The order of the tests matters: entries that depend on mode 2 come before the test that shuts
// off modes 1 and 2, and what follows that test can assume neither mode is active.
bool validateMenuItem(const MyDocument& doc, const QString& action, bool hasMainWindow,
                      const QString& title) {
    if (doc.isInvokedFromPsPlugin()) return false;
    if (action == "viewPresetThumbnails:") {
        const UserDefaults& d = UserDefaults::standard();
        return d.hasKey(DefaultsKey::kInterfaceMode) &&
               d.integerForKey(DefaultsKey::kInterfaceMode) == 1 && doc.noMenuAccess() == 2;
    }
    if (action == "togglePresetOrientation:") return false;
    const int mode = doc.noMenuAccess();
    if (mode == 2 && (action == "zoomIn:" || action == "zoomOut:" || action == "zoomNormal:"))
        return previewZoomButton(doc, action) != nullptr;
    // Mode 1 disables whatever gets this far; mode 2 leaves the histogram, besides the zoom and
    // thumbnail items answered above.
    if (mode == 1 || mode == 2) return action == "viewHistogram:" && mode == 2;
    if (action == "undo:") return doc.undoManager()->canUndo();
    if (action == "redo:") return doc.undoManager()->canRedo();
    const bool is32 = doc.bps() == 32;
    const bool several = doc.imagesCount() > 1;
    static const QStringList geometry = {
        "rotateSubmenu:", "rotate90:", "rotate270:", "crop:", "remap:", "reduceNoise:"};
    // Geometry and noise commands are refused for a 32-bit document made of several images; other
    // documents just need a main window.
    if (geometry.contains(action)) return hasMainWindow && !(is32 && several);
    if (action == "procToneMapping:") return hasMainWindow && doc.hasWinCtrl("FinalTouch") < 0;
    if (action == "viewHist32:") return is32 && hasMainWindow;
    // Reached outside modes 1 and 2, where the item stays disabled.
    if (action == "viewHistogram:") return false;
    if (action == "getEmbeddedSettings:" || action == "saveTMSettings:")
        return hasMainWindow && DocumentSaving::hasEmbeddedSettings(doc);
    if (action == "reduceCA:") return hasMainWindow && doc.spp() > 2 && !(is32 && several);
    if (action == "postProcess:") return !is32 && hasMainWindow;
    // Matched by its title instead of its action, unlike the other entries.
    if (title == "Adjust View") return is32 && hasMainWindow;
    if (action == "exposureUp:" || action == "exposureDown:") return is32 && hasMainWindow;
    if (action == "saveDocumentAs:") return hasMainWindow;
    // Actions not named above are enabled, so a new command that needs a condition must get its
    // own test before this line.
    return true;
}

}  // namespace DocumentCommands
