#include "source/Minisign.h"

#include "FileAtPath.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(SignatureVerdict)
Q_DECLARE_METATYPE(KeyLoad)

namespace {

// Byte i of a line of base64 flipped, the line re-encoded: a well-formed file whose content
// no longer matches.
QByteArray flipDecodedByte(const QByteArray &signatureFile, int lineIndex, int offset)
{
    QList<QByteArray> lines = signatureFile.split('\n');
    QByteArray decoded = QByteArray::fromBase64(lines.at(lineIndex));
    decoded[offset] = char(decoded.at(offset) ^ 0x01);
    lines[lineIndex] = decoded.toBase64();
    return lines.join('\n');
}

// The signature line with another algorithm name in front of the same key id and signature.
QByteArray relabelled(const QByteArray &signatureFile, const QByteArray &algorithm)
{
    const QByteArray decoded = QByteArray::fromBase64(signatureFile.split('\n').at(1));
    return QByteArray(algorithm + decoded.mid(2)).toBase64();
}

QByteArray replaceLine(const QByteArray &signatureFile, int lineIndex, const QByteArray &line)
{
    QList<QByteArray> lines = signatureFile.split('\n');
    lines[lineIndex] = line;
    return lines.join('\n');
}

QByteArray fileContent(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Signatures made by the real minisign tool, checked by the program's own reader. The key pairs
// are made afresh for every run, so nothing here depends on a stored key.
class MinisignTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void verifiesSignatures_data();
    void verifiesSignatures();
    void readsKeys_data();
    void readsKeys();
    void loadsConfiguredKey_data();
    void loadsConfiguredKey();
    void showsKeyIdAsMinisignDoes_data();
    void showsKeyIdAsMinisignDoes();
    void showsKeyIdOfKeyFile();
    void reportsUnreadableFile();
    void cancelsWhileHashing();

private:
    bool minisign(const QStringList &arguments);
    bool makeKeyPair(const QString &name);
    QString path(const QString &name) const { return folder.filePath(name); }

    QTemporaryDir folder;
    QByteArray archive;
    QByteArray hashed; // signature file of the default, prehashed form
    QByteArray legacy; // empty when the installed minisign cannot make legacy signatures
    QByteArray byOtherKey;
    MinisignPublicKey key;
};

bool MinisignTest::minisign(const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral("minisign"));
    process.setArguments(arguments);
    process.setWorkingDirectory(folder.path());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

bool MinisignTest::makeKeyPair(const QString &name)
{
    return minisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                      path(name + QStringLiteral(".pub")), QStringLiteral("-s"),
                      path(name + QStringLiteral(".key")) });
}

void MinisignTest::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty())
        QSKIP("minisign is not installed");
    QVERIFY(folder.isValid());
    QVERIFY(makeKeyPair(QStringLiteral("publisher")));
    QVERIFY(makeKeyPair(QStringLiteral("stranger")));
    QVERIFY(parseMinisignKeyFile(fileContent(path(QStringLiteral("publisher.pub"))), &key));

    for (int i = 0; i < 300000; ++i)
        archive.append(char((i * 31 + i / 7) % 251));
    QVERIFY(writeFile(path(QStringLiteral("db.zip")), archive));
    const auto sign = [this](const char *keyName, const char *output, bool legacyForm) {
        QStringList arguments { QStringLiteral("-S"),
                                QStringLiteral("-s"),
                                path(QLatin1String(keyName) + QStringLiteral(".key")),
                                QStringLiteral("-m"),
                                path(QStringLiteral("db.zip")),
                                QStringLiteral("-x"),
                                path(QLatin1String(output)),
                                QStringLiteral("-t"),
                                QStringLiteral("Database 2024-01-31") };
        if (legacyForm)
            arguments.append(QStringLiteral("-l"));
        return minisign(arguments) ? fileContent(path(QLatin1String(output))) : QByteArray();
    };
    hashed = sign("publisher", "hashed.minisig", false);
    byOtherKey = sign("stranger", "stranger.minisig", false);
    legacy = sign("publisher", "legacy.minisig", true);
    QVERIFY(!hashed.isEmpty());
    QVERIFY(!byOtherKey.isEmpty());
    QVERIFY(hashed.split('\n').at(1).startsWith("RU")); // "ED"
}

