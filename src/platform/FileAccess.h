#pragma once

// Files and folders reached through open handles: entries read, written, made, moved and
// removed one folder level at a time, so that no link another user plants is ever followed.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>
#include <memory>

// What an open file or folder's handle says of it, whatever has been put at its name since.
struct FileStatus
{
    bool isRegularFile = false;
    qint64 size = 0;
    quint64 device = 0; // the volume's serial number on Windows
    quint64 index = 0; // the inode; the file index on Windows
    // Windows keeps access lists: owner and group are 0 there, and the mode is 0777 for a folder,
    // 0666 for a file and 0444 for a read-only one.
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;
    unsigned links = 1; // the names the file has
};

// An open file: one of our own, written without a buffer of its own, or one opened to be read;
// closed when it goes.
class FileHandle
{
public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool isOpen() const { return m_native != -1; }
    // Writes all of data; false on an error or when the file system takes fewer bytes.
    bool writeAll(const char *data, qint64 length);
    // Writes all of data at offset, whatever the file position.
    bool writeAt(qint64 offset, const char *data, qint64 length);
    // Cuts the file to size bytes, or extends it with zeros.
    bool resize(qint64 size);
    // Starts writing length bytes from offset to the disk and returns without waiting for them, so
    // that the device works while more is written and a later flush has less left to do.
    void startWriteBack(qint64 offset, qint64 length);
    // Reads exactly length bytes at offset, whatever the file position; false on a short read.
    bool readAt(qint64 offset, char *data, qint64 length) const;
    bool status(FileStatus *status) const;
    // Gives the file these permission bits (Windows keeps access lists and ignores them).
    bool setMode(unsigned mode);
    // True when the file belongs to this process's user.
    bool isOwnedByThisUser() const;
    // Flushes the file's data and metadata to stable storage; false when the system reports
    // that some of it could not be written.
    bool sync();
    // False when the system reports at the close that written data did not reach the file.
    bool close();

private:
    friend class FolderHandle;
    friend class FileView;
    // The system's own handle on the file, -1 when none: a file descriptor on POSIX systems, a
    // HANDLE on Windows.
    qintptr m_native = -1;
};

// The first bytes of an open file, mapped read-only into memory for a reader that needs them all
// at once; unmapped when it goes. A file changed meanwhile changes what is read.
class FileView
{
public:
    FileView() = default;
    ~FileView();
    FileView(const FileView &) = delete;
    FileView &operator=(const FileView &) = delete;

    // Maps size bytes from the start of the file; false when they cannot be mapped.
    bool map(const FileHandle &file, qint64 size);
    const unsigned char *data() const { return m_data; }

private:
    const unsigned char *m_data = nullptr;
    qint64 m_size = 0;
};

// True when this process runs with the rights of the system's administrator (root), which
// override every other user's access rights.
bool isPrivilegedUser();

// An entry name as the file system holds it, and back: the bytes of the name on POSIX systems,
// UTF-8 on Windows, whose names are UTF-16.
QByteArray nativeEntryName(const QString &name);
QString entryNameText(const QByteArray &nativeName);

// One entry of a folder, by its name as the file system holds it (which need not be valid text).
struct FolderEntry
{
    QByteArray name;
    bool isFolder = false; // a folder itself, not a link to one
    // A regular file itself; neither kind is a link, a device, a pipe or a socket (on Windows a
    // reparse point), which a walk that must not follow links can tell from the listing alone.
    bool isRegularFile = false;
};

// An open folder, in which entries are made, opened, moved and removed by name, one level at a
// time, so that a link placed anywhere in the tree is never followed and no path is looked up
// twice. Where another user can write, a link put in place of an entry between two steps is
// then an entry to drop, never a path into that user's choice of folder.
class FolderHandle
{
public:
    enum class Open { Opened, Missing, NotAFolder, Failed };
    enum class Creation { Created, Exists, Failed };
    enum class Removal { Removed, Missing, IsFolder, Failed };
    enum class LinkAtPath { Refuse, Follow };

    FolderHandle();
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    // Opens the folder at path; a link at path itself counts as NotAFolder unless it is to be
    // followed.
    static Open open(const QString &path, FolderHandle &folder,
                     LinkAtPath link = LinkAtPath::Refuse);

