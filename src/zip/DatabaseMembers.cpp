// The filter that keeps the db members of a directory walk: their type, name encoding and sizes
// checked here, their paths by the path rules; and the walk that lists them.

#include "DatabaseMembers.h"

#include "CentralDirectoryWalk.h"
#include "DatabaseLayout.h"
#include "ZipFaults.h"
#include "ZipFormat.h"
#include "ZipRecordReader.h"

using namespace ZipFormat;

namespace {

// Comparing the whole first section keeps "dbx/a" out, while a bare "db" is let in.
QString firstSection(const QString &path)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.left(slash);
}

} // namespace

DatabaseMemberFilter::DatabaseMemberFilter(ZipFaultRecorder &faults)
    : m_faults(faults)
    , m_pathRules(faults)
{ }

bool DatabaseMemberFilter::accept(const ZipMember &entry)
{
    if (firstSection(entry.name) != DatabaseFolderName)
        return true;
    DatabaseMember member;
    member.path = entry.name;
    member.entry = entry;
    if (!checkType(member) || !checkEncoding(entry) || !checkSizes(member)
        || !m_pathRules.check(member))
        return false;
    m_members.push_back(member);
    return true;
}

// A folder may be marked by its name, its Unix mode or its MS-DOS attribute; the signs may not
// contradict each other, and anything that is neither a file nor a folder is refused.
bool DatabaseMemberFilter::checkType(DatabaseMember &member)
{
    const quint32 attributes = member.entry.externalAttributes;
    const quint32 unixType = (attributes >> 16) & UnixTypeMask;
    const bool folderByName = member.path.endsWith(QLatin1Char('/'));
    const bool folderByDos = attributes & DosDirectory;
    member.isDirectory = folderByName || unixType == UnixTypeDirectory || folderByDos;
    if ((unixType != 0 && unixType != UnixTypeDirectory && unixType != UnixTypeRegular)
        || (unixType == UnixTypeRegular && (folderByName || folderByDos))
        || (attributes & (DosDevice | DosReparsePoint)) || member.entry.unixSpecial)
        return m_faults.archiveFault(ZipFault::LinkOrDevice);
    return true;
}

bool DatabaseMemberFilter::checkEncoding(const ZipMember &entry)
{
    const bool deflated = entry.method == MethodDeflated;
    const bool plainStored = entry.method == MethodStored && !(entry.flags & FlagsDeflateOptions);
    if ((entry.flags & FlagsForbidden) || !(deflated || plainStored))
        return m_faults.archiveFault(ZipFault::EncryptedOrUnsupportedMember);
    return true;
}

bool DatabaseMemberFilter::checkSizes(const DatabaseMember &member)
{
    const ZipMember &entry = member.entry;
    if (entry.uncompressedSize > MaxMemberSize || entry.uncompressedSize > MaxTotalSize - m_total)
        return m_faults.archiveFault(ZipFault::ExceedsExtractionLimits);
    m_total += entry.uncompressedSize;
    if ((member.isDirectory && (entry.uncompressedSize != 0 || entry.crc != 0))
        || (entry.method == MethodStored && entry.compressedSize != entry.uncompressedSize))
        return m_faults.archiveFault(ZipFault::InvalidFolderOrStoredSize);
    return true;
}

bool listDatabaseMembers(ZipRecordReader &reader, DatabaseMemberFilter &members)
{
    ZipFaultRecorder &faults = reader.faults();
    if (!reader.open())
        return faults.archiveFault(ZipFault::CannotOpenArchive);
    if (reader.size() < MinArchiveSize || reader.size() > MaxArchiveSize)
        return faults.archiveFault(ZipFault::ArchiveSizeOutOfBounds);
    // The whole directory is proved before anything of it is used.
    const ZipMemberVisitor visit
        = [&members](const ZipMember &entry) { return members.accept(entry); };
    if (!walkCentralDirectory(reader, MaxArchiveEntries, visit))
        return false;
    if (members.members().empty())
        return faults.archiveFault(ZipFault::NoDatabaseFolder);
    return true;
}
