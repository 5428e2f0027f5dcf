#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

QString baseName(TestCertificates::Server which)
{
    switch (which) {
    case TestCertificates::Server::Trusted:
        return QStringLiteral("server");
    case TestCertificates::Server::WrongHost:
        return QStringLiteral("wronghost");
    case TestCertificates::Server::Untrusted:
        return QStringLiteral("untrusted");
    }
    return {};
}

bool runOpenssl(const QString &folder, const QStringList &arguments, QString *error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("openssl %1 failed: %2")
                         .arg(arguments.join(QLatin1Char(' ')),
                              QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A self-signed CA certificate with its key.
bool makeCa(const QString &folder, const QString &name, const QString &subject, QString *error)
{
    return runOpenssl(folder,
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "30", "-subj", subject, "-keyout", name + ".key", "-out",
                       name + ".pem", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"},
                      error);
}

// A leaf certificate for subjectAltName, signed by the CA called ca.
bool makeLeaf(const QString &folder, const QString &name, const QString &ca,
              const QByteArray &subjectAltName, QString *error)
{
    const QString ext = name + ".ext";
    if (!writeText(folder + QLatin1Char('/') + ext, "basicConstraints=CA:FALSE\n"
                                                    "keyUsage=digitalSignature,keyEncipherment\n"
                                                    "extendedKeyUsage=serverAuth\n"
                                                    "subjectAltName=" +
                                                        subjectAltName + "\n")) {
        if (error)
            *error = QStringLiteral("cannot write %1").arg(ext);
        return false;
    }
    return runOpenssl(folder,
                      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key", "-out",
                       name + ".csr"},
                      error) &&
           runOpenssl(folder,
                      {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                       ca + ".key", "-CAcreateserial", "-days", "30", "-extfile", ext, "-out",
                       name + ".pem"},
                      error);
}

} // namespace

bool TestCertificates::create(const QString &folder, QString *error, const QString &caPem,
                              const QString &caKey)
{
    if (error)
        error->clear();
    m_folder = QDir(folder).absolutePath();
    if (!QDir().mkpath(m_folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(m_folder);
        return false;
    }
    bool haveCa = false;
    if (!caPem.isEmpty()) {
        QFile::remove(caFile());
        QFile::remove(caKeyFile());
        haveCa = QFile::copy(caPem, caFile()) && QFile::copy(caKey, caKeyFile());
        if (!haveCa) {
            if (error)
                *error = QStringLiteral("cannot copy the CA %1").arg(caPem);
            return false;
        }
    }
    return (haveCa || makeCa(m_folder, "ca", "/CN=Vantor Test CA", error)) &&
           makeCa(m_folder, "rogue", "/CN=Untrusted Test CA", error) &&
           makeLeaf(m_folder, "server", "ca", "IP:127.0.0.1,DNS:localhost", error) &&
           makeLeaf(m_folder, "wronghost", "ca", "DNS:other.invalid", error) &&
           makeLeaf(m_folder, "untrusted", "rogue", "IP:127.0.0.1,DNS:localhost", error);
}

QByteArray TestCertificates::caPem() const
{
    QFile file(caFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestCertificates::certificateFile(Server which) const
{
    return m_folder + QLatin1Char('/') + baseName(which) + QStringLiteral(".pem");
}

QString TestCertificates::keyFile(Server which) const
{
    return m_folder + QLatin1Char('/') + baseName(which) + QStringLiteral(".key");
}
