#include "ProcessRunner.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"

#include <QFile>
#include <QMap>
#include <QXmlStreamReader>
#include <QtEndian>
#include <QtTest>
#include <windows.h>

// The resources of the built kiv-update.exe, read from the file itself: the manifest that makes
// Windows run it with the user's rights, long paths and UTF-8, and the version that its
// properties show. Each is read twice, by a reader of the PE format here and by the system's
// own calls, which must find the same.
class WindowsProgramResourcesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void manifestDeclaresHowTheProgramRuns();
    void manifestIsTheOneTheSystemLoads();
    void versionIsTheProgramVersion();
    void versionTexts_data();
    void versionTexts();

private:
    QString m_program;
    QByteArray m_file;
};

namespace {

constexpr quint32 ResourceTypeVersion = 16; // RT_VERSION
constexpr quint32 ResourceTypeManifest = 24; // RT_MANIFEST

quint16 read16(const QByteArray &bytes, qint64 at)
{
    if (at < 0 || at + 2 > bytes.size())
        return 0;
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 read32(const QByteArray &bytes, qint64 at)
{
    if (at < 0 || at + 4 > bytes.size())
        return 0;
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// The resource data of a PE file: the resource directory found through the optional header's
// data directory, its addresses turned into file offsets through the section table.
class PeResources
{
public:
    explicit PeResources(const QByteArray &file)
        : m_file(file)
    {
        if (!file.startsWith("MZ"))
            return;
        const qint64 header = read32(file, 0x3c);
        if (file.mid(int(header), 4) != QByteArray("PE\0\0", 4))
            return;
        const int sections = read16(file, header + 6);
        const int optionalSize = read16(file, header + 20);
        const qint64 optional = header + 24;
        // PE32+ (64-bit) keeps its data directories 16 bytes further on than PE32.
        const quint16 magic = read16(file, optional);
        const qint64 directories = optional + (magic == 0x20b ? 112 : 96);
        const quint32 resourceAddress = read32(file, directories + 2 * 8);
        for (int index = 0; index < sections; ++index) {
            const qint64 section = optional + optionalSize + index * 40;
            Section entry;
            entry.address = read32(file, section + 12);
            entry.size = qMax(read32(file, section + 8), read32(file, section + 16));
            entry.offset = read32(file, section + 20);
            m_sections.append(entry);
        }
        if (resourceAddress != 0)
            m_root = offsetOf(resourceAddress);
    }

    bool isValid() const { return m_root >= 0; }

    // The data of the resource of the type and id, in its first language; empty when there is
    // none.
    QByteArray find(quint32 type, quint32 id) const
    {
        if (m_root < 0)
            return QByteArray();
        qint64 entry = entryOf(m_root, type);
        if (entry < 0 || !(read32(m_file, entry + 4) & 0x80000000u))
            return QByteArray();
        entry = entryOf(subdirectory(entry), id);
        if (entry < 0 || !(read32(m_file, entry + 4) & 0x80000000u))
            return QByteArray();
        const qint64 languages = subdirectory(entry);
        if (read16(m_file, languages + 14) == 0)
            return QByteArray();
        const qint64 language = languages + 16;
        const quint32 data = read32(m_file, language + 4);
        if (data & 0x80000000u)
            return QByteArray();
        const qint64 dataEntry = m_root + data;
        const qint64 offset = offsetOf(read32(m_file, dataEntry));
        const quint32 size = read32(m_file, dataEntry + 4);
        if (offset < 0 || offset + size > m_file.size())
            return QByteArray();
        return m_file.mid(int(offset), int(size));
    }

private:
    struct Section
    {
        quint32 address = 0;
        quint32 size = 0;
        quint32 offset = 0;
    };

    qint64 offsetOf(quint32 address) const
    {
        for (const Section &section : m_sections) {
            if (address >= section.address && address < section.address + section.size)
                return qint64(section.offset) + (address - section.address);
        }
        return -1;
    }

    qint64 subdirectory(qint64 entry) const
    {
        return m_root + (read32(m_file, entry + 4) & 0x7fffffffu);
    }

    // The entry with the numeric id in the directory, or -1.
    qint64 entryOf(qint64 directory, quint32 id) const
    {
        const int named = read16(m_file, directory + 12);
        const int numbered = read16(m_file, directory + 14);
        for (int index = named; index < named + numbered; ++index) {
            const qint64 entry = directory + 16 + index * 8;
            if (read32(m_file, entry) == id)
                return entry;
        }
        return -1;
    }

    const QByteArray &m_file;
    QVector<Section> m_sections;
    qint64 m_root = -1;
};

// The version resource's tree (VS_VERSIONINFO): each block is its length, the length of its
// value, whether the value is text, its UTF-16 key, then its value and its children, each on a
// 4-byte boundary. Every text value goes into texts under its path of keys
// ("StringFileInfo/040904b0/ProductName"), the fixed part (VS_FIXEDFILEINFO) into fixed.
struct VersionBlocks
{
    QMap<QString, QString> texts;
    QByteArray fixed;

    explicit VersionBlocks(const QByteArray &resource) { readBlock(resource, 0, QString(), 0); }

private:
    static qint64 aligned(qint64 at) { return (at + 3) & ~qint64(3); }

    void readBlock(const QByteArray &bytes, qint64 at, const QString &path, int depth)
    {
        const qint64 length = read16(bytes, at);
        const qint64 end = at + length;
        if (length < 6 || end > bytes.size() || depth > 4)
            return;
        const quint16 valueLength = read16(bytes, at + 2);
        const bool isText = read16(bytes, at + 4) == 1;
        qint64 cursor = at + 6;
        QString key;
        while (cursor + 2 <= end && read16(bytes, cursor) != 0) {
            key += QChar(read16(bytes, cursor));
            cursor += 2;
        }
        const QString keyPath = path.isEmpty() ? key : path + QLatin1Char('/') + key;
        const qint64 value = aligned(cursor + 2);
        // A text's length counts UTF-16 units with the closing zero, a binary value's bytes.
        const qint64 valueBytes = qMin(isText ? qint64(valueLength) * 2 : valueLength, end - value);
        if (isText) {
            QString text;
            for (qint64 unit = value; unit + 2 <= value + valueBytes; unit += 2)
                text += QChar(read16(bytes, unit));
            while (text.endsWith(QChar(0)))
                text.chop(1);
            texts.insert(keyPath, text);
        } else if (depth == 0) {
            fixed = bytes.mid(int(value), int(valueBytes));
        }
        for (qint64 child = aligned(value + valueBytes); child < end;) {
            const qint64 childLength = read16(bytes, child);
            if (childLength == 0)
                break;
            readBlock(bytes, child, keyPath, depth + 1);
            child = aligned(child + childLength);
        }
    }
};

// The version as the resource keeps it: two 32-bit halves, four 16-bit numbers.
QPair<quint32, quint32> versionNumbers(const QString &version)
{
    QVector<quint32> parts;
    for (const QString &part : version.split(QLatin1Char('.')))
        parts.append(part.toUInt());
    parts.resize(4);
    return { (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3] };
}

// A value of the program's version resource as the system reads it (VerQueryValueW), the way
// the file's properties and inventory tools see it.
QByteArray systemVersionValue(const QString &program, const QString &subBlock)
{
    const std::wstring path = QDir::toNativeSeparators(program).toStdWString();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    QByteArray block(int(size), '\0');
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, block.data()))
        return QByteArray();
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.constData(), subBlock.toStdWString().c_str(), &value, &length)
        || !value)
        return QByteArray();
    const bool isText = subBlock != QLatin1String("\\");
    return QByteArray(static_cast<const char *>(value),
                      int(isText ? length * sizeof(wchar_t) : length));
}

