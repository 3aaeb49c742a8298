#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QString>

// The program's version: shown by --version and --help, given to the core application and sent
// in the User-Agent. It is the project's version in CMakeLists.txt, which every target is built
// with.
#ifndef KIV_PROGRAM_VERSION
#error "KIV_PROGRAM_VERSION is set by the build (CMakeLists.txt)"
#endif
inline const QString ProgramVersion = QStringLiteral(KIV_PROGRAM_VERSION);

// The release page of the current database, used when no source was configured.
inline const QString DefaultSourceUrl
    = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/current-database");
