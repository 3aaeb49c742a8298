#include "MemberStream.h"

#include "ZipFormat.h"
#include "ZipMember.h"
#include "ZipRecordReader.h"

#include <QByteArray>
#include <zlib.h>

using namespace ZipFormat;

namespace {

// Owns a raw-deflate inflate stream and releases it on every way out.
class RawInflater
{
public:
    RawInflater() = default;
    RawInflater(const RawInflater &) = delete;
    RawInflater &operator=(const RawInflater &) = delete;
    ~RawInflater()
    {
        if (m_initialised)
            inflateEnd(&stream);
    }

    // Window bits -15: a 32 KiB window and no zlib or gzip header, as ZIP stores deflate data.
    bool initialise()
    {
        m_initialised = inflateInit2(&stream, -15) == Z_OK;
        return m_initialised;
    }

    z_stream stream {};

private:
    bool m_initialised = false;
};

// One member on its way from the archive to the device, one pass of at most 64 KiB at a time.
// Memory is the two pass buffers and the inflate state, whatever the member's size.
class MemberStream
{
public:
    MemberStream(ZipRecordReader &reader, const ZipMember &entry, const ZipByteSink &sink)
        : m_reader(reader)
        , m_entry(entry)
        , m_sink(sink)
        , m_deflated(entry.method == ZipFormat::MethodDeflated)
        , m_position(entry.dataOffset)
        , m_remaining(entry.compressedSize)
        , m_crc(quint32(crc32(0, nullptr, 0)))
        , m_streamEnded(!m_deflated)
    { }

    bool run();

private:
    bool fail(ZipFault fault)
    {
        return m_reader.faults().archiveFault(fault);
    }
    bool readChunk();
    bool inflatePass(const char *&data, qint64 &length);
    bool deliver(const char *data, qint64 length);

    ZipRecordReader &m_reader;
    const ZipMember &m_entry;
    const ZipByteSink &m_sink;
    const bool m_deflated;
    RawInflater m_inflater;
    QByteArray m_input;
    QByteArray m_output;
    quint64 m_position;
    quint64 m_remaining;
    quint64 m_produced = 0;
    quint32 m_crc;
    bool m_streamEnded;
};

bool MemberStream::readChunk()
{
    const qint64 length = qint64(qMin<quint64>(m_remaining, quint64(PassSize)));
    m_input.resize(int(length));
    if (!m_reader.readData(m_position, length, m_input.data()))
        return fail(ZipFault::TruncatedMemberData);
    m_position += quint64(length);
    m_remaining -= quint64(length);
    z_stream &stream = m_inflater.stream;
    stream.next_in = reinterpret_cast<Bytef *>(m_input.data());
    stream.avail_in = uInt(length);
    return true;
}

bool MemberStream::inflatePass(const char *&data, qint64 &length)
{
    z_stream &stream = m_inflater.stream;
    const uInt inputBefore = stream.avail_in;
    stream.next_out = reinterpret_cast<Bytef *>(m_output.data());
    stream.avail_out = uInt(m_output.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    length = qint64(m_output.size()) - qint64(stream.avail_out);
    data = m_output.constData();
    if (result == Z_STREAM_END)
        m_streamEnded = true;
    else if (result != Z_OK || (length == 0 && stream.avail_in == inputBefore))
        return fail(ZipFault::InvalidDeflatedData);
    return true;
}

// The declared size is enforced before anything of the pass is written, so an entry can never
// grow beyond what its caller admitted.
bool MemberStream::deliver(const char *data, qint64 length)
{
    if (quint64(length) > m_entry.uncompressedSize - m_produced)
        return fail(ZipFault::MemberExpandsBeyondSize);
    if (m_sink && length > 0 && !m_sink(data, length))
        return false;
    m_crc = quint32(crc32(m_crc, reinterpret_cast<const Bytef *>(data), uInt(length)));
    m_produced += quint64(length);
    return true;
}

bool MemberStream::run()
{
    if (m_entry.method != ZipFormat::MethodStored && !m_deflated)
        return fail(ZipFault::UnsupportedCompression);
    if (m_deflated && !m_inflater.initialise())
        return fail(ZipFault::CannotInitializeInflate);
    if (m_deflated)
        m_output.resize(PassSize);
    for (;;) {
        if (m_reader.faults().cancelRequested())
            return false;
        if ((!m_deflated || m_inflater.stream.avail_in == 0) && !readChunk())
            return false;
        const char *data = m_input.constData();
        qint64 length = m_input.size();
        if (m_deflated && !inflatePass(data, length))
            return false;
        if (!deliver(data, length))
            return false;
        if (m_deflated && m_streamEnded) {
            if (m_remaining != 0 || m_inflater.stream.avail_in != 0)
                return fail(ZipFault::SizeOrChecksumMismatch);
            break;
        }
        if (m_remaining == 0 && !m_deflated)
            break;
    }
    if (m_produced != m_entry.uncompressedSize || m_crc != m_entry.crc)
        return fail(ZipFault::SizeOrChecksumMismatch);
    return true;
}

} // namespace

bool streamMember(ZipRecordReader &reader, const ZipMember &entry, const ZipByteSink &sink)
{
    // Reads go to offsets the walk proved to lie in front of the directory; one that does not is
    // a caller's mistake, refused rather than followed.
    if (entry.dataOffset > quint64(reader.size()))
        return reader.faults().archiveFault(ZipFault::CannotReadMemberData);
    MemberStream stream(reader, entry, sink);
    return stream.run();
}
