/*
 * Runs a program inside a temporary folder tree, with an environment that points there instead of
 * at the user's own folders. The constructor prepares both; callers may then change program,
 * variables, working folder and timeout, which start() reads at launch. run() is start() followed
 * by finish(), and calling the two separately leaves room to interrupt or inspect the process in
 * between. One process is held at a time, and the destructor kills it if it is still running.
 */
#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#ifndef Q_OS_WIN
#include <signal.h>
#endif

namespace {

// Taken out of the inherited environment so that settings of the machine running the tests do not
// reach the program. The constructor removes them before it inserts its own values, which is why
// CACHE_DIRECTORY can be listed here and still be set on Windows.
const char *const removedVariables[] = {
    "KIV_USER_DATA_DIR", "LOCALAPPDATA", "KIV_READONLY_INSTALL",
    "APPIMAGE",          "http_proxy",   "https_proxy",
    "no_proxy",          "all_proxy",    "HTTP_PROXY",
    "HTTPS_PROXY",       "NO_PROXY",     "ALL_PROXY",
    "KIV_TEST_ONLY",     "GITHUB_TOKEN", "GH_TOKEN",
    "CACHE_DIRECTORY",
};

} // namespace

QStringList argumentList(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list.append(QString::fromUtf8(item));
    return list;
}

namespace {

// The program under test: the one built with the tests, or on Windows a kiv-update.exe beside
// the test program, as the tests' package lays them out for a machine without the build.
QString builtProgram()
{
#ifdef Q_OS_WIN
    const QString beside
        = QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-update.exe");
    if (QFileInfo::exists(beside))
        return beside;
#endif
    return QStringLiteral(KIV_UPDATE_BINARY);
}

} // namespace

ProcessRunner::ProcessRunner()
    : root(std::make_unique<QTemporaryDir>())
    , programPath(builtProgram())
    , env(QProcessEnvironment::systemEnvironment())
{
    for (const char *name : removedVariables)
        env.remove(QString::fromLatin1(name));
    // HOME and the XDG variables keep their inherited values in this case, so isValid() has to be
    // checked before anything is run.
    if (!root->isValid())
        return;
    workingPath = root->path();
    QDir rootDir(root->path());
    for (const char *name : { "home", "config", "data", "cache" })
        rootDir.mkpath(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), homePath());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHomePath());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHomePath());
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHomePath());
#ifdef Q_OS_WIN
    // Windows names the user's cache folder by the account, not by a variable: a service's
    // folder keeps each runner's cache its own.
    env.insert(QStringLiteral("CACHE_DIRECTORY"), cacheHomePath());
#endif
}

ProcessRunner::~ProcessRunner()
{
    // Done in the destructor's body, while the temporary folder still exists; the process may be
    // working in it.
    if (running && running->state() != QProcess::NotRunning) {
        running->kill();
        running->waitForFinished(5000);
    }
    // The registry lies outside the temporary folder and would outlive it. It is cleared only if
    // this runner wrote to it.
    if (registryWritten) {
        QSettings registry(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Veldane"),
                           QStringLiteral("kiv"));
        registry.clear();
    }
}

bool ProcessRunner::isValid() const
{
    return root->isValid();
}

QString ProcessRunner::rootPath() const
{
    return root->path();
}

QString ProcessRunner::homePath() const
{
    return root->filePath(QStringLiteral("home"));
}

QString ProcessRunner::configHomePath() const
{
    return root->filePath(QStringLiteral("config"));
}

QString ProcessRunner::dataHomePath() const
{
    return root->filePath(QStringLiteral("data"));
}

QString ProcessRunner::programCachePath() const
{
#ifdef Q_OS_WIN
    return cacheHomePath();
#else
    return cacheHomePath() + QStringLiteral("/Veldane/kiv");
#endif
}

QString ProcessRunner::cacheHomePath() const
{
    return root->filePath(QStringLiteral("cache"));
}

QString ProcessRunner::nativeSettingsPath() const
{
    // Looked up in env, so a test that moves XDG_CONFIG_HOME with setEnv() gets the matching file;
    // once the variable is unset, the runner's own config folder is used.
    const QString configHome = env.value(QStringLiteral("XDG_CONFIG_HOME"), configHomePath());
    return configHome + QStringLiteral("/Veldane/kiv.conf");
}

bool ProcessRunner::writeNativeSettings(const QByteArray &iniText)
{
#ifdef Q_OS_WIN
    const QString iniPath = root->filePath(QStringLiteral("native.ini"));
    QFile ini(iniPath);
    if (!ini.open(QIODevice::WriteOnly) || ini.write(iniText) != iniText.size())
        return false;
    // Closing flushes the text, which QSettings then reads back from the same path.
    ini.close();
    const QSettings entries(iniPath, QSettings::IniFormat);
    QSettings registry(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Veldane"),
                       QStringLiteral("kiv"));
    // Entries of an earlier call would otherwise mix with the new ones.
    registry.clear();
    for (const QString &key : entries.allKeys())
        registry.setValue(key, entries.value(key));
    // Writes the entries out now, so that a program started next finds them and status() below
    // reflects the outcome. The flag is set even after an error, because part of the entries may
    // have been stored.
    registry.sync();
    registryWritten = true;
    return registry.status() == QSettings::NoError;
#else
    const QString path = nativeSettingsPath();
    QFile file(path);
    // open() does not create folders, so mkpath() comes first; a short write counts as failure.
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(iniText) == iniText.size();
#endif
}

