#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QString>

// The display form of an address: user name and password removed, control characters masked.
// Addresses used for requests keep their user info; everything shown or stored for people goes
// through here.
QString displayAddress(const QString &address);

// A copy of the text with every UTF-16 code unit below 0x20 or from 0x7F to 0x9F replaced by
// '?'. The length never changes.
QString printableText(const QString &text);

// The UTC time text of seconds since 1970, "yyyy-MM-ddTHH:mm:ssZ"; empty for a time too far off
// to show.
QString utcTimeText(quint64 secondsSinceEpoch);
