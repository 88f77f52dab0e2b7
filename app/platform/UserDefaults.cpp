#include "UserDefaults.h"

#include <QDir>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

namespace {

QMutex gStandardLock;
QString gDomain = QStringLiteral("Tonvantara");
std::unique_ptr<UserDefaults> gStandard;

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
}

UserDefaults::UserDefaults(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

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
