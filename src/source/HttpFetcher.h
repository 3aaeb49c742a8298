#pragma once

// The program's HTTP(S) requests as other layers call them: what a fetch gives back, and the
// fetch functions for a body, a REST API document, a byte range and the headers alone.

#include "ByteRanges.h"
#include "DownloadSink.h"
#include "FetchSettings.h"
#include "SourceFaults.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"

#include <QByteArray>
#include <QString>
#include <memory>

class QNetworkAccessManager;
class QUrl;

// Whether a cache on the way (a proxy's) may answer a request from what it holds, or must have
// the server itself answer it ("Cache-Control: no-cache", and "Pragma: no-cache" for caches that
// know only HTTP/1.0).
enum class CacheUse { Allowed, Revalidate };

struct FetchResult
{
    ExitCode code = ExitCode::Ok;
    int httpStatus = 0;
    QByteArray body;
    SourceFault fault = SourceFault::None; // how the call ended early; None when it did not
    QStringList details; // what the fault names
    bool tokenSent = false; // the last request carried the API token
    // A conditional request answered "304 Not Modified": what the caller kept still holds.
    bool notModified = false;
    // The validators of a successful answer, for a later conditional request; empty: none.
    QByteArray etag;
    QByteArray lastModified;
    // When the answer says its body last changed (Last-Modified, strong or not), in seconds since
    // 1970 UTC; 0: it does not say.
    quint64 modifiedTime = 0;
    // Of an answer to a range request: the bytes it holds, as proved against what was asked.
    ContentRange contentRange;
    // A range request was answered with the whole file, which went to the whole-file sink.
    bool wholeFile = false;
    // The address that gave the last answer, after the redirects that led there.
    QString finalAddress;
    // Of a call that failed at a request: where and why (RequestFailure); the outcome carries it
    // as its detail. None for a call that succeeded, was cancelled or never sent a request.
    Outcome failureDetail;

    Outcome outcome() const { return withDetail(sourceOutcome(fault, details), failureDetail); }
};

// True for a valid address with a host and the scheme http or https: the only addresses the
// program requests.
bool isHttpAddress(const QUrl &url);

// The program's one HTTP(S) GET. With a sink the body is streamed into it; without one it is
// collected in FetchResult::body.
FetchResult fetchUrl(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, DownloadSink *sink = nullptr,
                     CacheUse cacheUse = CacheUse::Allowed);

// What a client kept of an earlier answer to ask whether it still holds (If-None-Match,
// If-Modified-Since), and the address that gave that answer; a request without either is a plain
// one.
struct DocumentValidators
{
    QByteArray etag;
    QByteArray lastModified;
    QString address;

    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// The same for a REST API document: the API token of the settings goes along, but only to the
// address's own scheme, host and port, and only over https or, over plain http, straight to a
// loopback address (never through a proxy). With validators the request to their address is
// conditional, wherever it comes in the chain of redirects, and a "304 Not Modified" to it ends
// the call as a success with notModified set and no body; a request to any other address is a
// plain one, to which a 304 is an error, as the validators vouch for nothing there.
FetchResult fetchApiDocument(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                             const CancelCheck &cancelCheck,
                             const DocumentValidators &validators = DocumentValidators());

// Several requests to the same servers one after the other: the connections of one stay open
// for the next, so that a series of range requests does not pay for a connection (and a TLS
// handshake) each.
class FetchConnections
{
public:
    FetchConnections();
    ~FetchConnections();
    FetchConnections(const FetchConnections &) = delete;
    FetchConnections &operator=(const FetchConnections &) = delete;

    QNetworkAccessManager &manager() { return *m_manager; }

private:
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

// Where a range request's answer goes when it is the whole file (a "200 OK", from a server that
// does not serve ranges): into the sink, as a download of the file of at most maxBytes. Without
// a sink such an answer is refused.
struct WholeFileSink
{
    DownloadSink *sink = nullptr;
    qint64 maxBytes = 0;
};

// Asks for the bytes of span (with If-Range when ifRange is a strong ETag) and streams them into
// the sink. Succeeds on a "206 Partial Content" whose Content-Range names exactly the bytes asked
// for, of a file of known size, and whose body holds exactly those bytes: other bytes end it with
// RangeMismatch, a multipart answer with RangeMultipart, a longer body with TooLarge, each at
// once. An answer with the whole file goes to the whole-file sink, where one is given, and ends
// it with RangeIgnored at its headers where none is. An error page for the range is judged by its
// status as for any request, whatever its length.
FetchResult fetchRange(const FetchSettings &settings, const QString &address, const ByteSpan &span,
                       const QByteArray &ifRange, const CancelCheck &cancelCheck,
                       DownloadSink *sink, FetchConnections *connections,
                       CacheUse cacheUse = CacheUse::Allowed,
                       const WholeFileSink &wholeFile = WholeFileSink());

// Asks for the headers only (HEAD), under the same redirect, retry and failure rules as a GET.
FetchResult fetchHeaders(const FetchSettings &settings, const QString &address,
                         const CancelCheck &cancelCheck);
