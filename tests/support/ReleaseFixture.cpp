/*
 * Publishes one release at fixed addresses on the borrowed test server, so that a program pointed
 * at sourceUrl() finds the release document, the archive and the optional companion assets.
 * publish() first settles the size to announce, then sets the download routes while collecting
 * their asset entries, and sets the API document last because it lists those entries. It also
 * works out the identity text from the same id, size and time the document carries. Since the
 * addresses do not change, a second publish() replaces the earlier archive and document.
 */
#include "ReleaseFixture.h"

#include "ZipWriter.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// These three names build both the page address and the API path, so the two stay in step:
// /orvel/Kivscan/releases/tag/current-database goes with
// /api/v3/repos/orvel/Kivscan/releases/tags/current-database.
const QString Owner = QStringLiteral("orvel");
const QString Repository = QStringLiteral("Kivscan");
const QString Tag = QStringLiteral("current-database");

QJsonObject asset(const QString &name, const QString &url, qint64 size, qint64 id,
                  const QString &updatedAt)
{
    // Numbers go in as doubles, which are exact for whole numbers up to 2^53, far beyond the sizes
    // and ids used here.
    return QJsonObject { { QStringLiteral("name"), name },
                         { QStringLiteral("browser_download_url"), url },
                         { QStringLiteral("size"), double(size) },
                         { QStringLiteral("updated_at"), updatedAt },
                         { QStringLiteral("id"), double(id) } };
}

} // namespace

// Keeps a reference to the server, which must therefore outlive the fixture.
ReleaseFixture::ReleaseFixture(HttpTestServer &server)
    : m_server(server)
{ }

QString ReleaseFixture::sourceUrl() const
{
    return m_server.url(QStringLiteral("/") + Owner + QLatin1Char('/') + Repository
                        + QStringLiteral("/releases/tag/") + Tag);
}

QString ReleaseFixture::apiPath() const
{
    return QStringLiteral("/api/v3/repos/") + Owner + QLatin1Char('/') + Repository
        + QStringLiteral("/releases/tags/") + Tag;
}

QString ReleaseFixture::archivePath() const
{
    return QStringLiteral("/assets/db.zip");
}

QString ReleaseFixture::checksumPath() const
{
    return QStringLiteral("/assets/db.zip.md5");
}

QString ReleaseFixture::signaturePath() const
{
    return QStringLiteral("/assets/db.zip.minisig");
}

void ReleaseFixture::publish(const Release &release)
{
    // Zero counts as a given size; only a negative one falls back to the real length. A given size
    // changes the document and the identity, while the download still serves the whole archive.
    const qint64 size
        = release.publishedSize >= 0 ? release.publishedSize : qint64(release.archive.size());
    QJsonObject archive = asset(QStringLiteral("db.zip"), m_server.url(archivePath()), size,
                                release.assetId, release.updatedAt);
    if (!release.digest.isEmpty())
        archive.insert(QStringLiteral("digest"), release.digest);
    QJsonArray assets { archive };
    m_server.setReply(archivePath(), 200, release.archive);
    if (release.checksum) {
        // The computed text has the layout of md5sum output: 32 hexadecimal digits, two spaces,
        // the file name and a newline. Empty checksumText selects it, so leaving the checksum out
        // is done with the checksum flag.
        const QByteArray text = release.checksumText.isEmpty()
            ? md5Of(release.archive).toLatin1() + "  db.zip\n"
            : release.checksumText;
        m_server.setReply(checksumPath(), 200, text);
        // The fixed steps keep the asset ids of one release apart: assetId 1 gives 1001 for the
        // checksum and 2001 for the signature.
        assets.append(asset(QStringLiteral("db.zip.md5"), m_server.url(checksumPath()), text.size(),
                            release.assetId + 1000, release.updatedAt));
    } else {
        // An earlier publish() on this server may have left a checksum that belongs to another
        // archive.
        m_server.removeRoute(checksumPath());
    }
    if (!release.signature.isEmpty()) {
        m_server.setReply(signaturePath(), 200, release.signature);
        assets.append(asset(QStringLiteral("db.zip.minisig"), m_server.url(signaturePath()),
                            release.signature.size(), release.assetId + 2000, release.updatedAt));
    }
    const QJsonObject body { { QStringLiteral("tag_name"), Tag },
                             { QStringLiteral("name"), QStringLiteral("Current database") },
                             { QStringLiteral("assets"), assets } };
    HttpTestResponse document;
    document.body = QJsonDocument(body).toJson();
    document.headers = { { "Content-Type", "application/json" } };
    if (release.etag.isEmpty()) {
        m_server.setResponse(apiPath(), document);
    } else {
        document.headers.append({ "ETag", release.etag });
        HttpTestResponse notModified;
        notModified.status = 304;
        notModified.headers = { { "ETag", release.etag } };
        m_server.setResponseSequence(apiPath(), { document, notModified });
    }
    // Whole seconds since 1970. The default 2024-01-31T08:05:09Z is 1706688309, so a 500 byte
    // archive with id 1 has the identity "1:500:1706688309".
    const qint64 time
        = QDateTime::fromString(release.updatedAt, Qt::ISODate).toMSecsSinceEpoch() / 1000;
    m_identity = QStringLiteral("%1:%2:%3").arg(release.assetId).arg(size).arg(time);
}

void ReleaseFixture::publish(const QByteArray &archive)
{
    Release release;
    release.archive = archive;
    publish(release);
}

// Call this after publish(), which sets the same route again and would drop the special response.
void ReleaseFixture::setArchiveResponse(const HttpTestResponse &response)
{
    m_server.setResponse(archivePath(), response);
}

int ReleaseFixture::archiveRequests() const
{
    return m_server.requestCount(archivePath());
}

// Only db/ itself gets a folder entry; deeper folders exist just through their files' names. QMap
// iterates by key, so equal maps give the same entry order, with sampleDatabase() in the order
// ELF/linux.sg, PE/packer.sg, _init, generic.sg.
QByteArray ReleaseFixture::databaseArchive(const QMap<QString, QByteArray> &files)
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        writer.addFile(QStringLiteral("db/") + it.key(), it.value());
    return writer.toByteArray();
}

QMap<QString, QByteArray> ReleaseFixture::sampleDatabase(const QByteArray &tag)
{
    return { { QStringLiteral("_init"), "init " + tag + "\n" },
             { QStringLiteral("generic.sg"), "generic " + tag + "\n" },
             { QStringLiteral("PE/packer.sg"), "packer " + tag + "\n" },
             { QStringLiteral("ELF/linux.sg"), "linux " + tag + "\n" } };
}

QString ReleaseFixture::md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}
