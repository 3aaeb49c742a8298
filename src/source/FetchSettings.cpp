#include "FetchSettings.h"

#include "SourceFaults.h"

namespace {

struct EnvironmentToken
{
    const char *variable;
    QByteArray value;
};

// The order other GitHub tools read them in.
EnvironmentToken environmentToken()
{
    const QByteArray github = qgetenv("GITHUB_TOKEN").trimmed();
    if (!github.isEmpty())
        return { "GITHUB_TOKEN", github };
    return { "GH_TOKEN", qgetenv("GH_TOKEN").trimmed() };
}

} // namespace

QByteArray apiTokenFromEnvironment()
{
    return environmentToken().value;
}

Outcome checkApiToken()
{
    const EnvironmentToken token = environmentToken();
    for (const char c : token.value) {
        // Visible ASCII and the space; a header value has no room for control characters, and
        // bytes beyond ASCII are not text to every server.
        if (uchar(c) < 0x20 || uchar(c) > 0x7e)
            return sourceOutcome(SourceFault::TokenUnsendable, { QLatin1String(token.variable) });
    }
    return Outcome();
}
