#pragma once

#include "ArchiveAtPath.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "platform/FileAccess.h"
#include "zip/ZipFaults.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

// What one extraction reported.
struct ExtractionOutcome
{
    int status = -1; // ExitCode as int, so that QCOMPARE prints it
    ZipFault fault = ZipFault::None;
    quint32 count = 0;
    quint32 reused = 0;
};

// A private root holding the archive ("archive.zip") and the staging folder ("staging"), so a
// test can prove that an extraction wrote nothing anywhere else below the root.
class ExtractionSandbox
{
public:
    ExtractionSandbox();

    bool isValid() const { return m_root.isValid(); }
    QString root() const { return m_root.path(); }
    QString archivePath() const { return m_root.path() + QStringLiteral("/archive.zip"); }
    QString stagingPath() const { return m_root.path() + QStringLiteral("/staging"); }

    // The installed database whose unchanged files the extractions may reuse; none by default.
    void reuseFrom(const QString &installedPath) { m_installedPath = installedPath; }

    // Writes the bytes as archive.zip and extracts them into the staging folder.
    ExtractionOutcome extract(const QByteArray &archive, const CancelCheck &check = {});
    ExtractionOutcome extractFile(const QString &archive, const CancelCheck &check = {});

    // Relative paths of every entry below folder, sorted; folders end with '/'. Links are listed
    // and never followed.
    static QStringList tree(const QString &folder);
    // Relative path to content of every file below folder.
    static QMap<QString, QByteArray> files(const QString &folder);

    // The root holds nothing but the archive and the staging folder, which holds no db.
    bool leftNothing() const;

private:
    QTemporaryDir m_root;
    QString m_installedPath;
};

// The table columns shared by the archive tests: the archive, the expected ExitCode (as int)
// and the expected fault.
void addOutcomeColumns();
void addOutcomeRow(const char *name, const QByteArray &archive, int status, ZipFault fault);
// Extracts the row's archive into a fresh sandbox and checks the outcome; after a failure the
// staging folder must hold no db and the root nothing new, after a success only the db tree.
void verifyOutcomeRow();
// Same check for one archive; `tree` (when not empty) is the exact expected staging tree.
void verifyOutcome(const QByteArray &archive, int status, ZipFault fault,
                   const QStringList &tree = {});

// A sound one-member archive that the tests then change in one place.
class ZipWriter;
ZipWriter soundArchive();
