#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QtTest>

namespace {

QString dataFolder(const char *name)
{
    return QStringLiteral(KIV_TEST_DATA_DIR "/zip/") + QLatin1String(name);
}

QStringList archivesIn(const QString &folder)
{
    return QDir(folder).entryList({ QStringLiteral("*.zip") }, QDir::Files, QDir::Name);
}

} // namespace

// The fuzzer's seed archives extract; archives that once broke the extraction end in a verdict
// and leave nothing behind.
class CorpusArchivesTest : public QObject
{
    Q_OBJECT

private slots:
    void seedsExtract_data();
    void seedsExtract();
    void regressionsKeepTheStagingPromise_data();
    void regressionsKeepTheStagingPromise();
};

void CorpusArchivesTest::seedsExtract_data()
{
    QTest::addColumn<QString>("path");
    const QString folder = dataFolder("seeds");
    for (const QString &name : archivesIn(folder))
        QTest::newRow(qPrintable(name)) << folder + QLatin1Char('/') + name;
    QVERIFY(!archivesIn(folder).isEmpty());
}

void CorpusArchivesTest::seedsExtract()
{
    QFETCH(QString, path);
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extractFile(path);
    QCOMPARE(outcome.message, QString());
    QCOMPARE(outcome.status, StatusOk);
    QVERIFY(outcome.count > 0);
    QCOMPARE(ExtractionSandbox::tree(sandbox.root())
                 .filter(QRegularExpression(QStringLiteral("^(?!staging/db)"))),
             QStringList { QStringLiteral("staging/") });
}

void CorpusArchivesTest::regressionsKeepTheStagingPromise_data()
{
    QTest::addColumn<QString>("path");
    const QString folder = dataFolder("regressions");
    const QStringList names = archivesIn(folder);
    if (names.isEmpty())
        QTest::newRow("none yet") << QString();
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << folder + QLatin1Char('/') + name;
}

void CorpusArchivesTest::regressionsKeepTheStagingPromise()
{
    QFETCH(QString, path);
    if (path.isEmpty())
        QSKIP("no regression archives");
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extractFile(path);
    QVERIFY(outcome.status == StatusOk || outcome.status == StatusFailed);
    if (outcome.status == StatusFailed) {
        QVERIFY(!outcome.message.isEmpty());
        QVERIFY(sandbox.leftNothing());
    }
}

KIV_TEST_CLASS(CorpusArchivesTest)

#include "CorpusArchivesTest.moc"
