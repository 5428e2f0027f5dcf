/*
 * Runs UpdaterLog against real folders and reads back the files it leaves. init() points the data
 * and temporary folders at fresh places, and cleanup() removes them and restores the environment.
 * Most tests open the log in an inner block, because its destructor writes the closing line, and
 * look at the file only after that block. messages() then checks the form of each line and hands
 * back the texts for comparison. The cases range from the wording of lines and the rotation of a
 * large file to folders and files that the log must refuse.
 */
#include "deploymentprofile.h"
#include "filelinks.h"
#include "threadid.h"
#include "updaterlog.h"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// What another program of the user could have left in the log's place.
enum class LogTrap
{
    FolderLinkedElsewhere,
    // The link stands two levels above the log folder, so a look at the last folder alone would
    // miss it.
    UpperFolderLinkedElsewhere,
    FolderOfAnotherUser,
    FileLinkedToAnother,
    // A hard link is an ordinary directory entry with no target to read, so a test for symbolic
    // links does not notice it.
    FileHardLinkedToAnother,
    FileOfAnotherUser,
};
// Lets the enum travel through the QVariant of a test table's column.
Q_DECLARE_METATYPE(LogTrap)

// Each test gets fresh data and temporary folders. Here QStandardPaths reads the XDG and TMPDIR
// variables on every call, so setting them redirects the log. Windows takes the data folder
// from the user's profile, whatever the environment says: there Qt's test mode moves it to a
// folder of its own, emptied before each test; the temporary folder follows TMP.
class TestUpdaterLog : public QObject
{
    Q_OBJECT

private:
    // Holds the temporary folder and, except on Windows, the data folder as well; resetting it
    // deletes them from disk.
    QScopedPointer<QTemporaryDir> m_sandbox;

    // The data folder above the organization's and application's parts. On Windows it lies outside
    // m_sandbox, so init() has to empty it.
    QString m_dataDir;
    // The value from before the first test; cleanup() treats an empty one as not set.
    QByteArray m_originalTemp;
#ifdef Q_OS_WIN
    static constexpr char kTempVariable[] = "TMP";
#else
    static constexpr char kTempVariable[] = "TMPDIR";
#endif

    QString dataDir() const
    {
        return m_dataDir;
    }
    QString tempDir() const
    {
        return m_sandbox->filePath("tmp");
    }
    QString primaryFolder() const
    {
        return dataDir() + "/Tessaron/Vantor/Log";
    }
    QString fallbackFolder() const
    {
        return tempDir() + "/Tessaron/Vantor/Log";
    }
    static QString todaysName()
    {
        return QStringLiteral("vtr_%1.log").arg(QDate::currentDate().toString("yyyy-MM-dd"));
    }
    static QByteArray readAll(const QString &path)
    {
        QFile file(path);
        // A missing or unreadable file reads as empty, from which messages() makes an empty list,
        // so a caller's check of the line count fails before it indexes a line.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The message part of every line, in order; fails the test on a malformed line.
    static QStringList messages(const QByteArray &content)
    {
        // The tail "[pid:12 tid:1a] [updater] hello" captures "12", "1a" and "hello". The last
        // group may be empty, but the space before it must be there.
        static const QRegularExpression line(
            "^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}\\] \\[INFO\\] "
            "\\[pid:(\\d+) tid:([0-9a-f]+)\\] \\[updater\\] (.*)$");
        QStringList result;
        const QString pid = QString::number(QCoreApplication::applicationPid());
        // Base 16 in lower case, as the pattern expects. The tests write from this thread, so its
        // id must stand in each line.
        const QString tid = QString::number(qulonglong(winsys::currentThreadId()), 16);
        const QList<QByteArray> lines = content.split('\n');
        // Splitting "a\r\nb\r\n" at the line feeds gives "a\r", "b\r" and an empty last piece. The
        // loop stops before that piece, and the check after it reports anything found there.
        for (int i = 0; i < lines.size() - 1; ++i) {
            QByteArray raw = lines.at(i);
            // A marker returned as the whole list matches no expected list, so the caller's
            // comparison fails and can show what was wrong.
            if (!raw.endsWith('\r'))
                return {QStringLiteral("<line without CR LF>")};
            raw.chop(1);
            const auto match = line.match(QString::fromUtf8(raw));
            if (!match.hasMatch() || match.captured(1) != pid || match.captured(2) != tid)
                return {QStringLiteral("<malformed line: %1>").arg(QString::fromUtf8(raw))};
            result << match.captured(3);
        }
        if (!lines.last().isEmpty())
            result << QStringLiteral("<unterminated last line>");
        return result;
    }

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(kOrganizationName);
        // Set before init() runs, since on Windows it finds the data folder by going up two levels
        // from a path that ends in these names.
        QCoreApplication::setApplicationName(kApplicationName);
        m_originalTemp = qgetenv(kTempVariable);
    }

