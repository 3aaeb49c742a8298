#include "DownloadSink.h"

#include <QFileDevice>

HashingFileSink::HashingFileSink(QFileDevice &file, bool withSha256)
    : m_file(file)
    , m_withSha256(withSha256)
{ }

bool HashingFileSink::write(const QByteArray &block)
{
    if (m_file.write(block) != block.size())
        return false;
    m_md5.addData(block);
    if (m_withSha256)
        m_sha256.addData(block);
    m_written += block.size();
    return true;
}

bool HashingFileSink::restart()
{
    m_md5.reset();
    m_sha256.reset();
    m_written = 0;
    return m_file.resize(0) && m_file.seek(0);
}

QString HashingFileSink::md5() const
{
    return QString::fromLatin1(m_md5.result().toHex());
}

QString HashingFileSink::sha256() const
{
    return m_withSha256 ? QString::fromLatin1(m_sha256.result().toHex()) : QString();
}
