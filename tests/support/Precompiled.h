// Precompiled into the test helpers and every suite (see KIV_PRECOMPILED_HEADERS): QtTest pulls
// in all of Qt Core, and most test sources include it. Sources still include what they use, so a
// build without precompiled headers builds too.
#pragma once

#include <QtTest>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <vector>
