/*
 * Decides whether a release archive may be used, by checking its minisign signature against the
 * configured public key. checkArchiveSignature runs the steps in order: load the key, obtain the
 * signature file from the disk or the network, then verify the already open archive. The first
 * step that fails ends the check with its own exit code and outcome. Since the key is loaded
 * first, a bad setting is refused before any signature is downloaded. checkPublicKeySetting goes
 * through the same key loading, so both refuse a setting for the same reasons.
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
StepEnd readLocalSignature(const PublishedRelease &release, QByteArray *signatureFile)
{
    const QString path = release.archive + SignatureSuffix;
    const QString shownPath = QDir::toNativeSeparators(path);
    if (!QFileInfo::exists(path))
        return stepFailed(ExitCode::VerificationFailed,
                          signatureOutcome(SignatureFault::NoSignatureFile, { shownPath }));
    // A pipe or device in its place would block or never end.
    QFile file(path);
    // A signature that is there but cannot be read ends with InvalidArgument, unlike a missing
    // one, which counts as a failed verification.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return stepFailed(ExitCode::InvalidArgument,
                          signatureOutcome(SignatureFault::CannotReadSignatureFile, { shownPath }));
    *signatureFile = file.read(MinisignFileCap + 1);
    // The read asks for one byte more than the cap, so a longer result proves the file too large
    // without reading the rest. A file of exactly MinisignFileCap bytes still passes.
    if (signatureFile->size() > MinisignFileCap)
        return stepFailed(ExitCode::VerificationFailed,
                          signatureOutcome(SignatureFault::InvalidSignature));
    return {};
}

StepEnd downloadSignature(const FetchSettings &fetchSettings, const QString &address,
                          const CancelCheck &cancelCheck, QByteArray *signatureFile)
{
    const SignatureDownload fetched = fetchSignature(fetchSettings, address, cancelCheck);
    if (fetched.code != ExitCode::Ok)
        return stepFailed(fetched.code, fetched.outcome);
    *signatureFile = fetched.file;
    return {};
}

// Takes the first source that applies and does not fall back to another when it fails. With a
// local archive the network is not used for the signature, even if the release lists an address
// for one.
StepEnd obtainSignature(const UpdateOptions &options, const FetchSettings &fetchSettings,
                        const PublishedRelease &release, const CancelCheck &cancelCheck,
                        QByteArray *signatureFile)
{
    if (!options.archiveFile.isEmpty())
        return readLocalSignature(release, signatureFile);
    if (!release.signatureAddress.isEmpty())
        return downloadSignature(fetchSettings, release.signatureAddress, cancelCheck,
                                 signatureFile);
    // Only release metadata carries an identity; a release that lists no signature asset has
    // published none. Direct and fallback addresses have the signature beside the archive.
    if (!release.remoteIdentity.isEmpty())
        return stepFailed(ExitCode::VerificationFailed,
                          signatureOutcome(SignatureFault::NoSignatureAsset,
                                           { release.assetName + SignatureSuffix }));
    return downloadSignature(fetchSettings, signatureAddressBeside(release.archive), cancelCheck,
                             signatureFile);
}

struct KeyLoadFault
{
    KeyLoad load;
    SignatureFault fault;
};

// A KeyLoad value without a row here is taken by loadPublicKey as a loaded key, so a new kind of
// failure needs its own row.
constexpr KeyLoadFault KeyLoadFaults[] = {
    { KeyLoad::NoSuchFile, SignatureFault::KeyFileMissing },
    { KeyLoad::NotAFile, SignatureFault::KeyPathNotAFile },
    { KeyLoad::Unreadable, SignatureFault::KeyFileUnreadable },
    { KeyLoad::NotAKeyFile, SignatureFault::NotAKeyFile },
    { KeyLoad::KeyLineLength, SignatureFault::KeyLineLength },
    { KeyLoad::KeyLineEncoding, SignatureFault::KeyLineEncoding },
    { KeyLoad::KeyLineAlgorithm, SignatureFault::KeyLineAlgorithm },
};

Outcome loadPublicKey(const QString &setting, PublicKeyOrigin origin, MinisignPublicKey *key)
{
    const KeyLoad load = loadMinisignPublicKey(setting, key);
    for (const KeyLoadFault &row : KeyLoadFaults) {
        if (row.load != load)
            continue;
        // The order of the details is fixed: the setting, then the origin's enumerator name, such
        // as "Settings", then the length where there is one.
        QStringList details { printableText(setting),
                              QString::fromLatin1(
                                  QMetaEnum::fromType<PublicKeyOrigin>().valueToKey(int(origin))) };
        // Only this fault carries a third detail, the length without surrounding white space: a
        // setting of "  abc " is reported as 3 characters.
        if (load == KeyLoad::KeyLineLength)
            details.append(QString::number(setting.trimmed().size()));
        return signatureOutcome(row.fault, details);
    }
    return Outcome();
}

// The signature's key id comes first in the details and the configured key's second.
StepEnd failOtherKey(const MinisignPublicKey &key, const QByteArray &signatureFile)
{
    MinisignSignature signature;
    parseMinisignSignature(signatureFile, &signature); // the verdict read its key id
    return stepFailed(
        ExitCode::VerificationFailed,
        signatureOutcome(SignatureFault::OtherKey,
                         { minisignKeyIdText(signature.keyId), minisignKeyIdText(key.keyId) }));
}

} // namespace

Outcome checkPublicKeySetting(const QString &setting, PublicKeyOrigin origin)
{
    MinisignPublicKey key;
    return loadPublicKey(setting, origin, &key);
}

SignatureCheck checkArchiveSignature(const UpdateOptions &options,
                                     const FetchSettings &fetchSettings,
                                     const PublishedRelease &release, const FileHandle &archive,
                                     const CancelCheck &cancelCheck)
{
    if (options.publicKey.isEmpty())
        return {};
    MinisignPublicKey key;
    const Outcome keyFault = loadPublicKey(options.publicKey, PublicKeyOrigin::Either, &key);
    // A key that cannot be loaded is an error in the setting, not in the archive, hence
    // InvalidArgument.
    if (!keyFault.isNone())
        return { stepFailed(ExitCode::InvalidArgument, keyFault) };
    QByteArray signatureFile;
    const StepEnd obtained
        = obtainSignature(options, fetchSettings, release, cancelCheck, &signatureFile);
    if (obtained.failed())
        return { obtained };
    QByteArray comment;
    switch (verifyMinisignFile(key, signatureFile, archive, cancelCheck, &comment)) {
    case SignatureVerdict::Valid:
        // The one result with checked set to true. The comment is text from the signature file, so
        // it is made printable before it reaches the report.
        return { {}, true, printableText(QString::fromUtf8(comment)) };
    case SignatureVerdict::OtherKey:
        return { failOtherKey(key, signatureFile) };
    case SignatureVerdict::Invalid:
        return { stepFailed(ExitCode::VerificationFailed,
                            signatureOutcome(SignatureFault::InvalidSignature)) };
    case SignatureVerdict::Unreadable:
        return { stepFailed(ExitCode::VerificationFailed,
                            signatureOutcome(SignatureFault::ArchiveUnreadable)) };
    // Leaves the switch for the return below it, which reports the cancellation and also gives the
    // function a result on every path.
    case SignatureVerdict::Cancelled:
        break;
    }
    return { stepFailed(ExitCode::Cancelled, signatureOutcome(SignatureFault::Cancelled)) };
}
