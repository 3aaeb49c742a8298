#pragma once

#include "HttpTestServer.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// Publishes a database release on a loopback test server in the layout of a GitHub release: the
// REST answer under /api/v3/repos/<owner>/<repo>/releases/tags/<tag>, the archive and its MD5
// companion as downloadable assets.
class ReleaseFixture
{
public:
    struct Release
    {
        QByteArray archive;
        bool checksum = true; // publish db.zip.md5
        QByteArray checksumText; // empty: the archive's real MD5 in the usual layout
        qint64 assetId = 1;
        qint64 publishedSize = -1; // -1: the archive's real size
        QString updatedAt = QStringLiteral("2024-01-31T08:05:09Z");
        QString digest; // the archive asset's "digest" member; empty: none
        QByteArray signature; // non-empty: published as the asset db.zip.minisig
        // Non-empty: the release document carries this ETag the first time, and every later
        // request for it is answered "304 Not Modified".
        QByteArray etag;
    };

    explicit ReleaseFixture(HttpTestServer &server);

    // The release page address to pass with -U.
    QString sourceUrl() const;
    QString apiPath() const;
    QString archivePath() const;
    QString checksumPath() const;
    QString signaturePath() const;

    void publish(const Release &release);
    // Publishes an archive with its checksum.
    void publish(const QByteArray &archive);
    // Replaces the archive route, e.g. with a slow or stalling response.
    void setArchiveResponse(const HttpTestResponse &response);

    int archiveRequests() const;
    // The identity text the program derives for the published asset.
    QString identity() const { return m_identity; }

    // An archive whose db folder holds these files (paths relative to db).
    static QByteArray databaseArchive(const QMap<QString, QByteArray> &files);
    // A small database with three signature files; the tag makes the content distinct.
    static QMap<QString, QByteArray> sampleDatabase(const QByteArray &tag);
    static QString md5Of(const QByteArray &bytes);

private:
    HttpTestServer &m_server;
    QString m_identity;
};
