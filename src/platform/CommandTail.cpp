// The end of a command's output, shared by the Unix and Windows runners.

#include "CommandTail.h"

#include "ShellCommand.h"

void CommandTail::append(const QByteArray &piece)
{
    m_kept.append(piece);
    // One byte more than the tail is kept, so that text() can tell a cut at a line start.
    if (m_kept.size() > 2 * (MaxCommandTail + 1))
        m_kept.remove(0, m_kept.size() - (MaxCommandTail + 1));
}

QByteArray CommandTail::text() const
{
    if (m_kept.size() <= MaxCommandTail)
        return m_kept;
    int cut = m_kept.size() - MaxCommandTail;
    if (m_kept.at(cut - 1) != '\n') {
        const int lineEnd = m_kept.indexOf('\n', cut);
        if (lineEnd >= 0 && lineEnd + 1 < m_kept.size())
            cut = lineEnd + 1;
    }
    return m_kept.mid(cut);
}
