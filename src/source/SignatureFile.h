#pragma once

#include "FetchSettings.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/Outcome.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

// The name suffix of an archive's minisign signature.
inline const QString SignatureSuffix = QStringLiteral(".minisig");

// The download address of the release asset named like the archive with ".minisig" appended
// (the last one when several are), fallbackAddress when that asset has no address of its own,
// or an empty text when the release lists no such asset.
QString signatureAssetAddress(const QJsonArray &assets, const QString &assetName,
                              const QString &fallbackAddress);

// The signature address next to an archive address: ".minisig" appended to its path, before a
// query or fragment, which would otherwise swallow it.
QString signatureAddressBeside(const QString &archiveAddress);

struct SignatureDownload
{
    ExitCode code = ExitCode::Ok;
    Outcome outcome; // why it ended early; none when code is Ok
    QByteArray file;
};

// Fetches a signature file (64 KiB cap). A 404 means the archive is not signed (5, naming the
// address); a file over the cap is not a signature (5); other failures keep the fetch's code.
SignatureDownload fetchSignature(const FetchSettings &settings, const QString &address,
                                 const CancelCheck &cancelCheck);
