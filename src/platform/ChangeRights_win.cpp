// Who may change a file on Windows: the owners and access lists of the file, after links are
// resolved, and of every folder above it.
//
// Under Wine, a file that Wine keeps no access list for gets one made up from its Unix owner and
// mode: the write bits of others read as a grant to Everyone, and the sticky bit is not shown, so
// anything below Z:\tmp reads as writable by Everyone. A file in the user's own folders reads as
// trusted, and a list set through SetNamedSecurityInfoW is read back as it was set.

#include "ChangeRights.h"
#include "WindowsHandles_win.h"

#include <QStringList>
#include <aclapi.h>
#include <memory>
#include <sddl.h>
#include <vector>
#include <windows.h>

namespace {

// The rights that let an account change an entry, or replace it by removing or renaming it.
constexpr DWORD EntryChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER
    | DELETE | GENERIC_WRITE | GENERIC_ALL;
// On a folder, the rights to remove or rename what is in it, and to change its list.
constexpr DWORD FolderReplaceRights
    = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;
// On a folder, the rights to add entries to it, which replace none: like a sticky folder on
// Unix, harmless when the entry the path goes through belongs to a trusted account.
constexpr DWORD FolderAddRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

const wchar_t TrustedInstallerSid[]
    = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

QString systemError(DWORD error)
{
    return qt_error_string(int(error)).trimmed();
}

ChangeRights untrusted(const QString &path, const QString &reason)
{
    ChangeRights rights;
    rights.path = path;
    rights.reason = reason;
    return rights;
}

using SidBytes = std::vector<BYTE>;

SidBytes copyOf(PSID sid)
{
    const BYTE *bytes = static_cast<const BYTE *>(sid);
    return SidBytes(bytes, bytes + GetLengthSid(sid));
}

SidBytes wellKnown(WELL_KNOWN_SID_TYPE type)
{
    SidBytes sid(SECURITY_MAX_SID_SIZE);
    DWORD size = DWORD(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return SidBytes();
    sid.resize(size);
    return sid;
}

SidBytes fromText(const wchar_t *text)
{
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid))
        return SidBytes();
    SidBytes copy = copyOf(sid);
    LocalFree(sid);
    return copy;
}

SidBytes currentUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return SidBytes();
    const ScopedHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return SidBytes();
    return copyOf(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
}

// The running user and the system's own accounts.
class TrustedAccounts
{
public:
    TrustedAccounts()
    {
        for (SidBytes sid :
             { currentUser(), wellKnown(WinLocalSystemSid), wellKnown(WinBuiltinAdministratorsSid),
               wellKnown(WinCreatorOwnerSid), fromText(TrustedInstallerSid) }) {
            if (!sid.empty())
                m_sids.push_back(std::move(sid));
        }
    }

    bool contains(PSID sid) const
    {
        for (const SidBytes &trusted : m_sids) {
            if (EqualSid(sid, const_cast<BYTE *>(trusted.data())))
                return true;
        }
        return false;
    }

private:
    std::vector<SidBytes> m_sids;
};

QString accountName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        const QString account = QString::fromWCharArray(name, int(nameSize));
        if (domainSize == 0)
            return account;
        return QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\') + account;
    }
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString shown = QString::fromWCharArray(text);
    LocalFree(text);
    return shown;
}

// The owner and access list of one file or folder, freed when it goes.
class Security
{
public:
    explicit Security(const QString &path)
    {
        m_error = GetNamedSecurityInfoW(nativePath(path).c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &m_owner, nullptr, &m_dacl, nullptr, &m_descriptor);
    }
    ~Security()
    {
        if (m_descriptor)
            LocalFree(m_descriptor);
    }
    Security(const Security &) = delete;
    Security &operator=(const Security &) = delete;

