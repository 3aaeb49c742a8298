#pragma once

// Database policy, on top of the ZIP reader.
// The staged tree: the staging folder, which must be ours alone, the db folder made in it, and
// the folders and files of the members below it. Every level is opened or made relative to the
// open folder above it, so a link or a non-folder anywhere in the tree is refused rather than
// followed, and a member costs no path lookups beyond the ones its own name needs. A failure
// here is the file system's, never the archive's (recorded as an output fault), except a file
// that would overwrite another. A change to how staged entries are made or written goes here.

#include "platform/FileAccess.h"

#include <QByteArray>
#include <QString>

class ZipFaultRecorder;
struct InstalledFile;

// One new staged file. Output is gathered up to one pass's size before it is written, so a small
// member costs one write. A large member's data is sent on to the disk every few megabytes while
// the rest is still being inflated, so the flush before the swap finds little left to write.
class StagedFile
{
public:
    explicit StagedFile(ZipFaultRecorder &faults);
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    bool write(const char *data, qint64 length);
    // Writes what is gathered and closes the file.
    bool finish();

private:
    friend class StagedTree;

    bool writeOut(const char *data, qint64 length);

    ZipFaultRecorder &m_faults;
    FileHandle m_handle;
    QByteArray m_buffer;
    qint64 m_written = 0;
    qint64 m_writeBackFrom = 0;
};

class StagedTree
{
public:
    // Fills the open staging folder, which must stay open while the tree is used.
    StagedTree(const FolderHandle &stagingFolder, ZipFaultRecorder &faults);
    // Removes the db folder made here unless the extraction has kept it.
    ~StagedTree();
    StagedTree(const StagedTree &) = delete;
    StagedTree &operator=(const StagedTree &) = delete;

    // Finds the staging folder empty and makes db in it, for this user alone.
    bool prepare();
    // Opens or makes each folder of folderPath below the staging folder, one level at a time; the
    // first segment is db, checked like every other level. The last level stays open for the
    // files that follow.
    bool ensureFolders(const QString &folderPath);
    // Creates the new file name in the folder the last ensureFolders opened.
    bool createFile(const QString &name, StagedFile &file);
    // Makes name, in the folder the last ensureFolders opened, a new name of the installed file;
    // false, with nothing made and no fault recorded, when it cannot (another file system, no
    // right to link, or the installed entry is no longer that file).
    bool linkInstalledFile(const InstalledFile &file, const QString &name);
    // The extraction succeeded: the staged db stays for the caller.
    void keep() { m_kept = true; }
    // The staging folder; another StagedTree on it can fill the same db once prepare() has made
    // it (without preparing it, and without removing it when it goes).
    const FolderHandle &stagingFolder() const { return m_staging; }

private:
    bool enterFolder(const FolderHandle &parent, const QString &name, FolderHandle &folder);

    const FolderHandle &m_staging;
    ZipFaultRecorder &m_faults;
    FolderHandle m_current;
    QString m_currentPath;
    bool m_created = false;
    bool m_kept = false;
};
