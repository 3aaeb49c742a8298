#pragma once

#include "core/ExitCode.h"

#include <QMetaType>
#include <QtTest>

Q_DECLARE_METATYPE(ExitCode)

// Failed comparisons of exit codes show the number and its status name.
namespace QTest {
template<> inline char *toString(const ExitCode &code)
{
    const QByteArray text = QByteArray::number(int(code)) + " (" + statusName(code).toUtf8() + ')';
    return qstrdup(text.constData());
}
} // namespace QTest
