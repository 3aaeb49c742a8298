#include <QFile>

// The platform layer holds the system's file calls; it is not checked.
bool exists(const QString &path)
{
    return QFile::exists(path);
}
