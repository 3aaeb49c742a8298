#include "TreeRemoval.h"

#include "platform/FileAccess.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int RemovalThreads = 8;
// Below this, starting threads costs more than it saves.
constexpr int FilesPerThread = 64;
// Every folder being removed is held open, so the number of open handles stays bounded: the
// folders above the one being listed (a tree deeper than this is left alone; no database comes
// near it) and the folders opened since the last batch of removals.
constexpr int MaxDepth = 128;
constexpr size_t MaxBatchFiles = 8192;
constexpr int MaxBatchFolders = 256;

using SharedFolder = std::shared_ptr<const FolderHandle>;

struct PendingEntry
{
    SharedFolder folder;
    QByteArray name;
};

// Collects the entries of a tree depth first and removes them in batches: the files of a batch
// from several threads, then its emptied folders in the order they were finished, which puts
// every folder after everything in it.
class TreeRemover
{
public:
    void removeContents(const SharedFolder &folder, int depth);
    bool finish()
    {
        flush();
        return m_complete;
    }

private:
    void removeSubfolder(const SharedFolder &folder, const QByteArray &name, int depth);
    void queueFile(const SharedFolder &folder, const QByteArray &name);
    void flushWhenFull();
    void flush();
    void removeFiles();

    std::vector<PendingEntry> m_files;
    std::vector<PendingEntry> m_folders;
    int m_foldersOpened = 0; // since the last batch
    std::atomic<bool> m_complete { true };
};

void TreeRemover::removeContents(const SharedFolder &folder, int depth)
{
    QVector<FolderEntry> entries;
    if (!folder->listEntries(&entries))
        m_complete = false;
    for (const FolderEntry &entry : entries) {
        if (entry.isFolder)
            removeSubfolder(folder, entry.name, depth);
        else
            queueFile(folder, entry.name);
    }
}

void TreeRemover::removeSubfolder(const SharedFolder &folder, const QByteArray &name, int depth)
{
    auto child = std::make_shared<FolderHandle>();
    switch (folder->openFolder(name, *child)) {
    case FolderHandle::Open::Opened:
        break;
    case FolderHandle::Open::Missing:
        return;
    case FolderHandle::Open::NotAFolder: // replaced by a link or a file since the listing
        queueFile(folder, name);
        return;
    case FolderHandle::Open::Failed:
        m_complete = false;
        return;
    }
    if (depth >= MaxDepth) {
        m_complete = false;
        return;
    }
    ++m_foldersOpened;
    removeContents(child, depth + 1);
    // Windows removes a folder only once no handle on it is open: every hold on a folder is let
    // go before the folder's own removal, here and in flush().
    child.reset();
    m_folders.push_back({ folder, name });
    flushWhenFull();
}

void TreeRemover::queueFile(const SharedFolder &folder, const QByteArray &name)
{
    m_files.push_back({ folder, name });
    flushWhenFull();
}

void TreeRemover::flushWhenFull()
{
    if (m_files.size() >= MaxBatchFiles || m_foldersOpened >= MaxBatchFolders)
        flush();
}

void TreeRemover::flush()
{
    removeFiles();
    m_files.clear();
    for (PendingEntry &entry : m_folders) {
        if (!isGone(entry.folder->removeEmptyFolder(entry.name)))
            m_complete = false;
        entry.folder.reset();
    }
    m_folders.clear();
    m_foldersOpened = 0;
}

void TreeRemover::removeFiles()
{
    const int threadCount = std::min(RemovalThreads, int(m_files.size() / FilesPerThread));
    std::atomic<size_t> next { 0 };
    auto work = [this, &next] {
        for (size_t i = next++; i < m_files.size(); i = next++) {
            // A folder that took a file's place since the listing is not ours to descend into.
            if (!isGone(m_files[i].folder->removeEntry(m_files[i].name)))
                m_complete = false;
        }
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

bool removeFolderContents(const FolderHandle &folder)
{
    TreeRemover remover;
    // The caller keeps the folder open; the batches only borrow it.
    remover.removeContents(SharedFolder(&folder, [](const FolderHandle *) {}), 0);
    return remover.finish();
}

bool removeTree(const FolderHandle &parent, const QByteArray &nativeName)
{
    FolderHandle folder;
    switch (parent.openFolder(nativeName, folder)) {
    case FolderHandle::Open::Opened:
        break;
    case FolderHandle::Open::Missing:
        return true;
    case FolderHandle::Open::NotAFolder:
        return isGone(parent.removeEntry(nativeName));
    case FolderHandle::Open::Failed:
        return false;
    }
    const bool emptied = removeFolderContents(folder);
    folder = FolderHandle();
    return isGone(parent.removeEmptyFolder(nativeName)) && emptied;
}
