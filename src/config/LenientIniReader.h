#pragma once

// Configuration: the scanner's settings and where its program, data and database live.

#include <QString>

// The values the updater takes from the scanner's settings.
struct StoredSettings
{
    QString databasePath; // Scan/Kiv/Database/Main/Path
    QString updateUrl; // Scan/Kiv/Database/Main/UpdateUrl
    QString retryFor; // Scan/Kiv/Update/RetryFor
    QString publicKey; // Scan/Kiv/Update/PublicKey
    QString minAge; // Scan/Kiv/Update/MinAge
    QString testCommand; // Scan/Kiv/Update/TestCommand
    QString testTimeout; // Scan/Kiv/Update/TestTimeout
    QString onUpdate; // Scan/Kiv/Update/OnUpdate
    QString logFile; // Scan/Kiv/Update/LogFile
};

extern const QString DatabasePathKey;
extern const QString UpdateUrlKey;
extern const QString RetryForKey;
extern const QString PublicKeyKey;
extern const QString MinAgeKey;
extern const QString TestCommandKey;
extern const QString TestTimeoutKey;
extern const QString OnUpdateKey;
extern const QString LogFileKey;

// Reads the keys from an INI file that the settings library rejected as malformed, line by
// line and without unescaping. Fills only values that are still empty, so what the library did
// read stays. False when the file cannot be opened.
bool readSettingsLeniently(const QString &filePath, StoredSettings &settings);
