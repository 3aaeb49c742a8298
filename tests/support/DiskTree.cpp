/*
 * Builds small folder trees for tests and reads them back as a sorted map from relative path to
 * content. The writing helpers create missing parent folders and report failure as false, while
 * the reading ones put marker texts in place of content.
 */
#include "DiskTree.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace DiskTree {

bool writeFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool makeFolder(const QString &path)
{
    return QDir().mkpath(path);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a missing or locked file distinct from an empty one in a comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> tree;
    const QFileInfo top(root);
    // A missing root gives the same empty map as an empty folder.
    if (!top.exists() && !top.isSymLink())
        return tree;
    // Hidden and System make the list complete, including links whose target is gone. Linked
    // folders are not entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        const QString name = QDir(root).relativeFilePath(entry.filePath());
        // Links are tested first because isDir() follows them and would record a linked folder as
        // a plain one.
        if (entry.isSymLink())
            tree.insert(name, "<link>" + QFile::encodeName(entry.symLinkTarget()));
        else if (entry.isDir())
            tree.insert(name, "<dir>");
        else
            tree.insert(name, readFile(entry.filePath()));
    }
    return tree;
}

bool makeDatabase(const QString &path, const QByteArray &tag)
{
    // Stops at the first file that fails, so a false result can leave part of the tree behind.
    return writeFile(path + QStringLiteral("/_init"), "init " + tag)
        && writeFile(path + QStringLiteral("/PE/packer.sg"), "signature " + tag)
        && writeFile(path + QStringLiteral("/ELF/linux.sg"), "elf " + tag);
}

} // namespace DiskTree
