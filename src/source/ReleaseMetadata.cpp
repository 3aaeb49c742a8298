#include "ReleaseMetadata.h"

#include "ChecksumFile.h"
#include "HttpFetcher.h"
#include "ReleaseAddress.h"
#include "SignatureFile.h"
#include "core/DisplayForms.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrl>

namespace {

const QString DefaultAssetName = QStringLiteral("db.zip");
const QString ChecksumSuffix = QStringLiteral(".md5");
// Release documents are a few KiB; a server sending more is not answering the question.
const qint64 MetadataCap = 16 * 1024 * 1024;

QString apiRoot(const FetchSettings &settings, const QUrl &source,
                const GitHubReleaseAddress &address)
{
    QString root = settings.apiBase;
    if (root.isEmpty()) {
        const bool onWebHost
            = source.host(QUrl::FullyDecoded).compare(GitHubWebHost, Qt::CaseInsensitive) == 0;
        root = onWebHost ? GitHubApiRoot : address.webRoot + QStringLiteral("/api/v3");
    }
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    return root;
}

QString metadataAddress(const QString &root, const GitHubReleaseAddress &address)
{
    const QString release = address.latest
        ? QStringLiteral("latest")
        : QStringLiteral("tags/") + encodePathComponent(address.tag);
    return root + QStringLiteral("/repos/") + encodePathComponent(address.owner) + QLatin1Char('/')
        + encodePathComponent(address.repository) + QStringLiteral("/releases/") + release;
}

ReleaseLookup endedWith(ExitCode code, const Outcome &outcome, const PublishedRelease &release)
{
    ReleaseLookup lookup;
    lookup.code = code;
    lookup.outcome = outcome;
    lookup.release = release;
    return lookup;
}

ReleaseLookup found(const PublishedRelease &release)
{
    return endedWith(ExitCode::Ok, Outcome(), release);
}

// The lookup ends with the MD5 from the companion file at the address.
ReleaseLookup withChecksum(const FetchSettings &settings, PublishedRelease release,
                           const QString &address, bool required, const CancelCheck &cancelCheck)
{
    const ChecksumLookup checksum = fetchChecksum(settings, address, required, cancelCheck);
    release.remoteMd5 = checksum.md5;
    return endedWith(checksum.code, checksum.outcome, release);
}

// A direct archive address: the file itself, with a guessed companion file next to it.
ReleaseLookup resolveDirectArchive(const FetchSettings &settings, PublishedRelease release,
                                   const QUrl &source, const CancelCheck &cancelCheck)
{
    release.archive = release.source;
    const QString path = source.path(QUrl::FullyDecoded);
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    release.assetName = fileName.isEmpty() ? DefaultAssetName : printableText(fileName);
    // A query or fragment would land in the middle of a guessed companion address.
    if (source.hasQuery() || source.hasFragment())
        return found(release);
    return withChecksum(settings, release, release.source + ChecksumSuffix, false, cancelCheck);
}

// JSON numbers are doubles; one outside the 64-bit range has no integer value, and converting
// it anyway would be undefined.
qint64 integerOr(const QJsonValue &value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0))
        return fallback;
    return qint64(number); // truncates toward zero
}

// Seconds since 1970 UTC; 0 (unknown) also for a time before 1970, which the unsigned field
// cannot hold.
quint64 assetTime(const QJsonObject &asset)
{
    const QDateTime time
        = QDateTime::fromString(asset.value(QStringLiteral("updated_at")).toString(), Qt::ISODate);
    if (!time.isValid() || time.toMSecsSinceEpoch() < 0)
        return 0;
    return quint64(time.toMSecsSinceEpoch() / 1000);
}

struct ReleaseAssets
{
    QJsonObject archive;
    QJsonObject checksum;
    bool hasArchive = false;
    bool hasChecksum = false;
};

// When several assets carry the wanted name, the last one wins.
ReleaseAssets findAssets(const QJsonArray &assets, const QString &assetName)
{
    ReleaseAssets found;
    for (const QJsonValue &value : assets) {
        const QJsonObject asset = value.toObject();
        const QString name = asset.value(QStringLiteral("name")).toString();
        if (name == assetName) {
            found.archive = asset;
            found.hasArchive = true;
        } else if (name == assetName + ChecksumSuffix) {
            found.checksum = asset;
            found.hasChecksum = true;
        }
    }
    return found;
}

