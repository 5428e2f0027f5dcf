// The decision between an incremental update and the complete installer, made from the file
// version of real executables built for these tests.
#include "fileversiontext.h"
#include "versionbaseline.h"

#include <QTest>

class TestVersionBaseline : public QObject
{
    Q_OBJECT

private slots:
    void checkInstalledClientVersion_data();
    void checkInstalledClientVersion();
    void readFileVersionClearsAStaleError();
    void parseVersionQuad_data();
    void parseVersionQuad();
    void isAtLeastIncrementalBaseline_data();
    void isAtLeastIncrementalBaseline();
    void theBaselineIsTheCallers();
};

namespace {

// The name is appended directly, so PE_FIXTURES has to end with a path separator.
QString fixture(const char *name)
{
    return QStringLiteral(PE_FIXTURES) + QLatin1String(name);
}

const QString kUnavailable = QStringLiteral("Windows version resource is unavailable (error=%1).");
const QString kInvalid = QStringLiteral("The executable has an invalid fixed version resource.");
// Contains the baseline as fixed text, so it has to change together with kBaseline.
const QString kOlder =
    QStringLiteral("Installed Vantor %1 is older than the incremental-update baseline 1.4.1.0.");
// The deployment profile's, which the session hands in.
constexpr VersionBaseline kBaseline = {1, 4, 1, 0};

} // namespace

void TestVersionBaseline::checkInstalledClientVersion_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("error");

    QTest::newRow("1.4.0.9") << fixture("v1.4.0.9.exe") << false << "1.4.0.9"
                             << kOlder.arg("1.4.0.9");
    // The third number decides, 0 against 1. The 99 after it must not make up for that.
    QTest::newRow("1.4.0.99") << fixture("v1.4.0.99.exe") << false << "1.4.0.99"
                              << kOlder.arg("1.4.0.99");
    QTest::newRow("1.3.9.9") << fixture("v1.3.9.9.exe") << false << "1.3.9.9"
                             << kOlder.arg("1.3.9.9");
    QTest::newRow("1.4.1.0, the baseline")
        << fixture("v1.4.1.0.exe") << true << "1.4.1.0" << QString();
    // As text "10" sorts before "4", so this row fails if the parts are compared as strings.
    QTest::newRow("1.10.0.0, numeric not textual")
        << fixture("v1.10.0.0.exe") << true << "1.10.0.0" << QString();
    QTest::newRow("2.0.0.0") << fixture("v2.0.0.0.exe") << true << "2.0.0.0" << QString();
    // The product version alone would pass the baseline, so a refusal shows that the file version
    // is the one read.
    QTest::newRow("product version 2.0.0.0, file version 1.3.9.9")
        << fixture("product_differs.exe") << false << "1.3.9.9" << kOlder.arg("1.3.9.9");
    // This row and the missing file share one message, and the system error number in it keeps the
    // two causes apart.
    QTest::newRow("no version resource")
        << fixture("no_resources.exe") << false << QString() << kUnavailable.arg(1812);
    QTest::newRow("missing") << fixture("Vantor.exe") << false << QString() << kUnavailable.arg(2);
    // A version block that is present but malformed gets its own message, without an error number.
    QTest::newRow("fixed block too short")
        << fixture("short_fixed_block.exe") << false << QString() << kInvalid;
    QTest::newRow("wrong signature")
        << fixture("wrong_signature.exe") << false << QString() << kInvalid;
}

void TestVersionBaseline::checkInstalledClientVersion()
{
    QFETCH(QString, path);
    QFETCH(bool, allowed);
    QFETCH(QString, version);
    QFETCH(QString, error);

    // The leading :: reaches the free function. Without it the name would find this slot, which
    // takes no arguments.
    const InstalledVersionCheck check = ::checkInstalledClientVersion(path, kBaseline);
    QCOMPARE(check.allowed, allowed);
    // The version is also filled in for a refusal because of age, and is empty only where none
    // could be read.
    QCOMPARE(check.version, version);
    QCOMPARE(check.error, error);
}

void TestVersionBaseline::readFileVersionClearsAStaleError()
{
    // Filled beforehand, so that a successful read which left the string alone would be noticed.
    QString error = QStringLiteral("stale");
    QCOMPARE(winsys::readFileVersion(fixture("v2.0.0.0.exe"), &error), QStringLiteral("2.0.0.0"));
    QVERIFY(error.isEmpty());
    // The error argument may be left out; the empty result is then the only sign of failure.
    QVERIFY(winsys::readFileVersion(fixture("wrong_signature.exe")).isEmpty());
}

