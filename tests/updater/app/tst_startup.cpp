/*
 * Checks the helpers that prepare the updater's start by calling them directly, without starting
 * the updater itself. They cover the language setting, the built-in English texts, the hand-off
 * switch, the clearing of the environment and the place of the configuration file. Some of this
 * state belongs to the whole process: the translator is removed again and the variables that must
 * survive get their old values back, while the organization and application names stay set.
 */
#include "deploymentprofile.h"
#include "startup.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void language_data()
    {
        QTest::addColumn<QByteArray>("iniContent"); // null: no file at all
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("english");
        // The match is exact: "EN" and "en-US" are read back unchanged, yet neither selects
        // English.
        QTest::newRow("en") << QByteArray("Language=en\r\n") << "en" << true;
        QTest::newRow("capitals") << QByteArray("Language=EN\r\n") << "EN" << false;
        QTest::newRow("region") << QByteArray("Language=en-US\r\n") << "en-US" << false;
        QTest::newRow("zh") << QByteArray("Language=zh\r\n") << "zh" << false;
        QTest::newRow("key absent") << QByteArray("Other=en\r\n") << "zh" << false;
        // QSettings files this key as "UI/Language", so a lookup of the plain "Language" misses it
        // and the default "zh" comes back, as for an absent key.
        QTest::newRow("in a group") << QByteArray("[UI]\r\nLanguage=en\r\n") << "zh" << false;
        QTest::newRow("no file") << QByteArray() << "zh" << false;
    }
    void language()
    {
        QFETCH(QByteArray, iniContent);
        QFETCH(QString, language);
        QFETCH(bool, english);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(kConfigFileName);
        // Null and empty differ here: a null array leaves the path without a file. The QFile
        // closes at the end of this block, so its bytes are on disk before QSettings reads them.
        if (!iniContent.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(iniContent);
        }
        const QSettings settings(path, QSettings::IniFormat);
        QCOMPARE(readLanguageSetting(settings), language);
        QCOMPARE(selectsEnglish(readLanguageSetting(settings)), english);
    }

    void englishTranslationIsCompiledIn()
    {
        QTranslator translator;
        QVERIFY(translator.load(kEnglishTranslation));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        QCOMPARE(QCoreApplication::translate("UPDATE", "更新助手"), QString("Update Assistant"));
        QCOMPARE(QCoreApplication::translate("QObject", "提示"), QString("Info"));
        QCoreApplication::removeTranslator(&translator);
        // translate() returns the source text when no translator knows it. Getting the Chinese
        // back shows that the English above came from this translator.
        QCOMPARE(QCoreApplication::translate("UPDATE", "更新助手"), QString("更新助手"));
    }

    void handoffSwitch_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("handoff");
        QTest::newRow("none") << QStringList{"Update"} << false;
        QTest::newRow("exact") << QStringList{"Update", "--self-update-handoff"} << true;
        QTest::newRow("among others")
            << QStringList{"Update", "-x", "--self-update-handoff", "y"} << true;
        // Only a whole argument with the same spelling counts; another case, an attached value or
        // a single dash does not.
        QTest::newRow("capitals") << QStringList{"Update", "--SELF-UPDATE-HANDOFF"} << false;
        QTest::newRow("with a value") << QStringList{"Update", "--self-update-handoff=1"} << false;
        QTest::newRow("single dash") << QStringList{"Update", "-self-update-handoff"} << false;
    }
    void handoffSwitch()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, handoff);
        QCOMPARE(hasHandoffSwitch(arguments), handoff);
    }

    // What is removed is gone for every reader: the C runtime's copy (OpenSSL, Qt) and, on
    // Windows, the process's own block (libcurl), whatever the spelling's case there. The proxy
    // variables and the platform stay.
    void steeringEnvironmentIsRemoved()
    {
        const QStringList steering = steeringEnvironmentVariables();
        const QStringList kept = {"https_proxy", "NO_PROXY", "QT_QPA_PLATFORM"};
        QHash<QString, QByteArray> saved;
        // qgetenv() gives a null array for a variable that is not set, which the restoring step
        // below relies on.
        for (const QString &name : kept)
            saved.insert(name, qgetenv(name.toLatin1()));
        // Both groups get the same value, so whatever differs after the removal is due to the name
        // alone.
        for (const QString &name : steering + kept)
            QVERIFY(qputenv(name.toLatin1(), "C:\\hostile"));
#ifdef Q_OS_WIN
        // Another spelling of a name that Windows holds once.
        QVERIFY(SetEnvironmentVariableW(L"openssl_conf", L"C:\\hostile"));
#endif

        removeSteeringEnvironment();

        for (const QString &name : steering) {
            QVERIFY2(!qEnvironmentVariableIsSet(name.toLatin1()), qPrintable(name));
#ifdef Q_OS_WIN
            // With no buffer the call returns the size it would need, terminator included, so 0
            // means that the variable is gone; even an empty one would need 1.
            QVERIFY2(GetEnvironmentVariableW(reinterpret_cast<const wchar_t *>(name.utf16()),
                                             nullptr, 0) == 0,
                     qPrintable(name));
#endif
        }
        for (const QString &name : kept) {
            QCOMPARE(qgetenv(name.toLatin1()), QByteArray("C:\\hostile"));
            if (saved.value(name).isNull())
                qunsetenv(name.toLatin1());
            else
                qputenv(name.toLatin1(), saved.value(name));
        }
        // The loops above check only the names the list holds and would pass on an empty one;
        // these names must be in it.
        QVERIFY(steering.contains("OPENSSL_CONF") && steering.contains("SSLKEYLOGFILE") &&
                steering.contains("SSL_CERT_FILE"));
    }

    void placesFollowTheProfile()
    {
        QCoreApplication::setOrganizationName(kOrganizationName);
        QCoreApplication::setApplicationName(kApplicationName);
        // Only the end is compared, because the front depends on the user's own configuration
        // folder.
        QVERIFY2(configFilePath().endsWith("/Tessaron/Vantor/config.ini"),
                 qPrintable(configFilePath()));
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
