/*
 * Takes a source address to pieces and builds download addresses from such pieces. Parsing decodes
 * the path into segments, checks that they can name a release at all, and then lets their count
 * pick the form. Building encodes each piece again, so the fields in between hold decoded text,
 * except webRoot, which stays encoded.
 */
#include "ReleaseAddress.h"

#include <QStringList>
#include <QUrl>

namespace {

const QString Releases = QStringLiteral("releases");

// Splits before decoding, so that an encoded slash stays inside its segment.
QStringList decodedSegments(const QUrl &url)
{
    QStringList segments;
    // Empty parts are dropped, so a trailing or doubled slash does not change the segment count
    // that classifyShape goes by.
    const QStringList encoded
        = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : encoded)
        segments.append(QUrl::fromPercentEncoding(segment.toLatin1()));
    return segments;
}

// On another host "/files/db.zip" also has two segments; it stays unrecognised, and resolveRelease
// then takes it as a direct archive address.
bool hasReleasesSegment(const QStringList &segments, bool onWebHost)
{
    if (segments.size() >= 3)
        return segments.at(2) == Releases;
    // A bare owner/repository names the latest release only on the public web site.
    return onWebHost;
}

// Relies on hasReleasesSegment having passed. "/o/r/releases/tag/v1" has five segments and gives
// tag "v1"; "/o/r/releases/download/v1/db.zip" has six and also gives the file name.
// "/o/r/releases/latest/download/db.zip" has six too, but its fourth is "latest", so it stays
// unrecognised.
void classifyShape(const QStringList &segments, GitHubReleaseAddress &address)
{
    switch (segments.size()) {
    case 2:
    case 3:
        address.recognised = address.latest = true;
        break;
    case 4:
        address.recognised = address.latest = segments.at(3) == QLatin1String("latest");
        break;
    case 5:
        address.recognised = segments.at(3) == QLatin1String("tag");
        address.tag = address.recognised ? segments.at(4) : QString();
        break;
    case 6:
        address.recognised = segments.at(3) == QLatin1String("download");
        if (address.recognised) {
            address.tag = segments.at(4);
            address.fileName = segments.at(5);
        }
        break;
    default:
        break;
    }
}

} // namespace

GitHubReleaseAddress parseReleaseAddress(const QUrl &url)
{
    GitHubReleaseAddress address;
    const QStringList segments = decodedSegments(url);
    if (segments.size() < 2)
        return address;
    const bool onWebHost
        = url.host(QUrl::FullyDecoded).compare(GitHubWebHost, Qt::CaseInsensitive) == 0;
    if (!hasReleasesSegment(segments, onWebHost))
        return address;
    address.owner = segments.at(0);
    address.repository = segments.at(1);
    address.webRoot = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                          .toString(QUrl::FullyEncoded);
    classifyShape(segments, address);
    return address;
}

QString releaseDownloadAddress(const GitHubReleaseAddress &address, const QString &tag,
                               const QString &fileName)
{
    return address.webRoot + QLatin1Char('/') + encodePathComponent(address.owner)
        + QLatin1Char('/') + encodePathComponent(address.repository)
        + QStringLiteral("/releases/download/") + encodePathComponent(tag) + QLatin1Char('/')
        + encodePathComponent(fileName);
}

QString encodePathComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}
