/*
 * Unpacks or measures a database archive through one extraction object that lives for a single
 * call. Both ways list and check the directory first. Unpacking then prepares the staged tree,
 * fills it from the archive or the installed files, and keeps it once nothing has failed. Its
 * parts share one fault recorder, whose outcome becomes the exit code.
 */
#include "DatabaseArchive.h"

#include "DatabaseMembers.h"
#include "InstalledTree.h"
#include "MemberUnpacking.h"
#include "StagedTree.h"
#include "ZipFaults.h"
#include "ZipRecordReader.h"

namespace {

// An archive fault breaks out to the last return, which also answers for a value outside the
// enumerators.
ExitCode exitCodeOf(ZipFaultSide outcome)
{
    switch (outcome) {
    case ZipFaultSide::ArchiveFault:
        break;
    case ZipFaultSide::OutputFault:
        return ExitCode::DatabaseError;
    case ZipFaultSide::Cancelled:
        return ExitCode::Cancelled;
    }
    return ExitCode::VerificationFailed;
}

// One extraction. Members are torn down in reverse order, so a failed run removes its staged db
// before the archive is closed.
class DatabaseExtraction
{
public:
    DatabaseExtraction(const FileHandle &archive, const FolderHandle &stagingFolder,
                       const QString &installedPath, ZipFault *fault,
                       const CancelCheck &cancelCheck)
        : m_archive(archive)
        , m_installedPath(installedPath)
        , m_faults(fault, cancelCheck)
        , m_reader(archive, m_faults)
        , m_members(m_faults)
        , m_tree(stagingFolder, m_faults)
    { }

    bool run(UnpackCounts &counts);
    // Reads and proves the directory only, and sums what the db members unpack to.
    bool measure(quint64 &unpackedBytes);
    ExitCode failure() const { return exitCodeOf(m_faults.outcome()); }

private:
    const FileHandle &m_archive;
    const QString m_installedPath;
    // Must stay declared before the reader, filter and tree: members are initialised in
    // declaration order, and those three are built with it.
    ZipFaultRecorder m_faults;
    ZipRecordReader m_reader;
    DatabaseMemberFilter m_members;
    StagedTree m_tree;
};

bool DatabaseExtraction::measure(quint64 &unpackedBytes)
{
    // The filter accumulates paths and sizes, so one object serves one listing; a second would
    // refuse the same paths as conflicting or duplicate.
    if (m_faults.cancelRequested() || !listDatabaseMembers(m_reader, m_members))
        return false;
    unpackedBytes = 0;
    // The sum cannot overflow: the filter has already held the total to MaxTotalSize.
    for (const DatabaseMember &member : m_members.members())
        unpackedBytes += member.entry.uncompressedSize;
    return true;
}

bool DatabaseExtraction::run(UnpackCounts &counts)
{
    // The whole directory is proved before the staging folder is touched.
    if (m_faults.cancelRequested() || !listDatabaseMembers(m_reader, m_members)
        || !m_tree.prepare())
        return false;
    // Open only while the members are unpacked: the swap moves the installed folder.
    const InstalledTree installed(m_installedPath);
    UnpackCounts made;
    const UnpackSource source { &m_archive, m_reader.size(), &m_members.members(), &installed };
    // Asking again catches a cancel that arrives after the last member, while the tree can still
    // be dropped.
    if (!unpackMembers(source, m_tree, m_faults, made) || m_faults.cancelRequested())
        return false;
    // An archive holding just db/readme.txt passes the listing but ends here.
    if (made.signatures == 0)
        return m_faults.archiveFault(ZipFault::NoSignatures);
    counts = made;
    // Has to come last, since a tree not yet kept is removed on destruction.
    m_tree.keep();
    return true;
}

} // namespace

ExitCode extractDatabaseArchive(const FileHandle &archive, const FolderHandle &stagingFolder,
                                const QString &installedPath, quint32 *signatureCount,
                                quint32 *reusedFiles, ZipFault *fault,
                                const CancelCheck &cancelCheck)
{
    if (signatureCount)
        *signatureCount = 0;
    if (reusedFiles)
        *reusedFiles = 0;
    if (fault)
        *fault = ZipFault::None;
    UnpackCounts counts;
    ExitCode status = ExitCode::Ok;
    {
        // The block destroys the extraction before the results are handed out, so failure() must
        // be read inside it.
        DatabaseExtraction extraction(archive, stagingFolder, installedPath, fault, cancelCheck);
        if (!extraction.run(counts))
            status = extraction.failure();
    }
    if (status == ExitCode::Ok && signatureCount)
        *signatureCount = counts.signatures;
    if (status == ExitCode::Ok && reusedFiles)
        *reusedFiles = counts.reusedFiles;
    return status;
}

bool measureDatabaseArchive(const FileHandle &archive, quint64 *unpackedBytes,
                            const CancelCheck &cancelCheck)
{
    const FolderHandle noStagingFolder; // measuring writes nothing
    DatabaseExtraction extraction(archive, noStagingFolder, QString(), nullptr, cancelCheck);
    // Unlike the optional results above, unpackedBytes must not be null.
    return extraction.measure(*unpackedBytes);
}