void MinisignTest::verifiesSignatures_data()
{
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<SignatureVerdict>("verdict");

    QByteArray changed = archive;
    changed[150000] = char(changed.at(150000) ^ 0x40);
    QByteArray atCap = hashed;
    atCap.replace("untrusted comment: ",
                  "untrusted comment: " + QByteArray(int(MinisignFileCap - hashed.size()), 'x'));
    const QByteArray overCap = replaceLine(atCap, 0, atCap.split('\n').at(0) + 'x');

    const auto valid = SignatureVerdict::Valid;
    const auto invalid = SignatureVerdict::Invalid;
    QTest::newRow("prehashed") << hashed << archive << valid;
    QTest::newRow("prehashed, CRLF line ends")
        << QByteArray(hashed).replace("\n", "\r\n") << archive << valid;
    QTest::newRow("prehashed, no final line end") << hashed.trimmed() << archive << valid;
    QTest::newRow("exactly the cap") << atCap << archive << valid;
    QTest::newRow("flipped byte in the archive") << hashed << changed << invalid;
    QTest::newRow("shorter archive") << hashed << archive.left(archive.size() - 1) << invalid;
    QTest::newRow("flipped byte in the signature")
        << flipDecodedByte(hashed, 1, 40) << archive << invalid;
    QTest::newRow("flipped byte in the global signature")
        << flipDecodedByte(hashed, 3, 0) << archive << invalid;
    QTest::newRow("altered trusted comment")
        << replaceLine(hashed, 2, "trusted comment: Database 2024-01-32") << archive << invalid;
    QTest::newRow("prehashed signature relabelled legacy")
        << replaceLine(hashed, 1, relabelled(hashed, "Ed")) << archive << invalid;
    QTest::newRow("unknown algorithm") << flipDecodedByte(hashed, 1, 1) << archive << invalid;
    QTest::newRow("other key") << byOtherKey << archive << SignatureVerdict::OtherKey;
    QTest::newRow("key id changed")
        << flipDecodedByte(hashed, 1, 5) << archive << SignatureVerdict::OtherKey;
    QTest::newRow("over the cap") << overCap << archive << invalid;
    QTest::newRow("empty") << QByteArray() << archive << invalid;
    QTest::newRow("truncated to two lines")
        << hashed.split('\n').mid(0, 2).join('\n') << archive << invalid;
    QTest::newRow("truncated in the last line")
        << hashed.left(hashed.size() - 10) << archive << invalid;
    QTest::newRow("garbage") << QByteArray("<html>Not Found</html>\n") << archive << invalid;
    QTest::newRow("fifth line") << hashed + "extra\n" << archive << invalid;
    QTest::newRow("blank line after the signature") << hashed + "\n" << archive << invalid;
    QTest::newRow("base64 without padding")
        << replaceLine(hashed, 3, QByteArray(hashed.split('\n').at(3)).replace("=", "")) << archive
        << invalid;
    QTest::newRow("base64 with a stray blank")
        << replaceLine(hashed, 1, hashed.split('\n').at(1) + ' ') << archive << invalid;
    QTest::newRow("missing comment prefix")
        << replaceLine(hashed, 2, "trusted comment:Database 2024-01-31") << archive << invalid;
    if (!legacy.isEmpty()) {
        QTest::newRow("legacy") << legacy << archive << valid;
        QTest::newRow("legacy, flipped byte in the archive") << legacy << changed << invalid;
        QTest::newRow("legacy, flipped byte in the signature")
            << flipDecodedByte(legacy, 1, 12) << archive << invalid;
        QTest::newRow("legacy signature relabelled prehashed")
            << replaceLine(legacy, 1, relabelled(legacy, "ED")) << archive << invalid;
    }
}

void MinisignTest::verifiesSignatures()
{
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, content);
    QFETCH(SignatureVerdict, verdict);
    const QString signedPath = path(QStringLiteral("signed.zip"));
    QVERIFY(writeFile(signedPath, content));
    QByteArray comment = "untouched";
    const FileHandle signedFile = openFileAt(signedPath);
    QCOMPARE(verifyMinisignFile(key, signature, signedFile, CancelCheck(), &comment), verdict);
    QCOMPARE(comment,
             verdict == SignatureVerdict::Valid ? QByteArray("Database 2024-01-31")
                                                : QByteArray("untouched"));
}

