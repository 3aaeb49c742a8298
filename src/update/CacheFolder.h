#pragma once

// The run's cache folder, used only while it is the running user's own and private, and the
// checked files in it.

#include "UpdateNote.h"
#include "platform/FileAccess.h"

#include <QString>
#include <functional>

// The program's cache folder as one run uses it. What is kept there steers what the run asks the
// server and which bytes it takes without a download, so the cache is used only while it is this
// user's alone: the folder belongs to the running user, is no link, and no other user may write
// to it. A folder that the run makes is made for this user only (0700). Any other folder is not
// used at all, neither read nor written, and the first use in a run that finds it so says why in
// the request log (--verbose).
//
// The folder is opened once, on its first use, and reached through that handle from then on:
// every file in it is opened relative to the handle, without following a link at its name.
class CacheFolder
{
public:
    enum class Use {
        Read, // a missing folder has nothing to read: it is not made
        Write, // a missing folder is made
    };

    // path: the cache folder (config's cacheFolder()); empty when there is none.
    explicit CacheFolder(const QString &path);
    CacheFolder(const CacheFolder &) = delete;
    CacheFolder &operator=(const CacheFolder &) = delete;

    // The folder's path as given; empty when there is none.
    const QString &path() const { return m_path; }

    // The open folder, or null when the cache is not to be used.
    const FolderHandle *open(Use use);

    // Opens the file name here to read: only a regular file of this user's of at most maxBytes;
    // for anything else (a link, a pipe, another user's file), or when the cache is not used, the
    // handle is closed.
    FileHandle openFile(const QString &name, qint64 maxBytes);

    // Puts a new file at name: write fills it, created for this user only under a temporary name,
    // which then replaces whatever stands at name (a link is replaced, never followed). False,
    // with nothing changed, when the cache is not used or anything fails.
    bool writeFile(const QString &name, const std::function<bool(FileHandle &)> &write);

    // Moves the entry fromName of the folder from to name here, in the same way; false, with
    // nothing changed, when it cannot be moved (another file system): the caller copies it.
    bool moveFileIn(const FolderHandle &from, const QString &fromName, const QString &name);
    // Renames the file from to to here, in place of whatever stands at to; false, with nothing
    // changed, when the cache is not used or there is no such file.
    bool renameFile(const QString &from, const QString &to);
    // Removes the entry name here, if there is one.
    void removeFile(const QString &name);

private:
    bool openExisting();
    bool makeMissing();
    void refuse(UpdateNote reason);

    const QString m_path;
    FolderHandle m_folder;
    bool m_refused = false;
};
