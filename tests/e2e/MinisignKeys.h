#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Key pairs and signatures made by the real minisign tool in a private folder: "publisher" and
// "stranger" are made on first use, without a password (-W).
class MinisignKeys
{
public:
    // False when minisign is not installed; tests skip then.
    static bool available();

    bool isValid() const { return valid; }
    MinisignKeys();

    QString publicKeyFile(const QString &name) const;
    QString secretKeyFile(const QString &name) const;
    // The key line ("RW..."), as --public-key takes it.
    QString publicKeyLine(const QString &name) const;
    // The signature file for the bytes, made with the named key; legacy selects the older form
    // that signs the bytes themselves.
    QByteArray sign(const QString &name, const QByteArray &bytes, const QString &trustedComment,
                    bool legacy = false) const;

private:
    bool minisign(const QStringList &arguments) const;

    QTemporaryDir folder;
    bool valid = false;
};
