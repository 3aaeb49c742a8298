#include "CacheFolder.h"

#include "FolderCreation.h"
#include "UpdateNote.h"
#include "core/Progress.h"

#include <QDir>
#include <QFileInfo>

CacheFolder::CacheFolder(const QString &path)
    : m_path(path)
{ }

const FolderHandle *CacheFolder::open(Use use)
{
    if (m_folder.isOpen())
        return &m_folder;
    if (m_refused || m_path.isEmpty())
        return nullptr;
    if (!openExisting() && (use == Use::Read || m_refused || !makeMissing()))
        return nullptr;
    // Another user who may write here could put anything under the names the run trusts, or
    // swap what the run writes for a link to a file of the run's user.
    if (!m_folder.isOwnedByThisUser())
        refuse(UpdateNote::CacheFolderOfAnotherUser);
    else if (!m_folder.isPrivateToThisUser())
        refuse(UpdateNote::CacheFolderOpenToOthers);
    return m_folder.isOpen() ? &m_folder : nullptr;
}

// False when the folder is missing, or refused.
bool CacheFolder::openExisting()
{
    switch (FolderHandle::open(m_path, m_folder)) {
    case FolderHandle::Open::Opened:
        return true;
    case FolderHandle::Open::Missing:
        return false;
    case FolderHandle::Open::NotAFolder: // a link at the path included
        refuse(UpdateNote::CacheFolderNotAFolder);
        return false;
    case FolderHandle::Open::Failed:
        break;
    }
    refuse(UpdateNote::CacheFolderUnavailable);
    return false;
}

// The folders above it are made as any other folder of the user's; the cache folder itself only
// for this user.
bool CacheFolder::makeMissing()
{
    const QString above = QFileInfo(m_path).path();
    const QString name = QFileInfo(m_path).fileName();
    FolderHandle parent;
    if (openOrMakeFolders(above, parent) != FolderHandle::Open::Opened
        || parent.makePrivateFolder(name) == FolderHandle::Creation::Failed) {
        refuse(UpdateNote::CacheFolderUnavailable);
        return false;
    }
    switch (parent.openFolder(name, m_folder)) {
    case FolderHandle::Open::Opened:
        return true;
    case FolderHandle::Open::NotAFolder:
        refuse(UpdateNote::CacheFolderNotAFolder);
        return false;
    case FolderHandle::Open::Missing:
    case FolderHandle::Open::Failed:
        break;
    }
    refuse(UpdateNote::CacheFolderUnavailable);
    return false;
}

void CacheFolder::refuse(UpdateNote reason)
{
    m_folder = FolderHandle();
    m_refused = true;
    reportNote(causedBy(updateOutcome(UpdateNote::CacheNotUsed),
                        updateOutcome(reason, { QDir::toNativeSeparators(m_path) })));
}

namespace {

// What a run left under the temporary name when it ended halfway is this user's own, since no
// one else may write here; it is cleared before the name is taken.
QString temporaryName(const QString &name)
{
    return name + QStringLiteral(".new");
}

// Puts the file made under the temporary name in place; a link at name is replaced, not followed.
bool takeTemporary(const FolderHandle &folder, const QString &temporary, const QString &name)
{
    if (folder.replaceEntry(temporary, folder, name))
        return true;
    folder.removeEntry(nativeEntryName(temporary));
    return false;
}

} // namespace

FileHandle CacheFolder::openFile(const QString &name, qint64 maxBytes)
{
    FileHandle file;
    const FolderHandle *folder = open(Use::Read);
    FileStatus status;
    if (!folder || !folder->openToRead(name, file) || !file.status(&status) || !status.isRegularFile
        || status.size > maxBytes || !file.isOwnedByThisUser())
        return FileHandle();
    return file;
}

bool CacheFolder::writeFile(const QString &name, const std::function<bool(FileHandle &)> &write)
{
    const FolderHandle *folder = open(Use::Write);
    if (!folder)
        return false;
    const QString temporary = temporaryName(name);
    folder->removeEntry(nativeEntryName(temporary));
    FileHandle file;
    if (folder->createFile(temporary, file, FolderHandle::Access::Private)
        != FolderHandle::Creation::Created)
        return false;
    const bool written = write(file);
    if (!file.close() || !written) {
        folder->removeEntry(nativeEntryName(temporary));
        return false;
    }
    return takeTemporary(*folder, temporary, name);
}

bool CacheFolder::moveFileIn(const FolderHandle &from, const QString &fromName, const QString &name)
{
    const FolderHandle *folder = open(Use::Write);
    if (!folder)
        return false;
    const QString temporary = temporaryName(name);
    folder->removeEntry(nativeEntryName(temporary));
    return from.moveEntry(nativeEntryName(fromName), *folder, temporary)
        && takeTemporary(*folder, temporary, name);
}

bool CacheFolder::renameFile(const QString &from, const QString &to)
{
    const FolderHandle *folder = open(Use::Read);
    return folder && folder->replaceEntry(from, *folder, to);
}

void CacheFolder::removeFile(const QString &name)
{
    if (const FolderHandle *folder = open(Use::Read))
        folder->removeEntry(nativeEntryName(name));
}
