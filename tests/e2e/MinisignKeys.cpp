/*
 * Runs the minisign command line tool inside a temporary folder to make two key pairs and to sign
 * byte arrays with them. The constructor makes the pairs and records whether that worked, so a
 * caller has to see isValid() return true before it uses the keys. File names follow from a key's
 * name, and failures come back as empty values or false.
 */
#include "MinisignKeys.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool MinisignKeys::available()
{
    return !QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty();
}

MinisignKeys::MinisignKeys()
{
    valid = folder.isValid() && available();
    for (const char *name : { "publisher", "stranger" }) {
        const QString base = folder.filePath(QLatin1String(name));
        // Once a step has failed, && keeps valid false and starts no further run of the tool.
        valid = valid
            && minisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                          base + QStringLiteral(".pub"), QStringLiteral("-s"),
                          base + QStringLiteral(".key") });
    }
}

QString MinisignKeys::publicKeyFile(const QString &name) const
{
    return folder.filePath(name + QStringLiteral(".pub"));
}

QString MinisignKeys::secretKeyFile(const QString &name) const
{
    return folder.filePath(name + QStringLiteral(".key"));
}

QString MinisignKeys::publicKeyLine(const QString &name) const
{
    // The file's first line is a comment and the key follows it, so "untrusted comment:
    // ...\nRW...\n" splits into three parts and part 1 is the key.
    const QList<QByteArray> lines = readAll(publicKeyFile(name)).split('\n');
    return lines.size() > 1 ? QString::fromLatin1(lines.at(1)) : QString();
}

QByteArray MinisignKeys::sign(const QString &name, const QByteArray &bytes,
                              const QString &trustedComment, bool legacy) const
{
    const QString message = folder.filePath(QStringLiteral("message"));
    const QString signature = folder.filePath(QStringLiteral("message.minisig"));
    QFile file(message);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QByteArray();
    // Flushes the bytes before the tool reads the file; left open, part of them could still sit in
    // QFile's buffer.
    file.close();
    QStringList arguments { QStringLiteral("-S"),
                            QStringLiteral("-s"),
                            secretKeyFile(name),
                            QStringLiteral("-m"),
                            message,
                            QStringLiteral("-x"),
                            signature,
                            QStringLiteral("-t"),
                            trustedComment };
    if (legacy)
        arguments.append(QStringLiteral("-l"));
    return minisign(arguments) ? readAll(signature) : QByteArray();
}

bool MinisignKeys::minisign(const QStringList &arguments) const
{
    QProcess process;
    process.setProgram(QStringLiteral("minisign"));
    process.setArguments(arguments);
    // Gives a prompt end-of-file at once, so that it does not wait for input that cannot come.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}
