// What reusing the installed database's unchanged files saves, and what comparing them costs
// where nothing can be saved. For each case the installed database is written afresh, the
// archive unpacked next to it with and without the installed folder to reuse from, and the
// installed database then removed, as the swap removes the database it replaced.
//
// Usage: bench_reuse [rounds] [files]

#include "ArchiveAtPath.h"
#include "DiskTree.h"
#include "ReleaseFixture.h"
#include "zip/DatabaseLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Signature files of 1 to 9 KiB spread over the type folders.
QMap<QString, QByteArray> publishedFiles(int fileCount)
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < fileCount; ++i) {
        const QString folder = DatabaseTypeFolders.at(i % DatabaseTypeFolders.size());
        QByteArray text;
        for (int line = 0; line < 20 + (i * 37) % 180; ++line)
            text += "rule_" + QByteArray::number(i * 1000 + line, 16) + " = meta(\"signature\");\n";
        files.insert(folder + QStringLiteral("/sig%1.sg").arg(i), text);
    }
    return files;
}

bool writeTree(const QString &root, const QMap<QString, QByteArray> &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!DiskTree::writeFile(root + QLatin1Char('/') + it.key(), it.value()))
            return false;
    }
    return true;
}

double medianMs(std::vector<qint64> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : double(values[values.size() / 2]) / 1e6;
}

struct Case
{
    const char *name;
    std::function<QByteArray(int index, const QByteArray &published)> installed;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 5;
    const int fileCount = argc > 2 ? QByteArray(argv[2]).toInt() : 4000;
    QTextStream out(stdout);

    const QMap<QString, QByteArray> published = publishedFiles(fileCount);
    QTemporaryDir work;
    const QString archive = work.filePath(QStringLiteral("db.zip"));
    QFile archiveFile(archive);
    if (!archiveFile.open(QIODevice::WriteOnly)
        || archiveFile.write(ReleaseFixture::databaseArchive(published)) <= 0)
        return 1;
    archiveFile.close();
    out << "database: " << published.size() << " files\n";

    const Case cases[] = {
        { "30 files changed",
          [](int index, const QByteArray &bytes) {
              return index % (4000 / 30) == 0 ? bytes + "changed\n" : bytes;
          } },
        { "every file changed, same sizes",
          [](int, QByteArray bytes) {
              bytes[bytes.size() / 2] = '#';
              return bytes;
          } },
        { "every file changed, other sizes",
          [](int, const QByteArray &bytes) { return bytes + "changed\n"; } },
    };
    const QString installed = work.filePath(QStringLiteral("installed"));
    const QString staging = work.filePath(QStringLiteral("staging"));
    for (const Case &scene : cases) {
        QMap<QString, QByteArray> files;
        int index = 0;
        for (auto it = published.cbegin(); it != published.cend(); ++it)
            files.insert(it.key(), scene.installed(index++, it.value()));
        // The two ways take turns, so that a busy moment of the machine weighs on both.
        std::vector<qint64> unpacking[2];
        std::vector<qint64> removal[2];
        quint32 reused[2] = {};
        for (int round = 0; round < 2 * rounds; ++round) {
            const int reuse = round % 2;
            if (!writeTree(installed, files))
                return 1;
            QElapsedTimer timer;
            timer.start();
            quint32 signatures = 0;
            if (extractArchiveAt(archive, staging, reuse ? installed : QString(), &signatures,
                                 &reused[reuse], nullptr)
                != ExitCode::Ok)
                return 1;
            unpacking[reuse].push_back(timer.nsecsElapsed());
            timer.restart();
            QDir(installed).removeRecursively();
            removal[reuse].push_back(timer.nsecsElapsed());
            QDir(staging).removeRecursively();
        }
        for (const int reuse : { 0, 1 })
            out << scene.name << (reuse ? ", reusing (" : ", writing all (") << reused[reuse]
                << " reused): unpacking " << medianMs(unpacking[reuse]) << " ms, removing the old "
                << medianMs(removal[reuse]) << " ms\n";
    }
    return 0;
}
