#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>
#include <windows.h>

// A scheduled run on Windows: the task that install-task.cmd (shipped beside the program)
// defines, and the log that such a run keeps, which nothing may redirect.
class WindowsScheduledTaskTest : public QObject
{
    Q_OBJECT

private slots:
    void taskDefinitionRunsTheProgramDaily_data();
    void taskDefinitionRunsTheProgramDaily();
    void refusesBadTimes();
    void logWithASecondNameIsRefused();
};

namespace {

// The script as the zip ships it beside the test programs, else the checkout's.
QString shippedScript()
{
    const QString beside
        = QCoreApplication::applicationDirPath() + QStringLiteral("/install-task.cmd");
    return QFileInfo::exists(beside)
        ? beside
        : QStringLiteral(KIV_SOURCE_DIR "/contrib/windows/install-task.cmd");
}

// A copy of the script beside a stand-in for the program, in a folder whose name holds what a
// command prompt and XML treat specially.
struct ScriptFolder
{
    QTemporaryDir temporary;
    QString folder;
    QString script;

    bool prepare()
    {
        folder = temporary.path() + QStringLiteral("/Kiv (x86) & co");
        script = folder + QStringLiteral("/install-task.cmd");
        QFile program(folder + QStringLiteral("/kiv-update.exe"));
        return temporary.isValid() && QDir().mkpath(folder) && QFile::copy(shippedScript(), script)
            && program.open(QIODevice::WriteOnly);
    }

    // Runs the script through the command prompt; the arguments as a command prompt takes them.
    int run(const QString &arguments) const
    {
        QProcess process;
        process.setProgram(QStringLiteral("cmd.exe"));
        process.setNativeArguments(
            QStringLiteral("/c call \"%1\" %2").arg(QDir::toNativeSeparators(script), arguments));
        process.start();
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return -1;
        return process.exitCode();
    }
};

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The text of each element of the definition by its name; the last one wins.
QMap<QString, QString> elementsOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<QString, QString> elements;
    QXmlStreamReader reader(&file);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = reader.name().toString();
        if (name == QLatin1String("Task") || name == QLatin1String("Triggers")
            || name == QLatin1String("CalendarTrigger") || name == QLatin1String("Settings")
            || name == QLatin1String("Actions") || name == QLatin1String("Exec")
            || name == QLatin1String("ScheduleByDay") || name == QLatin1String("RegistrationInfo"))
            continue;
        elements.insert(name, reader.readElementText());
    }
    if (reader.hasError())
        return { { QStringLiteral("error"), reader.errorString() } };
    return elements;
}

} // namespace

void WindowsScheduledTaskTest::taskDefinitionRunsTheProgramDaily_data()
{
    QTest::addColumn<QString>("more");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("sourceArguments");
    QTest::newRow("defaults") << QString() << QStringLiteral("03:00") << QString();
    QTest::newRow("time and mirror")
        << QStringLiteral("/time 22:15 /url \"https://mirror.example/db.zip?a=1&b=2\"")
        << QStringLiteral("22:15")
        << QStringLiteral(" -U \"https://mirror.example/db.zip?a=1&b=2\"");
}

// The definition runs the program beside the script in its own folder, every day at a random
// time within an hour, with the log and the database given, and survives a folder name that
// holds blanks, brackets and an ampersand.
void WindowsScheduledTaskTest::taskDefinitionRunsTheProgramDaily()
{
    QFETCH(QString, more);
    QFETCH(QString, start);
    QFETCH(QString, sourceArguments);

    ScriptFolder scripts;
    QVERIFY(scripts.prepare());
    const QString definition = scripts.temporary.path() + QStringLiteral("/task.xml");
    const QString log = scripts.temporary.path() + QStringLiteral("/logs/kiv-update.log");
    const int code = scripts.run(
        QStringLiteral("/xml \"%1\" /log \"%2\" %3").arg(native(definition), native(log), more));
    QCOMPARE(code, 0);

    const QMap<QString, QString> elements = elementsOf(definition);
    QCOMPARE(elements.value(QStringLiteral("error")), QString());
    QCOMPARE(elements.value(QStringLiteral("Command")),
             QLatin1Char('"') + native(scripts.folder + QStringLiteral("/kiv-update.exe"))
                 + QLatin1Char('"'));
    QCOMPARE(elements.value(QStringLiteral("WorkingDirectory")), native(scripts.folder));
    QCOMPARE(elements.value(QStringLiteral("Arguments")),
             QStringLiteral("--quiet --nosettings --nouserfolder --retry-for 600 -D \"%1\" "
                            "--log \"%2\"")
                     .arg(native(scripts.folder + QStringLiteral("/db")), native(log))
                 + sourceArguments);
    QCOMPARE(elements.value(QStringLiteral("StartBoundary")),
             QStringLiteral("2000-01-01T%1:00").arg(start));
    QCOMPARE(elements.value(QStringLiteral("RandomDelay")), QStringLiteral("PT1H"));
    QCOMPARE(elements.value(QStringLiteral("DaysInterval")), QStringLiteral("1"));
    QCOMPARE(elements.value(QStringLiteral("StartWhenAvailable")), QStringLiteral("true"));
    QCOMPARE(elements.value(QStringLiteral("ExecutionTimeLimit")), QStringLiteral("PT1H"));
    QCOMPARE(elements.value(QStringLiteral("MultipleInstancesPolicy")),
             QStringLiteral("IgnoreNew"));
    // Only the definition was asked for: the log's folder is made when the task is registered.
    QVERIFY(!QFileInfo::exists(QFileInfo(log).path()));
}

void WindowsScheduledTaskTest::refusesBadTimes()
{
    ScriptFolder scripts;
    QVERIFY(scripts.prepare());
    const QString definition = scripts.temporary.path() + QStringLiteral("/task.xml");
    for (const char *time : { "3h", "3:00", "03:00:00", "ab:cd" }) {
        QVERIFY2(
            scripts.run(
                QStringLiteral("/xml \"%1\" /time %2").arg(native(definition), QLatin1String(time)))
                != 0,
            time);
        QVERIFY2(!QFileInfo::exists(definition), time);
    }
}

// A hard link planted at the log's name would have the run append to the file it shares its data
// with: refused before the run starts, and that file stays as it was.
void WindowsScheduledTaskTest::logWithASecondNameIsRefused()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const QString target = scene.runner.rootPath() + QStringLiteral("/important.txt");
    const QString log = scene.runner.rootPath() + QStringLiteral("/kiv-update.log");
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("own\n") == 4);
    file.close();
    QVERIFY(CreateHardLinkW(native(log).toStdWString().c_str(),
                            native(target).toStdWString().c_str(), nullptr));

    const ProcessOutcome outcome
        = scene.run({ QStringLiteral("--check"), QStringLiteral("--log"), log });
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(outcome.standardError,
             "kiv-update: cannot write the log " + native(log).toUtf8()
                 + ": it has 2 names (hard links)\n");
    QCOMPARE(fileContent(target), QByteArray("own\n"));
}

KIV_TEST_CLASS(WindowsScheduledTaskTest)

#include "WindowsScheduledTaskTest.moc"
