#include "ArchiveSignature.h"

#include "core/DisplayForms.h"
#include "source/Minisign.h"
#include "source/SignatureFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The signature beside a local archive; its absence means the archive is not signed.
ExitCode readLocalSignature(UpdateResult &result, QByteArray *signatureFile)
{
    const QString path = result.archive + SignatureSuffix;
    if (!QFileInfo::exists(path))
        return result.fail(ExitCode::VerificationFailed, NotSignedMessage);
    // A pipe or device in its place would block or never end.
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return result.fail(ExitCode::InvalidArgument,
                           QStringLiteral("Cannot read the signature ")
                               + QDir::toNativeSeparators(path));
    *signatureFile = file.read(MinisignFileCap + 1);
    if (signatureFile->size() > MinisignFileCap)
        return result.fail(ExitCode::VerificationFailed, InvalidSignatureMessage);
    return ExitCode::Ok;
}

ExitCode obtainSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                         UpdateResult &result, const CancelCheck &cancelCheck,
                         QByteArray *signatureFile)
{
    if (!options.archiveFile.isEmpty())
        return readLocalSignature(result, signatureFile);
    if (!result.signatureAddress.isEmpty())
        return fetchSignature(fetchSettings, result, result.signatureAddress, cancelCheck,
                              signatureFile);
    // Only release metadata carries an identity; a release that lists no signature asset has
    // published none. Direct and fallback addresses have the signature beside the archive.
    if (!result.remoteIdentity.isEmpty())
        return result.fail(ExitCode::VerificationFailed, NotSignedMessage);
    return fetchSignature(fetchSettings, result, signatureAddressBeside(result.archive),
                          cancelCheck, signatureFile);
}

} // namespace

bool checkPublicKeySetting(const QString &setting, QString *error)
{
    MinisignPublicKey key;
    return loadMinisignPublicKey(setting, &key, error);
}

ExitCode checkArchiveSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                               UpdateResult &result, const QString &archivePath,
                               const CancelCheck &cancelCheck)
{
    if (options.publicKey.isEmpty())
        return ExitCode::Ok;
    MinisignPublicKey key;
    QString error;
    if (!loadMinisignPublicKey(options.publicKey, &key, &error))
        return result.fail(ExitCode::InvalidArgument, error);
    QByteArray signatureFile;
    const ExitCode code
        = obtainSignature(options, fetchSettings, result, cancelCheck, &signatureFile);
    if (code != ExitCode::Ok)
        return code;
    QByteArray comment;
    switch (verifyMinisignFile(key, signatureFile, archivePath, cancelCheck, &comment)) {
    case SignatureVerdict::Valid:
        result.signatureChecked = true;
        result.signedComment = printableText(QString::fromUtf8(comment));
        return ExitCode::Ok;
    case SignatureVerdict::OtherKey:
        return result.fail(ExitCode::VerificationFailed, OtherKeyMessage);
    case SignatureVerdict::Invalid:
        return result.fail(ExitCode::VerificationFailed, InvalidSignatureMessage);
    case SignatureVerdict::Unreadable:
        return result.fail(ExitCode::VerificationFailed,
                           QStringLiteral("Cannot read the downloaded database"));
    case SignatureVerdict::Cancelled:
        break;
    }
    return result.fail(ExitCode::Cancelled, QStringLiteral("Cancelled"));
}
