#include "InstalledTree.h"

#include <QStringList>

namespace {

// The mode the swap gives staged files, from the mode of the folder they go into.
unsigned stagedFileMode(unsigned folderMode)
{
    return folderMode & 0666;
}

} // namespace

InstalledTree::InstalledTree(const QString &path)
{
    if (path.isEmpty() || FolderHandle::open(path, m_root) != FolderHandle::Open::Opened)
        return;
    // A process that cannot make the files it writes the folder owner's would give written and
    // shared files different owners.
    if (!m_root.status(&m_folder) || !(m_root.isOwnedByThisUser() || isPrivilegedUser()))
        m_root = FolderHandle();
}

bool InstalledTree::mayShare(const FileStatus &file) const
{
    return file.isRegularFile && file.owner == m_folder.owner && file.group == m_folder.group
        && file.mode == stagedFileMode(m_folder.mode);
}

InstalledFolders::InstalledFolders(const InstalledTree *tree)
    : m_tree(tree && tree->isOpen() ? tree : nullptr)
{ }

// The installed folder at folderPath (below db), or null when there is none.
const FolderHandle *InstalledFolders::enterFolder(const QString &folderPath)
{
    if (folderPath.isEmpty())
        return &m_tree->root();
    if (folderPath == m_currentPath)
        return m_currentMissing ? nullptr : &m_current;
    m_currentPath = folderPath;
    m_currentMissing = true;
    m_current = FolderHandle();
    FolderHandle level;
    const FolderHandle *parent = &m_tree->root();
    for (const QString &segment : folderPath.split(QLatin1Char('/'))) {
        FolderHandle next;
        if (parent->openFolder(segment, next) != FolderHandle::Open::Opened)
            return nullptr;
        level = std::move(next);
        parent = &level;
    }
    m_current = std::move(level);
    m_currentMissing = false;
    return &m_current;
}

bool InstalledFolders::openFile(const QString &memberPath, quint64 size, InstalledFile &file)
{
    if (!m_tree)
        return false;
    // The member path starts with db, which is the installed folder itself.
    const int firstSlash = memberPath.indexOf(QLatin1Char('/'));
    const int lastSlash = memberPath.lastIndexOf(QLatin1Char('/'));
    const QString folderPath = lastSlash > firstSlash
        ? memberPath.mid(firstSlash + 1, lastSlash - firstSlash - 1)
        : QString();
    file.folder = enterFolder(folderPath);
    file.name = memberPath.mid(lastSlash + 1);
    // Most changed files change their size, which one look at the entry tells; what is opened
    // is then proved through its own handle, whatever stood at the name before.
    FileStatus seen;
    if (!file.folder || !file.folder->entryStatus(file.name, &seen) || !seen.isRegularFile
        || quint64(seen.size) != size)
        return false;
    FileStatus status;
    if (!file.folder->openToRead(file.name, file.handle) || !file.handle.status(&status)
        || quint64(status.size) != size || !m_tree->mayShare(status)) {
        file.handle = FileHandle();
        return false;
    }
    return true;
}
