// The database's type folders, and the two ways of telling a signature file: by a member's path
// while unpacking, by a file's name on the disk.

#include "DatabaseLayout.h"

const QStringList DatabaseTypeFolders
    = QStringLiteral("Binary COM MSDOS NE LE LX PE ELF MACH MACHOFAT Archive ZIP JAR APK IPA DEX "
                     "NPM Amiga AtariST DOS16M DOS4G PDF CFBF Image JPEG PNG RAR ISO9660 "
                     "JavaClass PYC")
          .split(QLatin1Char(' '));

bool isSignatureFolder(const QString &relativeFolder)
{
    return relativeFolder.isEmpty() || relativeFolder == QLatin1String("PE/DOTNET")
        || DatabaseTypeFolders.contains(relativeFolder);
}

bool isSignatureFile(const QString &memberPath)
{
    const QString relative = memberPath.mid(DatabaseFolderName.size() + 1);
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    const QString folder = slash < 0 ? QString() : relative.left(slash);
    if (!isSignatureFolder(folder))
        return false;
    const QString name = relative.mid(slash + 1);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return true;
    return name.mid(dot + 1).compare(QLatin1String("sg"), Qt::CaseInsensitive) == 0;
}

bool isSignatureMarkerName(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(".sg"));
}
