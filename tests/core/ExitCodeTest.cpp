#include "core/ExitCode.h"

#include "TestRegistry.h"

#include <QtTest>

Q_DECLARE_METATYPE(ExitCode)

// The status names are part of the JSON report that scripts read: each is spelled out here next
// to its enumerator and its documented number, not derived from the table under test.
class ExitCodeTest : public QObject
{
    Q_OBJECT

private slots:
    void statusNames_data()
    {
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("name");
        QTest::newRow("ok") << ExitCode::Ok << 0 << "ok";
        QTest::newRow("update available") << ExitCode::UpdateAvailable << 1 << "update-available";
        QTest::newRow("network") << ExitCode::NetworkError << 2 << "network-error";
        QTest::newRow("database") << ExitCode::DatabaseError << 3 << "database-error";
        QTest::newRow("argument") << ExitCode::InvalidArgument << 4 << "invalid-argument";
        QTest::newRow("verification") << ExitCode::VerificationFailed << 5 << "verification-failed";
        QTest::newRow("cancelled") << ExitCode::Cancelled << 6 << "cancelled";
        QTest::newRow("busy") << ExitCode::Busy << 7 << "busy";
        QTest::newRow("8") << ExitCode(8) << 8 << "unknown";
        QTest::newRow("-1") << ExitCode(-1) << -1 << "unknown";
    }

    void statusNames()
    {
        QFETCH(ExitCode, code);
        QTEST(int(code), "number");
        QTEST(statusName(code), "name");
    }
};

KIV_TEST_CLASS(ExitCodeTest)

#include "ExitCodeTest.moc"
