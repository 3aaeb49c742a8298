#pragma once

#include "core/ExitCode.h"
#include "core/Outcome.h"
#include "source/SignatureFaults.h"
#include "source/SourceFaults.h"

#include <QMetaEnum>
#include <QMetaType>
#include <QtTest>

Q_DECLARE_METATYPE(ExitCode)
Q_DECLARE_METATYPE(Outcome)

// An outcome by name, with its details and its cause: "ChecksumUnreadable () <- HttpStatus (500)".
inline QByteArray outcomeName(const Outcome &outcome)
{
    QByteArray name;
    switch (outcome.domain) {
    case OutcomeDomain::Source:
        name = QMetaEnum::fromType<SourceFault>().valueToKey(outcome.code);
        break;
    case OutcomeDomain::Signature:
        name = QMetaEnum::fromType<SignatureFault>().valueToKey(outcome.code);
        break;
    case OutcomeDomain::Request:
        name = QMetaEnum::fromType<RequestNote>().valueToKey(outcome.code);
        break;
    case OutcomeDomain::RequestFailure:
        name = QMetaEnum::fromType<RequestFailure>().valueToKey(outcome.code);
        break;
    default:
        name = "domain " + QByteArray::number(int(outcome.domain)) + " code "
            + QByteArray::number(outcome.code);
        break;
    }
    if (outcome.isNone())
        name = "none";
    name += " (" + outcome.details.join(QStringLiteral(", ")).toUtf8() + ')';
    if (outcome.cause)
        name += " <- " + outcomeName(*outcome.cause);
    return name;
}

// Failed comparisons of exit codes show the number and its status name, those of outcomes their
// names.
namespace QTest {
template<> inline char *toString(const ExitCode &code)
{
    const QByteArray text = QByteArray::number(int(code)) + " (" + statusName(code).toUtf8() + ')';
    return qstrdup(text.constData());
}

template<> inline char *toString(const Outcome &outcome)
{
    return qstrdup(outcomeName(outcome).constData());
}
} // namespace QTest
