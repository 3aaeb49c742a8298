// Precompiled into every library of the program (see KIV_PRECOMPILED_HEADERS): the Qt Core
// headers most sources include, which otherwise make up most of each compile. Nothing here may
// be a system header of the platform layer, since every layer gets these. Sources still include
// what they use, so a build without precompiled headers builds too.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>
#include <QtGlobal>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>