QString systemVersionText(const QString &program, const QString &name)
{
    const QByteArray value
        = systemVersionValue(program, QStringLiteral("\\StringFileInfo\\040904b0\\") + name);
    QString text = QString::fromUtf16(reinterpret_cast<const char16_t *>(value.constData()),
                                      value.size() / 2);
    while (text.endsWith(QChar(0)))
        text.chop(1);
    return text;
}

} // namespace

void WindowsProgramResourcesTest::initTestCase()
{
    m_program = ProcessRunner().program();
    QFile file(m_program);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(m_program));
    m_file = file.readAll();
    QVERIFY2(PeResources(m_file).isValid(), "no resource section");
}

void WindowsProgramResourcesTest::manifestDeclaresHowTheProgramRuns()
{
    const QByteArray manifest = PeResources(m_file).find(ResourceTypeManifest, 1);
    QVERIFY2(!manifest.isEmpty(), "no manifest resource 1");
    QXmlStreamReader xml(manifest);
    QMap<QString, QString> found;
    QStringList systems;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = xml.name().toString();
        if (name == QLatin1String("requestedExecutionLevel")) {
            found.insert(QStringLiteral("level"),
                         xml.attributes().value(QLatin1String("level")).toString());
            found.insert(QStringLiteral("uiAccess"),
                         xml.attributes().value(QLatin1String("uiAccess")).toString());
        } else if (name == QLatin1String("supportedOS")) {
            systems.append(xml.attributes().value(QLatin1String("Id")).toString().toLower());
        } else if (name == QLatin1String("longPathAware")
                   || name == QLatin1String("activeCodePage")) {
            found.insert(name + QStringLiteral("@") + xml.namespaceUri().toString(),
                         xml.readElementText().trimmed());
        }
    }
    // Windows refuses to start a program whose manifest is not well-formed XML.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(found.value(QStringLiteral("level")), QStringLiteral("asInvoker"));
    QCOMPARE(found.value(QStringLiteral("uiAccess")), QStringLiteral("false"));
    QCOMPARE(found.value(QStringLiteral(
                 "longPathAware@http://schemas.microsoft.com/SMI/2016/WindowsSettings")),
             QStringLiteral("true"));
    QCOMPARE(found.value(QStringLiteral(
                 "activeCodePage@http://schemas.microsoft.com/SMI/2019/WindowsSettings")),
             QStringLiteral("UTF-8"));
    const QStringList windows7To11 = {
        QStringLiteral("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"), // 7
        QStringLiteral("{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"), // 8
        QStringLiteral("{1f676c76-80e1-4239-95bb-83d0f6d0da78}"), // 8.1
        QStringLiteral("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), // 10 and 11
    };
    for (const QString &system : windows7To11)
        QVERIFY2(systems.contains(system), qPrintable(system));
}