void TestVersionBaseline::parseVersionQuad_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<int>>("parts");

    QTest::newRow("baseline") << "1.4.1.0" << true << QList<int>{1, 4, 1, 0};
    QTest::newRow("blanks around") << " 1.4.1.0\t\n" << true << QList<int>{1, 4, 1, 0};
    // 65535 is the most a 16-bit part can hold; the row with 70000 covers the other side of the
    // limit.
    QTest::newRow("largest numbers") << "65535.0.65535.0" << true << QList<int>{65535, 0, 65535, 0};
    // Leading zeros are dropped and the digits read as decimal, so "004" gives 4.
    QTest::newRow("leading zeros") << "01.004.1.0" << true << QList<int>{1, 4, 1, 0};
    QTest::newRow("three numbers") << "1.4.1" << false << QList<int>();
    QTest::newRow("five numbers") << "1.4.1.0.0" << false << QList<int>();
    QTest::newRow("empty part") << "1..1.0" << false << QList<int>();
    QTest::newRow("trailing dot") << "1.4.1." << false << QList<int>();
    QTest::newRow("negative") << "-1.4.1.0" << false << QList<int>();
    QTest::newRow("above 16 bits") << "1.4.1.70000" << false << QList<int>();
    QTest::newRow("letters") << "1.4.1.0a" << false << QList<int>();
    QTest::newRow("hexadecimal") << "0x1.4.1.0" << false << QList<int>();
    QTest::newRow("empty") << "" << false << QList<int>();
}

void TestVersionBaseline::parseVersionQuad()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QList<int>, parts);

    // Starts at -1, which no valid part can be, so a part that was not written shows up. For
    // invalid text the array is not checked, and callers should not rely on its content.
    int result[4] = {-1, -1, -1, -1};
    QCOMPARE(::parseVersionQuad(text, result), valid);
    if (valid)
        QCOMPARE((QList<int>{result[0], result[1], result[2], result[3]}), parts);
}

void TestVersionBaseline::isAtLeastIncrementalBaseline_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("atLeast");

    QTest::newRow("equal") << "1.4.1.0" << true;
    QTest::newRow("newer revision") << "1.4.1.1" << true;
    // The first differing number decides: 5 is above 4, so the zeros behind it do not count.
    QTest::newRow("newer minor, smaller rest") << "1.5.0.0" << true;
    QTest::newRow("two-digit minor") << "1.10.0.0" << true;
    QTest::newRow("newer major") << "2.0.0.0" << true;
    QTest::newRow("older revision") << "1.4.0.99" << false;
    QTest::newRow("older build") << "1.4.0.9" << false;
    QTest::newRow("older minor, larger rest") << "1.3.99.99" << false;
    QTest::newRow("older major") << "0.9.9.9" << false;
    // Text that cannot be parsed counts as below the baseline, which leads to the complete
    // installer rather than an incremental update.
    QTest::newRow("unparsable") << "1.4.1" << false;
    QTest::newRow("empty") << "" << false;
}

void TestVersionBaseline::isAtLeastIncrementalBaseline()
{
    QFETCH(QString, version);
    QFETCH(bool, atLeast);
    QCOMPARE(::isAtLeastIncrementalBaseline(version, kBaseline), atLeast);
}

void TestVersionBaseline::theBaselineIsTheCallers()
{
    // Nothing of a fixed baseline is left: both the decision and the reason follow the one
    // handed in.
    constexpr VersionBaseline later = {2, 0, 0, 1};
    // Differs from the installed version in the last number only, so all four numbers have to take
    // part in the comparison.
    const InstalledVersionCheck check =
        ::checkInstalledClientVersion(fixture("v2.0.0.0.exe"), later);
    QVERIFY(!check.allowed);
    QCOMPARE(
        check.error,
        QStringLiteral(
            "Installed Vantor 2.0.0.0 is older than the incremental-update baseline 2.0.0.1."));
    // Below kBaseline, so this passes only if the baseline handed in is the one used.
    constexpr VersionBaseline earlier = {1, 4, 0, 9};
    QVERIFY(::isAtLeastIncrementalBaseline(QStringLiteral("1.4.0.9"), earlier));
}

QTEST_GUILESS_MAIN(TestVersionBaseline)
#include "tst_versionbaseline.moc"
