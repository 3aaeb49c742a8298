#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QStringList>
#include <memory>

// Which layer's list an outcome comes from, so that the front end knows which of its tables
// words it.
enum class OutcomeDomain {
    None, // nothing to say
    Zip, // ZipFault, from the archive reader and the unpacking
    Config, // ConfigFault, from the settings
    Source, // SourceFault, from the transfers, the release lookup and the checksum
    Signature, // SignatureFault, from the public key and the signature check
    Request, // RequestNote, what one request ran into, for the request log and the waits
    Update, // UpdateNote, from the check, the transaction and the swap
};

// What a step found, as a value: its layer, its entry in that layer's list (an enum of the layer
// cast to int) and the texts its sentence names. Layers return these; only the front end turns
// them into the sentences a user reads.
struct Outcome
{
    Outcome() = default;
    Outcome(OutcomeDomain domain, int code, QStringList details = {})
        : domain(domain)
        , code(code)
        , details(std::move(details))
    { }

    OutcomeDomain domain = OutcomeDomain::None;
    int code = 0;
    QStringList details;
    // The outcome of the step below that this one ended on, when there is one to name: a
    // checksum that cannot be read because its transfer failed. Shared, never changed.
    std::shared_ptr<const Outcome> cause;

    bool isNone() const { return domain == OutcomeDomain::None; }
};

// The outcome with the step below's outcome as its cause.
inline Outcome causedBy(Outcome outcome, const Outcome &cause)
{
    outcome.cause = std::make_shared<const Outcome>(cause);
    return outcome;
}

// Equal when they say the same: domain, code, details and causes alike.
inline bool operator==(const Outcome &a, const Outcome &b)
{
    if (a.domain != b.domain || a.code != b.code || a.details != b.details)
        return false;
    if (!a.cause || !b.cause)
        return !a.cause && !b.cause;
    return *a.cause == *b.cause;
}

inline bool operator!=(const Outcome &a, const Outcome &b)
{
    return !(a == b);
}
