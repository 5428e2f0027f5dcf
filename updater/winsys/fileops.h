#pragma once

#include <string>

namespace winsys {

// File operations of the download engine that the platforms do differently. Each returns 0
// on success or the system's error code (GetLastError on Windows, errno elsewhere).

// Puts `from` in the place of `to` in one step, replacing an existing `to`, so that a crash
// leaves either the old or the new file, never none. Fails while Windows holds `to` open
// (a running program, a loaded library).
unsigned long replaceFileAtomically(const std::wstring &from, const std::wstring &to);

// Gives `path` the permission bits of `model`, so that a program staged beside the one it is
// to replace starts from where it lies, as the installed one does. Windows has no execute bit
// (a file's access comes from its folder): nothing to do there. 0 or the system's error code.
unsigned long copyPermissions(const std::wstring &model, const std::wstring &path);

// Renames `from` to `to`, failing when `to` exists. Unlike replaceFileAtomically it does not
// wait for the folder's entry to reach the disk: a caller renaming many files makes them
// durable together with flushFolder. Windows renames a file that is in use (a running
// program, a loaded library) as long as the name it takes is free.
unsigned long moveFile(const std::wstring &from, const std::wstring &to);

// Makes the renames and removals done in a folder durable. Windows' file systems log such
// changes in the order they were made, so there it has nothing to wait for.
unsigned long flushFolder(const std::wstring &folder);

// Forces the content of a written and closed file onto the disk before it is renamed over
// an installed file; otherwise a power cut could leave the new name with empty content.
unsigned long flushFileToDisk(const std::wstring &path);

// Asks the system to start writing a range of a file that is still being written, without
// waiting for it, so that the flush before the file is put in place finds little left to do.
// `descriptor` is the C runtime's descriptor of the open file. Only a hint: a failure costs
// time, never data, so callers may ignore the result (0 or the system's error code).
unsigned long startWriteback(int descriptor, long long offset, long long length);

// Gives an open file, already extended to `length` bytes, that much real disk space, so that
// writing them through a mapping of the file cannot fail half-way for want of space (which a
// mapped write reports as a crash, not as an error). `descriptor` as above; 0 or the
// system's error code.
unsigned long reserveFileSpace(int descriptor, long long length);

// Whether a rename or removal failed because another program holds the file open without
// sharing its deletion (a virus scanner, the running client): such a hold usually ends within
// moments, so the step is worth trying again shortly. ERROR_SHARING_VIOLATION,
// ERROR_ACCESS_DENIED and ERROR_LOCK_VIOLATION on Windows; EBUSY, ETXTBSY, EACCES and EPERM here.
bool isHeldByAnotherProgram(unsigned long code);

// The code such a step fails with, for tests that act out a held file.
unsigned long heldByAnotherProgramCode();

// The name of the file system of the volume that holds `path` ("NTFS", "FAT32", "exFAT" on
// Windows, by GetVolumeInformationW; "ext4", "vfat"... here). 0 or the system's error code.
unsigned long volumeFileSystem(const std::wstring &path, std::wstring *name);

// Whether renames and removals on that file system may reach the disk in another order than
// they were made, so that a power cut can leave a later one without an earlier one. NTFS and
// ReFS log them in order; FAT32 and exFAT do not.
bool fileSystemNeedsVolumeFlush(const std::wstring &fileSystem);

// Writes everything of the volume that holds `path` to disk, metadata included. Windows
// wants an elevated caller for this (the updater is one).
unsigned long flushVolume(const std::wstring &path);

#ifdef _WIN32
// MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT, for rebootdeletion_win32.cpp. Deletion at the
// next restart is that facility's (rebootdeletion.h); this machine's stand-in of it keeps a
// list of its own and needs nothing from here.
unsigned long moveFileDelayUntilReboot(const std::wstring &path);
#endif

} // namespace winsys
