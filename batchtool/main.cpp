// batchrunner: merges and renders a set of photographs with one preset file
// from the command line (see BatchCommandLine.h for the options and exit
// statuses, BatchProcess.h for the run).
#include <QCoreApplication>
#include <cstdio>

#include "AppPaths.h"
#include "BatchCommandLine.h"
#include "BatchFileUtils.h"
#include "BatchProcess.h"

namespace {

// Qt's own messages (from the shared batch steps) are diagnostics: the system
// log, and standard error only when debugging.
void qtMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
    AppPaths::debugLine(text);
}

void print(const QString& text, FILE* to) {
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), to);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(qtMessages);
    batchtool::useToolDefaults();
    QStringList args = app.arguments();
    args.removeFirst();
    const auto log = [](const QString& line) { AppPaths::logLine(line); };
    const auto debug = [](const QString& line) { AppPaths::debugLine(line); };
    int status = 0;
    try {
        const batchtool::CommandLine cl = batchtool::parseCommandLine(args, log, debug);
        if (cl.help) {
            print(cl.out, stdout);
            return 0;
        }
        if (cl.status != 0) {
            print(cl.err, stderr);
            return cl.status;
        }
        int result = 0;
        {
            batchtool::BatchProcess process;
            process.setBatchSettingsDico(cl.settings);
            process.setFilteredPathList(cl.photos);
            process.setResPath(cl.outputPath);
            result = process.runBatch();
        }
        batchtool::removeLightroomExportFolder(cl.photos.first(), log);
        // The run refused to start without an output path: the synopsis
        // shows what was missing.
        if (result == -1) print(batchtool::usageText(), stderr);
        status = result < 0 ? result : 0;
    } catch (const std::exception& e) {
        AppPaths::logLine(QStringLiteral("batchrunner stopped: %1").arg(e.what()));
        status = -6;
    }
    AppPaths::debugLine(QStringLiteral("returning:  %1").arg(status));
    return status;
}
