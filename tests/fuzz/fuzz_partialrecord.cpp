// A transfer's record lies on disk between runs, where anything may damage it: whatever
// bytes it holds, the reader answers with a record or a refusal, never crashes, and a size
// it accepts is a whole number in range.
#include "partialdownload.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    partialdownload::Record record;
    if (partialdownload::parseRecord(bytes, &record) &&
        (record.size < 0 || record.size > (qint64(1) << 40)))
        __builtin_trap();
    // The validator goes back to a server in a header line only when it is printable.
    const QByteArray validator = partialdownload::validatorOf(bytes, bytes);
    for (const char c : validator) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            __builtin_trap();
    }
    return 0;
}
