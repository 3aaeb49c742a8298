#pragma once

// Database policy, on top of the ZIP reader.
// The installed database, as far as the staged tree may share its files. A release changes a few
// dozen of thousands of files; where a member's bytes are those of the installed file at the same
// path, the staged tree takes a new name of that file instead of a copy (MemberReuse), so that
// nothing is written and the removal of the replaced database drops names, not data. Another user
// may change the installed tree while it is read: every level is opened relative to the one
// above, never through a link, and only a regular file is ever opened.

#include "platform/FileAccess.h"

#include <QString>

// The installed database folder, opened once for all threads, which only open entries relative
// to it and never change it while they run. It is closed with the extraction, before the swap
// moves the folder (Windows moves no folder a handle is open on).
class InstalledTree
{
public:
    // An empty path, a link at the path, or a folder whose files a staged file could not share
    // leaves nothing to share.
    explicit InstalledTree(const QString &path);
    InstalledTree(const InstalledTree &) = delete;
    InstalledTree &operator=(const InstalledTree &) = delete;

    bool isOpen() const { return m_root.isOpen(); }
    const FolderHandle &root() const { return m_root; }
    // The swap gives every staged file the installed folder's owner and group, and its mode
    // without execute bits; on a shared file that would change the installed database's file
    // while the run can still roll back to it. Only a file that has them already is shared.
    bool mayShare(const FileStatus &file) const;

private:
    FolderHandle m_root;
    FileStatus m_folder;
};

// An installed file whose size is a member's, open for the comparison and the link.
struct InstalledFile
{
    const FolderHandle *folder = nullptr;
    QString name;
    FileHandle handle;
};

// One thread's way through the installed tree. The folder of the last file stays open, as the
// staged tree keeps its own: members come folder by folder.
class InstalledFolders
{
public:
    // tree may be null: nothing is shared.
    explicit InstalledFolders(const InstalledTree *tree);
    InstalledFolders(const InstalledFolders &) = delete;
    InstalledFolders &operator=(const InstalledFolders &) = delete;

    // Opens the installed file at the member's path (below db) when it is a regular file of size
    // bytes that a staged file may share; false when there is none.
    bool openFile(const QString &memberPath, quint64 size, InstalledFile &file);

private:
    const FolderHandle *enterFolder(const QString &folderPath);

    const InstalledTree *const m_tree;
    FolderHandle m_current;
    QString m_currentPath;
    bool m_currentMissing = false;
};
