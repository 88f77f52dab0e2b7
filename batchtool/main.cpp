// batchrunner: merges and renders a set of photographs with one preset file
// from the command line (see BatchCommandLine.h for the options and exit
// statuses, BatchProcess.h for the run).
#include <QCoreApplication>
#include <cstdio>

#include "AppPaths.h"
#include "BatchCommandLine.h"
#include "BatchFileUtils.h"
#include "BatchProcess.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    batchtool::useToolDefaults();
    QStringList args = app.arguments();
    args.removeFirst();
    const auto log = [](const QString& line) { AppPaths::logLine(line); };
    int status = 0;
    try {
        const batchtool::CommandLine cl = batchtool::parseCommandLine(args, log);
        if (cl.status != 0) {
            if (!cl.err.isEmpty()) std::fputs(cl.err.toLocal8Bit().constData(), stderr);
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
        status = result < 0 ? result : 0;
    } catch (const std::exception& e) {
        AppPaths::logLine(QStringLiteral("batchrunner stopped: %1").arg(e.what()));
        status = -6;
    }
    AppPaths::logLine(QStringLiteral("returning:  %1").arg(status));
    return status;
}
