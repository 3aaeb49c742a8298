#pragma once

// The end of a command's output, as both systems' runners keep it: only the last MaxCommandTail
// bytes, so that a command that writes without end cannot fill the memory.

#include <QByteArray>

class CommandTail
{
public:
    void append(const QByteArray &piece);
    // At most MaxCommandTail bytes, starting at a line where the cut fell inside one and a later
    // line starts within them.
    QByteArray text() const;

private:
    QByteArray m_kept;
};