    DWORD error() const { return m_error; }
    PSID owner() const { return m_owner; }
    PACL dacl() const { return m_dacl; }

private:
    DWORD m_error = ERROR_SUCCESS;
    PSID m_owner = nullptr;
    PACL m_dacl = nullptr;
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

// The first account outside the trusted ones that an entry of the list grants one of rights.
PSID grantedBeyond(PACL dacl, DWORD rights, const TrustedAccounts &trusted)
{
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void *ace = nullptr;
        if (!GetAce(dacl, index, &ace))
            continue;
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // An entry only handed down to new children does not apply here. Denials are not
        // weighed against grants: a grant is counted whatever a denial may take back.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & rights) && !trusted.contains(sid))
            return sid;
    }
    return nullptr;
}

// The file's own path with links resolved, as the system opens it; empty with error set when
// it cannot be opened.
QString resolvedPath(const QString &filePath, DWORD *error)
{
    const ScopedHandle file(CreateFileW(nativePath(filePath).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
    if (!file.isOpen()) {
        *error = GetLastError();
        return QString();
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(),
                                                       DWORD(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            *error = GetLastError();
            return QString();
        }
        if (length < buffer.size()) {
            QString path = QString::fromWCharArray(buffer.data(), int(length));
            if (path.startsWith(QLatin1String("\\\\?\\UNC\\")))
                return QLatin1String("\\\\") + path.mid(8);
            if (path.startsWith(QLatin1String("\\\\?\\")))
                return path.mid(4);
            return path;
        }
        buffer.resize(length);
    }
}

// The file, then each folder above it, up to the root of its drive or share.
QStringList pathsUp(const QString &path)
{
    QStringList paths;
    QString current = QDir::toNativeSeparators(path);
    for (;;) {
        paths.append(current);
        const int cut = current.lastIndexOf(QLatin1Char('\\'));
        if (cut < 0 || cut == current.size() - 1)
            break;
        current = current.left(cut);
        if (!current.contains(QLatin1Char('\\')))
            current += QLatin1Char('\\'); // C: alone would be the drive's current folder
        else if (current.startsWith(QLatin1String("\\\\")) && current.count(QLatin1Char('\\')) < 4)
            break; // \\server\share is as far as a share goes
    }
    return paths;
}

} // namespace

ChangeRights changeRightsOf(const QString &filePath)
{
    DWORD error = ERROR_SUCCESS;
    const QString resolved = resolvedPath(filePath, &error);
    if (resolved.isEmpty())
        return untrusted(filePath, QStringLiteral("cannot be read: %1").arg(systemError(error)));
    const TrustedAccounts trusted;
    const QStringList paths = pathsUp(resolved);
    // From the root down, as the system looks names up; the entry below a folder decides
    // whether others adding entries to it matters.
    bool entryBelowTrusted = true;
    std::vector<std::unique_ptr<Security>> found;
    for (const QString &path : paths)
        found.push_back(std::make_unique<Security>(path));
    for (int index = paths.size() - 1; index >= 0; --index) {
        const Security &security = *found[size_t(index)];
        const QString &path = paths.at(index);
        if (security.error() != ERROR_SUCCESS)
            return untrusted(
                path, QStringLiteral("cannot be read: %1").arg(systemError(security.error())));
        if (!security.owner() || !trusted.contains(security.owner()))
            return untrusted(path,
                             QStringLiteral("owned by %1")
                                 .arg(security.owner() ? accountName(security.owner())
                                                       : QStringLiteral("no one")));
        if (!security.dacl())
            return untrusted(path, QStringLiteral("has no access list: anyone may change it"));
        const bool isFile = index == 0;
        if (index > 0) {
            const Security &below = *found[size_t(index - 1)];
            entryBelowTrusted = below.owner() && trusted.contains(below.owner());
        }
        DWORD rights = isFile ? EntryChangeRights : FolderReplaceRights;
        if (!isFile && !entryBelowTrusted)
            rights |= FolderAddRights;
        if (const PSID writer = grantedBeyond(security.dacl(), rights, trusted))
            return untrusted(path, QStringLiteral("writable by %1").arg(accountName(writer)));
    }
    ChangeRights rights;
    rights.onlyTrusted = true;
    return rights;
}