    void init()
    {
        m_sandbox.reset(new QTemporaryDir);
        QVERIFY(m_sandbox->isValid());
#ifdef Q_OS_WIN
        QStandardPaths::setTestModeEnabled(true);
        // <data>/<organization>/<application>
        m_dataDir = QDir::cleanPath(
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/../..");
        // Also true when the folder does not exist, as on a first run.
        QVERIFY(QDir(m_dataDir).removeRecursively());
#else
        m_dataDir = m_sandbox->filePath("data");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir()));
#endif
        qputenv(kTempVariable, QFile::encodeName(QDir::toNativeSeparators(tempDir())));
        // Both folders exist when a test starts; one that needs the data folder missing removes it
        // itself.
        QVERIFY(QDir().mkpath(dataDir()) && QDir().mkpath(tempDir()));
    }

    // The next sandbox must not be made inside this one's temporary folder, which goes with it.
    void cleanup()
    {
        // The traps' links go as links: Wine would remove what they lead to.
        filelinks::removeTree(QDir::toNativeSeparators(dataDir()).toStdWString());
        if (m_originalTemp.isEmpty())
            qunsetenv(kTempVariable);
        else
            qputenv(kTempVariable, m_originalTemp);
        // Comes last: except on Windows the data folder lies inside the sandbox, and its links
        // must be gone before the sandbox is deleted.
        m_sandbox.reset();
    }

    void startAndEndLinesWithCrLfAndNoBom()
    {
        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
            log.write("hello");
        }
        // The test made nothing below the data folder, so this path also shows that the log
        // creates its own folders.
        QCOMPARE(path, QDir(primaryFolder()).absoluteFilePath(todaysName()));
        const QByteArray content = readAll(path);
        // Checked on the raw bytes, because decoding UTF-8 can swallow a leading byte order mark
        // unnoticed.
        QVERIFY(!content.startsWith("\xEF\xBB\xBF"));
        QCOMPARE(messages(content), QStringList({"Updater processing started.", "hello",
                                                 "Updater processing ended."}));
    }

    void messageIsSanitised_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        // CR and LF each become one space, so folding leaves the length unchanged.
        QTest::newRow("CR LF folds to two spaces") << "a\r\nb"
                                                   << "a  b";
        QTest::newRow("lone CR and LF") << "a\rb\nc"
                                        << "a b c";
        QTest::newRow("empty") << ""
                               << "";
        // Text put into a line and then run through another QString::arg() would lose its "%1";
        // this row guards against that.
        QTest::newRow("percent sequences stay literal") << "%1 and %4 %2"
                                                        << "%1 and %4 %2";
        QTest::newRow("non-ASCII") << QString("更新失败：%1") << QString("更新失败：%1");
        const QString limit(UpdaterLog::kMaxMessageUnits, QLatin1Char('x'));
        QTest::newRow("8192 units whole") << limit << limit;
        // The first 8192 units stay and the marker's 14 come on top, so the message part grows to
        // 8206.
        QTest::newRow("8193 units cut") << limit + "y" << limit + "...[truncated]";
        // 8191 + 2 makes 8193 units: the space for the CR is the 8192nd and stays, the one for the
        // LF is cut.
        QTest::newRow("folding before cutting") << QString(8191, 'x') + "\r\n"
                                                << QString(8191, 'x') + " ...[truncated]";
    }
    void messageIsSanitised()
    {
        QFETCH(QString, message);
        QFETCH(QString, written);
        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
            log.write(message);
        }
        const QStringList lines = messages(readAll(path));
        // The start line, the message and the end line. A line feed left in the message would
        // split its line, and messages() would return a single marker instead.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(1), written);
    }

    void emptyMessageEndsAfterComponentWord()
    {
        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
            // A null QString, where the "empty" row of the table above passes an empty one that is
            // not null.
            log.write(QString());
        }
        // The start and end lines carry text after the component word, so only the empty message
        // can match this.
        QVERIFY(readAll(path).contains("[updater] \r\n"));
    }

    void rotation_data()
    {
        QTest::addColumn<qint64>("existingSize");
        QTest::addColumn<bool>("archived");
        // The limit itself already rotates: 10485759 bytes stay in place, 10485760 are archived.
        QTest::newRow("one byte below") << UpdaterLog::kRotateBytes - 1 << false;
        QTest::newRow("exactly 10 MiB") << UpdaterLog::kRotateBytes << true;
    }
    void rotation()
    {
        QFETCH(qint64, existingSize);
        QFETCH(bool, archived);
        QVERIFY(QDir().mkpath(primaryFolder()));
        const QString path = QDir(primaryFolder()).absoluteFilePath(todaysName());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(existingSize)); // sparse: cheap even at 10 MiB
        }
        {
            // Opening the log is enough to rotate; no message has to be written.
            UpdaterLog log;
        }

        const QString archivePattern = QStringLiteral("vtr_%1_\\d{9}_pid%2\\.log")
                                           .arg(QDate::currentDate().toString("yyyy-MM-dd"))
                                           .arg(QCoreApplication::applicationPid());
        // Looser than the pattern above, so an archive with a wrong name is still found and shown
        // in the failure. The day's own file has no "_pid" and stays out.
        const QStringList archives =
            QDir(primaryFolder()).entryList({"vtr_*_pid*.log"}, QDir::Files);
        if (archived) {
            QCOMPARE(archives.size(), 1);
            QVERIFY2(
                QRegularExpression("^" + archivePattern + "$").match(archives.first()).hasMatch(),
                qPrintable(archives.first()));
            // The archive keeps the old content at its full size, and the day's file begins anew
            // with the two lines of this run.
            QCOMPARE(QFileInfo(QDir(primaryFolder()).absoluteFilePath(archives.first())).size(),
                     existingSize);
            QCOMPARE(messages(readAll(path)),
                     QStringList({"Updater processing started.", "Updater processing ended."}));
        } else {
            QVERIFY(archives.isEmpty());
            // The zero bytes in front would not parse as log lines, so only the growth is checked.
            QVERIFY(QFileInfo(path).size() > existingSize);
        }
    }

    // A fresh account may have no data folder yet: it is made, as it always was.
    void makesAMissingDataFolder()
    {
        QVERIFY(QDir(dataDir()).removeRecursively());
        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
        }
        QCOMPARE(path, QDir(primaryFolder()).absoluteFilePath(todaysName()));
        QCOMPARE(messages(readAll(path)).size(), 2);
    }

    void fallsBackToTempWhenPrimaryIsAFile()
    {
        QVERIFY(QDir().mkpath(dataDir() + "/Tessaron/Vantor"));
        // A plain file with the folder's name keeps the log from creating that folder.
        QFile blocker(primaryFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
        }
        QCOMPARE(path, QDir(fallbackFolder()).absoluteFilePath(todaysName()));
        // Only the start and end lines: a folder that cannot be made is not reported in the
        // fallback log, while a refused one adds a line with the reason.
        QCOMPARE(messages(readAll(path)).size(), 2);
    }

    void unwritableFileLosesLinesSilently()
    {
        // Root ignores permission bits, so block the file name with a folder instead.
        QVERIFY(QDir().mkpath(QDir(primaryFolder()).absoluteFilePath(todaysName())));
        UpdaterLog log;
        log.write("lost");
        // The path still names the blocked place. A file that cannot be opened costs its lines but
        // does not move the log to the temporary folder.
        QVERIFY(QFileInfo(log.filePath()).isDir());
    }

    // A refused folder sends the log to the temporary folder, whose log says why; a refused
    // file loses its lines. Either way nothing is written where a link leads, and Qt's warning
    // output hears of it.
    void refusesWhatOthersLeftInItsPlace_data()
    {
        QTest::addColumn<LogTrap>("trap");
        QTest::addColumn<bool>("fallsBack");
        QTest::newRow("log folder leads elsewhere") << LogTrap::FolderLinkedElsewhere << true;
        QTest::newRow("a folder above it leads elsewhere")
            << LogTrap::UpperFolderLinkedElsewhere << true;
        QTest::newRow("log folder of another user") << LogTrap::FolderOfAnotherUser << true;
        QTest::newRow("day's file links to another") << LogTrap::FileLinkedToAnother << false;
        QTest::newRow("day's file is a hard link") << LogTrap::FileHardLinkedToAnother << false;
        QTest::newRow("day's file of another user") << LogTrap::FileOfAnotherUser << false;
    }
    void refusesWhatOthersLeftInItsPlace()
    {
        QFETCH(LogTrap, trap);
        QFETCH(bool, fallsBack);
        const QString elsewhere = m_sandbox->filePath("elsewhere");
        // Stands where the links lead. Its bytes, and the list of its folder, show afterwards
        // whether anything was written through a link.
        const QString precious = elsewhere + "/precious.txt";
        QVERIFY(QDir().mkpath(elsewhere));
        {
            QFile file(precious);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("precious\r\n") == 10);
        }
        const auto native = [](const QString &path) {
            return QDir::toNativeSeparators(path).toStdWString();
        };
        const QString dayFile = QDir(primaryFolder()).absoluteFilePath(todaysName());
        QByteArray dayFileBefore;
        // Stays empty when the helper could not lay the trap, for want of rights for example; the
        // row is then skipped, not failed.
        std::wstring how;
        switch (trap) {
        case LogTrap::FolderLinkedElsewhere:
            // Only the parents are made, because the link itself must take the log folder's name.
            QVERIFY(QDir().mkpath(dataDir() + "/Tessaron/Vantor"));
            how = filelinks::makeFolderLink(native(primaryFolder()), native(elsewhere));
            break;
        case LogTrap::UpperFolderLinkedElsewhere:
            how = filelinks::makeFolderLink(native(dataDir() + "/Tessaron"), native(elsewhere));
            break;
        case LogTrap::FolderOfAnotherUser:
            QVERIFY(QDir().mkpath(primaryFolder()));
            how = filelinks::giveToAnotherUser(native(primaryFolder()));
            break;
        case LogTrap::FileLinkedToAnother:
            QVERIFY(QDir().mkpath(primaryFolder()));
            how = filelinks::makeFileLink(native(dayFile), native(precious));
            break;
        case LogTrap::FileHardLinkedToAnother:
            QVERIFY(QDir().mkpath(primaryFolder()));
            how = filelinks::makeHardLink(native(dayFile), native(precious));
            break;
        case LogTrap::FileOfAnotherUser: {
            QVERIFY(QDir().mkpath(primaryFolder()));
            QFile file(dayFile);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("theirs\r\n") == 8);
            // Closed before the change of owner, so the eight bytes are on disk and this test no
            // longer holds the file open.
            file.close();
            dayFileBefore = "theirs\r\n";
            how = filelinks::giveToAnotherUser(native(dayFile));
            break;
        }
        }
        if (how.empty())
            QSKIP("this machine cannot lay the trap out");

        // Must come before the log is opened, and it makes the warning compulsory: QtTest fails
        // the test if no such message arrives. Placed after the skip, it leaves no unmet
        // expectation behind on a machine that cannot lay the trap.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(fallsBack ? "^Updater log folder refused: "
                                                          : "^Updater log file refused: "));
        QString path;
        {
            UpdaterLog log;
            path = log.filePath();
            log.write("a line");
        }

        QCOMPARE(readAll(precious), QByteArray("precious\r\n"));
        // Catches new entries too, such as a day's file or a subfolder created through the folder
        // link.
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{"precious.txt"});
        if (fallsBack) {
            QCOMPARE(path, QDir(fallbackFolder()).absoluteFilePath(todaysName()));
            const QStringList lines = messages(readAll(path));
            // Start line, reason for the refusal, the test's own line and end line. The reason
            // comes before the first message.
            QCOMPARE(lines.size(), 4);
            QCOMPARE(lines.at(0), QStringLiteral("Updater processing started."));
            QVERIFY2(lines.at(1).startsWith(
                         "Log folder refused, writing to the temporary folder instead: "),
                     qPrintable(lines.at(1)));
            QCOMPARE(lines.at(2), QStringLiteral("a line"));
        } else {
            QCOMPARE(path, dayFile);
            // Compared for this trap alone: in the two link cases the day's file leads to the
            // precious file, whose bytes are checked above.
            if (trap == LogTrap::FileOfAnotherUser)
                QCOMPARE(readAll(dayFile), dayFileBefore);
            QVERIFY(!QFileInfo::exists(fallbackFolder()));
        }
    }

    void writesWithoutALogAreSkipped()
    {
        // The logs of earlier tests ended with their blocks, so none is registered here.
        QVERIFY(g_pUpdaterLog == nullptr);
        writeUpdaterLog("nobody listens"); // must not crash
        // init() left the data folder empty, so a log folder could only come from the call above.
        QVERIFY(!QDir(primaryFolder()).exists());
    }
};

QTEST_GUILESS_MAIN(TestUpdaterLog)
#include "tst_updaterlog.moc"
