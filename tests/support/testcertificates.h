#pragma once

#include <QByteArray>
#include <QString>

// Certificates made at test time, in a folder the caller owns:
// a test CA with a server certificate for 127.0.0.1 and localhost, a certificate from the
// same CA for another host name, and a server certificate from a CA nobody trusts.
class TestCertificates final
{
public:
    enum class Server
    {
        Trusted,   // signed by the test CA, names 127.0.0.1 and localhost
        WrongHost, // signed by the test CA, names other.invalid only
        Untrusted, // names 127.0.0.1, signed by a CA that is trusted nowhere
    };

    // Creates everything in folder; false with a reason on failure. With caPem and
    // caKey, that existing CA (for example one compiled into a test build) signs the
    // certificates instead of a new one.
    bool create(const QString &folder, QString *error = nullptr, const QString &caPem = {},
                const QString &caKey = {});

    QString caFile() const { return m_folder + QStringLiteral("/ca.pem"); }
    QByteArray caPem() const;
    QString certificateFile(Server which) const;
    QString keyFile(Server which) const;
    // Key and certificate of the test CA, for tests that sign further things with it.
    QString caKeyFile() const { return m_folder + QStringLiteral("/ca.key"); }

private:
    QString m_folder;
};
