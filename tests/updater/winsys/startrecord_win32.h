#pragma once

// What the test client records of its starts, for the tests that start it through a hold:
// "<time>\t<folder>\tcmdline=<command line>" in "<program>.started" beside it.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <windows.h>

#include <shellapi.h>

namespace startrecord {

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The test client's first record of a start, once its line is complete.
inline QString waitForStartRecord(const QString &program)
{
    const QString marker = program + QStringLiteral(".started");
    QByteArray line;
    (void)QTest::qWaitFor(
        [&] {
            line = readFile(marker);
            return line.endsWith('\n');
        },
        60000);
    return QString::fromUtf8(line.left(line.indexOf('\n')));
}

// A command line as the started program reads it.
inline QStringList arguments(const QString &commandLine)
{
    int count = 0;
    LPWSTR *words = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(commandLine.utf16()), &count);
    QStringList list;
    for (int i = 0; words != nullptr && i < count; ++i)
        list << QString::fromWCharArray(words[i]);
    LocalFree(words);
    return list;
}

} // namespace startrecord
