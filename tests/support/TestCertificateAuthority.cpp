/*
 * Fills a private temporary folder with a CA and a server certificate, then loads them into Qt
 * objects. The constructor does all the work: it either copies a ready-made set of files or runs
 * three openssl commands, and both ways leave the same file names for the loading step. Any
 * failure stops the sequence with a text in m_error and leaves the certificates null, which is
 * what isValid() tests.
 */
#include "TestCertificateAuthority.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>

namespace {

// How many authorities tests/make-test-ca makes.
constexpr int MadeAuthorities = 3;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority()
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("Cannot create a temporary folder");
        return;
    }
    // Windows has no openssl command: the Windows suite makes one authority before it runs.
    const QString made = qEnvironmentVariable("KIV_TEST_CA_DIR");
    // Authorities made one after the other are different ones, as a test of trust needs.
    static int madeUsed = 0;
    // The counter lasts for the whole process and picks the folders 1, 2, 3 and then 1 again, so
    // up to three authorities in a row differ and a fourth equals the first.
    const QString madeFolder = made + QStringLiteral("/%1").arg(madeUsed++ % MadeAuthorities + 1);
    if (!made.isEmpty() ? !copyMade(madeFolder) : !generate())
        return;
    m_caCertificate = QSslCertificate(readFile(m_folder.filePath(QStringLiteral("ca.crt"))));
    m_serverCertificate
        = QSslCertificate(readFile(m_folder.filePath(QStringLiteral("server.crt"))));
    // The key type has to be named when loading. generate() makes elliptic curve keys, and a
    // copied server.key must be one as well.
    m_serverKey = QSslKey(readFile(m_folder.filePath(QStringLiteral("server.key"))), QSsl::Ec);
    if (!isValid())
        m_error = QStringLiteral("openssl wrote certificates that Qt cannot read");
}

QString TestCertificateAuthority::caFilePath() const
{
    return m_folder.filePath(QStringLiteral("ca.crt"));
}

// The default configuration is handed out as a copy, so it has to be set back to take effect. The
// CA joins the ones already there, and connections set up earlier keep their old configuration.
void TestCertificateAuthority::trustInThisProcess() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificate(m_caCertificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

bool TestCertificateAuthority::copyMade(const QString &folder)
{
    for (const char *name : { "ca.crt", "ca.key", "server.crt", "server.key" }) {
        const QString file = QString::fromLatin1(name);
        if (!QFile::copy(folder + QLatin1Char('/') + file, m_folder.filePath(file))) {
            m_error = QStringLiteral("Cannot copy ") + file + QStringLiteral(" from ") + folder;
            return false;
        }
    }
    return true;
}

// The working folder lets the commands use bare file names such as ca.key. A missing program, a
// run longer than 30 seconds, a crash and a non-zero exit code all count as failure, and merging
// the channels puts openssl's error output into the message.
bool TestCertificateAuthority::runOpenssl(const QStringList &arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(m_folder.path());
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        m_error = QStringLiteral("openssl ") + arguments.join(QLatin1Char(' '))
            + QStringLiteral(": ") + QString::fromLocal8Bit(openssl.readAll());
        return false;
    }
    return true;
}

bool TestCertificateAuthority::generate()
{
    QFile extensions(m_folder.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                            "basicConstraints=CA:FALSE\n"
                            "extendedKeyUsage=serverAuth\n")
            < 0) {
        m_error = QStringLiteral("Cannot write the certificate extensions");
        return false;
    }
    // Closing writes out the buffered text, which the last openssl command reads from disk.
    extensions.close();
    const QString ec = QStringLiteral("ec");
    const QString curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    // Splits at every space, so no single argument in these texts may contain one.
    auto args = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    // The order matters, and && stops at the first failure: the last command signs server.csr from
    // the second with ca.crt and ca.key from the first. Both certificates are valid for two days.
    return runOpenssl(args("req -x509 -newkey")
                      + QStringList { ec, QStringLiteral("-pkeyopt"), curve }
                      + args("-nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=kiv-test-ca"))
        && runOpenssl(args("req -newkey") + QStringList { ec, QStringLiteral("-pkeyopt"), curve }
                      + args("-nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"))
        && runOpenssl(args("x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                           "-out server.crt -days 2 -extfile server.ext"));
}
