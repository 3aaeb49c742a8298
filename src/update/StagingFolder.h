#pragma once

// The run's private staging folder next to the database folder, and the names of everything a
// run makes.

#include "core/Outcome.h"
#include "platform/FileAccess.h"

#include <QString>

// The names of everything a run makes. In the database's parent folder: the lock file that one
// run at a time holds, and the staging folders, named with the prefix and six random letters or
// digits. Inside a staging folder: the downloaded archive, the folder the archive's db folder is
// unpacked into (the new database is x/db), the journal of the swap and the old database once it
// has been moved out (see SwapJournal.h for what each state on the disk means).
inline const QString UpdateLockFileName = QStringLiteral(".kiv-update.lock");
inline const QString StagingFolderPrefix = QStringLiteral(".kiv-update-");
inline const QString ArchiveFileName = QStringLiteral("archive.zip");
inline const QString UnpackFolderName = QStringLiteral("x");
inline const QString JournalFileName = QStringLiteral("targets.ini");
inline const QString OldDatabaseName = QStringLiteral("old-db");
// What every old copy's name begins with, in any letter case.
inline const QString OldCopyPrefix = QStringLiteral("old-");

// Removes everything inside a staging folder, which itself stays: the old database copies (old-*)
// first, and the journal that says where they belong only once they are all gone. A run that
// stops partway, killed or refused by a file someone holds, then leaves an old copy only next to
// its journal, which a later run judges and clears; an old copy without a journal is kept for
// good. True when nothing is left.
bool removeStagingContents(const FolderHandle &folder);

// The private folder in which one run prepares a database, next to the database folder: the
// downloaded archive, the unpacked tree, the journal and, once swapped, the old database.
//
// The database's parent folder may belong to another user (a service account, while an
// administrator runs the update), who may rename the staging folder and put a link, or a folder
// of their own, at its name while the run works in it. So the folder is made with access for this
// user alone and then reached only through the handles opened when it was made: the run goes on
// in the folder it made, wherever that has been moved, and removes what is in it from its handle.
// Where the system offers no paths anchored at handles, a run as root refuses a parent folder
// that another user can change.
class StagingFolder
{
public:
    enum class Creation {
        Created,
        CannotCreate, // the parent folder is missing or refuses a new folder
        Unsafe, // another user can change the parent folder in a way this run cannot guard
    };

    StagingFolder() = default;
    // Removes the folder with everything in it, unless auto-removal was turned off.
    ~StagingFolder();
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    Creation create(const QString &parentFolder);
    // Of a creation that ended CannotCreate: what the system said (none where it names no
    // reason).
    const Outcome &failure() const { return m_failure; }

    // A path that leads to the staging folder, and one that leads to the entry name of the parent
    // folder as it was when the staging folder was made.
    QString path() const { return m_path; }
    QString filePath(const QString &name) const { return m_path + QLatin1Char('/') + name; }
    QString parentFilePath(const QString &name) const
    {
        return m_parentPath + QLatin1Char('/') + name;
    }
    QString parentPath() const { return m_parentPath; }
    // The folder itself, in which the run makes its files without a path.
    const FolderHandle &folder() const { return m_folder; }
    // The name it was made with in the parent folder.
    QString name() const { return m_name; }

    // True when the folder is gone: another run that held the lock took it for a leftover.
    bool isRemoved() const { return m_folder.isRemoved(); }

    // Off while the folder holds the only copy of the old database.
    bool autoRemove() const { return m_autoRemove; }
    void setAutoRemove(bool autoRemove) { m_autoRemove = autoRemove; }

private:
    Creation anchor(const QString &parentFolder);
    void remove();

    FolderHandle m_parent;
    FolderHandle m_folder;
    QString m_name;
    QString m_path;
    QString m_parentPath;
    Outcome m_failure;
    bool m_autoRemove = true;
};
