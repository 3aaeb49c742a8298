#include "Settings.h"

#include "InstallLayout.h"
#include "LenientIniReader.h"
#include "core/Duration.h"
#include "platform/ChangeRights.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <functional>
#include <initializer_list>
#include <memory>

namespace {

const QString DataPrefix = QStringLiteral("$data");

ExitCode failWith(Outcome *error, ConfigFault outcome, const QString &detail)
{
    if (error)
        *error = configOutcome(outcome, { detail });
    return ExitCode::InvalidArgument;
}

// Only the one store is consulted: no system-wide scope, no organisation-wide entries.
std::unique_ptr<QSettings> openStore(const QString &filePath)
{
    std::unique_ptr<QSettings> store = filePath.isEmpty()
        ? std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                      QStringLiteral("Veldane"), QStringLiteral("kiv"))
        : std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    store->setFallbacksEnabled(false);
    return store;
}

// The separator is part of the test, so a name such as $database is not taken for the prefix.
bool isDataForm(const QString &value)
{
    return value == DataPrefix || value.startsWith(DataPrefix + QLatin1Char('/'))
        || value.startsWith(DataPrefix + QLatin1Char('\\'));
}

// In a normal install these stand for the default database, which the default lookup then
// finds (the per-user folder included).
bool isDefaultDatabaseValue(const QString &value)
{
    return value == QLatin1String("$data/db") || value == QLatin1String("$data\\db");
}

QString expandDataPrefix(const QString &applicationFolder, const QString &value)
{
    if (!isDataForm(value))
        return value;
    // Skips the prefix and the separator after it, so $data/db gives db inside the application
    // folder.
    return QDir(applicationFolder).filePath(value.mid(DataPrefix.size() + 1));
}

// Seconds as a settings key gives them: plain digits only. The command line wins, and an empty
// value leaves the option unset, for its default.
ExitCode applySeconds(std::optional<quint32> &option, const QString &value, ConfigFault fault,
                      const QString &key, Outcome *error)
{
    if (option || value.isEmpty())
        return ExitCode::Ok;
    bool ok = true;
    for (const QChar c : value)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const quint32 seconds = ok ? value.toUInt(&ok, 10) : 0;
    if (!ok)
        return failWith(error, fault, key);
    option = seconds;
    return ExitCode::Ok;
}

// The command line wins; an empty value leaves the default of installing at once.
ExitCode applyMinAge(UpdateOptions &options, const QString &value, Outcome *error)
{
    if (options.minAgeSeconds || value.isEmpty())
        return ExitCode::Ok;
    const std::optional<quint64> seconds = parseDuration(value);
    if (!seconds)
        return failWith(error, ConfigFault::MinAgeNotADuration, MinAgeKey);
    options.minAgeSeconds = seconds;
    return ExitCode::Ok;
}

// A command is run as the user that runs the program, root included, and the log is appended to
// as that user, so either taken from the settings must come from a store that nobody else can
// change: else whoever can write the file, or replace it or a folder above it, runs commands as
// this user or has the program append to a file of their choosing. The per-user registry key on
// Windows is the user's own. The command line wins.
ExitCode applyTrusted(QString &option, const QString &value, const QString &key,
                      const QString &storeFile, ConfigFault refusal, Outcome *error)
{
    if (!option.isEmpty() || value.isEmpty())
        return ExitCode::Ok;
    if (QFileInfo::exists(storeFile)) {
        const ChangeRights rights = changeRightsOf(storeFile);
        if (!rights.onlyTrusted) {
            if (error)
                *error = configOutcome(
                    refusal, { key, QDir::toNativeSeparators(rights.path), rights.reason });
            return ExitCode::InvalidArgument;
        }
    }
    option = value;
    return ExitCode::Ok;
}

