/*
 * Builds the scenes in which the end-to-end tests run the updater, and reads the results back. The
 * constructor settles the paths, installDatabase() and prepareUpdate() put content there, and
 * run() or runTraced() start the program with what commandLine() returns. The paths are read at
 * each call, so a test may point database elsewhere between two calls. folderContent() and
 * expectedContent() give maps of the same form, which lets a whole folder be compared at once.
 */
#include "UpdateScene.h"

#ifndef Q_OS_WIN
#include "Unprivileged.h"
#endif

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

UpdateScene::UpdateScene()
{
    HttpTestServer::clearProxyEnvironment();
    parent = runner.rootPath() + QStringLiteral("/data");
    database = parent + QStringLiteral("/db");
    // Only the parent is made here. The database folder stays absent until installDatabase()
    // writes to it, so an untouched scene is the case of a first installation.
    QDir().mkpath(parent);
}

#ifndef Q_OS_WIN
void UpdateScene::atStep(const char *call, const QString &name, const QString &command)
{
    runner.setEnv(QStringLiteral("LD_PRELOAD"), QStringLiteral(KIV_STEP_HOOK));
    runner.setEnv(QStringLiteral("KIV_STEP_CALL"), QString::fromLatin1(call));
    runner.setEnv(QStringLiteral("KIV_STEP_NAME"), name);
    runner.setEnv(QStringLiteral("KIV_STEP_COMMAND"), command);
    // A sanitized program wants its runtime first among the libraries; the hook only forwards.
    const QString sanitizer = qEnvironmentVariable("ASAN_OPTIONS");
    // The value starts from the test process's own variable, not from the runner's. Call this
    // before withoutLeakCheck(), which adds to what the runner has; the other way round,
    // detect_leaks=0 would be lost.
    runner.setEnv(QStringLiteral("ASAN_OPTIONS"),
                  sanitizer + QLatin1String(sanitizer.isEmpty() ? "" : ":")
                      + QStringLiteral("verify_asan_link_order=0"));
}
#endif

QStringList UpdateScene::commandLine(const QStringList &arguments) const
{
    return QStringList { QStringLiteral("--nosettings"), QStringLiteral("-U"), release.sourceUrl(),
                         QStringLiteral("-D"), database }
    + arguments;
}

ProcessOutcome UpdateScene::run(const QStringList &arguments)
{
    return runner.run(commandLine(arguments));
}

bool UpdateScene::prepareUpdate()
{
    release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    return installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff"));
}

bool UpdateScene::installDatabase(const QByteArray &tag, const QString &md5,
                                  const QString &identity)
{
    const QMap<QString, QByteArray> files = ReleaseFixture::sampleDatabase(tag);
    // The keys are relative paths: for "PE/packer.sg" the folder PE has to exist before the file
    // can be opened. Files already there under other names are left alone.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = database + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return false;
    }
    if (md5.isEmpty())
        return true;
    QFile record(database + QStringLiteral("/kiv-update.ini"));
    // The old installation time lets a test tell this record from one that the program has written
    // since.
    QByteArray text = "[Update]\nSource=old\nMd5=" + md5.toLatin1() + "\n";
    if (!identity.isEmpty())
        text += "Asset=" + identity.toLatin1() + "\n";
    text += "Installed=2020-01-01T00:00:00Z\n";
    return record.open(QIODevice::WriteOnly) && record.write(text) == text.size();
}

QStringList UpdateScene::strayEntries() const
{
    // Hidden entries must be listed because the lock and the staging folders have names that begin
    // with a dot.
    QStringList entries = QDir(parent).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    entries.removeAll(QStringLiteral("db"));
    return entries;
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one in a comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QMap<QString, QByteArray> folderContent(const QString &folder)
{
    QMap<QString, QByteArray> content;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = QDir(folder).relativeFilePath(path);
        content.insert(name, it.fileInfo().isDir() ? QByteArray("<dir>") : fileContent(path));
    }
    return content;
}

QMap<QString, QByteArray> expectedContent(const QMap<QString, QByteArray> &files)
{
    QMap<QString, QByteArray> content = files;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // For "PE/packer.sg" the first path is "PE" and the next is ".", which ends the loop. A
        // name without a folder gives "." at once and adds nothing.
        QString folder = QFileInfo(it.key()).path();
        while (folder != QLatin1String(".")) {
            content.insert(folder, "<dir>");
            folder = QFileInfo(folder).path();
        }
    }
    return content;
}

void withoutLeakCheck(ProcessRunner &runner)
{
    const QString options = runner.environment().value(QStringLiteral("ASAN_OPTIONS"));
    runner.setEnv(QStringLiteral("ASAN_OPTIONS"),
                  options + QLatin1String(options.isEmpty() ? "" : ":")
                      + QStringLiteral("detect_leaks=0"));
}

QString minisignKeyId(const QString &publicKeyFile)
{
    // The id is the last word of the first line. Without a space lastIndexOf() gives -1, so mid(0)
    // returns the whole line.
    const QByteArray comment = fileContent(publicKeyFile).split('\n').constFirst();
    return QString::fromLatin1(comment.mid(comment.lastIndexOf(' ') + 1));
}

QString stracePath()
{
    return QStandardPaths::findExecutable(QStringLiteral("strace"));
}

ProcessOutcome runTraced(UpdateScene &scene, const QStringList &straceArguments,
                         const QStringList &arguments)
{
    withoutLeakCheck(scene.runner);
    scene.runner.setProgram(stracePath());
    // The "--" ends strace's own options, so those of the program are passed on to it.
    const ProcessOutcome outcome = scene.runner.run(
        QStringList { QStringLiteral("-f"), QStringLiteral("-qq") } + straceArguments
        + QStringList { QStringLiteral("--"), QStringLiteral(KIV_UPDATE_BINARY) }
        + scene.commandLine(arguments));
    // Later calls of run() start the program directly again, though the leak check stays off.
    scene.runner.setProgram(QStringLiteral(KIV_UPDATE_BINARY));
    return outcome;
}

#ifndef Q_OS_WIN
QString UpdateScene::runAsNobody(const QStringList &prefix)
{
    const QString program = runner.useProgramCopyIn(runner.rootPath() + QStringLiteral("/app"));
    if (program.isEmpty()
        || !Unprivileged::openUp(runner.rootPath(), QFileInfo(program).path(), false))
        return QString();
    withoutLeakCheck(runner);
    // The prefix must not be empty. Its first word becomes the program; the caller passes the
    // other words, then the returned path, as arguments.
    runner.setProgram(prefix.first());
    return program;
}
#endif
