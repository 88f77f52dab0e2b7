#include "JpegScreen.h"

#include "wq_jpeg.h"

#include <QFile>

namespace JpegScreen {

namespace {

const char* const kCorrupt = "truncated or corrupt JPEG data";
const char* const kEndsEarly = "truncated JPEG data: the file ends before the image does";
const char* const kLayout = "unsupported JPEG colour layout";
const char* const kTooLarge = "the frame is larger than the system takes or than the file can hold";

int be16(const uint8_t* p) {
    return int(p[0]) << 8 | int(p[1]);
}

bool isFrameHeader(int m) {
    // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

QString problem(const uint8_t* data, size_t length) {
    if (!data || length < 4 || data[0] != 0xFF || data[1] != 0xD8) return kCorrupt;
    size_t pos = 2;
    int64_t width = 0, height = 0;
    size_t firstScan = 0;  // where the first scan's data starts; 0 before it
    bool frame = false, arithmetic = false;
    for (;;) {
        // The decoder skips stray bytes before a marker; so does the walk.
        while (pos < length && data[pos] != 0xFF) ++pos;
        while (pos < length && data[pos] == 0xFF) ++pos;
        if (pos >= length) return kEndsEarly;
        const int m = data[pos++];
        if (m == 0xD9) {
            if (!frame || firstScan == 0) return kCorrupt;
            // The decoder's own bound, counted as it counts.
            if (tv::jpeg_frame_check(width, height, arithmetic, data + firstScan,
                                     length - firstScan) != 0)
                return kTooLarge;
            return {};
        }
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01 || m == 0xD8 || m == 0x00) continue;
        if (length - pos < 2) return kEndsEarly;
        const int len = be16(data + pos);
        if (len < 2) return kCorrupt;
        if (length - pos < size_t(len)) return kEndsEarly;
        if (isFrameHeader(m) && !frame) {
            if (len < 8) return kCorrupt;
            height = be16(data + pos + 3);
            width = be16(data + pos + 5);
            if (width < 1 || height < 1) return kCorrupt;
            // Grey or colour only: the decoder takes no CMYK or other layout.
            const int components = data[pos + 7];
            if (components != 1 && components != 3) return kLayout;
            arithmetic = m >= 0xC9;
            frame = true;
        }
        pos += size_t(len);
        if (m != 0xDA) continue;
        if (!frame) return kCorrupt;
        if (firstScan == 0) firstScan = pos;
        // Past the entropy-coded data, to the next marker that is not a
        // restart.
        for (;;) {
            while (pos < length && data[pos] != 0xFF) ++pos;
            if (length - pos < 2) return kEndsEarly;
            const int b = data[pos + 1];
            if (b == 0x00 || (b >= 0xD0 && b <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (b == 0xFF) {
                ++pos;
                continue;
            }
            break;
        }
    }
}

QString problemOfFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("the file cannot be opened");
    const qint64 size = f.size();
    if (size < 4) return kCorrupt;
    // Mapped, not read: only the pages the walk touches come in.
    if (const uchar* map = f.map(0, size)) {
        const QString r = problem(map, size_t(size));
        f.unmap(const_cast<uchar*>(map));
        return r;
    }
    const QByteArray all = f.readAll();
    if (all.size() != size) return QStringLiteral("the file cannot be read");
    return problem(reinterpret_cast<const uint8_t*>(all.constData()), size_t(all.size()));
}

}  // namespace JpegScreen
