#pragma once

#include <QString>

class QUrl;

// The host name of the public GitHub web site.
inline const QString GitHubWebHost = QStringLiteral("github.com");

// A source address taken to pieces. Only `recognised` tells whether it is a release address;
// one that is not may still carry owner, repository and webRoot.
struct GitHubReleaseAddress
{
    QString webRoot; // scheme, user info, host and port, fully encoded, no trailing slash
    QString owner;
    QString repository;
    QString tag;
    QString fileName;
    bool recognised = false;
    bool latest = false;
};

// Classifies an address that is already known to be a valid http(s) address with a host.
GitHubReleaseAddress parseReleaseAddress(const QUrl &url);

// The web site's download address of a release asset.
QString releaseDownloadAddress(const GitHubReleaseAddress &address, const QString &tag,
                               const QString &fileName);

// Percent-encodes the UTF-8 bytes of one path component, leaving only the unreserved
// characters, so that a "/" inside a tag or name stays inside its component.
QString encodePathComponent(const QString &text);
