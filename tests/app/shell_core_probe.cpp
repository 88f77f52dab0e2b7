// Links the whole of tv_shell_core: every class of the library is used, so
// that the link check sees every library it brings in. The raw
// conversion's interface is included to hold it to QtCore.
#include "FileUtils.h"
#include "Manip.h"
#include "MergeToHDR.h"
#include "MetaData.h"
#include "ProcessUtils.h"
#include "RawInterfaces.h"
#include "SharedMemoryComm.h"
#include "StringUtils.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc > 1) {
        const QString p = QString::fromLocal8Bit(argv[1]);
        MergeToHDR m;
        m.setImageDims(2, 2, 3, 8);
        std::printf(
            "%d %d %lld %d %lld\n", FileUtils::fileTypeForExtension(p),
            MetaData::scanExif(MetaData::getMetaData(QByteArray())),
            static_cast<long long>(SharedMemoryComm::readImageFromSharedBlock(p, nullptr, 0)),
            int(StringUtils::contextualHelpFor(p).size()),
            static_cast<long long>(FileUtils::loadExr(p).size() +
                                   ProcessUtils::upscalePreviewMask({}, {}, {}, nullptr).size() +
                                   Manip::profileData(0).size() + m.makeCurve(1, 0).size() +
                                   FileUtils::copyMetadataFrom(p, p)));
    }
    return 0;
}
