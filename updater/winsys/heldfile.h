#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace winsys {

// Keeps a downloaded file from being changed by anyone else for as long as it is held, so
// that what is checked is what is used later (read, verified, started).
//
// On Windows the file itself is held: it stays open with a share mode that allows reading
// only, so others may read it but can neither write, delete nor rename it. Here a private
// copy is made instead, in a new folder that only we can enter (a PrivateFolder beside the
// original), and the copy is what path() names; the original may change, the copy does not.
// A program that must run from where it lies is held in place instead (holdInPlace).
//
// What is checked is best read through the hold itself (readAt, and the functions of this
// layer that take a HeldFile): then it is the held file whatever its name leads to meanwhile.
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
    // The same for a program that must run from where it lies: a new updater, whose folder is
    // the installation it serves. On Windows no different from hold(). Here nothing can stop
    // others from changing the file, so no copy is made: the original stays open, and
    // confirmPath() (so startPath()) refuses it once anyone has written, moved or replaced it.
    unsigned long holdInPlace(const std::wstring &path);
    // The held file, to read, check and use; empty while nothing is held.
    const std::wstring &path() const;
    bool isHeld() const;

    // Reads up to `size` bytes at `offset` through the hold, not by name. Returns 0 or the
    // system's error code; *got is the number read, 0 at the end of the file.
    unsigned long readAt(std::uint64_t offset, void *buffer, std::size_t size,
                         std::size_t *got) const;
    // The held file's size in bytes; 0 while nothing is held.
    std::uint64_t size() const;
    // The open file, for the functions of this layer that read through it: a HANDLE on
    // Windows (WinVerifyTrust's hFile), a descriptor here.
    std::intptr_t nativeHandle() const;

    // Where the hold leads, absolute, without the prefix "\\?\": GetFinalPathNameByHandleW
    // on Windows, path() here. Empty, with the error code in `error`, when it cannot be told.
    std::wstring finalPath(unsigned long *error) const;
    // Whether `path` names the held file now: the same file (volume and file id on Windows,
    // device and inode here), reached without a reparse point or link as its last part, and
    // here also unchanged since the hold began. 0, or kHeldFileChanged when `path` names
    // another file, or the error that kept it from being looked at.
    unsigned long confirmPath(const std::wstring &path) const;
    // The name to start the held file by, looked at right before the start: its final path,
    // once confirmPath() shows that it leads to the held file, and only if `namedAs` (where the
    // caller means the file to lie; nothing when empty) leads to it as well. Empty, with
    // kHeldFileChanged or the error that kept it from being told in `error`, otherwise.
    std::wstring startPath(const std::wstring &namedAs, unsigned long *error) const;

    // Ends the hold. Here the private copy goes with it, unless keepCopy() was called.
    void release();
    // Here: keeps the private copy after release(), for a program started from it that may
    // still need to open it; the caller schedules its deletion. Nothing to do on Windows.
    void keepCopy();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// ERROR_FILE_INVALID (1006) on Windows, ESTALE here.
extern const unsigned long kHeldFileChanged;

} // namespace winsys
