// Where TLS takes its trust from on POSIX systems: the system's own OpenSSL, set up by the system
// in folders only its administrator may change, so there is nothing to pin.

#include "TlsTrust.h"

void pinTlsTrustToSystem(const QString &) { }
