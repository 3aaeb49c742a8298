#pragma once

// From the release source. How a check of the publisher's signature ends when it does not
// find a valid one, as values: the public key, the signature file and the verdict. The front end
// words each one.

#include "core/Outcome.h"

#include <QObject>

// Known to Qt's meta-object system, so that tests print and read them by name.
namespace SignatureFaultNames {
Q_NAMESPACE

// The details each one carries, in order, are named after it; values and addresses are in
// their display form, paths in native form.
enum class SignatureFault {
    None,
    // The configured public key: its value and where it was given (the name of the origin).
    KeyFileMissing,
    KeyPathNotAFile,
    KeyFileUnreadable,
    NotAKeyFile,
    // The value looks like a key line but is none, and no file has its name; a wrong length
    // names the value's length as well.
    KeyLineLength,
    KeyLineEncoding,
    KeyLineAlgorithm,
    // The signature file.
    NoSignatureAt, // the address looked at
    NoSignatureAsset, // the asset the release would list
    NoSignatureFile, // the path beside the local archive
    CannotReadSignatureFile, // the path
    SignatureUnreadable, // caused by the transfer's fault
    // The verdict.
    OtherKey, // the signature's key id, the public key's id
    InvalidSignature,
    ArchiveUnreadable,
    Cancelled,
};
Q_ENUM_NS(SignatureFault)

} // namespace SignatureFaultNames
using SignatureFault = SignatureFaultNames::SignatureFault;

// The fault as an outcome of a run, for the front end to word; none for None.
inline Outcome signatureOutcome(SignatureFault fault, const QStringList &details = {})
{
    if (fault == SignatureFault::None)
        return Outcome();
    return { OutcomeDomain::Signature, int(fault), details };
}
