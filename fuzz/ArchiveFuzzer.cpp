// Feeds arbitrary bytes to the extraction as a downloaded archive and checks what it promises
// whatever the input: it stays inside the staging folder, creates no links, and a failure leaves
// no staged db behind.

#include "zip/DatabaseArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Aborting makes the fuzzing engine record the current input as a crash. No destructors run then,
// so the temporary folder stays on disk for inspection.
void violation(const char *what, const QString &detail = QString())
{
    std::fprintf(stderr, "archive fuzzer: %s %s\n", what, qPrintable(detail));
    std::abort();
}

// Everything below the private root must be the archive, the staging folder or a plain file or
// folder inside the staging folder.
void checkRoot(const QString &root, bool succeeded)
{
    const QDir base(root);
    // Hidden and System bring in dot files, broken links and special files, which a default
    // listing would skip. Links are listed but not entered, as FollowSymlinks is not set.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        const QFileInfo info = it.fileInfo();
        if (relative == QLatin1String("archive.zip") || relative == QLatin1String("staging"))
            continue;
        if (!relative.startsWith(QLatin1String("staging/db")))
            violation("entry outside the staged db:", relative);
        // After a failure even an entry below staging/db is a violation, so at most the archive
        // and an empty staging folder may remain.
        if (!succeeded)
            violation("failed extraction left:", relative);
        // isFile and isDir look through a link to its target, so a link to a plain file would pass
        // without the isSymLink test.
        if (info.isSymLink() || !(info.isFile() || info.isDir()))
            violation("not a plain file or folder:", relative);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QTemporaryDir root;
    if (!root.isValid())
        violation("cannot create a temporary folder");
    const QString archive = root.filePath(QStringLiteral("archive.zip"));
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        violation("cannot write the archive");
    // Closing flushes Qt's write buffer; the archive is reopened through a separate handle below
    // and would otherwise look cut short.
    file.close();
    quint32 count = 0;
    ZipFault fault = ZipFault::None;
    const QString staging = root.filePath(QStringLiteral("staging"));
    FolderHandle rootFolder;
    FileHandle archiveFile;
    FolderHandle stagingFolder;
    if (FolderHandle::open(root.path(), rootFolder) != FolderHandle::Open::Opened
        || !rootFolder.openToRead(QStringLiteral("archive.zip"), archiveFile)
        || !rootFolder.makeFolder(QStringLiteral("staging"))
        || rootFolder.openFolder(QStringLiteral("staging"), stagingFolder)
            != FolderHandle::Open::Opened)
        violation("cannot open the archive and the staging folder");
    const ExitCode status = extractDatabaseArchive(archiveFile, stagingFolder, QString(), &count,
                                                   nullptr, &fault, {});
    const bool succeeded = status == ExitCode::Ok;
    const QString faultName
        = QString::fromLatin1(QMetaEnum::fromType<ZipFault>().valueToKey(int(fault)));
    // A rejected input must give all three signs together: VerificationFailed, a named fault and a
    // count still at zero. Any other exit code counts as a finding, even if the extraction stopped
    // cleanly.
    if (!succeeded
        && (status != ExitCode::VerificationFailed || fault == ZipFault::None || count != 0))
        violation("unexpected failure report:", faultName);
    if (succeeded
        && (count == 0 || fault != ZipFault::None
            || !QFileInfo(staging + QStringLiteral("/db")).isDir()))
        violation("unexpected success report");
    // Must run before root goes out of scope, because its destructor deletes the tree being
    // checked.
    checkRoot(root.path(), succeeded);
    return 0;
}
