#pragma once

#include "core/Progress.h"

#include <QString>
#include <QStringList>

// Takes the process's progress reports while it lives and writes each down as a short text:
// "phase 1", "bytes 100 of 200", "file".
class RecordingProgressSink : public ProgressSink
{
public:
    RecordingProgressSink() { installProgressSink(this); }
    ~RecordingProgressSink() override { installProgressSink(nullptr); }
    RecordingProgressSink(const RecordingProgressSink &) = delete;
    RecordingProgressSink &operator=(const RecordingProgressSink &) = delete;

    void phaseStarted(ProgressPhase phase) override
    {
        events.append(QStringLiteral("phase %1").arg(int(phase)));
    }
    void bytesReceived(qint64 received, qint64 total) override
    {
        events.append(QStringLiteral("bytes %1 of %2").arg(received).arg(total));
    }
    void fileUnpacked() override { events.append(QStringLiteral("file")); }

    QStringList events;
};