    bool isOpen() const { return m_native != -1; }
    // Opens the entry name of this folder as a folder; a link counts as NotAFolder.
    Open openFolder(const QString &name, FolderHandle &folder) const;
    Open openFolder(const QByteArray &nativeName, FolderHandle &folder) const;
    // Makes the folder name here with the default mode (the umask applies).
    bool makeFolder(const QString &name) const;
    // Makes the folder name here that only this process's user may enter; Exists when anything
    // is there already.
    Creation makePrivateFolder(const QString &name) const;
    // Creates and opens the new file name here for writing and reading, mode 0666 less the umask
    // (0600 for a private one); Exists when anything, a dangling link included, is there already.
    enum class Access { Shared, Private };
    Creation createFile(const QString &name, FileHandle &file,
                        Access access = Access::Shared) const;
    // What stands at the entry name here, a link itself and not what it leads to; false when
    // nothing does. One call, where opening takes three, but only a hint: another user may put
    // something else there before it is opened. The device and index are 0 on Windows.
    bool entryStatus(const QString &name, FileStatus *status) const;
    // Opens the entry name here for reading as itself: false for a link at the name, and no
    // wait for a writer should a pipe stand there. What it is tells the file's status.
    bool openToRead(const QString &name, FileHandle &file) const;
    // Makes name here a new name of file, which was opened as the entry fromName of the folder
    // from; a link standing at fromName is never followed. False, with nothing left at name,
    // unless the new entry is that very file: another user may have swapped the entry at
    // fromName since it was opened.
    bool linkFile(const FolderHandle &from, const QString &fromName, const FileHandle &file,
                  const QString &name) const;

    // Lists the entries but "." and "..", each with its kind; false when the folder could not be
    // read to its end.
    bool listEntries(QVector<FolderEntry> *entries) const;
    // Reads the regular file name here, at most maxBytes of it; a link, a pipe or a device
    // there gives false.
    bool readFile(const QString &name, qint64 maxBytes, QByteArray *content) const;
    // Removes the entry name unless it is a folder (a link to one is removed).
    Removal removeEntry(const QByteArray &nativeName) const;
    // Removes the empty folder name.
    Removal removeEmptyFolder(const QByteArray &nativeName) const;
    Removal removeEmptyFolder(const QString &name) const;
    // Moves the entry name here to toName in the folder to, never replacing what is there; false
    // (errno set) when nothing moved.
    bool moveEntry(const QByteArray &nativeName, const FolderHandle &to,
                   const QString &toName) const;
    // Moves the entry fromName here to toName in the folder to (this one, or another on the same
    // volume), replacing what stands at toName (a link there is replaced, never followed); false
    // when nothing moved.
    bool replaceEntry(const QString &fromName, const FolderHandle &to, const QString &toName) const;

    bool status(FileStatus *status) const;
    // Gives the folder these permission bits (Windows keeps access lists and ignores them).
    bool setMode(unsigned mode) const;
    // Flushes the names in this folder to stable storage.
    bool sync() const;
    // Flushes everything written to this folder's file system, wherever, to stable storage; false
    // where the system offers no such flush or cannot write something.
    bool syncFileSystem() const;
    // Flushes the regular file name here to stable storage; a link or anything else at the name is
    // left alone (true). startWriteBack only starts writing the file out, without waiting.
    bool syncFile(const QByteArray &nativeName) const;
    void startWriteBack(const QByteArray &nativeName) const;
    // True when this folder belongs to this process's user.
    bool isOwnedByThisUser() const;
    // True when the folder has been removed since it was opened.
    bool isRemoved() const;
    // True when a user other than this process's may add, rename or remove entries here: the
    // folder is another user's, or others may write to it without the sticky bit that keeps
    // them from renaming the entries of others.
    bool isWritableByOthers() const;
    // True when the folder belongs to this process's user and no other user may write to it at
    // all, sticky bit or not: what is in it is this user's alone. On Windows only the owner is
    // asked; the access list is not read.
    bool isPrivateToThisUser() const;
    // A path that leads to this very folder, wherever it has been moved or whatever has been
    // put at its old path since it was opened; empty where the system offers none. Everything
    // below it is looked up from the folder itself.
    QString anchoredPath() const;

private:
    void reset();

    // The system's own handle on the folder, -1 when none: a descriptor opened with O_DIRECTORY
    // on POSIX systems, a HANDLE on Windows.
    qintptr m_native = -1;
    // What else the system needs to reach the entries of the open folder, defined by each
    // system's FileAccess file. POSIX calls work relative to the descriptor and need nothing: it
    // stays null there, so a handle per folder of a tree walk costs no allocation.
    struct Lookup;
    std::unique_ptr<Lookup> m_lookup;
};

// True when the entry is no longer there, whoever removed it.
inline bool isGone(FolderHandle::Removal removal)
{
    return removal == FolderHandle::Removal::Removed || removal == FolderHandle::Removal::Missing;
}
