#pragma once

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

// For tests that run the real updater as a process: every per-user folder it uses (home,
// data, configuration, cache, temporary files, runtime) lies inside the test's sandbox.
//
// On Windows only the temporary folder follows the environment (TMP, TEMP); the data folder
// is the user's own, which under Wine lies in the build tree's prefix. The log is shared
// there by every run; tests tell the runs apart by process id.
namespace updatersandbox {

inline QProcessEnvironment environment(const QTemporaryDir &sandbox)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QList<QPair<const char *, const char *>> folders = {{"HOME", "home"},
                                                              {"TMPDIR", "tmp"},
                                                              {"XDG_DATA_HOME", "data"},
                                                              {"XDG_CONFIG_HOME", "config"},
                                                              {"XDG_CACHE_HOME", "cache"},
                                                              {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto &[variable, folder] : folders) {
        QDir().mkpath(sandbox.filePath(folder));
        env.insert(variable, sandbox.filePath(folder));
    }
    // Qt refuses a runtime folder that others may enter.
    QFile::setPermissions(sandbox.filePath("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#ifdef Q_OS_WIN
    env.insert("TMP", QDir::toNativeSeparators(sandbox.filePath("tmp")));
    env.insert("TEMP", QDir::toNativeSeparators(sandbox.filePath("tmp")));
    // Windows asks a program to end by closing its windows (QProcess::terminate), which needs
    // real ones: Wine draws them on the virtual display the Windows tests run with.
    env.insert("QT_QPA_PLATFORM", "windows");
#else
    env.insert("QT_QPA_PLATFORM", "offscreen");
#endif
    return env;
}

// Today's log of an updater run in that environment.
inline QString logPath(const QTemporaryDir &sandbox)
{
    const QString name = QStringLiteral("Tessaron/Vantor/Log/vtr_%1.log")
                             .arg(QDate::currentDate().toString("yyyy-MM-dd"));
#ifdef Q_OS_WIN
    Q_UNUSED(sandbox);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + '/' + name;
#else
    return sandbox.filePath("data/" + name);
#endif
}

// The messages of log text, without their time, level, process and thread prefix.
inline QStringList logMessages(const QString &logText)
{
    QStringList messages;
    for (const QString &line : logText.split("\r\n", Qt::SkipEmptyParts))
        messages << line.section("[updater] ", 1);
    return messages;
}

// Lets the event loop run until condition holds; false when ms pass first.
inline bool waitFor(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        QTest::qWait(100);
    }
    return true;
}

} // namespace updatersandbox