QString downloadUrlOf(const QJsonObject &asset)
{
    return asset.value(QStringLiteral("browser_download_url")).toString();
}

// The asset's "digest" in the one form that can be checked, "sha256:<64 hex digits>", in lower
// case; empty for any other algorithm or form.
QString sha256DigestOf(const QJsonObject &asset)
{
    static const QRegularExpression form(QStringLiteral("^sha256:([0-9a-fA-F]{64})$"));
    const QRegularExpressionMatch match
        = form.match(asset.value(QStringLiteral("digest")).toString());
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}

// Release data that came over https vouches for the addresses it names only if they are
// fetched over https as well; anyone on the path could replace a plain-http download.
bool isDowngrade(bool releaseOverHttps, const QString &address)
{
    return releaseOverHttps && QUrl(address, QUrl::TolerantMode).scheme() == QLatin1String("http");
}

// The archive asset's address, size, time, identity and digest.
void describeArchive(PublishedRelease &release, const QJsonObject &asset,
                     const GitHubReleaseAddress &address)
{
    release.archive = downloadUrlOf(asset);
    if (release.archive.isEmpty())
        release.archive = releaseDownloadAddress(address, release.release, release.assetName);
    release.archiveSize = integerOr(asset.value(QStringLiteral("size")), -1);
    release.archiveTime = assetTime(asset);
    const qint64 id = integerOr(asset.value(QStringLiteral("id")), 0);
    release.remoteIdentity = QStringLiteral("%1:%2:%3")
                                 .arg(QString::number(id), QString::number(release.archiveSize),
                                      QString::number(release.archiveTime));
    release.remoteSha256 = sha256DigestOf(asset);
}

ReleaseLookup useRelease(const FetchSettings &settings, PublishedRelease release,
                         const GitHubReleaseAddress &address, const QJsonObject &data,
                         bool overHttps, const CancelCheck &cancelCheck)
{
    release.release = printableText(data.value(QStringLiteral("tag_name")).toString());
    release.releaseName = printableText(data.value(QStringLiteral("name")).toString());
    const QJsonArray assetList = data.value(QStringLiteral("assets")).toArray();
    const ReleaseAssets assets = findAssets(assetList, release.assetName);
    if (!assets.hasArchive)
        return endedWith(ExitCode::NetworkError,
                         sourceOutcome(SourceFault::NoSuchAsset,
                                       { release.release, printableText(release.assetName) }),
                         release);
    describeArchive(release, assets.archive, address);
    if (isDowngrade(overHttps, release.archive))
        return endedWith(ExitCode::NetworkError, sourceOutcome(SourceFault::InsecureAddress),
                         release);
    release.signatureAddress = signatureAssetAddress(
        assetList, release.assetName,
        releaseDownloadAddress(address, release.release, release.assetName + SignatureSuffix));
    if (!assets.hasChecksum)
        return found(release);
    QString checksumAddress = downloadUrlOf(assets.checksum);
    if (checksumAddress.isEmpty())
        checksumAddress
            = releaseDownloadAddress(address, release.release, release.assetName + ChecksumSuffix);
    if (isDowngrade(overHttps, checksumAddress))
        return endedWith(ExitCode::NetworkError, sourceOutcome(SourceFault::InsecureAddress),
                         release);
    return withChecksum(settings, release, checksumAddress, true, cancelCheck);
}

bool mayFallBack(const GitHubReleaseAddress &address, const FetchResult &fetched)
{
    if (address.latest)
        return false;
    const int status = fetched.httpStatus;
    return (!address.fileName.isEmpty() && status != 0) || status == 401 || status == 403
        || status == 429 || status >= 500 || fetched.code == ExitCode::Ok;
}

// The web site serves release assets at a fixed place even when its API does not answer.
ReleaseLookup useDownloadAddress(const FetchSettings &settings, PublishedRelease release,
                                 const GitHubReleaseAddress &address,
                                 const CancelCheck &cancelCheck)
{
    release.release = printableText(address.tag);
    release.archive = releaseDownloadAddress(address, address.tag, release.assetName);
    return withChecksum(
        settings, release,
        releaseDownloadAddress(address, address.tag, release.assetName + ChecksumSuffix), false,
        cancelCheck);
}