void WindowsProgramResourcesTest::manifestIsTheOneTheSystemLoads()
{
    // Loaded as data, the program's resources are found as the loader finds them at start.
    const HMODULE module
        = LoadLibraryExW(QDir::toNativeSeparators(m_program).toStdWString().c_str(), nullptr,
                         LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    QVERIFY(module);
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    QByteArray loaded;
    if (found) {
        const HGLOBAL resource = LoadResource(module, found);
        const DWORD size = SizeofResource(module, found);
        if (resource && size > 0)
            loaded = QByteArray(static_cast<const char *>(LockResource(resource)), int(size));
    }
    FreeLibrary(module);
    QVERIFY2(!loaded.isEmpty(), "FindResourceW finds no manifest");
    QCOMPARE(loaded, PeResources(m_file).find(ResourceTypeManifest, 1));
}

void WindowsProgramResourcesTest::versionIsTheProgramVersion()
{
    const VersionBlocks version(PeResources(m_file).find(ResourceTypeVersion, 1));
    QCOMPARE(version.fixed.size(), 52);
    QCOMPARE(read32(version.fixed, 0), 0xfeef04bdu); // VS_FIXEDFILEINFO's signature
    const QPair<quint32, quint32> numbers = versionNumbers(ProgramVersion);
    QCOMPARE(read32(version.fixed, 8), numbers.first); // file version
    QCOMPARE(read32(version.fixed, 12), numbers.second);
    QCOMPARE(read32(version.fixed, 16), numbers.first); // product version
    QCOMPARE(read32(version.fixed, 20), numbers.second);
    QCOMPARE(read32(version.fixed, 36), quint32(VFT_APP));
    QCOMPARE(systemVersionValue(m_program, QStringLiteral("\\")), version.fixed);
}

void WindowsProgramResourcesTest::versionTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("FileVersion") << "FileVersion" << ProgramVersion;
    QTest::newRow("ProductVersion") << "ProductVersion" << ProgramVersion;
    QTest::newRow("ProductName") << "ProductName"
                                 << "kiv-update";
    QTest::newRow("FileDescription") << "FileDescription"
                                     << "Kivscan signature database updater";
    QTest::newRow("CompanyName") << "CompanyName"
                                 << "Veldane";
    QTest::newRow("OriginalFilename") << "OriginalFilename"
                                      << "kiv-update.exe";
    QTest::newRow("InternalName") << "InternalName"
                                  << "kiv-update";
    QTest::newRow("LegalCopyright") << "LegalCopyright"
                                    << "Copyright 2026 Veldane. All rights reserved.";
}

void WindowsProgramResourcesTest::versionTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    const VersionBlocks version(PeResources(m_file).find(ResourceTypeVersion, 1));
    QCOMPARE(version.texts.value(QStringLiteral("VS_VERSION_INFO/StringFileInfo/040904b0/") + name),
             text);
    QCOMPARE(systemVersionText(m_program, name), text);
}

KIV_TEST_CLASS(WindowsProgramResourcesTest)
#include "WindowsProgramResourcesTest.moc"
