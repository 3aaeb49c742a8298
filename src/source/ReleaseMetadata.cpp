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

// A direct archive address: the file itself, with a guessed companion file next to it.
ExitCode resolveDirectArchive(const FetchSettings &settings, UpdateResult &result,
                              const QUrl &source, const CancelCheck &cancelCheck)
{
    result.archive = result.source;
    const QString path = source.path(QUrl::FullyDecoded);
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    result.assetName = fileName.isEmpty() ? DefaultAssetName : printableText(fileName);
    // A query or fragment would land in the middle of a guessed companion address.
    if (source.hasQuery() || source.hasFragment())
        return ExitCode::Ok;
    return fetchChecksum(settings, result, result.source + ChecksumSuffix, false, cancelCheck);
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

ExitCode useRelease(const FetchSettings &settings, UpdateResult &result,
                    const GitHubReleaseAddress &address, const QJsonObject &release, bool overHttps,
                    const CancelCheck &cancelCheck)
{
    result.release = printableText(release.value(QStringLiteral("tag_name")).toString());
    result.releaseName = printableText(release.value(QStringLiteral("name")).toString());
    const ReleaseAssets assets
        = findAssets(release.value(QStringLiteral("assets")).toArray(), result.assetName);
    if (!assets.hasArchive)
        return result.fail(ExitCode::NetworkError,
                           sourceOutcome(SourceFault::NoSuchAsset,
                                         { result.release, printableText(result.assetName) }));
    result.archive = downloadUrlOf(assets.archive);
    if (result.archive.isEmpty())
        result.archive = releaseDownloadAddress(address, result.release, result.assetName);
    result.archiveSize = integerOr(assets.archive.value(QStringLiteral("size")), -1);
    result.archiveTime = assetTime(assets.archive);
    const qint64 id = integerOr(assets.archive.value(QStringLiteral("id")), 0);
    result.remoteIdentity = QStringLiteral("%1:%2:%3")
                                .arg(QString::number(id), QString::number(result.archiveSize),
                                     QString::number(result.archiveTime));
    result.remoteSha256 = sha256DigestOf(assets.archive);
    if (isDowngrade(overHttps, result.archive))
        return result.fail(ExitCode::NetworkError, sourceOutcome(SourceFault::InsecureAddress));
    result.signatureAddress = signatureAssetAddress(
        release.value(QStringLiteral("assets")).toArray(), result.assetName,
        releaseDownloadAddress(address, result.release, result.assetName + SignatureSuffix));
    if (!assets.hasChecksum)
        return ExitCode::Ok;
    QString checksumAddress = downloadUrlOf(assets.checksum);
    if (checksumAddress.isEmpty())
        checksumAddress
            = releaseDownloadAddress(address, result.release, result.assetName + ChecksumSuffix);
    if (isDowngrade(overHttps, checksumAddress))
        return result.fail(ExitCode::NetworkError, sourceOutcome(SourceFault::InsecureAddress));
    return fetchChecksum(settings, result, checksumAddress, true, cancelCheck);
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
ExitCode useDownloadAddress(const FetchSettings &settings, UpdateResult &result,
                            const GitHubReleaseAddress &address, const CancelCheck &cancelCheck)
{
    result.release = printableText(address.tag);
    result.archive = releaseDownloadAddress(address, address.tag, result.assetName);
    return fetchChecksum(
        settings, result,
        releaseDownloadAddress(address, address.tag, result.assetName + ChecksumSuffix), false,
        cancelCheck);
}

} // namespace

ExitCode resolveRelease(const FetchSettings &settings, UpdateResult &result,
                        const CancelCheck &cancelCheck)
{
    const QUrl source(result.source, QUrl::TolerantMode);
    if (!isHttpAddress(source))
        return result.fail(
            ExitCode::InvalidArgument,
            sourceOutcome(SourceFault::NotHttpAddress, { displayAddress(result.source) }));
    const GitHubReleaseAddress address = parseReleaseAddress(source);
    if (!address.recognised)
        return resolveDirectArchive(settings, result, source, cancelCheck);
    result.assetName = address.fileName.isEmpty() ? DefaultAssetName : address.fileName;

    const QString requested = metadataAddress(apiRoot(settings, source, address), address);
    const FetchResult fetched = fetchApiDocument(settings, requested, MetadataCap, cancelCheck);
    if (fetched.code == ExitCode::InvalidArgument || fetched.code == ExitCode::VerificationFailed
        || fetched.code == ExitCode::Cancelled)
        return result.fail(fetched.code, fetched.outcome());
    // Falling back would hide a token that has expired or lost its rights until it matters.
    if (fetched.httpStatus == 401 && fetched.tokenSent)
        return result.fail(ExitCode::NetworkError, sourceOutcome(SourceFault::TokenRefused));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(fetched.body, &parseError);
    const bool usable = fetched.code == ExitCode::Ok && parseError.error == QJsonParseError::NoError
        && document.isObject() && document.object().value(QStringLiteral("assets")).isArray();
    if (usable)
        return useRelease(settings, result, address, document.object(),
                          QUrl(requested).scheme() == QLatin1String("https"), cancelCheck);
    if (mayFallBack(address, fetched))
        return useDownloadAddress(settings, result, address, cancelCheck);
    return result.fail(ExitCode::NetworkError,
                       fetched.fault == SourceFault::None
                           ? sourceOutcome(SourceFault::UnreadableRelease)
                           : fetched.outcome());
}
