#pragma once

// Whether a run installs: the published archive against the installed one.

#include "UpdateResult.h"

#include <QString>

// When a run installs, decided here alone. A check compares what the release publishes with what
// the install record names; an update run asks again once it holds the lock, since another run
// may have installed the archive meanwhile, and once more after the download, when the archive's
// own MD5 is known.

// True when the published archive differs from the installed one as far as the release data
// tells: the MD5s when both are known, else the asset identities. A missing database, or nothing
// to compare, means an update.
bool isUpdateAvailable(const PublishedRelease &release, const InstalledDatabase &installed);

// After the download: false only when an archive published without an MD5 turns out to be byte
// for byte the installed one, so that nothing but its new identity needs recording. A forced run
// and a run moved to the per-user folder always install.
bool mustInstall(const PublishedRelease &release, const InstalledDatabase &installed, bool force,
                 const QString &downloadedMd5);

// True when the published archive is the one a rollback took out, as far as the MD5s (the
// downloaded archive's when given, else the published one) or else the asset identities tell:
// it stays out until another archive is published or a forced run installs it.
bool isHeldBack(const PublishedRelease &release, const InstalledDatabase &installed,
                const QString &archiveMd5 = QString());
