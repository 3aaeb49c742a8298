// The staged tree's folders and files, each made, written and removed through the open folder
// above it; the staged db folder is removed again unless the extraction finished.

#include "StagedTree.h"

#include "DatabaseLayout.h"
#include "InstalledTree.h"
#include "ZipFaults.h"
#include "ZipFormat.h"

#include <QVector>

namespace {

// Removes everything this extraction made below folder, entry by entry from the folder's handle;
// a link is removed as the entry it is, never followed.
void removeContents(const FolderHandle &folder)
{
    QVector<FolderEntry> entries;
    folder.listEntries(&entries);
    for (const FolderEntry &entry : entries) {
        FolderHandle child;
        if (!entry.isFolder || folder.openFolder(entry.name, child) != FolderHandle::Open::Opened) {
            folder.removeEntry(entry.name);
            continue;
        }
        removeContents(child);
        child = FolderHandle(); // Windows removes no folder that is still open
        folder.removeEmptyFolder(entry.name);
    }
}

// Small enough that the device is kept busy while a large member is inflated, large enough that
// the calls cost nothing next to the data; small members never reach it.
constexpr qint64 WriteBackStep = 2 * 1024 * 1024;

} // namespace

StagedFile::StagedFile(ZipFaultRecorder &faults)
    : m_faults(faults)
{ }

bool StagedFile::write(const char *data, qint64 length)
{
    const ZipFault failure = ZipFault::CannotWriteStagedDatabase;
    if (m_buffer.size() + length <= ZipFormat::PassSize) {
        m_buffer.append(data, int(length));
        return true;
    }
    if (!writeOut(m_buffer.constData(), m_buffer.size()))
        return m_faults.outputFault(failure);
    m_buffer.clear();
    if (length >= ZipFormat::PassSize)
        return writeOut(data, length) || m_faults.outputFault(failure);
    m_buffer.append(data, int(length));
    return true;
}

bool StagedFile::writeOut(const char *data, qint64 length)
{
    if (!m_handle.writeAll(data, length))
        return false;
    m_written += length;
    if (m_written - m_writeBackFrom >= WriteBackStep) {
        m_handle.startWriteBack(m_writeBackFrom, m_written - m_writeBackFrom);
        m_writeBackFrom = m_written;
    }
    return true;
}

bool StagedFile::finish()
{
    const bool written = writeOut(m_buffer.constData(), m_buffer.size());
    m_buffer.clear();
    if (!m_handle.close() || !written)
        return m_faults.outputFault(ZipFault::CannotFinishStagedFile);
    return true;
}

StagedTree::StagedTree(const FolderHandle &stagingFolder, ZipFaultRecorder &faults)
    : m_staging(stagingFolder)
    , m_faults(faults)
{ }

StagedTree::~StagedTree()
{
    m_current = FolderHandle();
    if (!m_created || m_kept)
        return;
    FolderHandle db;
    if (m_staging.openFolder(DatabaseFolderName, db) == FolderHandle::Open::Opened) {
        removeContents(db);
        db = FolderHandle();
        m_staging.removeEmptyFolder(DatabaseFolderName);
    }
}

// The staging folder must be ours alone and empty: nothing in it was put there by anyone else.
bool StagedTree::prepare()
{
    QVector<FolderEntry> entries;
    if (!m_staging.isOpen() || !m_staging.listEntries(&entries))
        return m_faults.outputFault(ZipFault::CannotCreateStagedDatabase);
    if (!entries.isEmpty())
        return m_faults.outputFault(ZipFault::StagingFolderNotEmpty);
    if (m_staging.makePrivateFolder(DatabaseFolderName) != FolderHandle::Creation::Created)
        return m_faults.outputFault(ZipFault::CannotCreateStagedDatabase);
    m_created = true;
    return true;
}

// Opens the folder name in parent, making it when it is missing.
bool StagedTree::enterFolder(const FolderHandle &parent, const QString &name, FolderHandle &folder)
{
    FolderHandle::Open opened = parent.openFolder(name, folder);
    if (opened == FolderHandle::Open::Missing) {
        // Another thread filling the same tree may make the folder first; what counts is that a
        // folder, and not a link, stands there afterwards.
        parent.makeFolder(name);
        opened = parent.openFolder(name, folder);
    }
    switch (opened) {
    case FolderHandle::Open::Opened:
        return true;
    case FolderHandle::Open::NotAFolder:
        return m_faults.outputFault(ZipFault::UnsafeStagedFolder);
    case FolderHandle::Open::Missing:
    case FolderHandle::Open::Failed:
        break;
    }
    return m_faults.outputFault(ZipFault::CannotCreateStagedFolder);
}

bool StagedTree::ensureFolders(const QString &folderPath)
{
    const QStringList segments = folderPath.split(QLatin1Char('/'));
    // Members come folder by folder, so the folder of the last one is usually the one needed.
    if (folderPath == m_currentPath && m_current.isOpen()) {
        for (int i = 0; i < segments.size(); ++i) {
            if (m_faults.cancelRequested())
                return false;
        }
        return true;
    }
    m_current = FolderHandle();
    m_currentPath.clear();
    FolderHandle level;
    const FolderHandle *parent = &m_staging;
    for (const QString &segment : segments) {
        if (m_faults.cancelRequested())
            return false;
        FolderHandle next;
        if (!enterFolder(*parent, segment, next))
            return false;
        level = std::move(next);
        parent = &level;
    }
    m_current = std::move(level);
    m_currentPath = folderPath;
    return true;
}

// New-only creation fails on any existing entry, a link included, so nothing is followed.
bool StagedTree::createFile(const QString &name, StagedFile &file)
{
    switch (m_current.createFile(name, file.m_handle)) {
    case FolderHandle::Creation::Created:
        return true;
    case FolderHandle::Creation::Exists:
        return m_faults.archiveFault(ZipFault::WouldOverwriteStagedFile);
    case FolderHandle::Creation::Failed:
        break;
    }
    return m_faults.outputFault(ZipFault::CannotCreateStagedFile);
}

bool StagedTree::linkInstalledFile(const InstalledFile &file, const QString &name)
{
    return m_current.linkFile(*file.folder, file.name, file.handle, name);
}
