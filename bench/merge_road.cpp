// The merge road on a real bracket: computeRadiance until the document shows
// its image, beside the same engine steps called directly (loading, merge,
// statistics, low-resolution copies, dump), with the time of every step.
// Plain timing program, run by hand (see README.md):
//
//   bench_merge_road --make-bracket DIR [--handheld]
//       writes three 24 MP photographs (synthetic_bracket.h) as
//       DIR/frame_0..2.jpg with their exposure times (1/16, 1/2, 4 s, set by
//       exiftool); --handheld: shifted frames and a moving subject.
//   bench_merge_road [--runs N] [--align] [--deghost] [--road-only] [--digest] DIR
//       --align: alignment on (preset "Hand-held (standard)": perspective,
//       12 % shift, crop); --deghost: ghost removal on, the deghosting window
//       answered with automatic deghosting at strength 50; both as the
//       options window stores them. --digest prints MD5 digests of what the
//       user gets (merged image, statistics, histogram, exposure order,
//       low-resolution copies, source dump, screen image).
#include "DeghostingController.h"
#include "Keys.h"
#include "MergeSequence.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PreprocessingController.h"
#include "ProcessUtils.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQWindowController.h"
#include "WorkflowControllers.h"
#include "WorkflowInterfaces.h"

#include "synthetic_bracket.h"
#include "wq_exif.h"
#include "wq_metadata.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Returns the raw bytes of one MetadataBuf. When the EXIF reader gives 0 or less, the buffer stays
// zeroed, so a photograph without readable EXIF still yields a record of the full size and the
// path and record pairs built in main stay in step.
QByteArray captureRecord(const QString& path) {
    ExifInfo info{};
    MetadataBuf meta{};
    GpsBuf gps{};
    if (getExifData(QFile::encodeName(path).constData(), 1, &info) > 0)
        metadataBufFromExifInfo(&info, &meta, &gps);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

// Each frame is saved first and tagged afterwards, because exiftool edits the finished file. The
// first failure stops the work with 1, which main returns as its exit code; frames already written
// stay in the folder.
int makeBracket(const QString& dir, bool handheld) {
    QDir().mkpath(dir);
    const std::vector<uint8_t> src =
        handheld ? tvbench::make_handheld_photographs() : tvbench::make_photographs();
    // The times follow the frame order in src. Each is 8 times the one before (1/16, 1/2, 4),
    // which is three stops.
    const char* times[tvbench::kN] = {"1/16", "1/2", "4"};
    for (int k = 0; k < tvbench::kN; ++k) {
        // QImage wraps the frame's pixels without copying them, so src must outlive img. The
        // stride is passed explicitly because QImage otherwise expects rows aligned to 4 bytes,
        // while these are packed at 3 bytes a pixel.
        const QImage img(src.data() + size_t(k) * tvbench::kW * tvbench::kH * 3, tvbench::kW,
                         tvbench::kH, tvbench::kW * 3, QImage::Format_RGB888);
        const QString path = QString("%1/frame_%2.jpg").arg(dir).arg(k);
        if (!img.save(path, "JPEG", 95)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        // execute blocks until the program ends and returns a negative value when it cannot start
        // or crashes, so the one test against 0 covers a missing exiftool as well as a failed one.
        const int rc = QProcess::execute(
            "exiftool", {"-q", "-overwrite_original", QString("-ExposureTime=%1").arg(times[k]),
                         "-FNumber=8", "-ISO=100", path});
        if (rc != 0) {
            std::fprintf(stderr, "exiftool failed on %s (is it installed?)\n", qPrintable(path));
            return 1;
        }
    }
    std::printf("wrote %d photographs of %d x %d to %s\n", tvbench::kN, tvbench::kW, tvbench::kH,
                qPrintable(dir));
    return 0;
}

// The stage marks of one run: each step's end, in milliseconds from the
// start (marks come from the worker and the GUI thread).
struct Marks {
    // Guards both start and ends, as marks arrive from more than one thread.
    std::mutex lock;
    std::chrono::steady_clock::time_point start;
    std::vector<std::pair<std::string, double>> ends;

    // Call this before each timed stretch; it drops the earlier marks and sets the zero point that
    // later ones are measured from.
    void begin() {
        std::lock_guard<std::mutex> g(lock);
        ends.clear();
        start = std::chrono::steady_clock::now();
    }
    void mark(const char* step) {
        // The time is read before taking the lock, so waiting for another thread's mark is not
        // charged to this step.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(lock);
        ends.emplace_back(step, std::chrono::duration<double, std::milli>(now - start).count());
    }
    // Turns end times into durations by subtracting the previous end. Marks at 120 and 300 with a
    // total of 310 print as 120 and 180, then 10 as the rest.
    void print(const char* title, double total) {
        std::lock_guard<std::mutex> g(lock);
        std::printf("  %s: %.0f ms\n", title, total);
        double prev = 0;
        for (const auto& [name, at] : ends) {
            std::printf("    %-24s %7.0f ms  (ends at %6.0f)\n", name.c_str(), at - prev, at);
            prev = at;
        }
        // The total comes from a separate clock in whole milliseconds, started just after begin(),
        // so it can fall slightly below the last mark; the rest is then left out instead of
        // printed as negative.
        if (total > prev) std::printf("    %-24s %7.0f ms\n", "(rest)", total - prev);
    }
};

// One shared instance, created on first use, lets the captureless stage observer and main write to
// the same marks.
Marks& marks() {
    static Marks m;
    return m;
}

QString md5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Compares runs by content. A dump that cannot be opened or a missing image view leaves its array
// empty, which shows as 0 bytes beside the digest instead of stopping the program.
void printDigests(MyDocument& doc) {
    // The floats are hashed as raw bytes, so even a change in the last bit gives another digest.
    float stats[4] = {doc.pixMin(), doc.pixMax(), doc.pixMoy(), doc.estimatedDynamicRange()};
    QFile dump(doc.sourceImagesDumpPath());
    QByteArray dumped;
    if (dump.open(QIODevice::ReadOnly)) dumped = dump.readAll();
    QImage screen;
    if (IWQWindowController* wq = doc.wqController())
        if (IImageView* v = wq->retourneView()) screen = v->image();
    QByteArray screenBytes;
    // A null image has height 0, so the loop adds nothing when there was no view to ask.
    for (int y = 0; y < screen.height(); ++y)
        screenBytes.append(reinterpret_cast<const char*>(screen.constScanLine(y)),
                           qsizetype(screen.bytesPerLine()));
    const struct {
        const char* name;
        QByteArray data;
    } parts[] = {
        {"merged image", doc.imageDataHDR()},
        {"statistics", QByteArray(reinterpret_cast<const char*>(stats), sizeof stats)},
        {"histogram", doc.histo32()},
        {"exposure order", doc.orderedPhotosArr()},
        {"low-resolution copies", doc.lowResSourceImages()},
        {"source dump", dumped},
        {"screen image", screenBytes},
    };
    std::printf("  digests (%d x %d):\n", doc.wImage(), doc.hImage());
    for (const auto& p : parts)
        std::printf("    %-22s %s  (%lld bytes)\n", p.name, qPrintable(md5(p.data)),
                    qlonglong(p.data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // This must come before QApplication is constructed, since Qt picks its platform plugin there.
    // A value already set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    bool align = false, deghost = false, roadOnly = false, digest = false, handheld = false;
    int runs = 1;
    QString folder, makeDir;
    // An unknown option, or --runs or --make-bracket without its value, reaches the last branch:
    // it clears the folder and sets argc to 0, which ends the loop and leads to the usage text. A
    // run count below 1 becomes 1.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--align") == 0)
            align = true;
        else if (std::strcmp(a, "--deghost") == 0)
            deghost = true;
        else if (std::strcmp(a, "--road-only") == 0)
            roadOnly = true;
        else if (std::strcmp(a, "--digest") == 0)
            digest = true;
        else if (std::strcmp(a, "--handheld") == 0)
            handheld = true;
        else if (std::strcmp(a, "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(a, "--make-bracket") == 0 && i + 1 < argc)
            makeDir = QString::fromLocal8Bit(argv[++i]);
        else if (a[0] != '-')
            folder = QString::fromLocal8Bit(a);
        else
            folder.clear(), argc = 0;
    }
    if (!makeDir.isEmpty()) return makeBracket(makeDir, handheld);
    if (folder.isEmpty()) {
        std::fprintf(stderr,
                     "usage: bench_merge_road [--runs N] [--align] [--deghost] [--road-only] "
                     "[--digest] <folder of bracketed JPEGs>\n"
                     "       bench_merge_road --make-bracket DIR [--handheld]\n");
        return 2;
    }
    // Holds the settings file of this process and is deleted when main returns, so it has to stay
    // in scope for all the runs.
    QTemporaryDir home;
    UserDefaults::useFileForTesting(home.filePath("defaults.ini"));
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setObject("MaxNumberOfCores", 8);
    // The options window's choices, as it stores them.
    defaults.setObject(
        DefaultsKey::kPreprocessingSettings,
        QVariantMap{{"AlignmentSettings", QVariantMap{{"NeedAlignment", int(align)},
                                                      {"Crop", 1},
                                                      {"WithPerspectiveCorrection", 1},
                                                      {"MaxShift", 12}}},
                    {"NeedGhostRemoval", int(deghost)},
                    {"NeedCAReduction", 0},
                    {"NoiseSettings", QVariantMap{{"NeedNoiseReduction", 0}}}});
    // Ghost removal opens the deghosting window: automatic, medium strength.
    ModalRunner::setResponder([](WindowController& w) {
        // Windows other than the deghosting one are answered with 0. For that one the choices are
        // made first and OK is clicked last, so that they are in place when it closes.
        auto* dg = qobject_cast<DeghostingController*>(&w);
        if (!dg) return 0;
        dg->optDeghostAutomatic()->click();
        dg->chkPreviewDeghosting()->setChecked(true);
        // The same strength as the direct road passes to thresholdForStrength, so that both roads
        // do comparable work.
        dg->updateDeghostingStrength(50, true);
        dg->clickOK();
        return 1;
    });
    // Set once for both roads; begin() keeps their marks apart.
    MergeSequence::setStageObserver([](const char* step) { marks().mark(step); });

    QStringList paths;
    // Sorting by name fixes the photograph order, and a file that matches several patterns is
    // still listed once.
    for (const QFileInfo& f :
         QDir(folder).entryInfoList({"*.jpg", "*.jpeg", "*.JPG"}, QDir::Files, QDir::Name))
        paths << f.filePath();
    if (paths.size() < 2) {
        std::fprintf(stderr, "fewer than two JPEGs in %s\n", qPrintable(folder));
        return 2;
    }
    // The list alternates path and record, so three photographs give six entries. Both roads
    // receive this same list.
    QVariantList list;
    for (const QString& p : paths) list << p << captureRecord(p);
    // The entries not set below stay 0. Width and height come from the first photograph alone and
    // are used for the whole bracket.
    int32_t rec[13] = {0};
    const QSize first = QImageReader(paths.first()).size();  // from the header
    rec[0] = first.width();
    rec[1] = first.height();
    rec[2] = 3;
    rec[3] = 8;
    const QByteArray record(reinterpret_cast<const char*>(rec), sizeof rec);
    std::printf("photographs %lld, %d x %d, 8 threads, alignment %s, deghosting %s\n",
                qlonglong(paths.size()), rec[0], rec[1], align ? "on" : "off",
                deghost ? "automatic, strength 50" : "off");

    installWorkflowControllers(ShellControllers::shared());
    DocumentController& dc = DocumentController::sharedDocumentController();
    dc.setDocumentFactory([](const QString&) { return std::make_unique<MyDocument>(); });
    QElapsedTimer clock;
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d\n", run);
        // The sequence lives only inside this block, so it is destroyed before the window road
        // starts and its clock is restarted.
        if (!roadOnly) {
            // The engine steps alone.
            marks().begin();
            clock.start();
            MergeSequence seq;
            seq.setNbProc(8);
            seq.setShowsAlerts(false);
            seq.setImageDims(record);
            seq.separateSrc(list);
            MergeControls controls;
            // These repeat by hand the choices stored in the defaults above; change both together,
            // or the two roads no longer time the same work.
            controls.align = align;
            controls.perspective = true;
            controls.ghost = deghost;
            seq.setControls(controls);
            // Loading comes first because alignment and merge work on the loaded photographs; a
            // negative result ends the program with 1.
            if (seq.loadImagesBufData(seq.filePaths(), false) < 0) return 1;
            if (align) seq.doAlign(false);
            const GhostRequest request =
                deghost ? GhostRequest{2, MergeSequence::thresholdForStrength(50)}
                        : GhostRequest{0, 0};
            const MergeOutcome out = seq.merge(request, -1);
            if (out.radianceMap.isEmpty()) return 1;
            // The results of this call and the next are dropped; they run so that their cost
            // counts in the total.
            seq.exposureOrder();
            ProcessUtils::createLowResSourceImagesFrom(seq.imagesBufData(), seq.imageDimsDico());
            marks().mark("low-resolution copies");
            // The file is deleted before the mark, so the removal is part of the time shown for
            // the dump.
            QFile::remove(seq.writeSourceDump());
            marks().mark("source dump");
            marks().print("engine steps alone", double(clock.elapsed()));
        }

        // The window road: computeRadiance until the document shows its image.
        auto* doc = qobject_cast<MyDocument*>(dc.makeUntitledDocumentOfType("Radiance RGBE"));
        doc->makeWindowControllers();
        doc->setIsResult(2);
        doc->setBps(32);
        doc->setIsHdrType(1);
        doc->setDocType("Radiance RGBE");
        auto* c = new PreprocessingController;
        // The controller gets the same record and list as the direct sequence, which keeps the two
        // timings comparable.
        c->setImageDims(record);
        c->setTrc(2.2f);
        doc->addWindowController(c);
        c->separateSrc(list);
        c->window();
        c->chkShowHDR()->setChecked(true);
        // Marks and clock start only here, so creating the document and setting up the options
        // window stay out of the measured time.
        marks().begin();
        clock.restart();
        c->computeRadiance();
        // The road finishes through the event loop, so events must keep being handled while
        // waiting. WaitForMoreEvents sleeps until one arrives, which keeps this loop from taking
        // processor time from the engine's threads.
        while (!(doc->wqController() && doc->wqController()->isVisible()))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        marks().print("computeRadiance to the shown document", double(clock.elapsed()));
        // Digests come after the timing is printed, so hashing is not measured, and before the
        // documents close, because they read from doc.
        if (digest) printDigests(*doc);
        dc.closeAllDocuments();
        // Gives events queued by the closing a turn before the next run begins.
        QCoreApplication::processEvents();
    }
    return 0;
}
