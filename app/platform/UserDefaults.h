// User defaults: the application's persistent settings, kept as an INI file
// under ~/.config/kelvory/ through QSettings.
//
// Conventions:
//  - Keys are the names the application has always used ("TifAsRaw",
//    "MaxNumberOfCores", ...), spelled once in Keys.h. Yes/no settings
//    are stored as the strings "YES" and "NO" and compared with those
//    literals by their readers.
//  - One process-wide instance per domain; `standard()` is the
//    application's ("Tonvantara"), batchrunner selects its own domain with
//    `setStandardDomain` before the first use. Tests point the standard
//    instance at a file of their own with `useFileForTesting`.
//  - Thread-safe: QSettings serialises access to its file.
#pragma once

#include <QString>
#include <QVariant>

#include <memory>

class QObject;
class QSettings;

class UserDefaults {
  public:
    // The standard defaults of this process.
    static UserDefaults& standard();
    // Selects the domain (file name without ".ini") of `standard()`; takes
    // effect for the next call of `standard()` that creates the instance.
    static void setStandardDomain(const QString& domain);
    // Replaces the standard instance by one that reads and writes `iniPath`.
    // A test's file lives in a folder of the test's own, which it removes
    // when it ends: changes still pending once that folder has gone are
    // not saved (saving them would make the folder again and leave it).
    static void useFileForTesting(const QString& iniPath);

    explicit UserDefaults(const QString& iniPath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    bool hasKey(const QString& key) const;
    // The stored value, or an invalid QVariant when the key is absent.
    QVariant objectForKey(const QString& key) const;
    // The stored text; an empty string when absent.
    QString stringForKey(const QString& key) const;
    // The stored integer; `fallback` when absent or not a number.
    qint64 integerForKey(const QString& key, qint64 fallback = 0) const;
    // True when the stored value is the string "YES".
    bool isYes(const QString& key) const;
    // True when the stored value is the string "NO".
    bool isNo(const QString& key) const;

    void setObject(const QString& key, const QVariant& value);
    void setBool(const QString& key, bool yes) { setObject(key, yes ? "YES" : "NO"); }
    void removeObject(const QString& key);
    // Writes pending changes to the file.
    void synchronize();
    QString filePath() const;

  private:
    std::unique_ptr<QSettings> settings_;
    bool forTesting_ = false;
    // For a test's file: holds QSettings' own saving back while the file's
    // folder is gone.
    std::unique_ptr<QObject> folderGuard_;
};
