// The member path rules: the checks of each segment (shape, characters, Windows device names)
// and the tree of folded prefixes that finds two members claiming one path.

#include "MemberPathRules.h"

#include "DatabaseLayout.h"
#include "DatabaseMembers.h"
#include "ZipFaults.h"

#include <QStringList>

namespace {

// Names that Windows treats as the same entry compare equal through this key.
QString foldedKey(const QString &text)
{
    // Composing comes first, so "E" followed by U+0301 and a single "é" both end as "é".
    return text.normalized(QString::NormalizationForm_C).toCaseFolded();
}

// Windows trims a trailing dot or space, so such a name would be stored under another name.
bool hasUnsafeShape(const QString &segment)
{
    // The test for a trailing dot also refuses "." and "..", so no path can climb out of db. The
    // length limit counts UTF-8 bytes, not characters.
    return segment.isEmpty() || segment.endsWith(QLatin1Char('.'))
        || segment.endsWith(QLatin1Char(' ')) || segment.toUtf8().size() > MaxPathSegmentBytes;
}

bool hasUnsafeCharacter(const QString &segment)
{
    static const QString reserved = QStringLiteral(":<>\"|?*");
    for (const QChar c : segment) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || reserved.contains(c))
            return true;
    }
    return false;
}

bool isDeviceName(const QString &segment)
{
    static const QStringList devices
        = { QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
            QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$") };
    static const QString portDigits = QStringLiteral("123456789\u00B9\u00B2\u00B3");
    // Windows reserves a device name with any extension too, so "nul.tar.gz" is judged by "NUL".
    const QString stem = segment.section(QLatin1Char('.'), 0, 0).toUpper();
    if (devices.contains(stem))
        return true;
    // Exactly four characters: "COM1" is refused, "COM10" is not.
    return stem.size() == 4
        && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && portDigits.contains(stem.at(3));
}

} // namespace

bool MemberPathRules::checkSegment(const QString &segment)
{
    if (hasUnsafeShape(segment) || hasUnsafeCharacter(segment))
        return m_faults.archiveFault(ZipFault::UnsafeMemberPath);
    if (isDeviceName(segment))
        return m_faults.archiveFault(ZipFault::DeviceName);
    return true;
}

// Enters one prefix (the prefix of `node` plus `segment`) into the tables and moves `node` to it.
// A prefix seen before is compatible only as the same folder under the very same text.
bool MemberPathRules::registerPrefix(int &node, const QString &segment, bool usedAsFolder,
                                     bool last)
{
    const QString key = QString::number(node) + QLatin1Char('/') + foldedKey(segment);
    const auto found = m_exactPrefixes.constFind(key);
    if (found == m_exactPrefixes.constEnd()) {
        node = int(m_prefixSegments.size());
        m_prefixSegments.push_back(segment);
        m_exactPrefixes.insert(key, node);
        if (usedAsFolder)
            m_directoryKeys.insert(node);
    } else {
        node = found.value();
        if (m_prefixSegments[size_t(node)] != segment || !usedAsFolder
            || !m_directoryKeys.contains(node))
            return m_faults.archiveFault(ZipFault::ConflictingMemberPaths);
        if (last && m_memberKeys.contains(node))
            return m_faults.archiveFault(ZipFault::DuplicateFolderEntries);
    }
    if (last)
        m_memberKeys.insert(node);
    return true;
}

MemberPathRules::MemberPathRules(ZipFaultRecorder &faults)
    : m_faults(faults)
{ }

bool MemberPathRules::check(DatabaseMember &member)
{
    if (member.path.endsWith(QLatin1Char('/')))
        member.path.chop(1);
    if (member.path.size() > MaxMemberPathLength)
        return m_faults.archiveFault(ZipFault::MemberPathTooLong);
    const QStringList segments = member.path.split(QLatin1Char('/'));
    if (segments.first() != DatabaseFolderName || (segments.size() == 1 && !member.isDirectory))
        return m_faults.archiveFault(ZipFault::InvalidMemberPath);
    int node = -1;
    for (int i = 0; i < segments.size(); ++i) {
        const bool last = i == segments.size() - 1;
        if (!checkSegment(segments.at(i))
            || !registerPrefix(node, segments.at(i), !last || member.isDirectory, last))
            return false;
    }
    return true;
}
