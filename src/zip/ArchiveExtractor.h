#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>
#include <vector>

class QIODevice;

// One accepted archive member below db.
struct ZipMember
{
    QString path; // '/' separators; a folder entry's trailing '/' removed by the path rules
    quint64 dataOffset = 0; // first data byte (past local header, name and extra field)
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 crc = 0;
    quint16 flags = 0;
    quint16 method = 0;
    bool isDirectory = false;
};

// Extent of one local record: from its header to the first byte after its data and descriptor.
struct RecordSpan
{
    quint64 start = 0;
    quint64 end = 0;
};

// What the reader takes from one extra field area. Starts empty; the parser only sets.
struct ExtraFieldInfo
{
    QByteArray zip64Payload;
    bool unixSpecial = false;
};

// What the walk keeps of one central header besides the member candidate itself.
struct CentralEntryFields
{
    quint64 localOffset = 0;
    quint64 diskNumber = 0;
    quint32 externalAttributes = 0;
    bool zip64Sizes = false;
    bool unixSpecial = false;
};

// Carries one extraction of a database archive into a staging folder. Lives for one call of
// extractDatabaseArchive and is never copied. The archive is hostile input: every operation
// stops at the first fault, records one fixed sentence and returns false.
class DatabaseArchiveExtractor
{
public:
    DatabaseArchiveExtractor(const QString &archivePath, const QString &stagingFolder,
                             QString *message, const CancelCheck &check);
    DatabaseArchiveExtractor(const DatabaseArchiveExtractor &) = delete;
    DatabaseArchiveExtractor &operator=(const DatabaseArchiveExtractor &) = delete;

    // Failure reporting: stores the text, sets VerificationFailed and returns false so that a
    // check can end with `return recordFailure(...)`.
    bool recordFailure(const QString &text);
    // True (with "Cancelled" and status Cancelled) when the caller asks the run to stop.
    bool cancelRequested();

    // Record layer.
    bool readRecord(quint64 offset, qint64 length, QByteArray &out);
    static quint64 readLE64(const QByteArray &bytes, int position);
    bool locateCentralDirectory(quint64 &count, quint64 &size, quint64 &offset);
    bool parseExtraFields(const QByteArray &bytes, ExtraFieldInfo &info);
    bool checkLocalRecord(ZipMember &member, const QByteArray &rawName, bool centralZip64Sizes,
                          quint64 directoryOffset, quint64 &recordEnd, bool &localUnixSpecial);

    // Member path rules; may drop one trailing '/' from member.path.
    bool checkMemberPath(ZipMember &member);

    // Fills `members` with the accepted db members in directory order.
    bool readCentralDirectory();

    // Streams one member's data into device (null for a folder entry) and verifies it.
    bool extractMember(const ZipMember &member, QIODevice *device);

    // Staging driver.
    ExitCode runStagingSteps(quint32 &count);
    void tearDown();
    bool ensureStagedDirectories(const QString &folderPath);
    static bool isSignatureFile(const QString &memberPath);

    QFile archiveFile;
    QString stagingPath;
    QString *errorText;
    const CancelCheck &cancelCheck;
    qint64 archiveBytes = 0;
    ExitCode status = ExitCode::VerificationFailed;
    bool stagedDbCreated = false;
    bool finished = false;
    std::vector<ZipMember> members;

    // Path tables. A prefix is keyed by the node of its parent prefix and the folded text of its
    // last segment, which names the same entry as the folded text of the whole prefix (a '/'
    // never composes or folds with its neighbours) while keeping the tables proportional to the
    // names rather than to the square of their depth.
    QHash<QString, int> exactPrefixes; // parent node + '/' + folded segment -> node
    std::vector<QString> prefixSegments; // node -> exact text of its last segment
    QSet<int> directoryKeys; // nodes used as folders
    QSet<int> memberKeys; // nodes that are complete member paths

private:
    bool readEndRecord(QByteArray &tail, int &position);
    bool readZip64End(const QByteArray &locator, quint64 endOffset, quint64 &count, quint64 &size,
                      quint64 &offset, quint64 &recordStart);
    bool readCentralEntry(quint64 &position, quint64 directoryEnd, quint64 directoryOffset,
                          std::vector<RecordSpan> &spans, quint64 &total);
    bool checkDescriptor(const ZipMember &member, bool wide, quint64 directoryOffset,
                         quint64 &recordEnd);
    bool applyCentralZip64(ZipMember &member, CentralEntryFields &fields,
                           const QByteArray &payload);
    bool acceptCentralEntry(ZipMember &member, const QByteArray &rawName,
                            const CentralEntryFields &fields, quint64 directoryOffset,
                            std::vector<RecordSpan> &spans, quint64 &total);
    bool acceptDbMember(ZipMember &member, const CentralEntryFields &fields, quint64 &total);
    bool checkSegment(const QString &segment);
    bool registerPrefix(int &node, const QString &segment, bool usedAsFolder, bool last);
    bool prepareStagingFolder();
    bool extractOneMember(const ZipMember &member, quint32 &count);
};
