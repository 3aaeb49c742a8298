#include "ArchiveSignature.h"

#include "config/LenientIniReader.h"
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
        return result.fail(ExitCode::VerificationFailed,
                           NotSignedMessage + QStringLiteral(": no signature file ")
                               + QDir::toNativeSeparators(path));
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

ExitCode downloadSignature(const FetchSettings &fetchSettings, UpdateResult &result,
                           const QString &address, const CancelCheck &cancelCheck,
                           QByteArray *signatureFile)
{
    const SignatureDownload fetched = fetchSignature(fetchSettings, address, cancelCheck);
    if (fetched.code != ExitCode::Ok)
        return result.fail(fetched.code, fetched.outcome);
    *signatureFile = fetched.file;
    return ExitCode::Ok;
}

ExitCode obtainSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                         UpdateResult &result, const CancelCheck &cancelCheck,
                         QByteArray *signatureFile)
{
    if (!options.archiveFile.isEmpty())
        return readLocalSignature(result, signatureFile);
    if (!result.signatureAddress.isEmpty())
        return downloadSignature(fetchSettings, result, result.signatureAddress, cancelCheck,
                                 signatureFile);
    // Only release metadata carries an identity; a release that lists no signature asset has
    // published none. Direct and fallback addresses have the signature beside the archive.
    if (!result.remoteIdentity.isEmpty())
        return result.fail(ExitCode::VerificationFailed,
                           NotSignedMessage + QStringLiteral(": it has no asset ")
                               + result.assetName + SignatureSuffix);
    return downloadSignature(fetchSettings, result, signatureAddressBeside(result.archive),
                             cancelCheck, signatureFile);
}

QString originText(PublicKeyOrigin origin)
{
    const QString option = QStringLiteral("--public-key");
    const QString settingsKey = QStringLiteral("the settings key ") + PublicKeyKey;
    switch (origin) {
    case PublicKeyOrigin::CommandLine:
        return option;
    case PublicKeyOrigin::Settings:
        return settingsKey;
    case PublicKeyOrigin::Either:
        break;
    }
    return option + QStringLiteral(" or ") + settingsKey;
}

// What is wrong with a value that is not a key line, when taken as the path of a key file.
QString pathFault(KeyLoad outcome)
{
    switch (outcome) {
    case KeyLoad::NoSuchFile:
        return QStringLiteral("no such file");
    case KeyLoad::NotAFile:
        return QStringLiteral("not a file");
    case KeyLoad::Unreadable:
        return QStringLiteral("cannot be read");
    case KeyLoad::Loaded:
    case KeyLoad::NotAKeyFile:
        break;
    }
    return QString();
}

bool loadPublicKey(const QString &setting, PublicKeyOrigin origin, MinisignPublicKey *key,
                   QString *error)
{
    const KeyLoad outcome = loadMinisignPublicKey(setting, key);
    if (outcome == KeyLoad::Loaded)
        return true;
    const QString value = printableText(setting) + QStringLiteral(" (from ") + originText(origin)
        + QLatin1Char(')');
    if (outcome == KeyLoad::NotAKeyFile)
        *error = QStringLiteral("Not a minisign public key file: ") + value;
    else
        *error = QStringLiteral("Not a minisign public key or key file: ") + value
            + QStringLiteral(": ") + pathFault(outcome);
    return false;
}

ExitCode failOtherKey(UpdateResult &result, const MinisignPublicKey &key,
                      const QByteArray &signatureFile)
{
    MinisignSignature signature;
    parseMinisignSignature(signatureFile, &signature); // the verdict read its key id
    return result.fail(
        ExitCode::VerificationFailed,
        OtherKeyMessage
            + QStringLiteral(": key id %1, but the public key's id is %2")
                  .arg(minisignKeyIdText(signature.keyId), minisignKeyIdText(key.keyId)));
}

} // namespace

bool checkPublicKeySetting(const QString &setting, PublicKeyOrigin origin, QString *error)
{
    MinisignPublicKey key;
    return loadPublicKey(setting, origin, &key, error);
}

ExitCode checkArchiveSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                               UpdateResult &result, const QString &archivePath,
                               const CancelCheck &cancelCheck)
{
    if (options.publicKey.isEmpty())
        return ExitCode::Ok;
    MinisignPublicKey key;
    QString error;
    if (!loadPublicKey(options.publicKey, PublicKeyOrigin::Either, &key, &error))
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
        return failOtherKey(result, key, signatureFile);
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
