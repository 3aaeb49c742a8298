#pragma once

#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "core/UpdateResult.h"
#include "source/FetchSettings.h"

#include <QObject>
#include <QString>

// Known to Qt's meta-object system, so that a refusal carries the origin by name.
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

// False, with a message naming the value, where it came from and, for a path, what is wrong with
// the file ("no such file", ...), when the configured public key is neither a minisign key line
// nor a readable minisign public-key file.
bool checkPublicKeySetting(const QString &setting, PublicKeyOrigin origin, QString *error);

// With a public key configured, the archive at archivePath must carry a valid signature by that
// key: the release's signature asset, the download address with ".minisig" appended, or for a
// local archive the file beside it. Without a key nothing is checked. On success the result
// records the signature's trusted comment for the report.
ExitCode checkArchiveSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                               UpdateResult &result, const QString &archivePath,
                               const CancelCheck &cancelCheck);
