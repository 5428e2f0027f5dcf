#pragma once

// What applying and making patches share; not part of the public header.

#include <QFile>
#include <QString>

#include <zstd.h>

#include <atomic>
#include <functional>

namespace zstdpatch {
namespace detail {

// A read-only mapping of a whole file; an empty file maps to nothing.
class MappedFile
{
public:
    bool open(const QString &path, QString *reason)
    {
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("cannot open %1: %2").arg(path, m_file.errorString());
            return false;
        }
        m_size = m_file.size();
        if (m_size == 0)
            return true;
        m_data = m_file.map(0, m_size);
        if (!m_data) {
            *reason = QStringLiteral("cannot map %1: %2").arg(path, m_file.errorString());
            return false;
        }
        return true;
    }
    const uchar *data() const { return m_data; }
    qint64 size() const { return m_size; }

private:
    QFile m_file; // unmapped when closed
    uchar *m_data = nullptr;
    qint64 m_size = 0;
};

// Told of each stretch of the new file as soon as it is final, in order; the stretches
// together are the whole file.
using Made = std::function<void(const uchar *stretch, size_t size)>;

// What decodes a patch into the new file's mapping: the old file, the patch and the output,
// each with its size. It works a bounded piece at a time, hands every finished stretch to
// `made` while it is still in the cache, and between pieces gives up with "stopped" once a
// non-null *stop is non-zero. Empty on success, else why not.
using Decoder = std::function<QString(const uchar *old, qint64 oldSize, const uchar *patch,
                                      qint64 patchSize, uchar *out, qint64 newSize,
                                      const std::atomic<int> *stop, const Made &made)>;

// Maps the old file (none for an empty oldPath) and the patch, checks that they and the new file fit this process's
// address space, creates outPath (replaced) with its space reserved and mapped, runs the
// decoder into it and takes the result's MD5, as lower-case hex, from the stretches it
// reports. Both formats apply through it, so that they keep to one memory budget and stop
// and digest alike.
bool applyMapped(const QString &oldPath, const QString &patchPath, const QString &outPath,
                 qint64 newSize, QString *md5, QString *reason, const std::atomic<int> *stop,
                 const Decoder &decode);

inline QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace detail
} // namespace zstdpatch
