#pragma once

#include <string>

namespace winsys {

class HeldFile;

// The file version recorded in a Windows executable's version resource: version.dll on
// Windows, our own reader of the PE format (peversion.h over peimage.h) here.
struct FileVersionResult
{
    enum Kind
    {
        Ok,
        Unavailable,     // missing, unreadable, or without a version resource; `error` says why
        ReadFailed,      // the resource was there but could not be read; `error` says why
        InvalidFixedInfo // the resource holds no valid fixed version block
    };
    Kind kind = Unavailable;
    unsigned long error = 0;        // a Win32 error code
    unsigned short version[4] = {}; // major, minor, build, revision, when Ok
};

FileVersionResult readFixedFileVersion(const std::wstring &path);

// The same for a held file, read through the hold by our own PE reader on both systems: the
// version is that of the file held, whatever its name leads to meanwhile. The codes are those
// version.dll gives for the same cases.
FileVersionResult readFixedFileVersion(const HeldFile &file);

} // namespace winsys
