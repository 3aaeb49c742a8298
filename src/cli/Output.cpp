/*
 * Turns text into UTF-8 bytes for a C stream; standardErrorLine only builds a string, which
 * callers then write.
 */
#include "Output.h"

#include <QByteArray>

void writeUtf8(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!bytes.isEmpty())
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QString standardErrorLine(const QString &text)
{
    return QStringLiteral("kiv-update: ") + text + QLatin1Char('\n');
}
