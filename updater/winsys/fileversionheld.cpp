/*
 * Reads a held file's version through its hold and translates the PE reader's answer into
 * version.dll's terms. HeldSource hands the reader the byte ranges it wants and remembers whether
 * the disk failed on the way. That flag is asked once the reader is done, and it outranks whatever
 * the reader found.
 */
#include "fileversion_p.h"

#include "heldfile.h"

#include <cstdint>

namespace winsys {

namespace {

// The Win32 codes of version.dll for the same situations.
constexpr unsigned long kReadFault = 30;
constexpr unsigned long kResourceDataNotFound = 1812;
constexpr unsigned long kInvalidHandle = 6;

class HeldSource final : public PeByteSource
{
public:
    explicit HeldSource(const HeldFile &file) : m_file(file), m_size(file.size()) {}

    bool read(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        // Subtracting instead of adding keeps a huge offset from wrapping round: with 100 bytes,
        // offset 90 and length 20, 20 > 10 refuses. Such a range comes from the file's own data,
        // so m_failed stays false.
        if (offset > m_size || length > m_size - offset)
            return false;
        auto *out = static_cast<unsigned char *>(buffer);
        std::size_t done = 0;
        while (done < length) {
            std::size_t got = 0;
            // readAt may deliver less than asked, so the loop goes on behind what it has. No bytes
            // within the checked range means the file ended early; stopping there also keeps the
            // loop from running forever.
            if (m_file.readAt(offset + done, out + done, length - done, &got) != 0 || got == 0) {
                // The disk failed under us: not the file's fault.
                m_failed = true;
                return false;
            }
            done += got;
        }
        return true;
    }

    bool failed() const { return m_failed; }

private:
    const HeldFile &m_file;
    std::uint64_t m_size;
    mutable bool m_failed = false;
};

} // namespace

FileVersionResult readFixedFileVersion(const HeldFile &file)
{
    FileVersionResult result;
    // Checked first, so that an empty hold is told apart from a file without a version.
    if (!file.isHeld()) {
        result.kind = FileVersionResult::Unavailable;
        result.error = kInvalidHandle;
        return result;
    }
    HeldSource source(file);
    std::uint16_t version[4] = {};
    const PeVersionResult found = readPeFileVersion(source, version);
    return fileVersionResultOf(found, version, source.failed());
}

FileVersionResult fileVersionResultOf(PeVersionResult found, const std::uint16_t version[4],
                                      bool readFailed)
{
    FileVersionResult result;
    // Before the switch, because after a failed read `found` may rest on incomplete data.
    if (readFailed) {
        result.kind = FileVersionResult::ReadFailed;
        result.error = kReadFault;
        return result;
    }
    switch (found) {
    case PeVersionResult::Found:
        result.kind = FileVersionResult::Ok;
        for (int i = 0; i < 4; ++i)
            result.version[i] = version[i];
        break;
    case PeVersionResult::NoVersionResource:
        // What version.dll answers for an executable without a version resource, and for a
        // file that is no executable at all.
        result.kind = FileVersionResult::Unavailable;
        result.error = kResourceDataNotFound;
        break;
    case PeVersionResult::InvalidFixedInfo:
        result.kind = FileVersionResult::InvalidFixedInfo;
        break;
    }
    return result;
}

} // namespace winsys
