// Driver of the digest figures of scripts/bench.sh: MD5 throughput of Qt's and OpenSSL's
// implementations over the 16 KiB pieces that libcurl hands to the write callback.
//   benchdigest [MiB]
// Prints the median over five rounds of each, in MiB per second of the thread's CPU time.
#include <QCryptographicHash>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double threadSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

template<typename Hash> double mibPerSecond(const std::vector<char> &data, Hash hash)
{
    std::vector<double> rates;
    for (int round = 0; round < 5; ++round) {
        const double start = threadSeconds();
        hash();
        rates.push_back(double(data.size()) / (1024 * 1024) / (threadSeconds() - start));
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 256;
    constexpr size_t kPiece = 16 * 1024;
    std::vector<char> data(mib * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 13);

    QByteArray qtDigest;
    const double qt = mibPerSecond(data, [&] {
        QCryptographicHash hash(QCryptographicHash::Md5);
        for (size_t offset = 0; offset < data.size(); offset += kPiece)
            hash.addData(data.data() + offset, int(kPiece));
        qtDigest = hash.result();
    });

    EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const double openssl = mibPerSecond(data, [&] {
        EVP_DigestInit_ex(context, md5, nullptr);
        for (size_t offset = 0; offset < data.size(); offset += kPiece)
            EVP_DigestUpdate(context, data.data() + offset, kPiece);
        EVP_DigestFinal_ex(context, digest, &length);
    });
    EVP_MD_CTX_free(context);
    EVP_MD_free(md5);
    const bool same = qtDigest == QByteArray(reinterpret_cast<const char *>(digest), int(length));
    std::printf("md5 over %zu MiB: Qt %.0f MiB/s, OpenSSL %.0f MiB/s (CPU time)%s\n", mib, qt,
                openssl, same ? "" : " DIGESTS DIFFER");
    return same ? 0 : 1;
}
