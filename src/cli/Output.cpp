/*
 * Encodes text as UTF-8 for a C stream, then passes the same QString to one process-wide callback,
 * which stays empty until setOutputCopy fills it.
 */
#include "Output.h"

#include <QByteArray>

namespace {

// The process's one output copy; only the main thread writes output.
OutputCopy &outputCopy()
{
    static OutputCopy copy;
    return copy;
}

} // namespace

void writeToTerminal(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    if (!bytes.isEmpty())
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

void writeUtf8(std::FILE *stream, const QString &text)
{
    writeToTerminal(stream, text);
    // Runs whatever fwrite returned, so the copy also gets text that the stream failed to take.
    copyOutput(stream, text);
}

void setOutputCopy(OutputCopy copy)
{
    outputCopy() = std::move(copy);
}

void copyOutput(std::FILE *stream, const QString &text)
{
    // Calling an empty std::function throws std::bad_function_call, hence the first test.
    if (outputCopy() && !text.isEmpty())
        outputCopy()(stream, text);
}

QString standardErrorLine(const QString &text)
{
    return QStringLiteral("kiv-update: ") + text + QLatin1Char('\n');
}
