// Installs a realistic signature database end to end from a loopback release server, with and
// without forcing the staged files to disk before the swap, and prints what the sync costs.
//
// Usage: bench_update [rounds] [files]

#include "HttpTestServer.h"
#include "ReleaseFixture.h"
#include "cli/Messages.h"
#include "core/UpdateOptions.h"
#include "update/UpdateResult.h"
#include "platform/DiskSync.h"
#include "update/DatabaseRecognition.h"
#include "update/DurableSync.h"
#include "update/Operations.h"
#include "zip/DatabaseLayout.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <vector>

namespace {

// Signature files of a few KiB spread over the type folders, as a published database has them.
QMap<QString, QByteArray> realisticDatabase(int fileCount)
{
    // The fixed seed yields the same sequence on every start, so two runs of the benchmark with
    // the same file count install identical content and their times can be compared.
    QRandomGenerator random(20261213);
    QMap<QString, QByteArray> files;
    // Comes on top of the signature files, so the file count printed later is one higher than the
    // requested number.
    files.insert(QStringLiteral("_init"), QByteArray(2048, 'i'));
    for (int i = 0; i < fileCount; ++i) {
        const QString folder = DatabaseTypeFolders.at(i % DatabaseTypeFolders.size());
        QByteArray text;
        // bounded(200) gives 0 to 199, hence 20 to 219 lines; at no more than 51 bytes a line, the
        // largest file stays near 11 KiB.
        const int lines = 20 + int(random.bounded(200));
        for (int line = 0; line < lines; ++line)
            text += "meta(\"" + QByteArray::number(random.generate(), 16)
                + "\"); // signature line with some text\n";
        files.insert(folder + QStringLiteral("/sig%1.sg").arg(i), text);
    }
    return files;
}

double medianMs(std::vector<qint64> values)
{
    // Sorts its own copy, so the caller's samples keep the order of the rounds.
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: of four samples, the third
    // smallest. Nanoseconds become milliseconds.
    return values.empty() ? 0.0 : double(values[values.size() / 2]) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0, which skips the loop and prints medians of 0.
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 5;
    const int fileCount = argc > 2 ? QByteArray(argv[2]).toInt() : 3000;
    QTextStream out(stdout);

    HttpTestServer::clearProxyEnvironment();
    HttpTestServer server;
    ReleaseFixture release(server);
    const QMap<QString, QByteArray> files = realisticDatabase(fileCount);
    qint64 unpacked = 0;
    for (const QByteArray &content : files)
        unpacked += content.size();
    const QByteArray archive = ReleaseFixture::databaseArchive(files);
    release.publish(archive);
    out << "database: " << files.size() << " files, " << unpacked << " bytes unpacked, archive "
        << archive.size() << " bytes\n";

    QTemporaryDir work;
    UpdateOptions options;
    options.sourceUrl = release.sourceUrl();
    options.databasePath = work.filePath(QStringLiteral("db"));
    std::vector<qint64> synced;
    std::vector<qint64> unsynced;
    // Even rounds sync and odd ones do not, so slow drift of the machine falls on both: 5 rounds
    // make 10 installs, 5 of each kind. Round 0 finds no database in place; later rounds find the
    // one installed before.
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool sync = round % 2 == 0;
        setDatabaseSyncEnabled(sync);
        UpdateResult result;
        QElapsedTimer timer;
        timer.start();
        const ExitCode code = runUpdate(options, result, true, {});
        // Read before the result is checked, so that reporting stays out of the measured time.
        const qint64 elapsed = timer.nsecsElapsed();
        if (code != ExitCode::Ok) {
            out << "update failed: " << runMessage(result) << "\n";
            return 1;
        }
        (sync ? synced : unsynced).push_back(elapsed);
    }
    const double with = medianMs(synced);
    const double without = medianMs(unsynced);
    out << "median of " << rounds << " installs, with sync:    " << with << " ms\n";
    out << "median of " << rounds << " installs, without sync: " << without << " ms\n";
    // A difference of two medians, not of paired runs; noise can make it negative when the sync
    // costs little.
    out << "cost of the sync: " << (with - without) << " ms\n";
    return 0;
}
