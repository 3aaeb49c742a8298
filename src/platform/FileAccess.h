#pragma once

#include <QFile>
#include <QString>

// The few file operations an untrusted archive's extraction needs, answered without following links
// and with one system call each.

// Reads exactly length bytes at offset without moving the file position; false on a short read.
bool readFileAt(QFile &file, qint64 offset, char *data, qint64 length);

// An open file of our own, written without a buffer of its own; closed when it goes.
class FileHandle
{
public:
    FileHandle() = default;
    ~FileHandle();
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    bool isOpen() const { return m_descriptor >= 0; }
    // Writes all of data; false on an error or when the file system takes fewer bytes.
    bool writeAll(const char *data, qint64 length);
    // Starts writing length bytes from offset to the disk and returns without waiting for them, so
    // that the device works while more is written and a later flush has less left to do.
    void startWriteBack(qint64 offset, qint64 length);
    // False when the system reports at the close that written data did not reach the file.
    bool close();

private:
    friend class FolderHandle;
    int m_descriptor = -1;
};

// An open folder, in which entries are made and opened by name, one level at a time, so that a
// link placed anywhere in the tree is never followed and no path is looked up twice.
class FolderHandle
{
public:
    enum class Open { Opened, Missing, NotAFolder, Failed };
    enum class Creation { Created, Exists, Failed };

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle &&other) noexcept;
    FolderHandle &operator=(FolderHandle &&other) noexcept;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;

    // Opens the folder at path; a link at path itself counts as NotAFolder.
    static Open open(const QString &path, FolderHandle &folder);

    bool isOpen() const { return m_descriptor >= 0; }
    // Opens the entry name of this folder as a folder; a link counts as NotAFolder.
    Open openFolder(const QString &name, FolderHandle &folder) const;
    // Makes the folder name here with the default mode (the umask applies).
    bool makeFolder(const QString &name) const;
    // Creates and opens the new file name here for writing, mode 0666 less the umask; Exists when
    // anything, a dangling link included, is there already.
    Creation createFile(const QString &name, FileHandle &file) const;

private:
    void reset();

    int m_descriptor = -1;
};
