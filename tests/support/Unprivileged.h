#pragma once

#include <QString>
#include <QStringList>

// Root passes every permission check, so the tests of what a denial does run their program as
// the unprivileged user nobody, through setpriv (or runuser where setpriv is missing).
namespace Unprivileged {

constexpr unsigned UserId = 65534;
constexpr unsigned GroupId = 65534;

// The program and arguments that run a command as nobody, to be followed by the command; empty
// when the tests do not run as root or neither tool is installed (reason() says which).
QStringList commandPrefix();
QString reason();

// Lets nobody reach (and, with writable, change) a folder of a root-owned temporary tree:
// every folder from start down to path gets the search bit for others, path itself 0777 when
// writable, 0755 otherwise.
bool openUp(const QString &start, const QString &path, bool writable);

// Gives a folder and everything below it (links themselves, not what they point at) to nobody.
bool handOver(const QString &folder);

} // namespace Unprivileged
