/*
 * Pins the text that formatBytes() gives for a byte count, from a negative number to the largest
 * qint64, by running each row of one table through a single comparison.
 */
#include "formatbytes.h"

#include <QtTest>

class TestFormatBytes : public QObject
{
    Q_OBJECT

private slots:
    void table_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("one") << qint64(1) << "1 B";
        QTest::newRow("below KB") << qint64(1023) << "1023 B";
        QTest::newRow("KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("1.5 KB") << qint64(1536) << "1.5 KB";
        // 1048575 / 1024 is 1023.999, which one decimal rounds to 1024.0; the unit follows the
        // byte count, not the rounded text.
        QTest::newRow("rounds up, stays in KB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("20 MB") << qint64(20971520) << "20.0 MB";
        QTest::newRow("GB") << qint64(1073741824) << "1.0 GB";
        QTest::newRow("TB") << qint64(1099511627776) << "1.0 TB";
        QTest::newRow("beyond TB stays TB") << qint64(1125899906842624) << "1024.0 TB";
        // 2^63 - 1 divided by 2^40 falls just short of 8388608.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8388608.0 TB";
    }
    void table()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatBytes(bytes), text);
    }
};

QTEST_APPLESS_MAIN(TestFormatBytes)
#include "tst_formatbytes.moc"
