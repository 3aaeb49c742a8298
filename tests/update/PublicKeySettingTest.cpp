#include "TestRegistry.h"
#include "update/ArchiveSignature.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(PublicKeyOrigin)

// A refused public key says where it was given and what is wrong with it, so that the user knows
// which value to fix and how.
class PublicKeySettingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void namesOriginAndFault_data();
    void namesOriginAndFault();

private:
    QTemporaryDir folder;
};

void PublicKeySettingTest::initTestCase()
{
    QVERIFY(folder.isValid());
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("keys"))));
    QFile notAKey(folder.filePath(QStringLiteral("notes.txt")));
    QVERIFY(notAKey.open(QIODevice::WriteOnly));
    QVERIFY(notAKey.write("untrusted comment: no key follows\n") > 0);
}

void PublicKeySettingTest::namesOriginAndFault_data()
{
    QTest::addColumn<QString>("name"); // in the test folder
    QTest::addColumn<PublicKeyOrigin>("origin");
    QTest::addColumn<QString>("message"); // %1: the value

    const QString neither = QStringLiteral("Not a minisign public key or key file: %1");
    const QString settingsKey
        = QStringLiteral(" (from the settings key Scan/Kiv/Update/PublicKey)");
    QTest::newRow("no such file, command line")
        << QStringLiteral("missing.pub") << PublicKeyOrigin::CommandLine
        << neither + QStringLiteral(" (from --public-key): no such file");
    QTest::newRow("no such file, settings")
        << QStringLiteral("missing.pub") << PublicKeyOrigin::Settings
        << neither + settingsKey + QStringLiteral(": no such file");
    QTest::newRow("folder, either") << QStringLiteral("keys") << PublicKeyOrigin::Either
                                    << neither
            + QStringLiteral(" (from --public-key or the settings key Scan/Kiv/Update/PublicKey): "
                             "not a file");
    QTest::newRow("file without a key, settings")
        << QStringLiteral("notes.txt") << PublicKeyOrigin::Settings
        << QStringLiteral("Not a minisign public key file: %1") + settingsKey;
}

void PublicKeySettingTest::namesOriginAndFault()
{
    QFETCH(QString, name);
    QFETCH(PublicKeyOrigin, origin);
    QFETCH(QString, message);
    const QString value = folder.filePath(name);
    QString error;
    QVERIFY(!checkPublicKeySetting(value, origin, &error));
    QCOMPARE(error, message.arg(value));
}

KIV_TEST_CLASS(PublicKeySettingTest)

#include "PublicKeySettingTest.moc"
