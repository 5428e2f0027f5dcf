#pragma once

#include <string>

namespace driverhelper {

class RepairSystem;
struct LocalTime;

// Appends one time-stamped line to the repair log, whose folder is made again when it has been
// removed since the last line. Never fails visibly: the log is a record of the run, not part
// of it. A refused log (a link, someone else's folder) leaves the line to the debugger.
void writeRepairLog(RepairSystem &system, const std::wstring &message);

// The folder that holds the log's folder: ProgramData, else the helper's own folder, else
// empty (the current folder).
std::wstring repairLogBase(RepairSystem &system);

// Full path of the log file.
std::wstring repairLogPath(RepairSystem &system);

// The log's folder below its base, and the log file's name.
constexpr const wchar_t kRepairLogFolder[] = L"Tessaron\\Vantor\\DriverRepair";
constexpr const wchar_t kRepairLogFileName[] = L"driver-repair.log";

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
