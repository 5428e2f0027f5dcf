// Driver of the switch figure of scripts/bench.sh: what putting a staged release in place
// costs once every file has been downloaded and verified.
//   benchswitch <folder> <count> <size in bytes>
// Lays out an installed release of count files of the given size in 20 folders, with a new
// version of every file staged beside it (flushed, as the workers leave them), then runs
// the switch: journal, renames, folder flushes and journal removal; then the deletion of the
// old files, which the updater does off the GUI thread while the client starts. Prints the
// wall seconds of both. The folder must exist and is left with the new release in it.
#include "fileops.h"
#include "releaseswitch.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kFolders = 20;

bool writeFlushed(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return winsys::flushFileToDisk(QDir::toNativeSeparators(path).toStdWString()) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: benchswitch <folder> <count> <size>\n");
        return 2;
    }
    const QString folder = QDir(QFile::decodeName(argv[1])).absolutePath();
    const int count = std::atoi(argv[2]);
    const int size = std::atoi(argv[3]);

    QList<SwitchEntry> entries;
    for (int i = 0; i < count; ++i) {
        const QString path = QStringLiteral("/d%1/f%2.bin").arg(i % kFolders).arg(i);
        QByteArray before(size, char('a' + i % 26));
        QByteArray after(size, char('A' + i % 26));
        before.append(QByteArray::number(i));
        after.append(QByteArray::number(i));
        QDir().mkpath(folder + QStringLiteral("/d%1").arg(i % kFolders));
        if (!writeFlushed(folder + path, before) ||
            !writeFlushed(SwitchEntry::stagedPath(folder + path), after)) {
            std::fprintf(stderr, "cannot lay out %s\n", qPrintable(folder + path));
            return 1;
        }
        const auto md5 = [](const QByteArray &bytes) {
            return QString::fromLatin1(
                QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
        };
        entries.append({path, after.size(), md5(after), before.size(), md5(before)});
    }

    const auto start = std::chrono::steady_clock::now();
    QString error;
    ReleaseSwitch releaseSwitch(folder);
    const bool switched = releaseSwitch.run(entries, &error);
    const auto switchEnd = std::chrono::steady_clock::now();
    if (!switched) {
        std::fprintf(stderr, "switch failed: %s\n", qPrintable(error));
        return 1;
    }
    releaseSwitch.discardOldFiles(entries);
    const auto end = std::chrono::steady_clock::now();
    std::printf("switch %.3f s, then old files deleted %.3f s (%d files of %d bytes in %d "
                "folders)\n",
                std::chrono::duration<double>(switchEnd - start).count(),
                std::chrono::duration<double>(end - switchEnd).count(), count, size, kFolders);
    return 0;
}
