#include "TreeRemoval.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int RemovalThreads = 8;
// Below this, starting threads costs more than it saves.
constexpr int FilesPerThread = 64;

QStringList filesBelow(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isSymLink() || !entry.isDir())
            files.append(entry.filePath());
    }
    return files;
}

void removeFiles(const QStringList &files)
{
    const int threadCount = std::min(RemovalThreads, int(files.size() / FilesPerThread));
    std::atomic<int> next { 0 };
    auto work = [&files, &next] {
        for (int i = next++; i < files.size(); i = next++)
            QFile::remove(files.at(i));
    };
    std::vector<std::thread> helpers;
    try {
        for (int i = 1; i < threadCount; ++i)
            helpers.emplace_back(work);
    } catch (const std::system_error &) {
        // No thread to spare (a limit on tasks, say): the ones started do the work.
    }
    work();
    for (std::thread &helper : helpers)
        helper.join();
}

} // namespace

bool removeTree(const QString &path)
{
    const QFileInfo root(path);
    if (root.isSymLink() || (root.exists() && !root.isDir()))
        return QFile::remove(path);
    if (!root.exists())
        return true;
    removeFiles(filesBelow(path));
    // The folders, and whatever could not be removed above, the plain way.
    return QDir(path).removeRecursively();
}
