#include "UserDefaults.h"

#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

namespace {

QMutex gStandardLock;
QString gDomain = QStringLiteral("Tonvantara");
std::unique_ptr<UserDefaults> gStandard;

// QSettings saves pending changes from the event loop, and makes the
// file's folder when it is missing. A test removes its folder when it ends
// while the file may still be the standard one: that saving is held back
// then, so that the folder is not made again and left behind.
class GoneFolderGuard : public QObject {
  public:
    explicit GoneFolderGuard(const QString& folder) : folder_(folder) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::UpdateRequest && !QFileInfo::exists(folder_)) return true;
        return QObject::eventFilter(watched, event);
    }

  private:
    QString folder_;
};

QString defaultIniPath(const QString& domain) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kelvory/") + domain + QStringLiteral(".ini");
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    QMutexLocker lock(&gStandardLock);
    if (!gStandard) gStandard = std::make_unique<UserDefaults>(defaultIniPath(gDomain));
    return *gStandard;
}

void UserDefaults::setStandardDomain(const QString& domain) {
    QMutexLocker lock(&gStandardLock);
    gDomain = domain;
}

void UserDefaults::useFileForTesting(const QString& iniPath) {
    QMutexLocker lock(&gStandardLock);
    gStandard = std::make_unique<UserDefaults>(iniPath);
    gStandard->forTesting_ = true;
    gStandard->folderGuard_ = std::make_unique<GoneFolderGuard>(
        QFileInfo(gStandard->settings_->fileName()).absolutePath());
    gStandard->settings_->installEventFilter(gStandard->folderGuard_.get());
}

UserDefaults::UserDefaults(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() {
    if (!forTesting_) return;
    // QSettings saves what is still pending when it goes: a test's folder
    // that had gone is removed again.
    const QFileInfo file(settings_->fileName());
    const QString folder = file.absolutePath();
    const bool gone = !QFileInfo::exists(folder);
    settings_.reset();
    if (gone) {
        QFile::remove(file.absoluteFilePath());
        QDir().rmdir(folder);
    }
}

bool UserDefaults::hasKey(const QString& key) const {
    return settings_->contains(key);
}

QVariant UserDefaults::objectForKey(const QString& key) const {
    return settings_->contains(key) ? settings_->value(key) : QVariant();
}

QString UserDefaults::stringForKey(const QString& key) const {
    return settings_->value(key).toString();
}

qint64 UserDefaults::integerForKey(const QString& key, qint64 fallback) const {
    if (!settings_->contains(key)) return fallback;
    bool ok = false;
    const qint64 v = settings_->value(key).toLongLong(&ok);
    return ok ? v : fallback;
}

bool UserDefaults::isYes(const QString& key) const {
    return stringForKey(key) == "YES";
}

bool UserDefaults::isNo(const QString& key) const {
    return stringForKey(key) == "NO";
}

void UserDefaults::setObject(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
}

void UserDefaults::removeObject(const QString& key) {
    settings_->remove(key);
}

void UserDefaults::synchronize() {
    settings_->sync();
}

QString UserDefaults::filePath() const {
    return settings_->fileName();
}
