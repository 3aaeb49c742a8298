// Where the Windows program's TLS takes its trust from: the OpenSSL that it ships is kept to the
// program's own folder for its configuration and modules, and to the Windows certificate store
// for the authorities it trusts.

#include "TlsTrust.h"

#include <QDir>
#include <QSslConfiguration>

void pinTlsTrustToSystem(const QString &applicationFolder)
{
    // Only the program's own folder, which only those who installed it may change; a file
    // missing there is simply not read.
    const QByteArray folder = QDir::toNativeSeparators(applicationFolder).toLocal8Bit();
    qputenv("OPENSSL_CONF", folder + "\\openssl.cnf");
    qputenv("OPENSSL_MODULES", folder);
    qputenv("OPENSSL_ENGINES", folder);
    // The certificate authorities of the Windows certificate store, and no folder besides.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(configuration);
}
