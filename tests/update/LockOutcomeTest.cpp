#include "TestRegistry.h"
#include "update/UpdateTransaction.h"

#include <QtTest>

Q_DECLARE_METATYPE(UpdateLock::Outcome)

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
    QTest::addColumn<UpdateLock::Outcome>("outcome");
    QTest::addColumn<int>("code");

    QTest::newRow("acquired") << UpdateLock::Outcome::Acquired << 0;
    QTest::newRow("held elsewhere") << UpdateLock::Outcome::HeldElsewhere << 7;
    QTest::newRow("existing but not openable") << UpdateLock::Outcome::NotOpenable << 7;
    QTest::newRow("missing and not creatable") << UpdateLock::Outcome::CannotCreate << 3;
    QTest::newRow("a link") << UpdateLock::Outcome::IsLink << 3;
    QTest::newRow("any other failure") << UpdateLock::Outcome::Failed << 3;
}

void LockOutcomeTest::mapsEveryOutcome()
{
    QFETCH(UpdateLock::Outcome, outcome);
    QFETCH(int, code);
    QCOMPARE(int(lockOutcomeCode(outcome)), code);
}

KIV_TEST_CLASS(LockOutcomeTest)

#include "LockOutcomeTest.moc"
