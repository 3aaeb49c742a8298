/*
 * Judges whether a path may serve as the database folder: unsafeFolder goes by location alone, and
 * checkTargetFolder then looks at the name and at what stands there.
 */
#include "TargetChecks.h"

#include "DatabaseRecognition.h"
#include "config/InstallLayout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

bool isSameOrInside(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    // The added slash keeps /a/db-old from counting as inside /a/db; a root already ends in one,
    // and a second would match nothing.
    const QString prefix = b.endsWith(QLatin1Char('/')) ? b : b + QLatin1Char('/');
    return a.startsWith(prefix);
}

std::optional<UpdateNote> unsafeFolder(const QString &path)
{
    const QString key = pathKey(path);
    // Must come first: an empty key would make the prefix a lone slash, which begins every
    // absolute Unix path.
    if (key.isEmpty())
        return UpdateNote::FolderUnresolvable;
    if (QDir(key).isRoot())
        return UpdateNote::FolderIsDriveRoot;
    if (key == pathKey(QDir::homePath()))
        return UpdateNote::FolderIsHome;
    // Refuses the program's folder and those above it: with the program in /opt/p/bin, /opt/p is
    // refused but /opt/p/bin/db passes.
    if (isSameOrInside(pathKey(QCoreApplication::applicationDirPath()), key))
        return UpdateNote::FolderHoldsProgram;
    if (isSameOrInside(pathKey(QDir::currentPath()), key))
        return UpdateNote::FolderHoldsCurrentFolder;
    return std::nullopt;
}

StepEnd checkTargetFolder(const QString &database)
{
    std::optional<UpdateNote> refusal = unsafeFolder(database);
    if (!refusal && QFileInfo(pathKey(database)).fileName() == QLatin1String("db_extra"))
        refusal = UpdateNote::FolderIsExtraDatabase;
    if (!refusal && QFileInfo(database).isFile())
        refusal = UpdateNote::FolderIsFile;
    if (!refusal && !looksLikeDatabase(database))
        refusal = UpdateNote::FolderIsNoDatabase;
    // The first refusal found is the one reported, since each later check runs only while there is
    // none.
    if (refusal)
        return stepFailed(ExitCode::InvalidArgument, updateOutcome(*refusal, { database }));
    return {};
}
