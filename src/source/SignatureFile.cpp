/*
 * Finds the address of an archive's minisign signature and downloads the signature from there. The
 * address comes from a release's asset list, or is built by adding the suffix to the path of the
 * archive's own address. The download step then turns the fetch result into a code, an outcome and
 * the file's bytes. Bytes are returned only with Ok, and they have not been verified at that
 * point.
 */
#include "SignatureFile.h"

#include "HttpFetcher.h"
#include "Minisign.h"
#include "SignatureFaults.h"
#include "core/DisplayForms.h"

#include <QJsonObject>

QString signatureAssetAddress(const QJsonArray &assets, const QString &assetName,
                              const QString &fallbackAddress)
{
    bool listed = false;
    QString address;
    for (const QJsonValue &value : assets) {
        const QJsonObject asset = value.toObject();
        if (asset.value(QStringLiteral("name")).toString() != assetName + SignatureSuffix)
            continue;
        listed = true;
        address = asset.value(QStringLiteral("browser_download_url")).toString();
    }
    if (listed && address.isEmpty())
        return fallbackAddress;
    return address;
}

QString signatureAddressBeside(const QString &archiveAddress)
{
    // Neither character may stand unencoded in the scheme, the authority or the path, so the
    // first of them ends the path.
    int end = archiveAddress.size();
    // The smaller of the two positions wins. In "a.zip?x=1#y" the "?" at 5 comes before the "#" at
    // 9, so the result is "a.zip.minisig?x=1#y".
    for (const QChar c : { QLatin1Char('?'), QLatin1Char('#') }) {
        const int at = archiveAddress.indexOf(c);
        if (at >= 0 && at < end)
            end = at;
    }
    return archiveAddress.left(end) + SignatureSuffix + archiveAddress.mid(end);
}

SignatureDownload fetchSignature(const FetchSettings &settings, const QString &address,
                                 const CancelCheck &cancelCheck)
{
    const FetchResult fetched = fetchUrl(settings, address, MinisignFileCap, cancelCheck);
    if (fetched.code == ExitCode::Ok)
        return { ExitCode::Ok, Outcome(), fetched.body };
    if (fetched.code == ExitCode::Cancelled)
        return { ExitCode::Cancelled, fetched.outcome(), QByteArray() };
    // Tested ahead of the general return below, which would report a missing signature as a failed
    // transfer with the fetch's own code.
    if (fetched.httpStatus == 404)
        return { ExitCode::VerificationFailed,
                 signatureOutcome(SignatureFault::NoSignatureAt, { displayAddress(address) }),
                 QByteArray() };
    if (fetched.code == ExitCode::VerificationFailed) // larger than any signature file
        return { ExitCode::VerificationFailed, signatureOutcome(SignatureFault::InvalidSignature),
                 QByteArray() };
    return { fetched.code,
             causedBy(signatureOutcome(SignatureFault::SignatureUnreadable), fetched.outcome()),
             QByteArray() };
}