void MinisignTest::readsKeys_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("accepted");
    const QByteArray file = fileContent(path(QStringLiteral("publisher.pub")));
    const QByteArray line = file.split('\n').at(1);
    QTest::newRow("key file") << file << true;
    QTest::newRow("key file, CRLF") << QByteArray(file).replace("\n", "\r\n") << true;
    QTest::newRow("key line alone") << line << true;
    QTest::newRow("key line and line end") << line + '\n' << true;
    QTest::newRow("comment without key") << file.split('\n').at(0) << false;
    QTest::newRow("truncated key") << line.left(line.size() - 4) << false;
    QTest::newRow("key with an extra byte")
        << QByteArray(QByteArray::fromBase64(line) + 'x').toBase64() << false;
    QTest::newRow("signature algorithm")
        << QByteArray("ED" + QByteArray::fromBase64(line).mid(2)).toBase64() << false;
    QTest::newRow("other first line") << "comment: x\n" + line + '\n' << false;
    QTest::newRow("third line") << file + "RWQ\n" << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void MinisignTest::readsKeys()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, accepted);
    MinisignPublicKey read;
    QCOMPARE(parseMinisignKeyFile(content, &read), accepted);
    if (accepted) {
        QCOMPARE(read.keyId, key.keyId);
        QCOMPARE(read.publicKey, key.publicKey);
    }
}

void MinisignTest::loadsConfiguredKey_data()
{
    QTest::addColumn<QString>("name"); // in the test folder; empty: the key line itself
    QTest::addColumn<KeyLoad>("outcome");
    QTest::newRow("key line") << QString() << KeyLoad::Loaded;
    QTest::newRow("key file") << QStringLiteral("publisher.pub") << KeyLoad::Loaded;
    QTest::newRow("nothing at the path") << QStringLiteral("missing.pub") << KeyLoad::NoSuchFile;
    QTest::newRow("folder") << QStringLiteral("keys") << KeyLoad::NotAFile;
    QTest::newRow("file without a key") << QStringLiteral("hashed.minisig") << KeyLoad::NotAKeyFile;
}

void MinisignTest::loadsConfiguredKey()
{
    QFETCH(QString, name);
    QFETCH(KeyLoad, outcome);
    QVERIFY(QDir().mkpath(path(QStringLiteral("keys"))));
    const QString keyFile = path(QStringLiteral("publisher.pub"));
    const QString setting
        = name.isEmpty() ? QString::fromLatin1(fileContent(keyFile).split('\n').at(1)) : path(name);
    MinisignPublicKey loaded;
    QCOMPARE(loadMinisignPublicKey(setting, &loaded), outcome);
    if (outcome == KeyLoad::Loaded)
        QCOMPARE(loaded.publicKey, key.publicKey);
}

void MinisignTest::showsKeyIdAsMinisignDoes_data()
{
    QTest::addColumn<QByteArray>("keyId"); // as stored, least significant byte first
    QTest::addColumn<QString>("text");
    QTest::newRow("all digits") << QByteArray::fromHex("a2541c86a16c01a2")
                                << QStringLiteral("A2016CA1861C54A2");
    QTest::newRow("leading zeros dropped")
        << QByteArray::fromHex("5c1d85b6a9673800") << QStringLiteral("3867A9B6851D5C");
    QTest::newRow("zero") << QByteArray(8, '\0') << QStringLiteral("0");
}

// The form minisign gives in its messages and in the comment of the public-key files it makes.
void MinisignTest::showsKeyIdAsMinisignDoes()
{
    QFETCH(QByteArray, keyId);
    QFETCH(QString, text);
    QCOMPARE(minisignKeyIdText(keyId), text);
}

void MinisignTest::showsKeyIdOfKeyFile()
{
    const QByteArray comment = fileContent(path(QStringLiteral("publisher.pub"))).split('\n').at(0);
    QCOMPARE(QStringLiteral("untrusted comment: minisign public key ")
                 + minisignKeyIdText(key.keyId),
             QString::fromLatin1(comment));
}

void MinisignTest::reportsUnreadableFile()
{
    QCOMPARE(verifyMinisignFile(key, hashed, openFileAt(path(QStringLiteral("absent.zip"))),
                                CancelCheck()),
             SignatureVerdict::Unreadable);
}

void MinisignTest::cancelsWhileHashing()
{
    QCOMPARE(verifyMinisignFile(key, hashed, openFileAt(path(QStringLiteral("db.zip"))),
                                [] { return true; }),
             SignatureVerdict::Cancelled);
}

KIV_TEST_CLASS(MinisignTest)
#include "MinisignTest.moc"
