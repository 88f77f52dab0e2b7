/*
 * Does the batch work that needs no window: it groups photographs into sets, words failures for
 * the report, builds the finishing curves and puts a result under a free name. Lists start in
 * getAndSetPathListFromFolder, which may pass on to partial or automatic grouping; filterFileList
 * then derives the final paths and set sizes from them. Paths and sizes in SetLists are matched by
 * position, so they must change together. For output, a PendingResult offers a private file to
 * write, and publish gives the finished file its name without replacing another.
 */
#include "BatchCore.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FileUtils.h"
#include "PathBytes.h"
#include "wq_exif.h"
#include "wq_memory.h"
#include "wq_metadata.h"
#include "wq_raw.h"
#include "wq_replace.h"
#include "wq_settings.h"

namespace tvbatch {

// The sink is optional and gets the new piece alone, while text_ keeps the whole report.
void BatchReport::append(const QString& piece) {
    text_ += piece;
    if (sink_) sink_(piece);
}

// Both "%@" and "%d" take the next argument as ready text, so numbers must be converted by the
// caller. Inserted text is not scanned again, so a percent sign in a file name stays as it is. A
// placeholder with no argument left vanishes: fmt("%d x %d", {"4"}) gives "4 x ".
QString fmt(const QString& format, const QStringList& args) {
    QString out;
    out.reserve(format.size() + 32);
    int next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == '%' && i + 1 < format.size()) {
            const QChar k = format[i + 1];
            if (k == '@' || k == 'd') {
                if (next < args.size()) out += args[next];
                ++next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Counts bytes, not characters. With "aé" (61 C3 A9) and a limit of 2, the first byte left out is
// A9, a continuation, so n steps back to 1 and the result is "a".
QByteArray cutUtf8(const QByteArray& text, int maxBytes) {
    if (text.size() <= maxBytes) return text;
    int n = std::max(maxBytes, 0);
    // The first byte left out continues a character: that whole character goes.
    while (n > 0 && (uchar(text[n]) & 0xC0) == 0x80) --n;
    return text.left(n);
}

namespace {

// A step that must not be cut by a caught signal (see renameOverReservation).
using PrivateFolders::UnsignalledStep;

// Guards both hooks below, which may be set on one thread while another is checking or publishing
// a result.
std::mutex gHookMutex;
std::function<void(const PendingResult&)> gCheckHook;
std::function<void(const QString&)> gReservationHook;

// Device and inode together identify a file whatever its name, so a different file put under the
// same name is noticed.
bool sameFile(const struct stat& a, unsigned long long dev, unsigned long long ino) {
    return (unsigned long long)a.st_dev == dev && (unsigned long long)a.st_ino == ino;
}

}  // namespace

// A constructor cannot return a failure, so one is kept in error_ or why_ for reason(), and dirFd_
// goes back to -1, which makes check() and publish() refuse. A negative first number counts as 0,
// the plain name.
PendingResult::PendingResult(const QString& path, int firstNumber)
    : path_(path), firstNumber_(std::max(firstNumber, 0)) {
    const QFileInfo fi(path);
    // Extensions stay, for the tools that go by them; the root is cut so the
    // folder's name stays within the file system's limit of bytes.
    QByteArray ext = QFile::encodeName(fi.suffix());
    // An overlong extension is left off the private file's name only; publish() takes the
    // extension from path_ again.
    if (ext.size() > 32) ext.clear();
    if (!make(QFile::encodeName(fi.path()), cutUtf8(QFile::encodeName(fi.completeBaseName()), 100),
              ext))
        drop();
}

bool PendingResult::make(const QByteArray& folder, const QByteArray& root, const QByteArray& ext) {
    // The folder as the replacing write finds it: every link on the way is
    // checked before it is followed, so that another user's link in a
    // folder open to all never chooses where a result goes.
    int pathFd = -1;
    // A refusal found here comes with its own words in why_, which reason() prefers to the
    // system's text for the code.
    std::string name, why;
    error_ = tv::final_target(folder.toStdString() + "/.", &pathFd, &name, &why);
    if (error_ != 0) {
        why_ = QString::fromStdString(why);
        return false;
    }
    // The folder is opened again for reading. One that may be entered but not listed answers
    // EACCES, and then the descriptor from final_target is kept instead; setting pathFd to -1
    // hands over its ownership, so that it is not closed below.
    parentFd_ = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0 && errno == EACCES) {
        parentFd_ = pathFd;
        pathFd = -1;
    }
    // Saved before close(), which may change errno.
    const int openError = errno;
    if (pathFd >= 0) ::close(pathFd);
    if (parentFd_ < 0) {
        error_ = openError;
        return false;
    }
    // The replacing write's private folder, which first removes what runs
    // killed meanwhile left there (a listing of the folder before each
    // result, cheap beside a rendering: a long-lived process sees them too).
    // The root keeps the name's root, for the tools that go by it.
    error_ = private_.make(parentFd_, root.toStdString());
    if (error_ != 0) return false;
    dirFd_ = private_.fd();
    dirName_ = QByteArray::fromStdString(private_.name());
    struct stat st {};
    if (::fstat(dirFd_, &st) != 0) {
        error_ = errno;
        return false;
    }
    // The private folder's identity, which check() compares with whatever later stands under
    // dirName_.
    dev_ = (unsigned long long)st.st_dev;
    ino_ = (unsigned long long)st.st_ino;
    fileName_ = "result" + (ext.isEmpty() ? QByteArray() : "." + ext);
    // Made empty, for writers that add to the file in place.
    const int file = ::openat(dirFd_, fileName_.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file < 0) {
        error_ = errno;
        return false;
    }
    ::close(file);
    folder_ = QFile::decodeName(folder + "/" + dirName_);
    // Through the descriptor, for this process and the tools it starts, so
    // that no name in the results folder stands between them and the file.
    const QByteArray viaFd =
        "/proc/" + QByteArray::number(::getpid()) + "/fd/" + QByteArray::number(dirFd_);
    hidden_ = ::access(viaFd.constData(), W_OK | X_OK) == 0
                  ? QFile::decodeName(viaFd + "/" + fileName_)
                  : folder_ + "/" + QFile::decodeName(fileName_);
    return true;
}

// Runs after a failed start, after a successful publish and again from the destructor, so it has
// to bear repetition. The private folder was made under parentFd_ and goes first, while that
// descriptor is still open. dirFd_ belongs to private_ and is only forgotten here.
void PendingResult::drop() {
    private_.drop();
    if (parentFd_ >= 0) ::close(parentFd_);
    dirFd_ = parentFd_ = -1;
}

PendingResult::~PendingResult() {
    drop();
}

void PendingResult::setCheckHook(std::function<void(const PendingResult&)> hook) {
    const std::lock_guard<std::mutex> lock(gHookMutex);
    gCheckHook = std::move(hook);
}

void PendingResult::setReservationHook(std::function<void(const QString&)> hook) {
    const std::lock_guard<std::mutex> lock(gHookMutex);
    gReservationHook = std::move(hook);
}

// A replaced file comes first because it leaves no system error behind; error_ could still be 0
// and would give an empty text.
QString PendingResult::reason() const {
    if (replaced_)
        return QStringLiteral(
            "the unfinished file was replaced or removed by someone else before it was published");
    if (!why_.isEmpty()) return why_;
    return systemError(error_);
}

bool PendingResult::check() {
    {
        // The hook is copied under the lock and called outside it, so a hook that sets or clears a
        // hook does not wait for itself.
        std::function<void(const PendingResult&)> hook;
        {
            const std::lock_guard<std::mutex> lock(gHookMutex);
            hook = gCheckHook;
        }
        if (hook) hook(*this);
    }
    if (dirFd_ < 0 || replaced_) return false;
    struct stat st {};
    // The name in the results folder must still lead to the very folder made here, and the file in
    // it must still be a regular file. Links are not followed, so a link put in place of either
    // one counts as a replacement.
    const bool folderKept =
        ::fstatat(parentFd_, dirName_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && sameFile(st, dev_, ino_);
    const bool fileKept = ::fstatat(dirFd_, fileName_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(st.st_mode);
    // Once set this stays set: later calls return early, and putting the file back does not make
    // the result publishable again.
    replaced_ = !folderKept || !fileKept;
    return !replaced_;
}

// Returns the full path the result got, or an empty string, with the cause left for reason().
// Names are tried in order and a taken one is passed over: with firstNumber_ 0 and both a.jpg and
// a_1.jpg present, a.jpg is published as a_2.jpg. Success also drops the private folder, so an
// object publishes once.
QString PendingResult::publish() {
    if (dirFd_ < 0 || !check()) return QString();
    const QFileInfo fi(path_);
    const QString ext = fi.suffix().isEmpty() ? QString() : "." + fi.suffix();
    const QString base = fi.completeBaseName();
    // The file that was written, held by its descriptor from here on.
    const int fd = ::openat(dirFd_, fileName_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat written {};
    if (fd < 0 || ::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) {
        if (fd >= 0) ::close(fd);
        replaced_ = true;
        return QString();
    }
    const QByteArray viaFd = "/proc/self/fd/" + QByteArray::number(fd);
    // Linking from the open descriptor gives the final name to the file examined above, even if
    // its private name leads elsewhere by now. The /proc entry is itself a link, hence
    // AT_SYMLINK_FOLLOW; without /proc the private name is linked.
    const bool linkFromFd = ::access(viaFd.constData(), F_OK) == 0;
    QString published;
    // A bound keeps a folder full of names from looping for ever.
    for (int n = firstNumber_; n < 1000000 && published.isEmpty(); ++n) {
        const QString name = n == 0 ? fi.fileName() : base + "_" + QString::number(n) + ext;
        const QByteArray to = QFile::encodeName(name);
        const int r = linkFromFd
                          ? ::linkat(AT_FDCWD, viaFd.constData(), parentFd_, to.constData(),
                                     AT_SYMLINK_FOLLOW)
                          : ::linkat(dirFd_, fileName_.constData(), parentFd_, to.constData(), 0);
        if (r == 0) {
            published = fi.path() + "/" + name;
            break;
        }
        // linkat fails on an existing name and does not replace it, so trying a name and claiming
        // it are one step, also between two runs writing to the same folder.
        if (errno == EEXIST) continue;
        // A file system without hard links: a rename that refuses to replace.
        if (::renameat2(dirFd_, fileName_.constData(), parentFd_, to.constData(),
                        RENAME_NOREPLACE) == 0) {
            published = fi.path() + "/" + name;
            break;
        }
        if (errno == EEXIST) continue;
        // Nor such renames (FAT and shares through FUSE): the name is
        // reserved by creating it exclusively, then the whole file renamed
        // over that reservation.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            const int r2 = renameOverReservation(to);
            if (r2 == 0) {
                published = fi.path() + "/" + name;
                break;
            }
            // The name was taken or lost while it was being reserved; another error would come
            // back for the next number too, so it ends the search.
            if (r2 == EEXIST) continue;
            error_ = r2;
            break;
        }
        error_ = errno;
        break;
    }
    ::close(fd);
    if (published.isEmpty()) {
        // No error was recorded, so the loop ran out of numbers with each name tried already
        // taken.
        if (error_ == 0) error_ = EEXIST;
        return QString();
    }
    // Removes the private folder. After linkat the file still has its private name as well, and
    // losing that one leaves the published name untouched.
    drop();
    return published;
}

// Returns 0 when the result has its name, EEXIST when the caller should try the next number, or
// another error code that ends the search.
int PendingResult::renameOverReservation(const QByteArray& to) {
    // Killed by a caught signal between the two steps, the run would leave
    // the empty reservation under the final name: the signals wait.
    const UnsignalledStep step;
    const int fd = ::openat(parentFd_, to.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    struct stat reserved {};
    // Without the reservation's identity stillReserved() is false, so nothing under that name is
    // renamed over or removed.
    const bool known = ::fstat(fd, &reserved) == 0;
    ::close(fd);
    {
        std::function<void(const QString&)> hook;
        {
            const std::lock_guard<std::mutex> lock(gHookMutex);
            hook = gReservationHook;
        }
        if (hook) hook(QFileInfo(path_).path() + "/" + QFile::decodeName(to));
    }
    // Only the reservation made here is replaced, never a file that took
    // its name meanwhile.
    const auto stillReserved = [&] {
        struct stat st {};
        return known && ::fstatat(parentFd_, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode) && st.st_size == 0 &&
               sameFile(st, (unsigned long long)reserved.st_dev,
                        (unsigned long long)reserved.st_ino);
    };
    // A reservation that vanished or was replaced leaves the name to
    // whoever took it: the next number is tried, as for a taken name.
    if (!stillReserved()) return EEXIST;
    if (::renameat(dirFd_, fileName_.constData(), parentFd_, to.constData()) == 0) return 0;
    // Kept before the clean-up calls below, which may change errno. The empty reservation is then
    // removed, so that a failed result leaves no empty file under the final name, unless the name
    // now belongs to another file.
    const int failure = errno;
    if (stillReserved()) ::unlinkat(parentFd_, to.constData(), 0);
    return failure;
}

// ---- method names of custom settings ----

namespace {
// The named methods with a settings block: all but "Fusion/Auto",
// "Fusion/2 images" and "Average".
bool hasCustomSettings(int method) {
    return method_name(method) != nullptr && method_has_settings(method) == 1;
}
}  // namespace

// An empty name means that the method has no custom settings; customSettingsMethod answers 0 for
// the same case.
QString customSettingsRootName(int method) {
    return hasCustomSettings(method) ? QString::fromLatin1(method_name(method)) : QString();
}

int customSettingsMethod(const QString& name) {
    const QByteArray bytes = name.toUtf8();
    const int method = method_from_name(bytes.constData(), size_t(bytes.size()));
    // method_from_name also reads the older names; a title is the current one.
    return hasCustomSettings(method) && name == QLatin1String(method_name(method)) ? method : 0;
}

// ---- checks made before any photograph is loaded ----

QString systemError(int code) {
    return code == 0 ? QString() : QString::fromLocal8Bit(std::strerror(code));
}

namespace {
// One record for each thread: a shortage must be taken on the thread that noted it, and parallel
// work cannot mix up its causes.
thread_local MemoryShort memoryShort;
}

// Keeps the largest need since the last take. A need of 0 still marks a shortage, one whose size
// is unknown.
void noteMemoryShort(int64_t need) {
    memoryShort.noted = true;
    if (need > memoryShort.need) memoryShort.need = need;
}

// Reading also resets the record, so an old shortage is not blamed for a later failure. A second
// call in a row returns an empty record.
MemoryShort takeMemoryShort() {
    return std::exchange(memoryShort, MemoryShort{});
}

// An unknown need gives no text, and the two functions below then leave out the brackets as well.
QString memoryNeedText(int64_t need) {
    return need <= 0 ? QString() : QString::fromStdString(tv::memory_need(need));
}

QString needSuffix(const MemoryShort& m) {
    const QString need = memoryNeedText(m.need);
    return need.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(need);
}

QString outOfMemoryText(const MemoryShort& m) {
    const QString need = memoryNeedText(m.need);
    return need.isEmpty() ? QStringLiteral("out of memory")
                          : QStringLiteral("out of memory (%1)").arg(need);
}

// An empty answer means that the folder can be used; otherwise the text completes the sentence in
// resultsFolderUsable.
QString outputFolderProblem(const QString& folder) {
    if (folder.isEmpty()) return "no folder was given";
    const QFileInfo fi(folder);
    if (!fi.exists()) return "it does not exist";
    if (!fi.isDir()) return "it is not a folder";
    // Permission bits do not tell (a read-only file system, or a user who
    // may write anyway): a private file is made and removed again.
    QByteArray probe = QFile::encodeName(QDir(folder).filePath(".tonvantara-write-check-XXXXXX"));
    const int fd = mkstemp(probe.data());
    if (fd < 0) return systemError(errno);
    ::close(fd);
    ::unlink(probe.constData());
    return QString();
}

bool resultsFolderUsable(const QString& folder, BatchReport& report) {
    const QString problem = outputFolderProblem(folder);
    if (problem.isEmpty()) return true;
    report.append(
        fmt("## The results folder %@ cannot be used: %@ - Batch stopped\r\n", {folder, problem}));
    return false;
}

// The smallest width and height in pixels that a method is given. Methods not named here have no
// limit on the side, but tooSmallLine still asks for two pixels in all.
int minimumSide(int method) {
    if (method == 1) return 10;
    if (method == 10 || method == 15) return 4;
    return 1;
}

QString tooSmallLine(int method, const QString& methodName, int w, int h) {
    const int side = minimumSide(method);
    // The product is taken in 64 bits because two large sides can overflow an int. With method 1,
    // a picture of 9 x 4000 is refused for its width; with a minimum side of 1, 1 x 2 passes and 1
    // x 1 does not.
    if (w >= side && h >= side && int64_t(w) * h >= 2) return QString();
    const QString need = side > 1 ? fmt("%d x %d", {QString::number(side), QString::number(side)})
                                  : QString("2 pixels");
    return fmt(
        "## The photographs are too small to process with %@: %d x %d pixels (at least %@ "
        "needed)\r\n",
        {methodName, QString::number(w), QString::number(h), need});
}

// Goes from the particular to the general: words known for this method and code first, then the
// cases of single methods, then codes with one meaning for the rest, and last the bare number. A
// new special case has to stand before the general codes, or they answer for it.
QString renderingFailureReason(int method, int code) {
    if (const QString words = tv::pictureRefusalWords(method, code); !words.isEmpty()) return words;
    // The two photographs of "Fusion/2 images" are chosen by hand in the
    // adjustments window; a batch has no rendering of it, however many
    // photographs it is given.
    if (method == 13)
        return "Fusion/2 images is rendered only in the adjustments window, where its two "
               "photographs are chosen: a batch makes no picture with it";
    if (method == 3 && (code == -101 || code == -102))
        return fmt("the picture's luminance cannot be scaled (code %d)", {QString::number(code)});
    if (code == -2) return "a worker thread could not be started";
    if (code == -1) return "the operator refused the picture's size or layout (code -1)";
    return fmt("the operator returned code %d", {QString::number(code)});
}

QString renderingErrorLine(const QString& methodName, const QString& why) {
    if (why.isEmpty()) return fmt("## Error when rendering with %@\r\n", {methodName});
    return fmt("## Error when rendering with %@: %@\r\n", {methodName, why});
}

// ---- contrast curve ----

float hermiteInterpolate(float x, const std::vector<float>& points,
                         const std::vector<float>& slopes) {
    // Points lie flat as x, y pairs in rising x, with one slope per point, so 5 points mean 10
    // floats and 5 slopes. A mismatch, or fewer than two points, gives a warning and 0.
    const int n = int(points.size() / 2);
    if (int(slopes.size()) != n || n < 2) {
        qWarning("inconsistent input in hermiteInterpolate");
        return 0.0f;
    }
    int k = 0;
    if (n < 3) {
        k = n - 2;
    } else {
        // Searches down from the last segment for one that starts at or before x. An x below the
        // second point keeps k at 0, and an x beyond the last point continues the last segment's
        // cubic, so the caller has to clamp.
        for (int j = n - 2; j >= 1; --j)
            if (x >= points[2 * j]) {
                k = j;
                break;
            }
    }
    const float xk = points[2 * k], yk = points[2 * k + 1];
    const float xk1 = points[2 * k + 2], yk1 = points[2 * k + 3];
    // Slopes are per unit of x, but the basis functions run over t from 0 to 1, so both slope
    // terms are multiplied by h. At t = 0 only h00 is 1 and the result is yk; at t = 1 only h01
    // is, giving yk1.
    const float h = xk1 - xk;
    const float t = (x - xk) / h;
    const float t2 = t * t;
    const float t3 = t * t2;
    const float h00 = float(2.0 * t3 - 3.0 * t2 + 1.0);
    const float h10 = t3 - 2 * t2 + t;
    const float h01 = float(3.0 * t2 - 2.0 * t3);
    const float h11 = t3 - t2;
    float r = h10 * h * slopes[k];
    r += h00 * yk;
    r += h01 * yk1;
    r += h11 * h * slopes[k + 1];
    return r;
}

// Runs a smooth curve through (0,0), a dark point, a middle point at height 0.5, a bright point
// and (1,1). a and b place the dark point, c and d the bright one, while b and c also shift the
// middle sideways. All four at 0 put the points on the diagonal, a straight line.
std::vector<uint16_t> getContrastCurveLUT(float a, float b, float c, float d) {
    auto lerp = [](float p, float q, float t) { return p + (q - p) * t; };
    float x1, y1, x3, y3;
    if (a == 0.0f && b == 0.0f) {
        x1 = 0.25f;
        y1 = 0.25f;
    } else {
        // The dark point moves left and sinks towards the floor. For a = 0.5, b = 0: x1 = 0.08,
        // and since 4 * 0.5 exceeds 1 the lerp goes all the way, to y1 = 0.02 * 0.5 = 0.01.
        x1 = float(0.16 * a) + float(0.2 * b);
        const float s = a + b;
        y1 = lerp(x1, float(0.02 * s), std::min(1.0f, 4 * s));
    }
    const float x2 = float(0.5 + float(0.125 * b)) - float(0.125 * c);
    const float y2 = 0.5f;
    if (c == 0.0f && d == 0.0f) {
        x3 = 0.75f;
        y3 = 0.75f;
    } else {
        // The bright end mirrors this with a slower lerp. For c = 0, d = 0.25: x3 = 0.96, the
        // target is 0.995 and the factor 0.75, so y3 = 0.96 + 0.035 * 0.75 = 0.98625.
        x3 = 1.0f - (float(0.16 * d) + float(0.2 * c));
        const float s = c + d;
        y3 = lerp(x3, 1.0f - float(0.02 * s), std::min(1.0f, 3 * s));
    }
    const float xs[5] = {0, x1, x2, x3, 1}, ys[5] = {0, y1, y2, y3, 1};
    float delta[4];
    // Secant slopes of the four segments. An inner point starts with the mean of its two
    // neighbours, an end point with its only one.
    for (int k = 0; k < 4; ++k) delta[k] = (ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]);
    float m[5] = {delta[0], (delta[0] + delta[1]) / 2, (delta[1] + delta[2]) / 2,
                  (delta[2] + delta[3]) / 2, delta[3]};
    // A flat segment needs zero slope at both ends, or the cubic would bulge out of it. Its ratios
    // below become 0/0, which is not a number; the comparison with 9 is then false and the zeros
    // stay.
    for (int k = 0; k < 4; ++k)
        if (delta[k] == 0.0f) m[k] = m[k + 1] = 0.0f;
    float alpha[4], beta[4];
    for (int k = 0; k < 4; ++k) {
        alpha[k] = m[k] / delta[k];
        beta[k] = m[k + 1] / delta[k];
    }
    for (int k = 0; k < 4; ++k) {
        // Keeps the curve from overshooting between points. Slopes measured against the secant
        // must lie within a circle of radius 3; a pair outside is scaled back onto it. With alpha
        // = 4 and beta = 3 the length is 5, tau is 0.6, and the slopes become 2.4 and 1.8 times
        // the secant.
        const float sum = float(double(alpha[k]) * alpha[k] + double(beta[k]) * beta[k]);
        if (sum > 9.0f) {
            const float tau =
                float(3.0 / std::sqrt(double(alpha[k]) * alpha[k] + double(beta[k]) * beta[k]));
            m[k] = tau * alpha[k] * delta[k];
            m[k + 1] = tau * beta[k] * delta[k];
        }
    }
    const std::vector<float> points = {xs[0], ys[0], xs[1], ys[1], xs[2],
                                       ys[2], xs[3], ys[3], xs[4], ys[4]};
    const std::vector<float> slopes(m, m + 5);
    // One entry more than there are 16-bit levels: the last index, 65536, is an x slightly above
    // 1. Clamping comes before the conversion, since a float outside the range has no defined
    // value as uint16_t.
    std::vector<uint16_t> lut(65537);
    for (int i = 0; i <= 65536; ++i) {
        const float x = float(i) / 65535.0f;
        float y = hermiteInterpolate(x, points, slopes);
        if (!(y >= 0.0f)) y = 0.0f;  // also a value that is not a number
        if (y > 1.0f) y = 1.0f;
        lut[i] = uint16_t(y * 65535.0f);
    }
    return lut;
}

std::vector<uint16_t> identityCurveLUT() {
    std::vector<uint16_t> lut(65536);
    for (int i = 0; i < 65536; ++i) lut[i] = uint16_t(i);
    return lut;
}

bool populateFinishingTouchData(const QString& contrastTitle, const QString& sharpenTitle,
                                FinishingData& data) {
    // With nothing to do the function returns false and leaves data as it was, so the caller must
    // not read it then. If one title is set, both halves are filled, the other with its neutral
    // values.
    if (contrastTitle == "None" && sharpenTitle == "None") return false;
    struct C {
        const char* title;
        float v[4];
    };
    static const C contrasts[] = {{"Very Mild Contrast", {0.15f, 0, 0, 0.1f}},
                                  {"Mild Contrast", {0.25f, 0, 0, 0.15f}},
                                  {"Medium Contrast", {0.5f, 0, 0, 0.25f}},
                                  {"Strong Contrast", {0.75f, 0.25f, 0.25f, 0.5f}},
                                  {"Extreme Contrast", {1.0f, 0.5f, 0.5f, 0.75f}}};
    if (contrastTitle == "None") {
        data.contrastCurveLUT = identityCurveLUT();
    } else {
        // An unknown title keeps the four zeros, which give the straight curve and not an error.
        float v[4] = {0, 0, 0, 0};
        for (const C& c : contrasts)
            if (contrastTitle == c.title) std::copy(c.v, c.v + 4, v);
        data.contrastCurveLUT = getContrastCurveLUT(v[0], v[1], v[2], v[3]);
        // The finishing reads 65536 entries; the builder's last one is for
        // the level above white and is not used.
        data.contrastCurveLUT.resize(65536);
    }
    if (sharpenTitle == "Mild Sharpening")
        data.sharpenData = {1.5f, 1.0f, 5.0f};
    else if (sharpenTitle == "Medium Sharpening")
        data.sharpenData = {2.0f, 2.0f, 5.0f};
    else if (sharpenTitle == "Strong Sharpening")
        data.sharpenData = {2.5f, 3.0f, 2.0f};
    else
        data.sharpenData = {0.0f, 1.0f, 0.0f};
    return true;
}

// ---- lists ----

int determineTypeFichier(const QString& path) {
    const int code = FileUtils::determineTypeFichier(path);
    return (code >= 100) ? 0 : code;
}

// Filter 0 takes every known type, 1 to 3 take the type of that number, and 4 takes the codes from
// 10 up, which retrieveExif reads as raw files.
bool filterPasses(int filter, int typeCode) {
    if (typeCode <= 0) return false;
    if (filter == 0) return true;
    if (filter >= 1 && filter <= 3) return typeCode == filter;
    if (filter == 4) return typeCode >= 10;
    return false;
}

static QStringList sortedNumerically(QStringList list) {
    // A stable sort keeps names that compare as equal in their listed order.
    std::stable_sort(list.begin(), list.end(), [](const QString& a, const QString& b) {
        return FileUtils::numericFileSort(a, b) < 0;
    });
    return list;
}

namespace {

// The entries of `folder` of one kind, as full paths; the names that are
// not valid UTF-8 go to `refused`.
QStringList listEntries(const QString& folder, PathBytes::Entry::Kind kind, QStringList* refused) {
    // Entries are read as bytes, so a name that cannot become text is still seen and can be
    // refused, where it might otherwise go missing unnoticed.
    std::vector<PathBytes::Entry> entries;
    PathBytes::listFolder(folder, &entries);
    const QDir dir(folder);
    QStringList out;
    for (const PathBytes::Entry& e : entries) {
        if (e.kind != kind) continue;
        // Hidden folders are no part of a batch (the file manager does not
        // show them either); hidden files are.
        if (kind == PathBytes::Entry::Folder && e.name.startsWith('.')) continue;
        if (!e.named) {
            if (refused != nullptr)
                *refused << QFileInfo(dir, PathBytes::shown(e.name)).absoluteFilePath();
            continue;
        }
        if (kind == PathBytes::Entry::File && e.text == ".DS_Store") continue;
        out << QFileInfo(dir, e.text).absoluteFilePath();
    }
    return sortedNumerically(out);
}

}  // namespace

QStringList listRegularFiles(const QString& folder, QStringList* refused) {
    return listEntries(folder, PathBytes::Entry::File, refused);
}

QStringList listSubfolders(const QString& folder, QStringList* refused) {
    return listEntries(folder, PathBytes::Entry::Folder, refused);
}

QString refusedFolderText(const QString& folder, const QStringList& refused) {
    return fmt(
        "The folder %@ cannot be used: the names below are not valid UTF-8, and the batch "
        "cannot find a file again by a name it cannot keep. Rename them, then choose the "
        "folder again.\n%@",
        {folder, refused.join('\n')});
}

void getAndSetPathListFromFolder(const QString& folder, const BatchOptions& options,
                                 SetLists& lists, int* bracketsIndexOut, const ShotReader& reader) {
    // Sets are counted by position, so a list that lacks a few names would shift the photographs
    // of later sets. One refused name therefore empties the whole list, and lists.refused tells
    // the caller why.
    lists.refused.clear();
    if (!options.processSubfolders) {
        lists.pathList = listRegularFiles(folder, &lists.refused);
        if (!lists.refused.isEmpty()) {
            lists.pathList.clear();
            return;
        }
        if (options.advancedBrackets && !lists.pathList.isEmpty()) {
            if (options.advancedPartialSelect)
                updateFileListPartialSelect(options, lists);
            else
                updateFileListAutoDetect(options, lists, reader);
        }
        return;
    }
    lists.arrFolders = listSubfolders(folder, &lists.refused);
    // Sorted too: the file system's order is no order at all.
    std::vector<QStringList> listed;
    // Empty subfolders are left out here, since one of them would bring the shortest length below
    // to 0 and leave no sets.
    for (const QString& sub : lists.arrFolders)
        if (QStringList files = listRegularFiles(sub, &lists.refused); !files.isEmpty())
            listed.push_back(files);
    if (!lists.refused.isEmpty()) {
        lists.arrFolders.clear();
        lists.pathList.clear();
        return;
    }
    if (options.subfolderProcess == 1 && !lists.arrFolders.isEmpty()) {
        lists.pathList.clear();
        if (listed.empty()) return;
        // Each subfolder holds one exposure of every scene, so files are taken in turn up to the
        // shortest folder. With a1, a2 in one and b1, b2, b3 in the other the list is a1, b1, a2,
        // b2, and b3 is left out.
        qsizetype m = listed[0].size();
        for (const auto& l : listed) m = std::min(m, l.size());
        for (qsizetype i = 0; i < m; ++i)
            for (const auto& l : listed) lists.pathList << l[i];
        // The menu index for sets of that many photographs: filterFileList adds 1 to it, so two
        // folders give index 1 and sets of 2. The caller's value stays as it was if the menu has
        // no such entry.
        const int idx = int(listed.size()) - 1;
        if (listed.size() >= 2 && idx < options.bracketsItemCount && bracketsIndexOut)
            *bracketsIndexOut = idx;
        return;
    }
    // Otherwise the list holds the subfolders themselves and not their files.
    lists.pathList = lists.arrFolders;
}

// Applies the type filter and writes the final set sizes. With an advanced selection bracketList
// is input as well as output: its sizes must match advancedSelectPathList, so filtering anew from
// that selection needs its original sizes put back first.
void filterFileList(const BatchOptions& options, SetLists& lists) {
    const bool advanced = options.advancedBrackets && lists.hasAdvancedSelection;
    const QStringList& source = advanced ? lists.advancedSelectPathList : lists.pathList;
    lists.filteredPathList.clear();
    std::vector<int> brackets;
    if (source.isEmpty()) {
        lists.bracketList.clear();
        return;
    }
    if (!advanced) {
        for (const QString& p : source)
            if (filterPasses(options.filter, determineTypeFichier(p))) lists.filteredPathList << p;
        const int count = int(lists.filteredPathList.size());
        // Index 0 makes one set of everything. Otherwise only full sets count: 7 photographs at
        // index 2 give two sets of 3, and the seventh stays in filteredPathList with no set
        // covering it.
        if (options.bracketsIndex <= 0) {
            if (count > 0) brackets.push_back(count);
        } else {
            const int k = options.bracketsIndex + 1;
            for (int s = 0; s < count / k; ++s) brackets.push_back(k);
        }
    } else {
        // Only whole sets are kept: a set whose first photograph passes but
        // another does not would break the counts, so it is dropped too.
        int pos = 0;
        for (int count : lists.bracketList) {
            // Stops when the sizes ask for more paths than there are, so nothing is read past the
            // end of the list.
            if (pos + count > source.size()) break;
            bool all = true;
            for (int j = 0; j < count; ++j)
                all = all && filterPasses(options.filter, determineTypeFichier(source[pos + j]));
            if (all) {
                for (int j = 0; j < count; ++j) lists.filteredPathList << source[pos + j];
                brackets.push_back(count);
            }
            // Moves on for dropped sets too, or the next set would start in the middle of this
            // one.
            pos += count;
        }
    }
    lists.bracketList = brackets;
}

void updateFileListPartialSelect(const BatchOptions& options, SetLists& lists) {
    // Menu index 0, 1, 2 stands for 3, 5, 7 frames to a set. At index 1 with frames 0, 2 and 4
    // chosen, 11 photographs give two sets, from positions 0, 2, 4 and 5, 7, 9; the eleventh is
    // left out.
    const int n = 2 * options.framesNumberIndex + 3;
    QStringList f;
    // Filtered before counting, because another file among the photographs would shift the frame
    // positions after it.
    for (const QString& p : lists.pathList)
        if (filterPasses(options.filter, determineTypeFichier(p))) f << p;
    const int sets = int(f.size()) / n;
    std::vector<int> rows;
    for (int r : options.selectedFrames)
        if (r >= 0 && r < n) rows.push_back(r);
    // Sorted and without duplicates, so each set keeps the shooting order and holds a frame once,
    // whatever order the rows were selected in.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    lists.advancedSelectPathList.clear();
    lists.bracketList.clear();
    for (int j = 0; j < sets; ++j) {
        for (int r : rows) lists.advancedSelectPathList << f[j * n + r];
        lists.bracketList.push_back(int(rows.size()));
    }
    lists.hasAdvancedSelection = true;
}

// Exposures closer than 0.2 count as the same one. The tolerance absorbs rounding in the recorded
// times and apertures.
bool evAlreadyTaken(const std::vector<float>& list, float x) {
    for (float v : list)
        if (std::fabs(v - x) < 0.2f) return true;
    return false;
}

// Result stays not ok unless both an exposure and a capture time could be worked out, since the
// automatic grouping compares the two.
ShotInfo readShotInfo(const QString& path, int typeCode, time_t now) {
    MetadataBuf meta;
    GpsBuf gps;
    int orientation = 0;
    retrieveExif(&meta, &gps, &orientation, path, typeCode);
    ShotInfo s;
    const int32_t* v = meta.v;
    // Guards the divisions below. retrieveExif zeroes its buffers first, so a file it could not
    // read also ends here.
    if (v[MB_EXPOSURE_DEN] < 1 || v[MB_FNUMBER_NUM] < 1 || v[MB_FNUMBER_DEN] < 1) return s;
    const double t = double(v[MB_EXPOSURE_NUM]) / v[MB_EXPOSURE_DEN];
    const double n = double(v[MB_FNUMBER_NUM]) / v[MB_FNUMBER_DEN];
    // A missing sensitivity is taken as 100, so the remaining values can still be compared.
    const double iso = v[MB_ISO] > 0 ? v[MB_ISO] : 100;
    const double x = t * iso / (n * n);
    if (!(x > 0)) return s;
    // Higher means darker: at ISO 100 and f/10, x equals the exposure time, so 1/4 s gives 2 and
    // 1/8 s gives 3.
    const float ev = float(std::log(x) / -std::log(2.0));
    // One byte longer than the field and zeroed, so the copied text always ends in a null.
    char date[MB_CAPTURE_TIME_BYTES + 1] = {};
    std::memcpy(date, mb_capture_time(&meta), MB_CAPTURE_TIME_BYTES);
    double seconds = 0;
    if (time_from_datetime(date, now, &seconds) != 1) seconds = 0;
    if (ev == 0.0f || seconds == 0.0) return s;
    s.ok = true;
    s.ev = ev;
    s.seconds = seconds;
    return s;
}

// Walks through the photographs in list order and groups neighbours into sets. C is the open set
// and E its exposures; A and B collect the paths and sizes of closed sets; P and Tp are the type
// and time of the photograph before.
void updateFileListAutoDetect(const BatchOptions& options, SetLists& lists,
                              const ShotReader& reader, time_t now) {
    if (now == 0) now = time(nullptr);
    const int from = options.autoFrom, to = options.autoTo;
    const bool even = options.autoEven;
    const double T = options.autoTimeDiff;
    QStringList C, A;
    std::vector<float> E;
    std::vector<int> B;
    int P = 0;
    double Tp = 0;
    // Tells whether the open set may be kept: long enough and, unless even sizes are allowed, of
    // odd size. With from = 3 and even off, 3 or 5 photographs pass and 4 do not.
    auto complete = [&]() { return C.size() >= from && (even || (C.size() % 2) == 1); };
    auto emitSet = [&]() {
        A << C;
        B.push_back(int(C.size()));
        C.clear();
        E.clear();
    };
    const int count = int(lists.pathList.size());
    for (int idx = 0; idx < count; ++idx) {
        const QString& p = lists.pathList[idx];
        const int t = determineTypeFichier(p);
        if (t < 1 || !filterPasses(options.filter, t)) continue;
        ShotInfo info = reader(p, t, now);
        float ev = info.ev;
        double s = info.seconds;
        if (!info.ok) {
            // A photograph without readings breaks the sequence. An unfinished set is thrown away
            // along with it; a finished one is kept by going on to the comparison with exposure
            // and time 0.
            if (complete()) {
                ev = 0;
                s = 0;
            } else {
                C.clear();
                E.clear();
                continue;
            }
        }
        if (info.ok && C.isEmpty()) {
            C << p;
            E = {ev};
        } else {
            const double gap = std::trunc(std::fabs(s - Tp));
            // A set goes on while the type is the same, the gap in whole seconds is below the
            // limit and the exposure is new. After exposures 8, 10 and 12 another 8 opens the next
            // set, even if it was shot at once.
            const bool continues = (t == P) && gap < T && !evAlreadyTaken(E, ev);
            if (!continues) {
                // The photograph that ends a set also begins the next one. An open set that is not
                // complete is dropped here.
                if (complete()) emitSet();
                C = QStringList{p};
                E = {ev};
            } else {
                C << p;
                // Reaching the largest size closes the set without waiting for the next
                // photograph, which then starts afresh because C is empty.
                if (C.size() >= to) {
                    emitSet();
                } else if (idx == count - 1 && complete()) {
                    emitSet();
                } else {
                    E.push_back(ev);
                }
            }
        }
        // Time is measured from the photograph before and not from the start of the set, so a long
        // bracket may last longer than the limit in all.
        Tp = s;
        P = t;
    }
    // A complete set still open at the end is kept: files after the last
    // photograph (a text file, a sidecar) must not drop the last bracket.
    if (!C.isEmpty() && complete()) emitSet();
    lists.advancedSelectPathList = A;
    lists.bracketList = B;
    lists.hasAdvancedSelection = true;
}

void retrieveExif(void* metadataBuf, void* gpsBuf, int* orientation, const QString& path,
                  int typeCode) {
    MetadataBuf* meta = static_cast<MetadataBuf*>(metadataBuf);
    GpsBuf* gps = static_cast<GpsBuf*>(gpsBuf);
    // Cleared before reading, so a failed read or an unhandled type leaves zeros and no earlier
    // file's values. The orientation is not cleared: the caller has to set it beforehand.
    std::memset(meta, 0, sizeof *meta);
    std::memset(gps, 0, sizeof *gps);
    const QByteArray p = QFile::encodeName(path);
    if (typeCode >= 1 && typeCode <= 3) {
        ExifInfo info;
        std::memset(&info, 0, sizeof info);
        // The reader numbers its file types from 0 and the batch from 1.
        getExifData(p.constData(), typeCode - 1, &info);
        metadataBufFromExifInfo(&info, meta, gps);
        if (orientation) *orientation = info.orientation;
    } else if (typeCode >= 10) {
        RawInfo raw;
        ColorSpaceInfo cs;
        std::memset(&raw, 0, sizeof raw);
        std::memset(&cs, 0, sizeof cs);
        if (get_raw_info(p.constData(), &cs, &raw) != kRawIdentified) return;
        int32_t* v = meta->v;
        const int32_t* r = raw.v;
        v[0] = r[7];
        v[2] = r[8];
        v[5] = r[9];
        v[10] = r[11];
        v[12] = r[12];
        v[13] = r[13];
        v[15] = r[14];
        v[16] = r[16];
        v[17] = r[17];
        // These slots are filled only if the slot before them holds a positive value; otherwise
        // they stay 0, and a value that is missing is not taken for a real one.
        v[1] = v[0] > 0 ? 100000 : 0;
        v[3] = v[2] > 0 ? 100000 : 0;
        v[11] = v[10] > 0 ? 100000 : 0;
        v[14] = v[13] > 0 ? 100000 : 0;
        for (int i = 0; i < 37; ++i) v[23 + i] = r[35 + i];
        if (orientation) *orientation = r[18];
    }
}

}  // namespace tvbatch
