#include "testcertificates.h"
#include "trustedca.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

class TestTrustedCa : public QObject
{
    Q_OBJECT

private slots:
    // Qt fetches the system's certificates on demand only while a configuration's list is
    // untouched; the extra ones must not end up replacing them.
    void extraCertificatesJoinTheSystemStore()
    {
        QTemporaryDir dir;
        TestCertificates certificates;
        QString error;
        QVERIFY2(certificates.create(dir.path(), &error), qPrintable(error));
        const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
        QVERIFY(!system.isEmpty());

        setExtraCaPem(certificates.caPem());
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        addExtraCaCertificates(tls);
        const QList<QSslCertificate> trusted = tls.caCertificates();
        QVERIFY(trusted.contains(QSslCertificate(certificates.caPem())));
        for (const QSslCertificate &certificate : system)
            QVERIFY(trusted.contains(certificate));

        // Without extra certificates the configuration stays as Qt made it.
        setExtraCaPem(QByteArray());
        QSslConfiguration untouched = QSslConfiguration::defaultConfiguration();
        addExtraCaCertificates(untouched);
        QCOMPARE(untouched, QSslConfiguration::defaultConfiguration());
    }
};

QTEST_GUILESS_MAIN(TestTrustedCa)
#include "tst_trustedca.moc"