bool isReleaseDocument(const QByteArray &body, QJsonObject *object)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !document.object().value(QStringLiteral("assets")).isArray())
        return false;
    *object = document.object();
    return true;
}

bool isSameAddress(const QString &a, const QString &b)
{
    return QUrl(a, QUrl::TolerantMode) == QUrl(b, QUrl::TolerantMode);
}

// Asks whether the kept document still holds, of the address that answered it, wherever that
// comes in the redirects: the request to it alone carries the validators. A kept document that
// is not one, an answer other than 200 or 304, or a 304 of any other address gets a plain
// request instead.
FetchResult fetchReleaseDocument(const FetchSettings &settings, const QString &requested,
                                 const CancelCheck &cancelCheck, const KeptReleaseDocument &kept,
                                 QJsonObject *keptObject)
{
    const bool conditional = !kept.isEmpty() && !kept.address.isEmpty()
        && (!kept.etag.isEmpty() || !kept.lastModified.isEmpty())
        && isReleaseDocument(kept.document, keptObject);
    if (conditional) {
        const FetchResult fetched
            = fetchApiDocument(settings, requested, MetadataCap, cancelCheck,
                               { kept.etag, kept.lastModified, kept.address });
        const bool keptHolds
            = fetched.notModified && isSameAddress(fetched.finalAddress, kept.address);
        // Only a server that answered, and not with 200 or 304, is asked again; one that cannot
        // be reached would only make the run wait twice.
        const bool otherAnswer = fetched.httpStatus != 0 && fetched.httpStatus != 200 && !keptHolds;
        if (!otherAnswer || fetched.code == ExitCode::Cancelled)
            return fetched;
    }
    return fetchApiDocument(settings, requested, MetadataCap, cancelCheck);
}

} // namespace

ReleaseLookup resolveRelease(const FetchSettings &settings, const QString &sourceAddress,
                             const CancelCheck &cancelCheck, const KeptReleaseDocument &kept)
{
    PublishedRelease release;
    release.source = sourceAddress;
    const QUrl source(sourceAddress, QUrl::TolerantMode);
    if (!isHttpAddress(source))
        return endedWith(
            ExitCode::InvalidArgument,
            sourceOutcome(SourceFault::NotHttpAddress, { displayAddress(sourceAddress) }), release);
    const GitHubReleaseAddress address = parseReleaseAddress(source);
    if (!address.recognised)
        return resolveDirectArchive(settings, release, source, cancelCheck);
    release.assetName = address.fileName.isEmpty() ? DefaultAssetName : address.fileName;

    const QString requested = metadataAddress(apiRoot(settings, source, address), address);
    QJsonObject keptObject;
    const FetchResult fetched
        = fetchReleaseDocument(settings, requested, cancelCheck, kept, &keptObject);
    if (fetched.code == ExitCode::InvalidArgument || fetched.code == ExitCode::VerificationFailed
        || fetched.code == ExitCode::Cancelled)
        return endedWith(fetched.code, fetched.outcome(), release);
    // Falling back would hide a token that has expired or lost its rights until it matters.
    if (fetched.httpStatus == 401 && fetched.tokenSent)
        return endedWith(ExitCode::NetworkError, sourceOutcome(SourceFault::TokenRefused), release);

    const bool overHttps = QUrl(requested).scheme() == QLatin1String("https");
    if (fetched.notModified) {
        ReleaseLookup lookup
            = useRelease(settings, release, address, keptObject, overHttps, cancelCheck);
        lookup.fromKeptDocument = true;
        return lookup;
    }
    QJsonObject object;
    if (fetched.code == ExitCode::Ok && isReleaseDocument(fetched.body, &object)) {
        ReleaseLookup lookup
            = useRelease(settings, release, address, object, overHttps, cancelCheck);
        if (lookup.code == ExitCode::Ok
            && (!fetched.etag.isEmpty() || !fetched.lastModified.isEmpty()))
            lookup.keep
                = { fetched.finalAddress, fetched.etag, fetched.lastModified, fetched.body };
        return lookup;
    }
    if (mayFallBack(address, fetched))
        return useDownloadAddress(settings, release, address, cancelCheck);
    return endedWith(ExitCode::NetworkError,
                     fetched.fault == SourceFault::None
                         ? sourceOutcome(SourceFault::UnreadableRelease)
                         : fetched.outcome(),
                     release);
}
