#pragma once

// Accounts: a run as root becoming the owner of the database it updates, and who else may
// write to a folder.

#include <QString>

// The account a process acts as. A run as root on a folder that another user owns becomes that
// user before it opens anything there, so that whatever that user planted can only reach what
// that user may reach anyway.

// The group an account names as its own, or fallback when the system knows no such account.
unsigned primaryGroupOf(unsigned user, unsigned fallback);

// The account's name for messages, "user <number>" when the system knows none.
QString userDisplayName(unsigned user);

// Why a switch of account failed: the step that the system refused.
enum class UserSwitchStep { None, Groups, Group, User, Verify };

// Makes this process the account user with the primary group group and the account's
// supplementary groups (none when the system knows no such account), for good: real, effective
// and saved ids alike, checked after each call and once more at the end, including that the old
// rights cannot be taken back. Returns the step that failed, or None. A process that fails
// half-way must not go on: it may hold some rights of each account.
UserSwitchStep switchToUser(unsigned user, unsigned group);

// True when a user other than user, and other than the members of group, may add, rename or
// remove entries in a folder of this owner, group and mode (the sticky bit keeps others from
// renaming or removing entries they do not own, but not from adding their own).
bool isWritableBeyond(unsigned owner, unsigned group, unsigned mode, unsigned user,
                      unsigned userGroup);
