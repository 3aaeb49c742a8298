#pragma once

#include <QString>

struct UpdateResult;

bool isPortableInstall();
QString userDataFolder();
QString defaultDatabaseFolder();
bool switchToUserFolder(UpdateResult &result);
QString pathKey(const QString &path);
