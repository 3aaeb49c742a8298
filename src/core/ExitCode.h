#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QString>

// The outcome of a run, and the process exit code that scripts act on.
enum class ExitCode : int {
    Ok = 0,
    UpdateAvailable = 1,
    NetworkError = 2,
    DatabaseError = 3,
    InvalidArgument = 4,
    VerificationFailed = 5,
    Cancelled = 6,
    Busy = 7,
};

// The status name of the JSON report; "unknown" for anything outside 0 to 7.
QString statusName(ExitCode code);
