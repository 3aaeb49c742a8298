#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "core/Cancel.h"
#include "platform/FileAccess.h"
#include "core/ExitCode.h"
#include "core/Outcome.h"
#include "core/UpdateOptions.h"
#include "UpdateResult.h"
#include "source/FetchSettings.h"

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

// With a public key configured, the open archive must carry a valid signature by that
// key: the release's signature asset, the download address with ".minisig" appended, or for a
// local archive the file beside it. Without a key nothing is checked. On success the result
// records the signature's trusted comment for the report.
ExitCode checkArchiveSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                               UpdateResult &result, const FileHandle &archive,
                               const CancelCheck &cancelCheck);
