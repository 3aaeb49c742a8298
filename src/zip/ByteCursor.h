#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.

#include <QByteArray>
#include <QtEndian>

// Consumes little-endian fields from a record that has already been read whole. Reading past the
// end yields 0 instead of touching memory outside the record; callers size their reads so that
// this never happens for a valid record.
class ByteCursor
{
public:
    explicit ByteCursor(const QByteArray &bytes, int position = 0)
        : m_bytes(bytes)
        , m_position(position)
    { }
    // The cursor keeps a reference, so it must never outlive the record it reads.
    ByteCursor(QByteArray &&, int = 0) = delete;

    quint16 read16() { return take<quint16>(); }
    quint32 read32() { return take<quint32>(); }
    quint64 read64() { return take<quint64>(); }
    void skip(int count) { m_position += count; }
    int position() const { return m_position; }
    int remaining() const { return m_bytes.size() - m_position; }

private:
    template<typename T> T take()
    {
        if (m_position < 0 || remaining() < int(sizeof(T))) {
            m_position = m_bytes.size();
            return 0;
        }
        const T value = qFromLittleEndian<T>(m_bytes.constData() + m_position);
        m_position += int(sizeof(T));
        return value;
    }

    const QByteArray &m_bytes;
    int m_position;
};
