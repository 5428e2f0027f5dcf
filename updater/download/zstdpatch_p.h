#pragma once

// What applying and making patches share; not part of the public header.

#include <QFile>
#include <QString>

#include <zstd.h>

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

inline QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace detail
} // namespace zstdpatch
