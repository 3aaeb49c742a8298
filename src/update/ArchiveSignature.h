#pragma once

// Signed releases: the configured public key, and the check that the archive carries a valid
// signature by it before anything of it is unpacked.

#include "StepEnd.h"
#include "core/Cancel.h"
#include "core/Outcome.h"
#include "core/UpdateOptions.h"
#include "platform/FileAccess.h"
#include "source/FetchSettings.h"
#include "source/PublishedRelease.h"

#include <QObject>
#include <QString>

// Known to Qt's meta-object system, so that a refusal of the key carries its origin by name.
namespace PublicKeyOriginNames {
Q_NAMESPACE
// Where the configured public key was given, for a refusal to name.
enum class PublicKeyOrigin {
    CommandLine, // --public-key
    Settings, // the settings key Scan/Kiv/Update/PublicKey
    Either, // not known: both are named
};
Q_ENUM_NS(PublicKeyOrigin)
} // namespace PublicKeyOriginNames
using PublicKeyOrigin = PublicKeyOriginNames::PublicKeyOrigin;

// None when the configured public key is a minisign key line or a readable minisign public-key
// file. Otherwise the SignatureFault that says what is wrong with the file when the value is
// taken as its path (no such file, ...), with the printable value and the name of its origin as
// details.
Outcome checkPublicKeySetting(const QString &setting, PublicKeyOrigin origin);

// How the signature check ended: Ok with the signature's trusted comment, printable, for the
// report; checked is false when no key is configured.
struct SignatureCheck
{
    SignatureCheck(StepEnd end = {}, bool checked = false, QString comment = {})
        : end(std::move(end))
        , checked(checked)
        , comment(std::move(comment))
    { }

    StepEnd end;
    bool checked = false;
    QString comment;
};

// With a public key configured, the open archive of the release must carry a valid signature by
// that key: the release's signature asset, the download address with ".minisig" appended, or for
// a local archive the file beside it. Without a key nothing is checked.
SignatureCheck checkArchiveSignature(const UpdateOptions &options,
                                     const FetchSettings &fetchSettings,
                                     const PublishedRelease &release, const FileHandle &archive,
                                     const CancelCheck &cancelCheck);
