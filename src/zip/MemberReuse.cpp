#include "MemberReuse.h"

#include "DatabaseMembers.h"
#include "InstalledTree.h"
#include "MemberStream.h"
#include "StagedTree.h"
#include "ZipFormat.h"
#include "ZipRecordReader.h"

#include <QByteArray>
#include <cstring>

namespace {

bool writeMember(ZipRecordReader &reader, const ZipMember &entry, const QString &name,
                 StagedTree &tree)
{
    StagedFile file(reader.faults());
    if (!tree.createFile(name, file))
        return false;
    const ZipByteSink sink
        = [&file](const char *data, qint64 length) { return file.write(data, length); };
    return streamMember(reader, entry, sink) && file.finish();
}

// Takes a member's output pass by pass and compares it with the installed file, each byte of
// which is read once. The output is kept while it fits in one pass, so that a small member that
// turns out to differ is written from it without being inflated again; once the two differ, the
// rest goes on into a new staged file. A large member that differs after its first pass stops
// the stream instead (nothing of it is kept) and is streamed again into a new file.
class ReuseComparison
{
public:
    ReuseComparison(const FileHandle &installed, const QString &name, StagedTree &tree,
                    ZipFaultRecorder &faults)
        : m_installed(installed)
        , m_name(name)
        , m_tree(tree)
        , m_file(faults)
    { }

    bool take(const char *data, qint64 length)
    {
        if (m_state == State::Writing)
            return m_file.write(data, length);
        if (matches(data, length)) {
            keep(data, length);
            m_compared += length;
            return true;
        }
        if (!keptAll()) {
            m_state = State::StreamAgain;
            return false; // no fault: the caller streams the member again
        }
        m_state = State::Writing;
        return writeKept() && m_file.write(data, length);
    }

    // After a stream that ended early, whether it ended for want of the output it did not keep.
    bool mustStreamAgain() const { return m_state == State::StreamAgain; }
    // After a stream that ran to its end: every byte was the installed file's.
    bool isSame() const { return m_state == State::Same; }
    bool keptAll() const { return qint64(m_kept.size()) == m_compared; }
    // Finishes the staged file that the output went to, or writes the kept output, the whole
    // member, when the installed file was the same but could not be linked.
    bool finish() { return (m_state == State::Writing || writeKept()) && m_file.finish(); }

private:
    enum class State { Same, Writing, StreamAgain };

    bool matches(const char *data, qint64 length)
    {
        m_installedPiece.resize(int(length));
        return m_installed.readAt(m_compared, m_installedPiece.data(), length)
            && std::memcmp(m_installedPiece.constData(), data, size_t(length)) == 0;
    }

    void keep(const char *data, qint64 length)
    {
        if (keptAll() && m_compared + length <= ZipFormat::PassSize)
            m_kept.append(data, int(length));
    }

    bool writeKept()
    {
        m_state = State::Writing;
        return m_tree.createFile(m_name, m_file) && m_file.write(m_kept.constData(), m_kept.size());
    }

    const FileHandle &m_installed;
    const QString &m_name;
    StagedTree &m_tree;
    StagedFile m_file;
    State m_state = State::Same;
    qint64 m_compared = 0;
    QByteArray m_kept;
    QByteArray m_installedPiece;
};

} // namespace

bool stageFileMember(ZipRecordReader &reader, const DatabaseMember &member, const QString &name,
                     StagedTree &tree, InstalledFolders &installed, bool *reused)
{
    *reused = false;
    InstalledFile file;
    if (!installed.openFile(member.path, member.entry.uncompressedSize, file))
        return writeMember(reader, member.entry, name, tree);
    ReuseComparison comparison(file.handle, name, tree, reader.faults());
    const ZipByteSink sink
        = [&comparison](const char *data, qint64 length) { return comparison.take(data, length); };
    if (!streamMember(reader, member.entry, sink))
        return comparison.mustStreamAgain() && writeMember(reader, member.entry, name, tree);
    if (comparison.isSame()) {
        *reused = tree.linkInstalledFile(file, name);
        if (*reused)
            return true;
        if (!comparison.keptAll())
            return writeMember(reader, member.entry, name, tree);
    }
    return comparison.finish();
}
