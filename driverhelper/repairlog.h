#pragma once

#include <string>

namespace driverhelper {

class RepairSystem;
struct LocalTime;

// Appends one time-stamped line to the repair log. Never fails visibly: the log is a record
// of the run, not part of it.
void writeRepairLog(RepairSystem &system, const std::wstring &message);

// Full path of the log file; creates its folder, which may have been removed since the last line.
std::wstring repairLogPath(RepairSystem &system);

// Folder of the running program without a trailing separator, or empty.
std::wstring executableDirectory(RepairSystem &system);

// base + '\' + part, or part alone for an empty base. Separators are neither added twice
// nor checked.
std::wstring joinPath(const std::wstring &base, const std::wstring &part);

// "YYYY-MM-DD hh:mm:ss " including the trailing space.
std::wstring formatLogTimestamp(const LocalTime &time);

// UTF-16 (or, where wchar_t is wider, UTF-32) to UTF-8. Unpaired surrogates become U+FFFD,
// as WideCharToMultiByte does without flags, so a damaged path still leaves a readable line.
std::string toUtf8(const std::wstring &text);

} // namespace driverhelper
