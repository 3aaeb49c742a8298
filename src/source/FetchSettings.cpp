#include "FetchSettings.h"

// The order other GitHub tools read them in.
QByteArray apiTokenFromEnvironment()
{
    const QByteArray github = qgetenv("GITHUB_TOKEN").trimmed();
    return github.isEmpty() ? qgetenv("GH_TOKEN").trimmed() : github;
}
