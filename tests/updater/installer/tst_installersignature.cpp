/*
 * Checks that verifyInstallerSignature accepts an intact signed program and reports the expected
 * status for unsigned, altered, wrongly certified or missing ones. The fixture folder and the CA's
 * PEM are settled once, before the first row, and shared by them all. Each row then names a file,
 * optionally alters a copy of it, sets whether the test CA is trusted, and compares the error text
 * and the result with those its status implies. Trust is machine or process state that outlives a
 * row, so each row sets it anew and the end of the run withdraws it.
 */
#include "installersignature.h"
#include "trustedca.h"
#include "wine.h"
#ifdef _WIN32
#include "windowsrootstore.h"
#endif

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

namespace {

// A file that cannot be opened reads as empty, just as an empty one does, so callers that need
// content must check for it.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// There is no bounds check: the image must hold four bytes from the offset on. The offset need not
// be aligned.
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
    // The word at 0x3C locates the PE header. The 24 bytes skipped are the 4-byte signature and
    // the 20-byte COFF header, and the checksum lies 64 bytes into the optional header. With a
    // header at 128 this gives 216.
    return int(u32(image, 0x3C)) + 24 + 64;
}

int certEntryOffset(const QByteArray &image)
{
    // In a 64-bit image the data directories begin 112 bytes into the optional header, 8 bytes
    // apiece, and the certificate table is entry 4. With a header at 128 this gives 296. A 32-bit
    // image has them at 96, so this offset would be wrong there.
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
        // XOR with a non-zero constant guarantees a value different from the stored one, whatever
        // that was.
        putU32(image, checksumOffset(image), u32(image, checksumOffset(image)) ^ 0x5A5A5A5A);
        break;
    case Change::Appended:
        image.append(QByteArray(8, 'x'));
        break;
    case Change::HiddenInTable: {
        // This directory entry holds a file offset, not a memory address as the others do, so it
        // can index the image directly. The directory's size and the length at the head of the
        // table both grow by 16, the number of bytes appended, so the two stay consistent. This
        // relies on the table being the last thing in the file.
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

// QFETCH and addColumn need the enum known to the meta-type system, and the macro must stand
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Change)

class TestInstallerSignature : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_signed; // the folder of the signed files
    QByteArray m_caPem;

    // The test CA trusted as this tree trusts it: the build's extra CA for the stand-in, the
    // machine's root store for WinVerifyTrust, which reads nothing else.
    void setTestCaTrusted(bool trusted)
    {
        setExtraCaPem(trusted ? m_caPem : QByteArray());
#ifdef _WIN32
        const QByteArray der = QSslCertificate(m_caPem).toDer();
        const auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        QCOMPARE(trusted ? windowsrootstore::add(bytes, size_t(der.size()))
                         : windowsrootstore::remove(bytes, size_t(der.size())),
                 0ul);
#endif
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
#ifdef SIGNED_FIXTURES
        m_signed = SIGNED_FIXTURES;
#else
        m_signed = m_dir.path();
        QProcess sign;
        // The script's error output is merged in so that the failure message below shows it.
        sign.setProcessChannelMode(QProcess::MergedChannels);
        sign.start("sh", {SIGN_FIXTURES, m_signed, SAMPLE_PE64, SAMPLE_PE32});
        QVERIFY(sign.waitForFinished(120000));
        QVERIFY2(sign.exitStatus() == QProcess::NormalExit && sign.exitCode() == 0,
                 sign.readAll().constData());
#endif
        m_caPem = readFile(QDir(m_signed).filePath("ca.pem"));
        QVERIFY(!m_caPem.isEmpty());
    }

    // The prefix is shared: the CA must not stay trusted in it.
    void cleanupTestCase()
    {
        setTestCaTrusted(false);
    }

    void verify_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("trustTestCa");
        QTest::addColumn<quint32>("status"); // 0: accepted
        // Where Wine's WinVerifyTrust answers otherwise than Windows: how.
        QTest::addColumn<QString>("wine");

        const QString anyRoot = "Wine's WinVerifyTrust accepts a signature whatever its root";
        QTest::newRow("trusted") << "signed.exe" << Change::None << true << 0u << "";
        QTest::newRow("trusted, 32-bit image")
            << "signed32.exe" << Change::None << true << 0u << "";
        QTest::newRow("checksum changed after signing")
            << "signed.exe" << Change::Checksum << true << 0u << "";
        // The signature carries its CA, but only the stores can make it trusted.
        QTest::newRow("CA of the signature not trusted")
            << "signed.exe" << Change::None << false << 0x800b0109u << anyRoot;
        QTest::newRow("unsigned") << "unsigned.exe" << Change::None << true << 0x800b0100u << "";
        QTest::newRow("byte changed after signing")
            << "tampered.exe" << Change::None << true << 0x80096010u << "";
        QTest::newRow("data appended after the signature")
            << "signed.exe" << Change::Appended << true << 0x80096010u
            << "Wine reports bytes after the certificate table as no signature (0x800b0100)";
        QTest::newRow("data hidden in the certificate table")
            << "signed.exe" << Change::HiddenInTable << true << 0x80096010u
            << "Wine's WinVerifyTrust accepts bytes hidden in the certificate table";
        QTest::newRow("self-signed signer")
            << "selfsigned.exe" << Change::None << true << 0x800b0109u << anyRoot;
        QTest::newRow("certificate for TLS servers only")
            << "wrongusage.exe" << Change::None << true << 0x800b0110u
            << "Wine's WinVerifyTrust does not check the signer's extended key usage";
        QTest::newRow("not a PE") << "notpe.exe" << Change::None << true << 0x800b0003u << "";
        QTest::newRow("missing") << "missing.exe" << Change::None << true << 0x800b0100u
                                 << "Wine reports a missing file as ERROR_FILE_NOT_FOUND (0x2)";
    }

    void verify()
    {
        QFETCH(QString, file);
        QFETCH(Change, change);
        QFETCH(bool, trustTestCa);
        QFETCH(quint32, status);
        QFETCH(QString, wine);

        QString path = QDir(m_signed).filePath(file);
        if (change != Change::None) {
            path = m_dir.filePath("changed.exe");
            // The copy goes to the temporary folder under one name, truncated each time, so the
            // signed files stay intact for later rows. Leaving this block closes the file, so its
            // content is flushed before verification reads it.
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            const QByteArray image = changed(readFile(QDir(m_signed).filePath(file)), change);
            QCOMPARE(out.write(image), qint64(image.size()));
        }
        setTestCaTrusted(trustTestCa);
        // A failed comparison inside setTestCaTrusted returns only from that helper, so the row
        // has to stop itself here.
        if (QTest::currentTestFailed())
            return;

        // Starting with text in it proves that a success clears the message.
        QString error = "left from before";
        const bool trusted = verifyInstallerSignature(path, &error);
        // The status is padded to eight hex digits: 2 would appear as 0x00000002.
        const QString expected =
            status == 0 ? QString()
                        : QString("Installer Authenticode verification failed (status=0x%1).")
                              .arg(QString::number(status, 16).rightJustified(8, '0'));
        // Still run through the Win32 path under Wine; a Wine that starts to answer as Windows
        // does shows as an unexpected pass.
        if (!wine.isEmpty() && runningUnderWine())
            QEXPECT_FAIL("", qPrintable(wine), Abort);
        // Where a Wine difference is expected, the mismatch here ends the row because of Abort,
        // and the two checks below are not reached.
        QCOMPARE(error, expected);
        QCOMPARE(trusted, status == 0);
        // The error argument may be omitted, and the answer must be the same on a second call.
        QCOMPARE(verifyInstallerSignature(path), trusted);
    }
};

QTEST_GUILESS_MAIN(TestInstallerSignature)
#include "tst_installersignature.moc"