// Qt matches the keys of an INI file in any letter case on Windows, and in the exact case
// elsewhere. A settings file means the same on every system, so a value counts only where the
// file holds its key in the exact spelling among the keys listed. (The registry ignores case by
// its nature.) Listed after the values were read: listing the keys parses the file further than
// reading them does, and a malformed file would then read differently.
void dropOtherSpellings(const QStringList &listed, StoredSettings &stored)
{
    for (const auto &[key, value] : std::initializer_list<std::pair<const QString &, QString &>> {
             { DatabasePathKey, stored.databasePath },
             { UpdateUrlKey, stored.updateUrl },
             { RetryForKey, stored.retryFor },
             { PublicKeyKey, stored.publicKey },
             { MinAgeKey, stored.minAge },
             { TestCommandKey, stored.testCommand },
             { TestTimeoutKey, stored.testTimeout },
             { OnUpdateKey, stored.onUpdate },
             { LogFileKey, stored.logFile } })
        if (!listed.contains(key))
            value.clear();
}

} // namespace

ExitCode loadSettingsFor(const QString &applicationFolder, UpdateOptions &options,
                         const QString &settingsFilePath, Outcome *error)
{
    QString filePath = settingsFilePath;
    if (!filePath.isEmpty() && !QFileInfo(filePath).isFile())
        return failWith(error, ConfigFault::SettingsFileNotFound, settingsFilePath);
    const bool portable = isPortableInstallIn(applicationFolder);
    if (filePath.isEmpty() && portable)
        filePath = QDir(applicationFolder).filePath(QStringLiteral("kiv.ini"));

    const std::unique_ptr<QSettings> store = openStore(filePath);
    options.settingsFile = QDir::toNativeSeparators(store->fileName());
    StoredSettings stored;
    stored.databasePath = store->value(DatabasePathKey).toString();
    stored.updateUrl = store->value(UpdateUrlKey).toString();
    stored.retryFor = store->value(RetryForKey).toString().trimmed();
    stored.publicKey = store->value(PublicKeyKey).toString();
    stored.minAge = store->value(MinAgeKey).toString().trimmed();
    stored.testCommand = store->value(TestCommandKey).toString();
    stored.testTimeout = store->value(TestTimeoutKey).toString().trimmed();
    stored.onUpdate = store->value(OnUpdateKey).toString();
    stored.logFile = store->value(LogFileKey).toString();
    if (!filePath.isEmpty())
        dropOtherSpellings(store->allKeys(), stored);

    const QSettings::Status status = store->status();
    if (status == QSettings::AccessError)
        return failWith(error, ConfigFault::SettingsUnreadable, options.settingsFile);
    if (status == QSettings::FormatError && !filePath.isEmpty()
        && !readSettingsLeniently(filePath, stored))
        return failWith(error, ConfigFault::SettingsUnreadable, filePath);

    if (!portable && isDefaultDatabaseValue(stored.databasePath))
        stored.databasePath.clear();
    if (options.databasePath.isEmpty() && !stored.databasePath.isEmpty())
        options.databasePath = expandDataPrefix(applicationFolder, stored.databasePath);
    if (options.sourceUrl.isEmpty())
        options.sourceUrl = stored.updateUrl;
    if (options.publicKey.isEmpty())
        options.publicKey = stored.publicKey;
    const QString storeFile = store->fileName();
    for (const auto &apply : std::initializer_list<std::function<ExitCode()>> {
             [&] {
                 return applySeconds(options.retryForSeconds, stored.retryFor,
                                     ConfigFault::RetryForNotANumber, RetryForKey, error);
             },
             [&] { return applyMinAge(options, stored.minAge, error); },
             [&] {
                 return applySeconds(options.testTimeoutSeconds, stored.testTimeout,
                                     ConfigFault::TestTimeoutNotANumber, TestTimeoutKey, error);
             },
             [&] {
                 return applyTrusted(options.testCommand, stored.testCommand, TestCommandKey,
                                     storeFile, ConfigFault::CommandFromUntrustedSettings, error);
             },
             [&] {
                 return applyTrusted(options.onUpdateCommand, stored.onUpdate, OnUpdateKey,
                                     storeFile, ConfigFault::CommandFromUntrustedSettings, error);
             },
             [&] {
                 return applyTrusted(options.logFile, stored.logFile, LogFileKey, storeFile,
                                     ConfigFault::LogFromUntrustedSettings, error);
             } }) {
        const ExitCode code = apply();
        if (code != ExitCode::Ok)
            return code;
    }
    return ExitCode::Ok;
}

ExitCode loadSettings(UpdateOptions &options, const QString &settingsFilePath, Outcome *error)
{
    return loadSettingsFor(applicationFolder(), options, settingsFilePath, error);
}
