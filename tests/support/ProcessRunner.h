#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>

// A list of arguments written as plain literals.
QStringList argumentList(std::initializer_list<const char *> items);

// What one run of the program produced.
struct ProcessOutcome
{
    bool started = false; // false: the program could not be started at all
    bool finished = false; // false: it was still running at the time-out and has been killed
    bool crashed = false; // ended by a signal (exitCode is then meaningless)
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;

    // True when the program ended normally with this exit code.
    bool exitedWith(int code) const { return started && finished && !crashed && exitCode == code; }
};

// Runs the built kiv-update (or a copy of it) as a real process with a private environment:
// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME point into a fresh temporary folder,
// and the variables that steer the program (KIV_USER_DATA_DIR, LOCALAPPDATA,
// KIV_READONLY_INSTALL, APPIMAGE, the proxy variables in both letter cases, the API token
// variables GITHUB_TOKEN and GH_TOKEN) are removed unless
// the test sets them with setEnv. Everything else is inherited (sanitizer options included).
//
// Synchronous use:  ProcessOutcome outcome = runner.run({"--version"});
// Asynchronous use: runner.start({...}); ...wait for the server to see a request...;
//                   runner.interrupt(); ProcessOutcome outcome = runner.finish();
class ProcessRunner
{
public:
    ProcessRunner();
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner &) = delete;
    ProcessRunner &operator=(const ProcessRunner &) = delete;

    // False when the private temporary folder could not be made; the test should fail then.
    bool isValid() const;

    // The private root folder and the folders made inside it.
    QString rootPath() const;
    QString homePath() const;
    QString configHomePath() const; // XDG_CONFIG_HOME; the native settings store lives below it
    QString dataHomePath() const; // XDG_DATA_HOME
    QString cacheHomePath() const; // XDG_CACHE_HOME
    // Where the program keeps its cache in this environment (on Windows CACHE_DIRECTORY, set to
    // the cache home, since the user's own cache folder cannot be moved there).
    QString programCachePath() const;

    // The path of the native settings store the program reads in this environment.
    QString nativeSettingsPath() const;
    // Fills the native settings store with the entries of an INI text, and the name the program
    // reports for the store. On Windows the store is the current user's registry key, which the
    // runner clears again when it goes.
    bool writeNativeSettings(const QByteArray &iniText);
    QString nativeSettingsName() const;

    // The program to run; KIV_UPDATE_BINARY by default.
    QString program() const;
    void setProgram(const QString &path);

    // Copies the built program into the folder (made when missing) and runs that copy from then
    // on, so that the folder is the program's application folder (portable installs, $data).
    // Returns the copy's path, or empty on failure.
    QString useProgramCopyIn(const QString &folder);

    // The working folder; the private root folder by default.
    QString workingDirectory() const;
    void setWorkingDirectory(const QString &path);

    void setEnv(const QString &name, const QString &value);
    void unsetEnv(const QString &name);
    QProcessEnvironment environment() const;

    // How long run() and finish() wait before killing the program; 60000 ms by default.
    int timeoutMs() const;
    void setTimeoutMs(int milliseconds);

    // Starts the program, waits for it to end (or the time-out) and returns what it did.
    ProcessOutcome run(const QStringList &arguments);

    // Starts the program without waiting; false when it could not be started.
    bool start(const QStringList &arguments);
    bool isRunning() const;
    // Sends SIGINT to the started program (the console's Ctrl+C); false on Windows.
    bool interrupt();
    // Waits for the started program to end (or the time-out, then kills it) and returns what
    // it did.
    ProcessOutcome finish();

    // The process object of an asynchronous run, for tests that need its signals.
    QProcess *process() const;

private:
    std::unique_ptr<QTemporaryDir> root;
    QString programPath;
    QString workingPath;
    QProcessEnvironment env;
    int timeout = 60000;
    std::unique_ptr<QProcess> running;
    bool runningStarted = false;
    bool registryWritten = false;
};
