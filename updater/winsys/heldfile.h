#pragma once

#include <memory>
#include <string>

namespace winsys {

// Keeps a downloaded file from being changed by anyone else for as long as it is held, so
// that what is checked is what is used later (read, verified, started).
//
// On Windows the file itself is held: it stays open with a share mode that allows reading
// only, so others may read it but can neither write, delete nor rename it. Here a private
// copy is made instead, in a new folder that only we can enter, and the copy is what path()
// names; the original may change, the copy does not.
class HeldFile final
{
public:
    HeldFile();
    ~HeldFile(); // release()
    HeldFile(const HeldFile &) = delete;
    HeldFile &operator=(const HeldFile &) = delete;

    // Holds the file at `path`, ending any earlier hold first. Returns 0 or the system's error
    // code (GetLastError on Windows, errno here).
    unsigned long hold(const std::wstring &path);
    // The held file, to read, check and use; empty while nothing is held.
    const std::wstring &path() const;
    bool isHeld() const;

    // Ends the hold. Here the private copy goes with it, unless keepCopy() was called.
    void release();
    // Here: keeps the private copy after release(), for a program started from it that may
    // still need to open it; the caller schedules its deletion. Nothing to do on Windows.
    void keepCopy();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace winsys
