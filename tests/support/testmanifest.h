#pragma once

#include "testdata.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

// A release's manifest as its publisher writes it, for the tests that serve one:
//
//   const QByteArray json = TestManifest(server.url("/release/"))
//                               .add("/Update.exe", updater).add("/data/a.bin", data)
//                               .json();
//
// Tests of malformed manifests write their text by hand instead.
class TestManifest
{
public:
    explicit TestManifest(const QString &root) { m_top.insert(QStringLiteral("root"), root); }

    // An entry for `content` at `path` (Path, Hash, Size; Sha256 with withSha256()).
    TestManifest &add(const QString &path, const QByteArray &content)
    {
        QJsonObject entry{{QStringLiteral("Path"), path},
                          {QStringLiteral("Hash"), testdata::md5(content)},
                          {QStringLiteral("Size"), content.size()}};
        if (m_sha256)
            entry.insert(QStringLiteral("Sha256"), sha256(content));
        m_files.append(entry);
        return *this;
    }
    // An entry as it stands, for one that no content describes.
    TestManifest &addEntry(const QJsonObject &entry)
    {
        m_files.append(entry);
        return *this;
    }
    // The entries added from now on carry their Sha256, as a signed release's do.
    TestManifest &withSha256()
    {
        m_sha256 = true;
        return *this;
    }
    // The validity period of a signed release, in seconds since the epoch.
    TestManifest &period(qint64 issued, qint64 expires)
    {
        m_top.insert(QStringLiteral("issued"), issued);
        m_top.insert(QStringLiteral("expires"), expires);
        return *this;
    }
    // Any other top-level member ("FullInstaller", say).
    TestManifest &set(const QString &name, const QJsonValue &value)
    {
        m_top.insert(name, value);
        return *this;
    }

    QByteArray json() const
    {
        QJsonObject top = m_top;
        top.insert(QStringLiteral("files"), m_files);
        return QJsonDocument(top).toJson(QJsonDocument::Compact);
    }

    static QString sha256(const QByteArray &bytes)
    {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }

private:
    QJsonObject m_top;
    QJsonArray m_files;
    bool m_sha256 = false;
};
