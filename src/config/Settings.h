#pragma once

// Configuration: the scanner's settings and where its program, data and database live.

#include "ConfigFaults.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"

#include <QString>

// Fills databasePath, sourceUrl, publicKey, retryForSeconds, minAgeSeconds, the commands and the
// log file from the scanner's settings store where the command line left them empty, and records
// the store's name in settingsFile. Returns Ok, or InvalidArgument after storing why in *error
// (when error is not null). Never writes to the store.
ExitCode loadSettings(UpdateOptions &options, const QString &settingsFilePath,
                      Outcome *error = nullptr);

// The same for a program living in the given application folder (where "$data" points and
// where a portable install keeps its kiv.ini).
ExitCode loadSettingsFor(const QString &applicationFolder, UpdateOptions &options,
                         const QString &settingsFilePath, Outcome *error = nullptr);
