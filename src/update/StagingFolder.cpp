#include "StagingFolder.h"

#include "TreeRemoval.h"
#include "platform/SystemError.h"

#include <QFile>
#include <QRandomGenerator>
#include <QVector>

namespace {

constexpr int NameAttempts = 100;
constexpr int NameSuffixLength = 6;

QString randomName()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString name = StagingFolderPrefix;
    for (int i = 0; i < NameSuffixLength; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return name;
}

} // namespace

bool removeStagingContents(const FolderHandle &folder)
{
    QVector<FolderEntry> entries;
    if (!folder.listEntries(&entries))
        return false;
    bool oldCopiesGone = true;
    for (const FolderEntry &entry : entries) {
        if (entryNameText(entry.name).startsWith(OldCopyPrefix, Qt::CaseInsensitive)
            && !removeTree(folder, entry.name))
            oldCopiesGone = false;
    }
    return oldCopiesGone && removeFolderContents(folder);
}

StagingFolder::~StagingFolder()
{
    if (m_autoRemove)
        remove();
}

StagingFolder::Creation StagingFolder::create(const QString &parentFolder)
{
    if (FolderHandle::open(parentFolder, m_parent, FolderHandle::LinkAtPath::Follow)
        != FolderHandle::Open::Opened) {
        m_failure = lastSystemError();
        return Creation::CannotCreate;
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const QString name = randomName();
        switch (m_parent.makePrivateFolder(name)) {
        case FolderHandle::Creation::Created:
            break;
        case FolderHandle::Creation::Exists:
            continue;
        case FolderHandle::Creation::Failed:
            m_failure = lastSystemError();
            return Creation::CannotCreate;
        }
        m_name = name;
        switch (m_parent.openFolder(name, m_folder)) {
        case FolderHandle::Open::Opened:
            break;
        case FolderHandle::Open::Missing:
            // Another run that holds the lock took the new folder for a leftover and cleared
            // it; that is no attack, and a new name will do.
            continue;
        case FolderHandle::Open::NotAFolder:
        case FolderHandle::Open::Failed:
            return Creation::Unsafe;
        }
        // Something else at the name already means that another user is at work in the parent.
        if (!m_folder.isOwnedByThisUser()) {
            m_folder = FolderHandle();
            m_parent.removeEmptyFolder(name);
            return Creation::Unsafe;
        }
        return anchor(parentFolder);
    }
    return Creation::CannotCreate;
}

StagingFolder::Creation StagingFolder::anchor(const QString &parentFolder)
{
    m_path = m_folder.anchoredPath();
    m_parentPath = m_parent.anchoredPath();
    if (!m_path.isEmpty() && !m_parentPath.isEmpty())
        return Creation::Created;
    // Every later step then goes by name through the parent folder, which is only safe where no
    // other user can change it, or where this run has no more rights than that user.
    if (isPrivilegedUser() && m_parent.isWritableByOthers()) {
        remove();
        return Creation::Unsafe;
    }
    m_parentPath = parentFolder;
    m_path = parentFilePath(m_name);
    return Creation::Created;
}

void StagingFolder::remove()
{
    if (!m_folder.isOpen())
        return;
    // From the handle: whatever now stands at the name, a link included, is not followed. Only
    // an emptied folder at the name is removed, which is ours unless someone swapped it.
    removeStagingContents(m_folder);
    m_folder = FolderHandle(); // Windows removes no folder that a handle is open on
    m_parent.removeEmptyFolder(m_name);
}
