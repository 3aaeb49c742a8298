#include "TestRegistry.h"
#include "update/UpdateTransaction.h"

#include <QtTest>

Q_DECLARE_METATYPE(UpdateLock::Acquisition)

// A script acts on the exit code: 7 says another run is at work and the next timer will do, 3
// says the folder needs someone's attention. Giving 7 where no run is at work would stop
// updates without a word.
class LockOutcomeTest : public QObject
{
    Q_OBJECT

private slots:
    void mapsEveryOutcome_data();
    void mapsEveryOutcome();
};

void LockOutcomeTest::mapsEveryOutcome_data()
{
    QTest::addColumn<UpdateLock::Acquisition>("outcome");
    QTest::addColumn<int>("code");

    QTest::newRow("acquired") << UpdateLock::Acquisition::Acquired << 0;
    QTest::newRow("held elsewhere") << UpdateLock::Acquisition::HeldElsewhere << 7;
    QTest::newRow("existing but not openable") << UpdateLock::Acquisition::NotOpenable << 7;
    QTest::newRow("missing and not creatable") << UpdateLock::Acquisition::CannotCreate << 3;
    QTest::newRow("a link") << UpdateLock::Acquisition::IsLink << 3;
    QTest::newRow("any other failure") << UpdateLock::Acquisition::Failed << 3;
}

void LockOutcomeTest::mapsEveryOutcome()
{
    QFETCH(UpdateLock::Acquisition, outcome);
    QFETCH(int, code);
    QCOMPARE(int(lockOutcomeCode(outcome)), code);
}

KIV_TEST_CLASS(LockOutcomeTest)

#include "LockOutcomeTest.moc"