QString ProcessRunner::nativeSettingsName() const
{
#ifdef Q_OS_WIN
    QSettings registry(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Veldane"),
                       QStringLiteral("kiv"));
    return QDir::toNativeSeparators(registry.fileName());
#else
    return nativeSettingsPath();
#endif
}

QString ProcessRunner::program() const
{
    return programPath;
}

void ProcessRunner::setProgram(const QString &path)
{
    programPath = path;
}

QString ProcessRunner::useProgramCopyIn(const QString &folder)
{
    if (!QDir().mkpath(folder))
        return QString();
    // Copies the built program, not programPath, so earlier setProgram() or copy calls have no
    // influence.
    const QString copy = QDir(folder).filePath(QFileInfo(builtProgram()).fileName());
    // QFile::copy() refuses to overwrite an existing file.
    QFile::remove(copy);
    if (!QFile::copy(builtProgram(), copy))
        return QString();
    QFile::setPermissions(copy, QFile::permissions(builtProgram()));
    // Switched only after the copy succeeded; when an empty path is returned, the previous program
    // stays in use.
    programPath = copy;
    return copy;
}

QString ProcessRunner::workingDirectory() const
{
    return workingPath;
}

void ProcessRunner::setWorkingDirectory(const QString &path)
{
    workingPath = path;
}

void ProcessRunner::setEnv(const QString &name, const QString &value)
{
    env.insert(name, value);
}

void ProcessRunner::unsetEnv(const QString &name)
{
    env.remove(name);
}

QProcessEnvironment ProcessRunner::environment() const
{
    return env;
}

int ProcessRunner::timeoutMs() const
{
    return timeout;
}

void ProcessRunner::setTimeoutMs(int milliseconds)
{
    timeout = milliseconds;
}

ProcessOutcome ProcessRunner::run(const QStringList &arguments)
{
    if (!start(arguments)) {
        ProcessOutcome outcome;
        // Drops the process that failed to start, so process() returns null afterwards, and the
        // outcome keeps its default values.
        running.reset();
        return outcome;
    }
    return finish();
}

bool ProcessRunner::start(const QStringList &arguments)
{
    // A process left over from an earlier start() is ended before its QProcess object is replaced
    // below.
    if (running && running->state() != QProcess::NotRunning) {
        running->kill();
        running->waitForFinished(5000);
    }
    running = std::make_unique<QProcess>();
    running->setProgram(programPath);
    running->setArguments(arguments);
    running->setProcessEnvironment(env);
    running->setWorkingDirectory(workingPath);
    running->setProcessChannelMode(QProcess::SeparateChannels);
    running->start(QIODevice::ReadOnly);
    // Remembered for finish(), since a program that has already ended has the same state as one
    // that never started.
    runningStarted = running->waitForStarted(timeout);
    return runningStarted;
}

bool ProcessRunner::isRunning() const
{
    return running && running->state() == QProcess::Running;
}

bool ProcessRunner::interrupt()
{
    // processId() is 0 without a running process, and kill() with 0 would signal the test
    // program's whole process group.
    if (!isRunning())
        return false;
#ifdef Q_OS_WIN
    return false; // a console event reaches only processes that share the sender's console
#else
    return ::kill(pid_t(running->processId()), SIGINT) == 0;
#endif
}

ProcessOutcome ProcessRunner::finish()
{
    ProcessOutcome outcome;
    if (!running)
        return outcome;
    outcome.started = runningStarted;
    if (runningStarted) {
        // The state is asked first because waitForFinished() returns false for a process that has
        // already ended.
        outcome.finished
            = running->state() == QProcess::NotRunning || running->waitForFinished(timeout);
        if (!outcome.finished) {
            running->kill();
            running->waitForFinished(5000);
        }
        // The kill() after a timeout also ends in CrashExit; requiring finished keeps a timeout
        // from being reported as a crash. The exit code below means something only when the
        // program finished without crashing.
        outcome.crashed = outcome.finished && running->exitStatus() == QProcess::CrashExit;
        outcome.exitCode = running->exitCode();
        // Output written before a timeout is returned too. Reading empties the buffers, so a
        // second finish() for the same process yields no text.
        outcome.standardOutput = running->readAllStandardOutput();
        outcome.standardError = running->readAllStandardError();
#ifdef Q_OS_WIN
        // A Windows console program ends its text lines with CR LF; the tests compare lines.
        outcome.standardOutput.replace("\r\n", "\n");
        outcome.standardError.replace("\r\n", "\n");
#endif
    }
    return outcome;
}

QProcess *ProcessRunner::process() const
{
    // The runner keeps ownership: the pointer is null before the first start() and becomes invalid
    // when the next one replaces the process.
    return running.get();
}
