#pragma once

#include "core/Cancel.h"
#include "platform/FileAccess.h"

#include <QByteArray>
#include <QString>

// The publisher's Ed25519 key in minisign's form.
//
// Public key, one base64 line (a key file puts an "untrusted comment: " line before it):
//   "Ed" | key id (8 bytes) | public key (32 bytes)                       42 bytes, "RW..."
// Signature file, four lines:
//   "untrusted comment: " + text                                            not signed
//   base64("ED" or "Ed" | key id (8 bytes) | signature (64 bytes))          74 bytes
//   "trusted comment: " + text                                              signed, see below
//   base64(global signature (64 bytes))
// "ED" signs the BLAKE2b-512 hash of the file (the default), legacy "Ed" the file itself. The
// global signature covers the file's signature followed by the trusted comment, so the comment
// cannot be swapped under a valid signature.
struct MinisignPublicKey
{
    QByteArray keyId; // 8 bytes
    QByteArray publicKey; // 32 bytes
};

struct MinisignSignature
{
    bool prehashed = true; // "ED": the file's BLAKE2b-512 hash is signed
    QByteArray keyId; // 8 bytes
    QByteArray signature; // 64 bytes
    QByteArray trustedComment; // the text after "trusted comment: "
    QByteArray globalSignature; // 64 bytes
};

// A signature file is four short lines and a key file two; anything larger is neither.
inline constexpr qint64 MinisignFileCap = 64 * 1024;

// The base64 key line alone ("RW..."), without surrounding blanks or line ends.
bool parseMinisignKeyLine(const QByteArray &line, MinisignPublicKey *key);

// A public-key file: an untrusted comment line and the key line, or the key line alone.
bool parseMinisignKeyFile(const QByteArray &content, MinisignPublicKey *key);

bool parseMinisignSignature(const QByteArray &content, MinisignSignature *signature);

// How reading the configured key ended, so that a refusal can say what to fix.
enum class KeyLoad {
    Loaded,
    NoSuchFile, // not a key line, and nothing at it as a path
    NotAFile, // not a key line, and a folder or another non-file at it as a path
    Unreadable, // not a key line, and a file that cannot be opened
    NotAKeyFile, // a file that holds no key
    // Nothing at it as a path, and it looks like a key line ("RW" and base64) but is none:
    KeyLineLength, // it has another length than a key line
    KeyLineEncoding, // it does not decode as base64
    KeyLineAlgorithm, // it decodes, but not to an Ed25519 key
};

// The length of a key line: "RW" and the rest of 42 bytes in base64.
inline constexpr int MinisignKeyLineLength = 56;

// Reads the configured key: the key line itself, or the path of a key file.
KeyLoad loadMinisignPublicKey(const QString &setting, MinisignPublicKey *key);

// A key id as minisign shows it: read as a little-endian 64-bit number, in upper-case
// hexadecimal digits without leading zeros.
QString minisignKeyIdText(const QByteArray &keyId);

enum class SignatureVerdict {
    Valid,
    OtherKey, // well formed, but made with another key
    Invalid, // malformed, or a signature that does not verify
    Unreadable, // the signed file cannot be read
    Cancelled,
};

// Checks the signature file's bytes against the open file. Reads the file in 1 MiB chunks for the
// default form; the legacy form needs the whole file at once and maps it.
SignatureVerdict verifyMinisignFile(const MinisignPublicKey &key, const QByteArray &signatureFile,
                                    const FileHandle &file, const CancelCheck &cancelCheck,
                                    QByteArray *trustedComment = nullptr);
