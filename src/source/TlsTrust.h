#pragma once

#include <QString>

// Where TLS takes its trust from. On Windows the OpenSSL that the program ships would otherwise
// read a configuration file, load modules and trust certificates from fixed folders on the
// current drive (\opt\..., \etc\ssl, \var\ssl), which any local user may create: a run as an
// administrator would then load that user's code or accept that user's certificate authority.
// Call before the first request; elsewhere the system's own OpenSSL setup is kept.
void pinTlsTrustToSystem(const QString &applicationFolder);
