#pragma once

// Database policy, on top of the ZIP reader.
// The member path rules: every db member's path must be a plain relative path that stays inside
// db, that Windows stores under exactly the name given, and that collides with no other member,
// not by letter case and not by another Unicode composition of the same text. A new rule for a
// path or one of its segments goes here.

#include <QHash>
#include <QSet>
#include <QString>
#include <vector>

class ZipFaultRecorder;
struct DatabaseMember;

class MemberPathRules
{
public:
    explicit MemberPathRules(ZipFaultRecorder &faults);
    MemberPathRules(const MemberPathRules &) = delete;
    MemberPathRules &operator=(const MemberPathRules &) = delete;

    // Checks the member's path against the rules and against every path checked before it; may
    // drop one trailing '/' from member.path.
    bool check(DatabaseMember &member);

private:
    bool checkSegment(const QString &segment);
    bool registerPrefix(int &node, const QString &segment, bool usedAsFolder, bool last);

    ZipFaultRecorder &m_faults;
    // A prefix is keyed by the node of its parent prefix and the folded text of its last segment,
    // which names the same entry as the folded text of the whole prefix (a '/' never composes or
    // folds with its neighbours) while keeping the tables proportional to the names rather than
    // to the square of their depth.
    QHash<QString, int> m_exactPrefixes; // parent node + '/' + folded segment -> node
    std::vector<QString> m_prefixSegments; // node -> exact text of its last segment
    QSet<int> m_directoryKeys; // nodes used as folders
    QSet<int> m_memberKeys; // nodes that are complete member paths
};
