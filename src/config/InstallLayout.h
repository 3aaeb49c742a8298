#pragma once

// Configuration: the scanner's settings and where its program, data and database live.

#include <QString>

// Where the scanner and its database live. Nothing here is cached: every answer is computed
// afresh from the file system and the environment.

// The folder that holds the running program.
QString applicationFolder();

// A PORTABLE or portable file (not a folder) next to the program keeps everything beside it.
bool isPortableInstall();
bool isPortableInstallIn(const QString &applicationFolder);

// True when the environment marks the installed program and its database as read-only: a
// packaged install (KIV_READONLY_INSTALL) or a running AppImage (APPIMAGE), whose files cannot
// change. Updates of the default database then go to the per-user folder.
bool isReadOnlyInstall();

// The per-user data folder (absolute, clean), or empty when there is none. Not created here.
QString userDataFolder();

// The database folder to use when none was configured: the first existing "db" among the
// per-user folder (not for portable installs), the application folder and the current folder;
// the current folder's "db" when none exists.
QString defaultDatabaseFolder();
QString defaultDatabaseFolderFor(const QString &applicationFolder);

// The database folder inside the per-user data folder (absolute, clean), or empty when there is
// no per-user folder.
QString userDatabaseFolder();

// The form in which two paths are compared: absolute, links resolved as far as they exist,
// lower case. Only for comparing, never for opening.
QString pathKey(const QString &path);

// The program's cache folder (not created here): the first folder of CACHE_DIRECTORY, which a
// service's CacheDirectory= sets, else the user's cache folder (XDG_CACHE_HOME, ~/.cache; on
// Windows the local application data's cache) with "/Veldane/kiv".
QString cacheFolder();
