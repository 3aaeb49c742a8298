#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"

#include <QByteArray>
#include <QString>

class QIODevice;
class QUrl;

struct FetchResult
{
    ExitCode code = ExitCode::Ok;
    int httpStatus = 0;
    QByteArray body;
    QString message;
};

// True for a valid address with a host and the scheme http or https: the only addresses the
// program requests.
bool isHttpAddress(const QUrl &url);

// The program's one HTTP(S) GET. With a sink the body is streamed into it; without one it is
// collected in FetchResult::body.
FetchResult fetchUrl(const UpdateOptions &options, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, QIODevice *sink = nullptr);
