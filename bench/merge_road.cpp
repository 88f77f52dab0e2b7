// One run of the merge road on a real bracket: computeRadiance until the
// document shows its image, beside the same engine steps called directly
// (loading, merge, statistics, low-resolution copies, dump). Plain timing
// program, run by hand (see README.md): bench_merge_road <folder of JPEGs>.
#include "MergeSequence.h"
#include "MyDocument.h"
#include "PreprocessingController.h"
#include "ProcessUtils.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQWindowController.h"
#include "WorkflowControllers.h"

#include "wq_exif.h"
#include "wq_metadata.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

QByteArray captureRecord(const QString& path) {
    ExifInfo info{};
    MetadataBuf meta{};
    GpsBuf gps{};
    if (getExifData(QFile::encodeName(path).constData(), 1, &info) > 0)
        metadataBufFromExifInfo(&info, &meta, &gps);
    return QByteArray(reinterpret_cast<const char*>(&meta), sizeof meta);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_merge_road <folder of bracketed JPEGs>\n");
        return 2;
    }
    QTemporaryDir home;
    UserDefaults::useFileForTesting(home.filePath("defaults.ini"));
    UserDefaults::standard().setObject("MaxNumberOfCores", 8);
    QStringList paths;
    for (const QFileInfo& f :
         QDir(argv[1]).entryInfoList({"*.jpg", "*.jpeg", "*.JPG"}, QDir::Files))
        paths << f.filePath();
    if (paths.size() < 2) return 2;
    QVariantList list;
    for (const QString& p : paths) list << p << captureRecord(p);
    int32_t rec[13] = {0};
    {
        MergeSequence probe;
        probe.separateSrc(list);
    }
    QImage first(paths.first());
    rec[0] = first.width();
    rec[1] = first.height();
    rec[2] = 3;
    rec[3] = 8;
    const QByteArray record(reinterpret_cast<const char*>(rec), sizeof rec);

    // The engine steps alone.
    QElapsedTimer clock;
    clock.start();
    {
        MergeSequence seq;
        seq.setNbProc(8);
        seq.setShowsAlerts(false);
        seq.setImageDims(record);
        seq.separateSrc(list);
        if (seq.loadImagesBufData(seq.filePaths(), false) < 0) return 1;
        const MergeOutcome out = seq.merge({0, 0}, -1);
        if (out.radianceMap.isEmpty()) return 1;
        seq.exposureOrder();
        ProcessUtils::createLowResSourceImagesFrom(seq.imagesBufData(), seq.imageDimsDico());
        QFile::remove(seq.writeSourceDump());
    }
    const qint64 steps = clock.elapsed();

    // The window road: computeRadiance until the document shows its image.
    installWorkflowControllers(ShellControllers::shared());
    DocumentController& dc = DocumentController::sharedDocumentController();
    dc.setDocumentFactory([](const QString&) { return std::make_unique<MyDocument>(); });
    auto* doc = qobject_cast<MyDocument*>(dc.makeUntitledDocumentOfType("Radiance RGBE"));
    doc->makeWindowControllers();
    doc->setIsResult(2);
    doc->setBps(32);
    doc->setIsHdrType(1);
    doc->setDocType("Radiance RGBE");
    auto* c = new PreprocessingController;
    c->setImageDims(record);
    c->setTrc(2.2f);
    doc->addWindowController(c);
    c->separateSrc(list);
    c->window();
    c->chkShowHDR()->setChecked(true);
    clock.restart();
    c->computeRadiance();
    while (!(doc->wqController() && doc->wqController()->isVisible()))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 road = clock.elapsed();
    dc.closeAllDocuments();
    std::printf("photographs %lld, %d x %d, 8 threads\n", qlonglong(paths.size()), rec[0], rec[1]);
    std::printf("engine steps alone: %lld ms\n", qlonglong(steps));
    std::printf("computeRadiance to the shown document: %lld ms (%+.1f %%)\n", qlonglong(road),
                100.0 * double(road - steps) / double(steps));
    return 0;
}
