/*
 * Parses minisign public keys and signature files and checks an open file against them with
 * libsodium's Ed25519. Key and signature text goes through textLines and decodeExactly, which fix
 * the line structure and the exact byte lengths that the verifying code later relies on without
 * checking again. A verification first matches the key ids, then checks the file's signature, over
 * its hash or its mapped bytes, and last the global signature over the trusted comment. Parsed
 * results and the trusted comment reach the caller only once every check before them has passed.
 */
#include "Minisign.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <algorithm>
#include <sodium.h>

namespace {

const QByteArray HashedAlgorithm = "ED";
const QByteArray LegacyAlgorithm = "Ed";
const QByteArray UntrustedPrefix = "untrusted comment: ";
const QByteArray TrustedPrefix = "trusted comment: ";

constexpr int KeyIdSize = 8;
constexpr int AlgorithmSize = 2;
// 2 + 8 + 32 = 42 bytes for a key line and, below, 2 + 8 + 64 = 74 for a signature line.
constexpr int KeyLineSize = AlgorithmSize + KeyIdSize + int(crypto_sign_PUBLICKEYBYTES);
constexpr int SignatureLineSize = AlgorithmSize + KeyIdSize + int(crypto_sign_BYTES);
constexpr qint64 HashChunkSize = 1024 * 1024;

bool sodiumReady()
{
    // Safe to call again and from several places; 1 means it was done before.
    return sodium_init() >= 0;
}

// Decodes standard base64 with padding into exactly `size` bytes; anything else, a stray
// character or a length that does not decode to `size` bytes, is refused.
bool decodeExactly(const QByteArray &text, int size, QByteArray *bytes)
{
    // Sodium is readied here as well, so that the parse functions work without any set-up by their
    // caller.
    if (text.isEmpty() || !sodiumReady())
        return false;
    QByteArray decoded(size, '\0');
    size_t decodedSize = 0;
    // The buffer holds exactly size bytes, so longer data fails in the call and shorter data at
    // the decodedSize check below. With no characters to ignore and no end pointer, a blank or
    // trailing text is an error as well.
    const int status = sodium_base642bin(
        reinterpret_cast<unsigned char *>(decoded.data()), size_t(size), text.constData(),
        size_t(text.size()), nullptr, &decodedSize, nullptr, sodium_base64_VARIANT_ORIGINAL);
    if (status != 0 || decodedSize != size_t(size))
        return false;
    *bytes = decoded;
    return true;
}

// The lines of a small text file: a final line end is optional, and a carriage return before a
// line feed belongs to the line end.
QList<QByteArray> textLines(const QByteArray &content)
{
    QList<QByteArray> lines = content.split('\n');
    // Only one empty last line is dropped: "a\r\nb\r\n" gives "a" and "b", but a further blank
    // line at the end stays and counts, which the parsers refuse. Empty content stays one empty
    // line.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// The pointer holds only while the array lives and is not changed.
const unsigned char *bytesOf(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Reads 64 bytes of signature and 32 of key whatever the arrays hold, so both must come from the
// parse functions, which guarantee those sizes.
bool verifyDetached(const QByteArray &signature, const unsigned char *message, qint64 size,
                    const QByteArray &publicKey)
{
    return crypto_sign_verify_detached(bytesOf(signature), message,
                                       static_cast<unsigned long long>(size), bytesOf(publicKey))
        == 0;
}

// The default form signs the file's unkeyed BLAKE2b-512 hash, so the file is read once in
// chunks and never held whole.
SignatureVerdict verifyHashed(const MinisignPublicKey &key, const MinisignSignature &signature,
                              const FileHandle &file, qint64 size, const CancelCheck &cancelCheck)
{
    crypto_generichash_state state;
    // A null key of length 0 makes the hash unkeyed, and the output length set here has to be the
    // one asked for at the end: 64 bytes.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    QByteArray chunk;
    // A file of 2.5 MiB takes three rounds of 1, 1 and 0.5 MiB, with a chance to cancel before
    // each. An empty file takes none and gets the hash of no bytes.
    for (qint64 done = 0; done < size;) {
        if (isCancelled(cancelCheck))
            return SignatureVerdict::Cancelled;
        chunk.resize(int(qMin(HashChunkSize, size - done)));
        if (!file.readAt(done, chunk.data(), chunk.size()))
            return SignatureVerdict::Unreadable;
        crypto_generichash_update(&state, bytesOf(chunk), size_t(chunk.size()));
        done += chunk.size();
    }
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return verifyDetached(signature.signature, hash, sizeof hash, key.publicKey)
        ? SignatureVerdict::Valid
        : SignatureVerdict::Invalid;
}

// The legacy form signs the file itself, which Ed25519 reads twice: the file is mapped rather
// than copied into memory.
SignatureVerdict verifyLegacy(const MinisignPublicKey &key, const MinisignSignature &signature,
                              const FileHandle &file, qint64 size)
{
    // Zero bytes cannot be mapped, so an empty file gets the address of this byte, with size 0.
    // That leaves a null pointer to mean one thing: the mapping failed.
    static const unsigned char empty = 0;
    FileView view;
    const unsigned char *data = size == 0 ? &empty : view.map(file, size) ? view.data() : nullptr;
    if (!data)
        return SignatureVerdict::Unreadable;
    return verifyDetached(signature.signature, data, size, key.publicKey)
        ? SignatureVerdict::Valid
        : SignatureVerdict::Invalid;
}

bool verifyGlobal(const MinisignPublicKey &key, const MinisignSignature &signature)
{
    // The order is part of the format: the 64 signature bytes first, then the comment without its
    // prefix.
    const QByteArray signedPart = signature.signature + signature.trustedComment;
    return verifyDetached(signature.globalSignature, bytesOf(signedPart), signedPart.size(),
                          key.publicKey);
}

} // namespace

bool parseMinisignKeyLine(const QByteArray &line, MinisignPublicKey *key)
{
    QByteArray bytes;
    // A key is marked "Ed" whichever form its signatures take, so "ED" is refused here although a
    // signature may carry it.
    if (!decodeExactly(line, KeyLineSize, &bytes) || !bytes.startsWith(LegacyAlgorithm))
        return false;
    key->keyId = bytes.mid(AlgorithmSize, KeyIdSize);
    key->publicKey = bytes.mid(AlgorithmSize + KeyIdSize);
    return true;
}

bool parseMinisignKeyFile(const QByteArray &content, MinisignPublicKey *key)
{
    const QList<QByteArray> lines = textLines(content);
    if (lines.size() == 1)
        return parseMinisignKeyLine(lines.at(0), key);
    return lines.size() == 2 && lines.at(0).startsWith(UntrustedPrefix)
        && parseMinisignKeyLine(lines.at(1), key);
}

bool parseMinisignSignature(const QByteArray &content, MinisignSignature *signature)
{
    if (content.size() > MinisignFileCap)
        return false;
    const QList<QByteArray> lines = textLines(content);
    if (lines.size() != 4 || !lines.at(0).startsWith(UntrustedPrefix)
        || !lines.at(2).startsWith(TrustedPrefix))
        return false;
    QByteArray bytes;
    QByteArray global;
    if (!decodeExactly(lines.at(1), SignatureLineSize, &bytes)
        || !decodeExactly(lines.at(3), int(crypto_sign_BYTES), &global))
        return false;
    const QByteArray algorithm = bytes.left(AlgorithmSize);
    if (algorithm != HashedAlgorithm && algorithm != LegacyAlgorithm)
        return false;
    // The algorithm bytes, which differ only in the case of the second letter, decide here whether
    // verifyMinisignFile hashes the file or maps it.
    signature->prehashed = algorithm == HashedAlgorithm;
    signature->keyId = bytes.mid(AlgorithmSize, KeyIdSize);
    signature->signature = bytes.mid(AlgorithmSize + KeyIdSize);
    signature->trustedComment = lines.at(2).mid(TrustedPrefix.size());
    signature->globalSignature = global;
    return true;
}

namespace {

// What is wrong with a value that starts like a key line and holds only base64 characters; a
// value that does not look like one is taken for a file name.
KeyLoad keyLineFault(const QByteArray &line)
{
    static const QByteArray Base64Characters
        = QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
    // The bytes "Ed" are 01000101 01100100; the first two groups of six bits are 17 and 22, in
    // base64 "R" and "W". The last four bits fall into the third character, so "RW" alone does not
    // prove the algorithm: "RWA" starts with "E" and 0x60.
    if (!line.startsWith("RW"))
        return KeyLoad::NoSuchFile;
    for (const char c : line) {
        if (!Base64Characters.contains(c))
            return KeyLoad::NoSuchFile;
    }
    if (line.size() != MinisignKeyLineLength)
        return KeyLoad::KeyLineLength;
    QByteArray bytes;
    // Padding can make a line of the right length too short: 56 characters ending in one "="
    // decode to 41 bytes.
    if (!decodeExactly(line, KeyLineSize, &bytes))
        return KeyLoad::KeyLineEncoding;
    // Holds only because the caller has already failed to parse this line as a key: with length
    // and encoding right, the algorithm is all that is left.
    return KeyLoad::KeyLineAlgorithm;
}

} // namespace

KeyLoad loadMinisignPublicKey(const QString &setting, MinisignPublicKey *key)
{
    // Characters beyond Latin-1 turn into "?", which is not base64, so such a setting can only be
    // a path. The path itself is taken from the setting as given, blanks included.
    const QByteArray line = setting.trimmed().toLatin1();
    if (parseMinisignKeyLine(line, key))
        return KeyLoad::Loaded;
    const QFileInfo info(setting);
    // The key line was tried first, so a valid one wins over a file of the same name. A faulty one
    // is explained only when no such path exists.
    if (!info.exists())
        return keyLineFault(line);
    // A pipe or device in its place would block or never end.
    if (!info.isFile())
        return KeyLoad::NotAFile;
    QFile file(setting);
    if (!file.open(QIODevice::ReadOnly))
        return KeyLoad::Unreadable;
    // One byte more than the cap tells a file of exactly 65536 bytes from a larger one without
    // reading the rest.
    const QByteArray content = file.read(MinisignFileCap + 1);
    if (content.size() > MinisignFileCap || !parseMinisignKeyFile(content, key))
        return KeyLoad::NotAKeyFile;
    return KeyLoad::Loaded;
}

QString minisignKeyIdText(const QByteArray &keyId)
{
    QByteArray bigEndian(keyId.size(), '\0');
    // The id bytes 34 12 00 00 00 00 00 00 are reversed to 0000000000001234 and shown as "1234".
    // An id of zeros keeps one digit, "0".
    std::reverse_copy(keyId.cbegin(), keyId.cend(), bigEndian.begin());
    QByteArray digits = bigEndian.toHex().toUpper();
    while (digits.size() > 1 && digits.startsWith('0'))
        digits.remove(0, 1);
    return QString::fromLatin1(digits);
}

SignatureVerdict verifyMinisignFile(const MinisignPublicKey &key, const QByteArray &signatureFile,
                                    const FileHandle &file, const CancelCheck &cancelCheck,
                                    QByteArray *trustedComment)
{
    MinisignSignature signature;
    if (!sodiumReady() || !parseMinisignSignature(signatureFile, &signature))
        return SignatureVerdict::Invalid;
    // Compared before the file is touched, so a signature by another key costs no reading and gets
    // its own verdict instead of Invalid.
    if (signature.keyId != key.keyId)
        return SignatureVerdict::OtherKey;
    FileStatus status;
    if (!file.isOpen() || !file.status(&status) || !status.isRegularFile)
        return SignatureVerdict::Unreadable;
    const SignatureVerdict verdict = signature.prehashed
        ? verifyHashed(key, signature, file, status.size, cancelCheck)
        : verifyLegacy(key, signature, file, status.size);
    if (verdict != SignatureVerdict::Valid)
        return verdict;
    // The file's signature says nothing about the trusted comment, so the comment is handed out
    // only after this second check.
    if (!verifyGlobal(key, signature))
        return SignatureVerdict::Invalid;
    if (trustedComment)
        *trustedComment = signature.trustedComment;
    return SignatureVerdict::Valid;
}
