#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority for TLS tests, made with the `openssl` command in a
// temporary folder (or copied from the folder KIV_TEST_CA_DIR names, where tests/make-test-ca
// made one): a CA certificate and a server certificate it signed for 127.0.0.1 and
// localhost. Give serverCertificate() and serverKey() to HttpTestServer; call
// trustInThisProcess() to make this process's TLS clients accept it (the program under test
// is never told to relax its checks).
//
//     TestCertificateAuthority authority;
//     QVERIFY2(authority.isValid(), qPrintable(authority.errorString()));
//     authority.trustInThisProcess();
//     HttpTestServer server(authority.serverCertificate(), authority.serverKey());
class TestCertificateAuthority
{
public:
    TestCertificateAuthority();

    bool isValid() const { return !m_serverCertificate.isNull() && !m_serverKey.isNull(); }
    QString errorString() const { return m_error; }

    QSslCertificate caCertificate() const { return m_caCertificate; }
    QSslCertificate serverCertificate() const { return m_serverCertificate; }
    QSslKey serverKey() const { return m_serverKey; }
    // The CA certificate as a PEM file, for other processes (for example curl --cacert).
    QString caFilePath() const;

    // Adds the CA to QSslConfiguration::defaultConfiguration() of this process.
    void trustInThisProcess() const;

private:
    bool runOpenssl(const QStringList &arguments);
    bool copyMade(const QString &folder);
    bool generate();

    QTemporaryDir m_folder;
    QString m_error;
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
};
