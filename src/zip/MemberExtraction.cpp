/*
 * Streams one archive member to a device and proves its size and CRC-32 on the way. The extractor
 * seeks to the member's data once, then a stream object loops: read a chunk, inflate it when the
 * member is deflated, check and write the result. Chunks are read from the archive's current file
 * position, so nothing else may move that position until the loop ends. The CRC is known to match
 * only after the last pass, so on false the device may already hold part or all of the output.
 */
#include "ArchiveExtractor.h"
#include "ZipFormat.h"

#include <QIODevice>
#include <zlib.h>

using namespace ZipFormat;

namespace {

// Owns a raw-deflate inflate stream and releases it on every way out.
class RawInflater
{
public:
    RawInflater() = default;
    // zlib's state belongs to one z_stream; a copy would end the same state twice.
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

    // Zeroed fields make zlib use its own allocator, and avail_in of 0 makes the first pass of
    // run() read a chunk.
    z_stream stream {};

private:
    bool m_initialised = false;
};

// One member on its way from the archive to the device, one pass of at most 64 KiB at a time.
// Memory is the two pass buffers and the inflate state, whatever the member's size.
class MemberStream
{
public:
    // The member is kept by reference and must outlive the stream. Stored data has no end marker,
    // so it counts as ended from the start.
    MemberStream(DatabaseArchiveExtractor &extractor, const ZipMember &member, QIODevice *device)
        : m_extractor(extractor)
        , m_member(member)
        , m_device(device)
        , m_deflated(member.method == ZipFormat::MethodDeflated)
        , m_remaining(member.compressedSize)
        , m_crc(quint32(crc32(0, nullptr, 0)))
        , m_streamEnded(!m_deflated)
    { }

    bool run();

private:
    bool fail(const char *text) { return m_extractor.recordFailure(QString::fromLatin1(text)); }
    bool readChunk();
    bool inflatePass(const char *&data, qint64 &length);
    bool deliver(const char *data, qint64 length);

    DatabaseArchiveExtractor &m_extractor;
    const ZipMember &m_member;
    QIODevice *m_device;
    const bool m_deflated;
    RawInflater m_inflater;
    QByteArray m_input;
    QByteArray m_output;
    quint64 m_remaining;
    quint64 m_produced = 0;
    quint32 m_crc;
    bool m_streamEnded;
};

bool MemberStream::readChunk()
{
    // With 150000 bytes remaining, the passes read 65536, 65536 and 18928. With none remaining,
    // nothing is read and inflate is called without input, which exposes a stream that lacks its
    // end.
    const qint64 length = qint64(qMin<quint64>(m_remaining, quint64(PassSize)));
    m_input.resize(int(length));
    if (length > 0 && m_extractor.archiveFile.read(m_input.data(), length) != length)
        return fail("Truncated ZIP member data.");
    m_remaining -= quint64(length);
    z_stream &stream = m_inflater.stream;
    // zlib reads straight from m_input, so the buffer must not be resized until avail_in is back
    // to 0.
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
    // Z_OK with neither output nor consumed input would repeat forever, so it counts as a fault.
    if (result == Z_STREAM_END)
        m_streamEnded = true;
    else if (result != Z_OK || (length == 0 && stream.avail_in == inputBefore))
        return fail("Invalid or truncated deflated ZIP member.");
    return true;
}

// The declared size is enforced before anything of the pass is written, so a member can never
// grow beyond what the directory walk admitted.
bool MemberStream::deliver(const char *data, qint64 length)
{
    // m_produced never exceeds the declared size, so the subtraction cannot wrap. With 100000
    // declared and 65536 produced, 34464 bytes still pass and 34465 fail.
    if (quint64(length) > m_member.uncompressedSize - m_produced)
        return fail("ZIP member expands beyond its declared size.");
    // Without a device the data is only verified.
    if (m_device && length > 0 && m_device->write(data, length) != length)
        return fail("Cannot write the staged database.");
    m_crc = quint32(crc32(m_crc, reinterpret_cast<const Bytef *>(data), uInt(length)));
    m_produced += quint64(length);
    return true;
}

bool MemberStream::run()
{
    if (m_deflated && !m_inflater.initialise())
        return fail("Cannot initialize ZIP decompression.");
    if (m_deflated)
        m_output.resize(PassSize);
    for (;;) {
        if (m_extractor.cancelRequested())
            return false;
        // One input chunk can fill several output passes, so a deflated member reads again only
        // once zlib has used up its input.
        if ((!m_deflated || m_inflater.stream.avail_in == 0) && !readChunk())
            return false;
        const char *data = m_input.constData();
        qint64 length = m_input.size();
        if (m_deflated && !inflatePass(data, length))
            return false;
        if (!deliver(data, length))
            return false;
        if (m_deflated && m_streamEnded) {
            // The deflate stream must end exactly where the compressed data does; bytes left over
            // in the file or in the buffer are refused.
            if (m_remaining != 0 || m_inflater.stream.avail_in != 0)
                return fail("ZIP member size or checksum verification failed.");
            break;
        }
        // Only stored members finish here, an empty one after a single zero-length pass. A
        // deflated member must reach its end marker.
        if (m_remaining == 0 && !m_deflated)
            break;
    }
    if (m_produced != m_member.uncompressedSize || m_crc != m_member.crc)
        return fail("ZIP member size or checksum verification failed.");
    return true;
}

} // namespace

bool DatabaseArchiveExtractor::extractMember(const ZipMember &member, QIODevice *device)
{
    if (!archiveFile.seek(qint64(member.dataOffset)))
        return recordFailure(QStringLiteral("Cannot read ZIP member data."));
    MemberStream stream(*this, member, device);
    return stream.run();
}
