/*
 * Checks that an archive is signed by the configured minisign key. The key is loaded first, then
 * the signature is read from beside a local archive or downloaded, and last the open archive is
 * verified against both. Each step that fails records its outcome in the shared UpdateResult
 * through fail and hands back the code, so callers pass that code on without recording it again.
 * The result is marked as checked only after a valid verdict.
 */
#include "ArchiveSignature.h"

#include "core/DisplayForms.h"
#include "source/Minisign.h"
#include "source/SignatureFaults.h"
#include "source/SignatureFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>

namespace {

// The signature beside a local archive; its absence means the archive is not signed.
ExitCode readLocalSignature(UpdateResult &result, QByteArray *signatureFile)
{
    // For a local archive, release.archive is used as a file path; obtainSignature comes here only
    // when options.archiveFile is set.
    const QString path = result.release.archive + SignatureSuffix;
    const QString shownPath = QDir::toNativeSeparators(path);
    if (!QFileInfo::exists(path))
        return result.fail(ExitCode::VerificationFailed,
                           signatureOutcome(SignatureFault::NoSignatureFile, { shownPath }));
    // A pipe or device in its place would block or never end.
    QFile file(path);
    // A signature file that exists but cannot be read ends as InvalidArgument, whereas a missing
    // one is a failed verification.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return result.fail(
            ExitCode::InvalidArgument,
            signatureOutcome(SignatureFault::CannotReadSignatureFile, { shownPath }));
    *signatureFile = file.read(MinisignFileCap + 1);
    // One byte more than the cap was asked for, so a file of exactly the cap passes and a longer
    // one shows itself without being read whole.
    if (signatureFile->size() > MinisignFileCap)
        return result.fail(ExitCode::VerificationFailed,
                           signatureOutcome(SignatureFault::InvalidSignature));
    return ExitCode::Ok;
}

// signatureFile is written only on success; after a failure the caller's array is unchanged.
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
    // The order matters: a local archive never causes a download, and an address listed by the
    // release is preferred to one derived from the archive's address.
    if (!options.archiveFile.isEmpty())
        return readLocalSignature(result, signatureFile);
    if (!result.release.signatureAddress.isEmpty())
        return downloadSignature(fetchSettings, result, result.release.signatureAddress,
                                 cancelCheck, signatureFile);
    // Only release metadata carries an identity; a release that lists no signature asset has
    // published none. Direct and fallback addresses have the signature beside the archive.
    if (!result.release.remoteIdentity.isEmpty())
        return result.fail(ExitCode::VerificationFailed,
                           signatureOutcome(SignatureFault::NoSignatureAsset,
                                            { result.release.assetName + SignatureSuffix }));
    return downloadSignature(fetchSettings, result, signatureAddressBeside(result.release.archive),
                             cancelCheck, signatureFile);
}

struct KeyLoadFault
{
    KeyLoad load;
    SignatureFault fault;
};

// Only failed loads have a row. A KeyLoad value without one is taken as a loaded key by
// loadPublicKey, so a new kind of failure needs its row here.
constexpr KeyLoadFault KeyLoadFaults[] = {
    { KeyLoad::NoSuchFile, SignatureFault::KeyFileMissing },
    { KeyLoad::NotAFile, SignatureFault::KeyPathNotAFile },
    { KeyLoad::Unreadable, SignatureFault::KeyFileUnreadable },
    { KeyLoad::NotAKeyFile, SignatureFault::NotAKeyFile },
};

Outcome loadPublicKey(const QString &setting, PublicKeyOrigin origin, MinisignPublicKey *key)
{
    const KeyLoad load = loadMinisignPublicKey(setting, key);
    for (const KeyLoadFault &row : KeyLoadFaults) {
        // The details are the printable setting and then the enumerator's name, such as "Either",
        // which the meta-object system supplies.
        if (row.load == load)
            return signatureOutcome(
                row.fault,
                { printableText(setting),
                  QString::fromLatin1(
                      QMetaEnum::fromType<PublicKeyOrigin>().valueToKey(int(origin))) });
    }
    return Outcome();
}

// The verdict tells only that the keys differ, so the signature is parsed a second time to get its
// key id. The signature's id comes first in the details, the configured key's second.
ExitCode failOtherKey(UpdateResult &result, const MinisignPublicKey &key,
                      const QByteArray &signatureFile)
{
    MinisignSignature signature;
    parseMinisignSignature(signatureFile, &signature); // the verdict read its key id
    return result.fail(
        ExitCode::VerificationFailed,
        signatureOutcome(SignatureFault::OtherKey,
                         { minisignKeyIdText(signature.keyId), minisignKeyIdText(key.keyId) }));
}

} // namespace

Outcome checkPublicKeySetting(const QString &setting, PublicKeyOrigin origin)
{
    // Only the fault is of interest here, and the key is dropped; checkArchiveSignature loads it
    // again for itself.
    MinisignPublicKey key;
    return loadPublicKey(setting, origin, &key);
}

ExitCode checkArchiveSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                               UpdateResult &result, const FileHandle &archive,
                               const CancelCheck &cancelCheck)
{
    // Without a key the run goes on with Ok, but signatureChecked is left untouched, so Ok alone
    // does not mean that a signature was verified.
    if (options.publicKey.isEmpty())
        return ExitCode::Ok;
    MinisignPublicKey key;
    // Loaded before the signature is obtained, so that an unusable key ends the run without a
    // download.
    const Outcome keyFault = loadPublicKey(options.publicKey, PublicKeyOrigin::Either, &key);
    if (!keyFault.isNone())
        return result.fail(ExitCode::InvalidArgument, keyFault);
    QByteArray signatureFile;
    const ExitCode code
        = obtainSignature(options, fetchSettings, result, cancelCheck, &signatureFile);
    // The outcome is already in the result, so the code is returned as it is.
    if (code != ExitCode::Ok)
        return code;
    QByteArray comment;
    // There is no default case, which lets the compiler warn when a new verdict is not handled.
    switch (verifyMinisignFile(key, signatureFile, archive, cancelCheck, &comment)) {
    case SignatureVerdict::Valid:
        result.ending.signatureChecked = true;
        // The comment is taken over only under a valid verdict. It is text from the signature
        // file, so it is made printable before the report shows it.
        result.ending.signedComment = printableText(QString::fromUtf8(comment));
        return ExitCode::Ok;
    case SignatureVerdict::OtherKey:
        return failOtherKey(result, key, signatureFile);
    case SignatureVerdict::Invalid:
        return result.fail(ExitCode::VerificationFailed,
                           signatureOutcome(SignatureFault::InvalidSignature));
    // Here it is the archive that could not be read during verification, not the signature file,
    // and the outcome says so.
    case SignatureVerdict::Unreadable:
        return result.fail(ExitCode::VerificationFailed,
                           signatureOutcome(SignatureFault::ArchiveUnreadable));
    case SignatureVerdict::Cancelled:
        // Leaves the switch for the return below, which also gives the function a result on every
        // path.
        break;
    }
    return result.fail(ExitCode::Cancelled, signatureOutcome(SignatureFault::Cancelled));
}
