#pragma once

#include "HttpTestServer.h"
#include "ProcessRunner.h"
#include "ReleaseFixture.h"

#include <QMap>
#include <QString>
#include <QStringList>

// One end-to-end setting: a loopback release server, the program in a private environment and a
// database folder below the environment's root (root/data/db).
struct UpdateScene
{
    UpdateScene();

    HttpTestServer server;
    ReleaseFixture release { server };
    ProcessRunner runner;
    QString parent; // the database folder's parent
    QString database;

    // Runs the program with -U <release page> -D <database> --nosettings followed by the
    // arguments.
    ProcessOutcome run(const QStringList &arguments = {});
    QStringList commandLine(const QStringList &arguments) const;

    // Installs a database folder with the sample files of the tag and, when md5 is given, an
    // install record naming it and the identity.
    bool installDatabase(const QByteArray &tag, const QString &md5 = QString(),
                         const QString &identity = QString());

    // Publishes the sample database "new" over an installed "old", whose record names an MD5 no
    // archive has: an update with something to do.
    bool prepareUpdate();

#ifndef Q_OS_WIN
    // Makes the program run command (with /bin/sh) when it first makes the call ("open",
    // "unlink" or "flock") on an entry named name (or, for a name that ends in "*", on one whose
    // name begins with what stands before it), and go on once the command has finished: another
    // user's or another run's move at an exact step.
    void atStep(const char *call, const QString &name, const QString &command);
#endif

    // What is left in the parent folder besides the database folder: staging folders, locks.
    QStringList strayEntries() const;

#ifndef Q_OS_WIN
    // Makes the runner start the command prefix (Unprivileged::commandPrefix()) and returns the
    // path of a copy of the program that nobody may run, for the arguments after the prefix;
    // empty when the copy cannot be made.
    QString runAsNobody(const QStringList &prefix);
#endif
};

// Relative path -> content of every entry below a folder ("<dir>" for folders).
QMap<QString, QByteArray> folderContent(const QString &folder);
QByteArray fileContent(const QString &path);
// The sample files of a tag, as folderContent() shows them once installed (without the record).
QMap<QString, QByteArray> expectedContent(const QMap<QString, QByteArray> &files);

// The leak checker of a sanitized build stops the program's threads with ptrace, which fails
// while strace traces them, and it reads a suppressions file that another user may not reach.
void withoutLeakCheck(ProcessRunner &runner);

// The key id that the minisign tool wrote into the comment of a public-key file it made.
QString minisignKeyId(const QString &publicKeyFile);

// The strace program; empty when it is not installed.
QString stracePath();
// Runs the program with the scene's command line and the arguments under strace -f -qq with the
// tracing arguments.
ProcessOutcome runTraced(UpdateScene &scene, const QStringList &straceArguments,
                         const QStringList &arguments = {});
