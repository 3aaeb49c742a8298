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
