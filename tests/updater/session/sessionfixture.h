#pragma once

#include "testclient.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "testmanifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

// What the session tests share: the release a test server publishes for the updater, and
// installations laid out in temporary folders.
namespace sessionfixture {

struct File
{
    QString path; // as the manifest names it
    QByteArray content;
};

using testdata::md5;
using testdata::randomBytes;
using testdata::readFile;
using testdata::writeFile;

// The manifest of files, downloadable from server under /release.
inline QByteArray manifest(const TestHttpsServer &server, const QList<File> &files)
{
    TestManifest manifest(server.url("/release/"));
    for (const File &f : files)
        manifest.add(f.path, f.content);
    return manifest.json();
}

// Publishes files and their manifest at the address the test profile fetches.
inline void publish(TestHttpsServer &server, const QList<File> &files)
{
    for (const File &f : files)
        server.setRoute("/release" + f.path, TestRoute::bytes(f.content));
    server.setRoute("/vtr/app/Update.json", TestRoute::bytes(manifest(server, files)));
}

// Installs the test client of the given build ("current" 1.4.1.0, "old" 1.4.0.9).
inline bool installClient(const QString &installDir, bool current)
{
    const QString target = QDir(installDir).absoluteFilePath("Vantor.exe");
    QFile::remove(target);
    return QFile::copy(current ? VANTOR_TESTCLIENT_CURRENT : VANTOR_TESTCLIENT_OLD, target);
}

// Where the test client records its starts.
inline QString clientMarker(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath("Vantor.exe.started");
}

} // namespace sessionfixture
