/*
 * Feeds checkPublicKeySetting paths that cannot serve as a key and checks the refusal it returns.
 * initTestCase prepares a folder and a keyless file, and the rows name these or a file that was
 * never made. Each row pairs a path with an origin, and both must come back in the refusal's
 * details.
 */
#include "TestRegistry.h"
#include "source/SignatureFaults.h"
#include "update/ArchiveSignature.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// A refused public key says where it was given and what is wrong with it, so that the user knows
// which value to fix and how.
class PublicKeySettingTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots; if a check in it fails, they are not run.
    void initTestCase();
    void namesOriginAndFault_data();
    void namesOriginAndFault();

private:
    // Lives as long as the test object, so the paths stay valid across all rows.
    QTemporaryDir folder;
};

void PublicKeySettingTest::initTestCase()
{
    QVERIFY(folder.isValid());
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("keys"))));
    QFile notAKey(folder.filePath(QStringLiteral("notes.txt")));
    QVERIFY(notAKey.open(QIODevice::WriteOnly));
    // A comment line and nothing after it: the file exists and can be read, yet holds no key.
    QVERIFY(notAKey.write("untrusted comment: no key follows\n") > 0);
}

void PublicKeySettingTest::namesOriginAndFault_data()
{
    QTest::addColumn<QString>("name"); // in the test folder
    QTest::addColumn<PublicKeyOrigin>("origin");
    QTest::addColumn<SignatureFault>("fault");
    QTest::addColumn<QString>("originName"); // how the refusal carries the origin

    QTest::newRow("no such file, command line")
        << QStringLiteral("missing.pub") << PublicKeyOrigin::CommandLine
        << SignatureFault::KeyFileMissing << QStringLiteral("CommandLine");
    // Same path and fault as the row above, so only the origin name may differ.
    QTest::newRow("no such file, settings")
        << QStringLiteral("missing.pub") << PublicKeyOrigin::Settings
        << SignatureFault::KeyFileMissing << QStringLiteral("Settings");
    QTest::newRow("folder, either") << QStringLiteral("keys") << PublicKeyOrigin::Either
                                    << SignatureFault::KeyPathNotAFile << QStringLiteral("Either");
    QTest::newRow("file without a key, settings")
        << QStringLiteral("notes.txt") << PublicKeyOrigin::Settings << SignatureFault::NotAKeyFile
        << QStringLiteral("Settings");
}

void PublicKeySettingTest::namesOriginAndFault()
{
    QFETCH(QString, name);
    QFETCH(PublicKeyOrigin, origin);
    QFETCH(QString, originName);
    const QString value = folder.filePath(name);
    const Outcome refusal = checkPublicKeySetting(value, origin);
    // Checked first, because the code is read as a SignatureFault only within this domain.
    QCOMPARE(refusal.domain, OutcomeDomain::Signature);
    QTEST(SignatureFault(refusal.code), "fault");
    // Compares the whole list, so the path as given must come first, the origin second, and
    // nothing else.
    QCOMPARE(refusal.details, QStringList({ value, originName }));
}

KIV_TEST_CLASS(PublicKeySettingTest)

#include "PublicKeySettingTest.moc"
