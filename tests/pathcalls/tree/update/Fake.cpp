#include "Fake.h"

#include <QDir>
#include <QSaveFile>

// Reaching a file by its path: QSaveFile named in a comment does not count.
bool saveNote(const QString &folder, const QByteArray &note)
{
    QSaveFile file(folder + QStringLiteral("/note.txt"));
    const QString shown = QDir::toNativeSeparators(folder); // a text helper, no file call
    return !shown.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(note) == note.size()
        && file.commit();
}
