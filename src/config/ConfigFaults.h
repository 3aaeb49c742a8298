#pragma once

// Configuration: the scanner's settings and where its program, data and database live.
// Why the settings could not be used, as values; the front end words each one.

#include "core/Outcome.h"

#include <QObject>
#include <QStringList>

// The comment of each names the details its sentence shows, in order.
namespace ConfigFaultNames {
Q_NAMESPACE
enum class ConfigFault {
    SettingsFileNotFound, // the file as given
    SettingsUnreadable, // the settings store
    RetryForNotANumber, // the settings key
    MinAgeNotADuration, // the settings key
    TestTimeoutNotANumber, // the settings key
    // A command in settings that others can change (the settings key, the path that lets them,
    // why).
    CommandFromUntrustedSettings,
    // A log file in settings that others can change (the settings key, the path that lets them,
    // why).
    LogFromUntrustedSettings,
};
Q_ENUM_NS(ConfigFault)
} // namespace ConfigFaultNames
using ConfigFault = ConfigFaultNames::ConfigFault;

inline Outcome configOutcome(ConfigFault outcome, const QStringList &details)
{
    return { OutcomeDomain::Config, int(outcome), details };
}
