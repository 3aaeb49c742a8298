/*
 * Holds an extraction's inputs and records why it stopped, as a status and an optional message.
 * The two helpers answer oppositely: false reports a recorded failure, true a cancellation.
 */
#include "ArchiveExtractor.h"

DatabaseArchiveExtractor::DatabaseArchiveExtractor(const QString &archivePath,
                                                   const QString &stagingFolder, QString *message,
                                                   const CancelCheck &check)
    : archiveFile(archivePath)
    , stagingPath(stagingFolder)
    , errorText(message)
    , cancelCheck(check)
{ }

bool DatabaseArchiveExtractor::recordFailure(const QString &text)
{
    if (errorText)
        *errorText = text;
    status = ExitCode::VerificationFailed;
    return false;
}

bool DatabaseArchiveExtractor::cancelRequested()
{
    if (!isCancelled(cancelCheck))
        return false;
    if (errorText)
        *errorText = QStringLiteral("Cancelled");
    // Kept apart from VerificationFailed, so a cancelled run does not pass for a bad archive.
    status = ExitCode::Cancelled;
    return true;
}
