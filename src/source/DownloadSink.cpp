// The file sink: each block written at its place in the file, then handed to the digest.

#include "DownloadSink.h"

#include "platform/FileAccess.h"

HashingFileSink::HashingFileSink(FileHandle &file, bool withSha256)
    : m_file(file)
    , m_digest(withSha256)
{ }

HashingFileSink::~HashingFileSink() = default;

bool HashingFileSink::write(const QByteArray &block)
{
    if (!m_file.writeAt(m_digest.size(), block.constData(), block.size()))
        return false;
    m_digest.add(block);
    return true;
}

bool HashingFileSink::restart()
{
    m_digest.reset();
    return m_file.resize(0);
}
