// Downloads a large generated body from the loopback test server through fetchUrl into a file,
// then the same with curl, and prints both throughputs, their ratio and the peak memory rise of
// this process (which also holds the server thread's send buffers).

#include "HttpTestServer.h"
#include "cli/Messages.h"
#include "platform/FileAccess.h"
#include "source/HttpFetcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// The two transfers run one after the other against the same URL, and each timing function returns
// elapsed milliseconds or -1, so main prints figures only when both succeed. BodySize ties the
// steps together: it is the length the server generates, the size handed to fetchUrl, the size
// each output file must have and the basis of both rates. Peak memory is read just before and just
// after the fetchUrl run, ahead of curl, so serving curl adds nothing to the reported rise.
const qint64 BodySize = qint64(256) * 1024 * 1024;

// Peak resident set size in KiB, from /proc/self/status.
qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression hwm(QStringLiteral("VmHWM:\\s*(\\d+)\\s*kB"));
    // A line such as "VmHWM:   20480 kB" yields 20480; without a match the result is -1.
    const QRegularExpressionMatch match = hwm.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

double mibPerSecond(qint64 bytes, qint64 elapsedMs)
{
    // 268435456 bytes in 500 ms give 256 / 0.5 = 512 MiB/s; an elapsed time of 0 gives 0 instead
    // of a division by zero.
    return elapsedMs > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(elapsedMs) / 1000.0) : 0;
}

// Milliseconds taken by fetchUrl, or -1 on failure.
qint64 timeFetcher(const QString &url, const QString &path)
{
    const QFileInfo info(path);
    QFile::remove(path);
    FolderHandle folder;
    FileHandle file;
    if (FolderHandle::open(info.absolutePath(), folder) != FolderHandle::Open::Opened
        || folder.createFile(info.fileName(), file) != FolderHandle::Creation::Created)
        return -1;
    QElapsedTimer clock;
    clock.start();
    HashingFileSink sink(file, false);
    const FetchResult result = fetchUrl(FetchSettings(), url, BodySize, {}, &sink);
    // Closing before the clock is read counts the close in the time, and the size check then sees
    // the finished file.
    file.close();
    const qint64 elapsed = clock.elapsed();
    if (result.code != ExitCode::Ok || QFileInfo(path).size() != BodySize) {
        std::fprintf(stderr, "fetchUrl failed: %s\n", qPrintable(outcomeText(result.outcome())));
        return -1;
    }
    return elapsed;
}

qint64 timeCurl(const QString &url, const QString &path)
{
    QProcess curl;
    QElapsedTimer clock;
    clock.start();
    curl.start(QStringLiteral("curl"), { QStringLiteral("-s"), QStringLiteral("-o"), path, url });
    // The wait has no time limit. The size check is needed because curl without -f exits with 0
    // even on an HTTP error reply.
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0 || QFileInfo(path).size() != BodySize) {
        std::fprintf(stderr, "curl failed\n");
        return -1;
    }
    return clock.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    HttpTestServer::clearProxyEnvironment();
    QTemporaryDir folder;
    HttpTestServer server;
    if (!folder.isValid() || !server.isListening())
        return 1;
    server.setGeneratedBody(QStringLiteral("/db.zip"), BodySize);
    const QString url = server.url(QStringLiteral("/db.zip"));

    const qint64 peakBefore = peakRssKiB();
    const qint64 fetcherMs = timeFetcher(url, folder.filePath(QStringLiteral("fetcher.zip")));
    // The kernel's high-water mark does not drop when memory is freed, so the difference shows
    // only growth beyond the earlier peak.
    const qint64 peakAfter = peakRssKiB();
    QFile::remove(folder.filePath(QStringLiteral("fetcher.zip")));
    const qint64 curlMs = timeCurl(url, folder.filePath(QStringLiteral("curl.zip")));
    if (fetcherMs < 0 || curlMs < 0)
        return 1;

    const double fetcherRate = mibPerSecond(BodySize, fetcherMs);
    const double curlRate = mibPerSecond(BodySize, curlMs);
    std::printf("body:        %lld MiB\n", BodySize / (1024 * 1024));
    std::printf("fetchUrl:    %lld ms, %.1f MiB/s\n", fetcherMs, fetcherRate);
    std::printf("curl:        %lld ms, %.1f MiB/s\n", curlMs, curlRate);
    // 600 ms against 500 ms prints 1.20; below 1 fetchUrl was faster.
    std::printf("time ratio:  %.2f (fetchUrl / curl; goal <= 1.20)\n",
                double(fetcherMs) / double(curlMs));
    std::printf("peak RSS:    %lld KiB before, %lld KiB after, rise %lld KiB\n", peakBefore,
                peakAfter, peakAfter - peakBefore);
    return 0;
}
