// The second look at a staged database: the tree the db members describe, taken from the very
// listing the extraction unpacked, and a walk of the staged tree against it, folder by folder.

#include "StagedTreeCheck.h"

#include "DatabaseLayout.h"
#include "DatabaseMembers.h"
#include "ZipRecordReader.h"

#include <QStringList>
#include <algorithm>
#include <map>
#include <vector>
#include <zlib.h>

namespace {

// Large enough that a file of a few megabytes costs a few reads, small enough that a cancel is
// heard within a block.
constexpr qint64 ReadBlock = 1024 * 1024;

// One entry that the extraction makes in a folder.
struct ExpectedEntry
{
    QString name;
    bool isFolder = false;
    quint64 size = 0;
    quint32 crc = 0;
};

// A folder's expected entries by their names as the file system holds them, which is the order
// its listing is compared in.
using ExpectedFolder = std::map<QByteArray, ExpectedEntry>;

// Every folder of the tree by its path below the db folder (the db folder itself: empty), the
// implied ones included. In this order a folder comes before the folders inside it.
using ExpectedTree = std::map<QString, ExpectedFolder>;

QString joined(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// Adds the member's path, below db, with every folder on the way to it. The path rules have
// refused two members at one path and a file used as a folder, so nothing here can clash.
void addMember(ExpectedTree &tree, const DatabaseMember &member)
{
    QStringList segments = member.path.split(QLatin1Char('/'));
    segments.removeFirst(); // db, the folder the check starts from
    QString folder;
    tree[folder];
    for (int i = 0; i < segments.size(); ++i) {
        ExpectedEntry entry;
        entry.name = segments.at(i);
        entry.isFolder = i < segments.size() - 1 || member.isDirectory;
        if (!entry.isFolder) {
            entry.size = member.entry.uncompressedSize;
            entry.crc = member.entry.crc;
        }
        tree[folder][nativeEntryName(entry.name)] = entry;
        folder = joined(folder, entry.name);
        if (entry.isFolder)
            tree[folder];
    }
}

ExpectedTree expectedTreeOf(const std::vector<DatabaseMember> &members)
{
    ExpectedTree tree;
    for (const DatabaseMember &member : members)
        addMember(tree, member);
    return tree;
}

// The walk of the staged tree against the expected one; it stops at the first difference.
// Each folder is opened from the db folder one level at a time, as the extraction made it, so
// that a deep tree holds no more than two folders open at once.
class TreeComparison
{
public:
    TreeComparison(const FolderHandle &databaseFolder, const CancelCheck &cancelCheck)
        : m_root(databaseFolder)
        , m_cancelCheck(cancelCheck)
    { }

    ExitCode run(const ExpectedTree &tree);
    const QString &difference() const { return m_difference; }

private:
    ExitCode checkFolder(const QString &path, const ExpectedFolder &expected);
    ExitCode checkEntries(const FolderHandle &folder, const QString &path,
                          QVector<FolderEntry> &entries, const ExpectedFolder &expected);
    ExitCode checkEntry(const FolderHandle &folder, const QString &path, const FolderEntry &found,
                        const ExpectedEntry &expected);
    ExitCode checkFile(const FolderHandle &folder, const QString &path,
                       const ExpectedEntry &expected);
    ExitCode openFolder(const QString &path, FolderHandle &folder);
    ExitCode differsAt(const QString &path);

    const FolderHandle &m_root;
    const CancelCheck &m_cancelCheck;
    QByteArray m_block;
    QString m_difference;
};

ExitCode TreeComparison::differsAt(const QString &path)
{
    m_difference = path;
    return ExitCode::VerificationFailed;
}

ExitCode TreeComparison::run(const ExpectedTree &tree)
{
    for (const auto &folder : tree) {
        const ExitCode status = checkFolder(folder.first, folder.second);
        if (status != ExitCode::Ok)
            return status;
    }
    return ExitCode::Ok;
}

ExitCode TreeComparison::checkFolder(const QString &path, const ExpectedFolder &expected)
{
    if (isCancelled(m_cancelCheck))
        return ExitCode::Cancelled;
    FolderHandle folder;
    const ExitCode opened = openFolder(path, folder);
    if (opened != ExitCode::Ok)
        return opened;
    const FolderHandle &listed = path.isEmpty() ? m_root : folder;
    QVector<FolderEntry> entries;
    if (!listed.listEntries(&entries))
        return ExitCode::DatabaseError;
    return checkEntries(listed, path, entries, expected);
}

// The folder above was listed before, so a folder that cannot be entered now has been changed
// meanwhile: a link or another entry in its place is a difference, like one that has gone.
ExitCode TreeComparison::openFolder(const QString &path, FolderHandle &folder)
{
    if (path.isEmpty())
        return ExitCode::Ok;
    const FolderHandle *parent = &m_root;
    FolderHandle level;
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        FolderHandle next;
        switch (parent->openFolder(segment, next)) {
        case FolderHandle::Open::Opened:
            break;
        case FolderHandle::Open::Missing:
        case FolderHandle::Open::NotAFolder:
            return differsAt(path);
        case FolderHandle::Open::Failed:
            return ExitCode::DatabaseError;
        }
        level = std::move(next);
        parent = &level;
    }
    folder = std::move(level);
    return ExitCode::Ok;
}

// The listing and the expected entries, both in the order of their names, are merged: a name on
// one side only is an entry too many or one missing, whichever comes first.
ExitCode TreeComparison::checkEntries(const FolderHandle &folder, const QString &path,
                                      QVector<FolderEntry> &entries, const ExpectedFolder &expected)
{
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    auto wanted = expected.begin();
    for (const FolderEntry &found : entries) {
        if (wanted != expected.end() && wanted->first < found.name)
            return differsAt(joined(path, wanted->second.name));
        if (wanted == expected.end() || found.name < wanted->first)
            return differsAt(joined(path, entryNameText(found.name)));
        const ExitCode status = checkEntry(folder, path, found, wanted->second);
        if (status != ExitCode::Ok)
            return status;
        ++wanted;
    }
    if (wanted != expected.end())
        return differsAt(joined(path, wanted->second.name));
    return ExitCode::Ok;
}

// A folder's own entries are compared when its turn comes.
ExitCode TreeComparison::checkEntry(const FolderHandle &folder, const QString &path,
                                    const FolderEntry &found, const ExpectedEntry &expected)
{
    if (expected.isFolder)
        return found.isFolder ? ExitCode::Ok : differsAt(joined(path, expected.name));
    if (!found.isRegularFile)
        return differsAt(joined(path, expected.name));
    return checkFile(folder, path, expected);
}

ExitCode TreeComparison::checkFile(const FolderHandle &folder, const QString &path,
                                   const ExpectedEntry &expected)
{
    if (isCancelled(m_cancelCheck))
        return ExitCode::Cancelled;
    const QString filePath = joined(path, expected.name);
    FileHandle file;
    FileStatus status;
    if (!folder.openToRead(expected.name, file) || !file.status(&status))
        return ExitCode::DatabaseError;
    if (!status.isRegularFile || quint64(status.size) != expected.size)
        return differsAt(filePath);
    if (m_block.isEmpty())
        m_block.resize(int(ReadBlock));
    uLong crc = crc32(0, nullptr, 0);
    for (qint64 offset = 0; offset < status.size; offset += ReadBlock) {
        if (offset > 0 && isCancelled(m_cancelCheck))
            return ExitCode::Cancelled;
        const qint64 length = std::min(ReadBlock, status.size - offset);
        if (!file.readAt(offset, m_block.data(), length))
            return ExitCode::DatabaseError;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(m_block.constData()), uInt(length));
    }
    return quint32(crc) == expected.crc ? ExitCode::Ok : differsAt(filePath);
}

ExitCode exitCodeOf(ZipFaultSide outcome)
{
    return outcome == ZipFaultSide::Cancelled ? ExitCode::Cancelled : ExitCode::VerificationFailed;
}

} // namespace

ExitCode checkStagedDatabase(const FileHandle &archive, const FolderHandle &databaseFolder,
                             QString *difference, const CancelCheck &cancelCheck)
{
    if (difference)
        difference->clear();
    ZipFaultRecorder faults(nullptr, cancelCheck);
    ZipRecordReader reader(archive, faults);
    DatabaseMemberFilter members(faults);
    if (faults.cancelRequested() || !listDatabaseMembers(reader, members))
        return exitCodeOf(faults.outcome());
    if (!databaseFolder.isOpen())
        return ExitCode::DatabaseError;
    TreeComparison comparison(databaseFolder, cancelCheck);
    const ExitCode status = comparison.run(expectedTreeOf(members.members()));
    if (status == ExitCode::VerificationFailed && difference)
        *difference = comparison.difference();
    return status;
}
