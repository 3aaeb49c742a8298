#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QString>

// The program's version: shown by --version and --help, given to the core application and sent
// in the User-Agent.
inline const QString ProgramVersion = QStringLiteral("4.0.0");

// The release page of the current database, used when no source was configured.
inline const QString DefaultSourceUrl
    = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/current-database");
