#pragma once

// Web servers on 127.0.0.1 for the benchmarks: a free port, the wait until a server listens, and
// nginx run in the foreground as one process from a configuration in a folder of its own.
//
// Header-only so that each benchmark that wants it stays one source file.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

inline quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

inline bool waitUntilListening(quint16 port)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 10000) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

inline QString nginxProgram()
{
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                               { QStringLiteral("/usr/sbin") });
    return found;
}

// One process without workers or privilege change that keeps every file it writes in `folder`,
// and serves static files with sendfile; `http` holds the rest of the http block (logs, servers).
inline QByteArray nginxConfig(const QString &folder, const QByteArray &http)
{
    const QByteArray f = QFile::encodeName(folder);
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + f
        + "/nginx.pid;\nerror_log " + f
        + "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
          "  sendfile on;\n  tcp_nopush on;\n"
          "  default_type application/octet-stream;\n  client_body_temp_path "
        + f + "/body;\n  proxy_temp_path " + f + "/proxy;\n  fastcgi_temp_path " + f
        + "/fastcgi;\n  uwsgi_temp_path " + f + "/uwsgi;\n  scgi_temp_path " + f + "/scgi;\n" + http
        + "}\n";
}

// Starts nginx with `config` written to `folder`/nginx.conf, and waits until it listens on
// `port`.
inline bool startNginx(QProcess &process, const QString &folder, const QByteArray &config,
                       quint16 port)
{
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    file.close();
    process.start(nginxProgram(),
                  { QStringLiteral("-p"), folder, QStringLiteral("-e"),
                    folder + QStringLiteral("/error.log"), QStringLiteral("-c"),
                    folder + QStringLiteral("/nginx.conf") });
    return process.waitForStarted() && waitUntilListening(port);
}

inline void stopServer(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
