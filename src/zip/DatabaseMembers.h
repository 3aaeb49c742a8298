#pragma once

// Database policy, on top of the ZIP reader.
// Which entries of an archive become members of the database, and what each must pass on its
// way in: only entries below db count, and a db member must be a plain file or folder, stored or
// deflated without encryption, within the size caps, and at a path the path rules accept. A new
// check of a db member goes here; the path checks themselves are in MemberPathRules, the caps in
// DatabaseLayout.

#include "MemberPathRules.h"
#include "ZipMember.h"

#include <QString>
#include <vector>

class ZipFaultRecorder;
class ZipRecordReader;

// One accepted archive member below db.
struct DatabaseMember
{
    QString path; // '/' separators; a folder entry's trailing '/' removed by the path rules
    bool isDirectory = false;
    ZipMember entry;
};

// Visits the entries of a directory walk and keeps the db members, in directory order.
class DatabaseMemberFilter
{
public:
    explicit DatabaseMemberFilter(ZipFaultRecorder &faults);
    DatabaseMemberFilter(const DatabaseMemberFilter &) = delete;
    DatabaseMemberFilter &operator=(const DatabaseMemberFilter &) = delete;

    // Ignores an entry outside db; false (with the fault recorded) for a db member it refuses.
    bool accept(const ZipMember &entry);

    const std::vector<DatabaseMember> &members() const { return m_members; }

private:
    bool checkType(DatabaseMember &member);
    bool checkEncoding(const ZipMember &entry);
    bool checkSizes(const DatabaseMember &member);

    ZipFaultRecorder &m_faults;
    MemberPathRules m_pathRules;
    quint64 m_total = 0;
    std::vector<DatabaseMember> m_members;
};

// Opens the reader's archive, walks its whole directory, proving every entry, and keeps the db
// members in members: the one listing that the extraction unpacks and that a later look at the
// staged tree compares it with. False, with the fault recorded in the reader's faults, when the
// archive is out of bounds, an entry is refused or there are no db members.
bool listDatabaseMembers(ZipRecordReader &reader, DatabaseMemberFilter &members);
