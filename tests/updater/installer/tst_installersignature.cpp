#include "installersignature.h"
#include "trustedca.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 u32(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

void putU32(QByteArray &bytes, int offset, quint32 value)
{
    qToLittleEndian(value, bytes.data() + offset);
}

// Offsets in the 64-bit sample program.
int checksumOffset(const QByteArray &image)
{
    return int(u32(image, 0x3C)) + 24 + 64;
}

int certEntryOffset(const QByteArray &image)
{
    return int(u32(image, 0x3C)) + 24 + 112 + 4 * 8;
}

enum class Change
{
    None,
    Checksum,     // the checksum field, which the signature does not cover
    Appended,     // bytes after the certificate table
    HiddenInTable // bytes inside the certificate table, after the signature, table grown
};

QByteArray changed(QByteArray image, Change change)
{
    switch (change) {
    case Change::None:
        break;
    case Change::Checksum:
        putU32(image, checksumOffset(image), u32(image, checksumOffset(image)) ^ 0x5A5A5A5A);
        break;
    case Change::Appended:
        image.append(QByteArray(8, 'x'));
        break;
    case Change::HiddenInTable: {
        const int entry = certEntryOffset(image);
        const int table = int(u32(image, entry));
        putU32(image, entry + 4, u32(image, entry + 4) + 16);
        putU32(image, table, u32(image, table) + 16);
        image.append("hidden payload!!");
        break;
    }
    }
    return image;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TestInstallerSignature : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QByteArray m_caPem;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QProcess sign;
        sign.setProcessChannelMode(QProcess::MergedChannels);
        sign.start("sh", {SIGN_FIXTURES, m_dir.path(), SAMPLE_PE64, SAMPLE_PE32});
        QVERIFY(sign.waitForFinished(120000));
        QVERIFY2(sign.exitStatus() == QProcess::NormalExit && sign.exitCode() == 0,
                 sign.readAll().constData());
        m_caPem = readFile(m_dir.filePath("ca.pem"));
        QVERIFY(!m_caPem.isEmpty());
    }

    void cleanupTestCase() { setExtraCaPem(QByteArray()); }

    void verify_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<quint32>("status"); // 0: accepted

        QTest::newRow("trusted") << "signed.exe" << Change::None << true << 0u;
        QTest::newRow("trusted, 32-bit image") << "signed32.exe" << Change::None << true << 0u;
        QTest::newRow("checksum changed after signing")
            << "signed.exe" << Change::Checksum << true << 0u;
        // The signature carries its CA, but only the stores can make it trusted.
        QTest::newRow("CA of the signature not trusted")
            << "signed.exe" << Change::None << false << 0x800b0109u;
        QTest::newRow("unsigned") << "unsigned.exe" << Change::None << true << 0x800b0100u;
        QTest::newRow("byte changed after signing")
            << "tampered.exe" << Change::None << true << 0x80096010u;
        QTest::newRow("data appended after the signature")
            << "signed.exe" << Change::Appended << true << 0x80096010u;
        QTest::newRow("data hidden in the certificate table")
            << "signed.exe" << Change::HiddenInTable << true << 0x80096010u;
        QTest::newRow("self-signed signer")
            << "selfsigned.exe" << Change::None << true << 0x800b0109u;
        QTest::newRow("certificate for TLS servers only")
            << "wrongusage.exe" << Change::None << true << 0x800b0110u;
        QTest::newRow("not a PE") << "notpe.exe" << Change::None << true << 0x800b0003u;
        QTest::newRow("missing") << "missing.exe" << Change::None << true << 0x800b0100u;
    }

    void verify()
    {
        QFETCH(QString, file);
        QFETCH(Change, change);
        QFETCH(bool, trustTestCa);
        QFETCH(quint32, status);

        QString path = m_dir.filePath(file);
        if (change != Change::None) {
            path = m_dir.filePath("changed.exe");
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QByteArray image = changed(readFile(m_dir.filePath(file)), change);
            QCOMPARE(out.write(image), qint64(image.size()));
        }
        setExtraCaPem(trustTestCa ? m_caPem : QByteArray());

        QString error = "left from before";
        const bool trusted = verifyInstallerSignature(path, &error);
        QCOMPARE(trusted, status == 0);
        const QString expected =
            status == 0 ? QString()
                        : QString("Installer Authenticode verification failed (status=0x%1).")
                              .arg(QString::number(status, 16).rightJustified(8, '0'));
        QCOMPARE(error, expected);
        QCOMPARE(verifyInstallerSignature(path), trusted);
    }
};

QTEST_GUILESS_MAIN(TestInstallerSignature)
#include "tst_installersignature.moc"
