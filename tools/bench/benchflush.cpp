// Driver of the flush figures of scripts/bench.sh: what making downloaded files durable
// costs on its own, apart from receiving them.
//   benchflush <folder> <count> <size in bytes> [--no-writeback]
// Five threads write count files of the given size each in 16 KiB pieces, as the download
// workers receive them (starting the write-out every MiB unless --no-writeback), then put
// each in place as a download is (flush, rename, folder flush). Prints the wall seconds of
// both phases. The folder must exist and is left with the files in it.
#include "fileinstaller.h"
#include "fileops.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 5;
constexpr qint64 kPiece = 16 * 1024;
constexpr qint64 kWritebackStep = 1024 * 1024;

template<typename Work> double onThreads(int count, Work work)
{
    std::atomic<int> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++)
                work(i);
        });
    for (auto &thread : threads)
        thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4 || (argc == 5 && std::strcmp(argv[4], "--no-writeback") != 0) || argc > 5) {
        std::fprintf(stderr, "usage: benchflush <folder> <count> <size> [--no-writeback]\n");
        return 2;
    }
    const QString folder = QFile::decodeName(argv[1]);
    const int count = std::atoi(argv[2]);
    const qint64 size = std::atoll(argv[3]);
    const bool writeback = argc == 4;
    QByteArray piece(int(kPiece), 'x');
    for (int i = 0; i < piece.size(); ++i)
        piece[i] = char(i * 131);
    auto name = [&](int i) { return folder + QStringLiteral("/f%1.bin").arg(i); };

    std::atomic<int> failures{0};
    const double writing = onThreads(count, [&](int i) {
        QFile file(name(i) + QStringLiteral(".~tmp"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            ++failures;
            return;
        }
        qint64 written = 0;
        qint64 started = 0;
        while (written < size) {
            const qint64 n = qMin(kPiece, size - written);
            if (file.write(piece.constData(), n) != n) {
                ++failures;
                return;
            }
            written += n;
            if (writeback && written - started >= kWritebackStep) {
                winsys::startWriteback(file.handle(), started, written - started);
                started = written;
            }
        }
    });
    const double placing = onThreads(count, [&](int i) {
        if (!FileInstaller::system().install(name(i) + QStringLiteral(".~tmp"), name(i)))
            ++failures;
    });
    std::printf("write %.3f s, flush and place %.3f s (%d files of %lld bytes, %s)\n", writing,
                placing, count, static_cast<long long>(size),
                writeback ? "write-out started while writing" : "no early write-out");
    return failures == 0 ? 0 : 1;
}
