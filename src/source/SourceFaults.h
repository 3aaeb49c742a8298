#pragma once

// From the release source. How its steps end when they end early, as values: a transfer, the
// API token, the system proxy, the release lookup and the checksum; and, for the request log and
// the waits before a retry, what one request ran into. A new kind goes here; the front end words
// each one.

#include "core/Outcome.h"

#include <QObject>

// Known to Qt's meta-object system, so that tests print and read them by name.
namespace SourceFaultNames {
Q_NAMESPACE

// Every way a step of the release source can end early. The details each one carries, in order,
// are named after it; addresses and texts from the server are in their display form.
enum class SourceFault {
    None,
    // A transfer.
    Cancelled,
    NotHttpAddress, // the address
    Unreachable,
    BrokeOff, // the bytes received, the length announced
    BrokeOffWithoutLength, // the bytes received
    HttpStatus, // the status
    TimedOut,
    InsecureRedirect,
    TooManyRedirects,
    EncodedReply, // the Content-Encoding
    TooLarge,
    CannotWriteDownload,
    RangeIgnored, // the status
    RangeMismatch, // the Content-Range, or its absence
    RangeMultipart, // the Content-Type
    // The API token.
    TokenUnsendable, // the variable that holds it
    TokenRefused,
    // The system proxy.
    ProxySchemeUnspoken, // the variable that names it, the scheme
    // The release.
    NoSuchAsset, // the release tag, the asset name
    InsecureAddress,
    UnreadableRelease,
    // The checksum file.
    ChecksumUnreadable, // caused by the transfer's fault
    NoMd5Checksum, // the address
};
Q_ENUM_NS(SourceFault)

// What one request ran into, in a few words: its status, or what the connection reported.
enum class RequestNote {
    None,
    HttpStatus, // the status
    ConnectionRefused,
    ClosedByServer,
    HostNotFound,
    TimedOut,
    TlsHandshakeFailed,
    NetworkUnavailable,
    ProxyRefused,
    ProxyClosed,
    ProxyNotFound,
    ProxyTimedOut,
    ProxyAuthenticationRequired,
    OtherNetworkError, // the network layer's number for it
};
Q_ENUM_NS(RequestNote)

// Where and why the request that ended a transfer early failed, as the detail of the transfer's
// fault. Every one names, in order: where the request went (the server's host:port, or the
// proxy's for the proxy kinds), its method and its address in display form; some name one
// thing more, after those.
enum class RequestFailure {
    None,
    Answered, // the server answered; the fault's own sentence says what was wrong with it
    HttpStatus, // the status
    HostNotFound, // the host name
    ConnectionRefused,
    ConnectionTimedOut,
    NoData, // the idle time-out in milliseconds
    ConnectionClosed,
    TlsUntrusted,
    TlsHostnameMismatch,
    TlsExpired,
    TlsNotYetValid,
    TlsHandshakeFailed,
    NetworkUnavailable,
    ProxyRefused,
    ProxyNotFound, // the proxy's host name
    ProxyClosed,
    ProxyTimedOut,
    ProxyAuthenticationRequired,
    ProxyNetworkError, // the network layer's number for it
    OtherNetworkError, // the network layer's number for it
};
Q_ENUM_NS(RequestFailure)

} // namespace SourceFaultNames
using SourceFault = SourceFaultNames::SourceFault;
using RequestNote = SourceFaultNames::RequestNote;
using RequestFailure = SourceFaultNames::RequestFailure;

// The fault as an outcome of a run, for the front end to word; none for None.
inline Outcome sourceOutcome(SourceFault fault, const QStringList &details = {})
{
    if (fault == SourceFault::None)
        return Outcome();
    return { OutcomeDomain::Source, int(fault), details };
}

inline Outcome requestOutcome(RequestNote note, const QStringList &details = {})
{
    if (note == RequestNote::None)
        return Outcome();
    return { OutcomeDomain::Request, int(note), details };
}

inline Outcome requestFailureOutcome(RequestFailure failure, const QStringList &details = {})
{
    if (failure == RequestFailure::None)
        return Outcome();
    return { OutcomeDomain::RequestFailure, int(failure), details };
}
