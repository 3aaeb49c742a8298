#pragma once

// The sample releases the benchmarks serve: signature databases of rule-like text laid out as the
// published ones are, zipped with Info-ZIP zip next to their MD5 file. Made once per work folder
// and reused by later runs.
//
// Header-only so that each benchmark that wants it stays one source file.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <iterator>

inline const char *const TypeFolders[]
    = { "PE",  "PE/DOTNET", "ELF", "MACH",   "ZIP",   "JAR",       "APK", "DEX",
        "NPM", "Archive",   "RAR", "Binary", "COM",   "MSDOS",     "NE",  "LE",
        "PDF", "CFBF",      "PNG", "JPEG",   "Image", "JavaClass", "PYC" };

inline const char *const Words[]
    = { "header",  "overlay", "section", "entry",     "import", "resource", "string",
        "version", "packer",  "linker",  "installer", "stub",   "library",  "archive",
        "stream",  "table",   "marker",  "signature", "loader", "compiler" };

// ---------------------------------------------------------------------------------------------
// Sample releases

// Rule-like text of exactly `size` bytes: words that repeat across files and hexadecimal patterns
// that do not, mixed so that a database of such files zips to about a third of its size.
inline QByteArray signatureText(QRandomGenerator &random, const QByteArray &title, int size)
{
    QByteArray text = "// " + title + "\n";
    text.reserve(size + 256);
    while (text.size() < size) {
        const QByteArray word = Words[random.bounded(int(std::size(Words)))];
        QByteArray pattern;
        const int patternBytes = 2 + int(random.bounded(3));
        for (int i = 0; i < patternBytes; ++i)
            pattern += QByteArray::number(random.bounded(256) | 0x100, 16).mid(1);
        text += "rule " + word + "_" + QByteArray::number(random.bounded(16)) + ": at 0x"
            + QByteArray::number(random.bounded(64) * 16, 16) + " match " + pattern + " -> \""
            + word + " " + Words[random.bounded(int(std::size(Words)))] + "\";\n";
    }
    text.truncate(size);
    return text;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
        && file.write(bytes) == bytes.size();
}

// A database tree: `_init` at the top and in every type folder, the rest *.sg files of
// 0.2-5 KiB, a third of them in PE as in the published databases.
inline bool writeSignatureTree(const QString &db, const QByteArray &tag, int fileCount,
                               quint32 seed)
{
    QRandomGenerator random(seed);
    if (!writeFile(db + QStringLiteral("/_init"), "// database " + tag + "\n"))
        return false;
    for (const char *folder : TypeFolders)
        if (!writeFile(db + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/_init"),
                       signatureText(random, tag + " " + folder, 400)))
            return false;
    const int folderCount = int(std::size(TypeFolders));
    for (int i = folderCount + 1; i < fileCount; ++i) {
        const char *folder
            = random.bounded(3) == 0 ? "PE" : TypeFolders[random.bounded(folderCount)];
        const QByteArray name = Words[random.bounded(int(std::size(Words)))] + QByteArray("_")
            + QByteArray::number(i) + ".sg";
        const int size = 200 + int(random.bounded(5 * 1024 - 200 + 1));
        if (!writeFile(db + QLatin1Char('/') + QLatin1String(folder) + QLatin1Char('/')
                           + QString::fromLatin1(name),
                       signatureText(random, tag + " " + name, size)))
            return false;
    }
    return true;
}

inline bool runQuietly(const QString &folder, const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

inline QByteArray md5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex()
                                                                 : QByteArray();
}

struct Release
{
    explicit Release(const QString &name)
        : name(name)
    { }

    QString name;
    QString folder; // served as /<name>/db.zip and /<name>/db.zip.md5
    QByteArray init; // the top-level _init, which tells one release from another
    qint64 archiveBytes = 0;
    qint64 unpackedBytes = 0;
    int files = 0;
};

inline qint64 treeBytes(const QString &root, int *files)
{
    qint64 bytes = 0;
    *files = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
        ++*files;
    }
    return bytes;
}

// Makes the release (db.zip with Info-ZIP zip, and its MD5 file) unless the work folder already
// holds it. `zipOptions` come before the archive's name on zip's command line.
inline bool prepareRelease(const QString &work, Release *release,
                           const std::function<bool(const QString &)> &writeTree,
                           const QStringList &zipOptions
                           = { QStringLiteral("-q"), QStringLiteral("-r") })
{
    release->folder = work + QStringLiteral("/releases/") + release->name;
    const QString archive = release->folder + QStringLiteral("/db.zip");
    const QString info = release->folder + QStringLiteral("/tree.txt");
    const QString init = release->folder + QStringLiteral("/init.txt");
    if (!QFileInfo::exists(info)) {
        const QString tree = work + QStringLiteral("/gen/") + release->name;
        QDir(tree).removeRecursively();
        QDir(release->folder).removeRecursively();
        std::printf("making the %s release...\n", qPrintable(release->name));
        std::fflush(stdout);
        int files = 0;
        const bool made = writeTree(tree + QStringLiteral("/db")) && QDir().mkpath(release->folder)
            && runQuietly(tree, QStringLiteral("zip"),
                          zipOptions + QStringList { archive, QStringLiteral("db") });
        const qint64 unpacked = made ? treeBytes(tree + QStringLiteral("/db"), &files) : 0;
        QFile initFile(tree + QStringLiteral("/db/_init"));
        const QByteArray initBytes = initFile.open(QIODevice::ReadOnly) ? initFile.readAll() : "";
        QDir(tree).removeRecursively();
        if (!made || !writeFile(archive + QStringLiteral(".md5"), md5Of(archive) + "  db.zip\n")
            || !writeFile(init, initBytes)
            || !writeFile(info, QByteArray::number(files) + " " + QByteArray::number(unpacked)))
            return false;
    }
    QFile infoFile(info);
    QFile initFile(init);
    if (!infoFile.open(QIODevice::ReadOnly) || !initFile.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = infoFile.readAll().split(' ');
    release->files = fields.value(0).toInt();
    release->unpackedBytes = fields.value(1).toLongLong();
    release->init = initFile.readAll();
    release->archiveBytes = QFileInfo(archive).size();
    return release->archiveBytes > 0 && !release->init.isEmpty();
}
