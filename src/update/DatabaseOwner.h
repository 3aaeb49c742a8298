#pragma once

// Whom a run as root acts as: the owner of the database folder, or of the folder that holds it.

#include "StepEnd.h"

#include <QString>

// A run as root on a database folder that another user owns, or in a folder that another user
// owns, becomes that user before it opens anything there or in a cache: its group, that user's
// supplementary groups and the user itself, for good. From then on the lock, the staging folder,
// the install record, the cache and the swap are that user's own, and whatever that user put in
// the run's way can only harm that user. A run as root stays root only where root owns both.
//
// Refused with DatabaseError: a folder and a holding folder of two different users, a holding
// folder that a third user can change, and a switch that the system refuses (the process then
// ends without touching anything, as it may hold some rights of either account).
StepEnd actAsDatabaseOwner(const QString &database);
