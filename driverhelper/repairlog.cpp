/*
 * Turns a message into one time-stamped UTF-8 line and hands it to the RepairSystem to append.
 * writeRepairLog works out the base folder afresh for each line, joins timestamp, message and line
 * end as wide text, and converts the whole at once. Nothing is kept between calls, and the
 * append's outcome is not returned, so callers carry on alike whether or not the line was written.
 */
#include "repairlog.h"

#include "repairsystem.h"

#include <cstdint>
#include <cwchar>

namespace driverhelper {

namespace {

constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Expects a code point up to 0x10FFFF that is no surrogate; toUtf8 filters the rest. The lead
// byte's high bits give the sequence length, and each following byte carries six bits: 0x20AC
// becomes E2 82 AC.
void appendUtf8(std::string &out, std::uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

bool isHighSurrogate(std::uint32_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(std::uint32_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::string toUtf8(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where wchar_t is signed and 32 bits wide, a negative value turns into one above 0x10FFFF
        // here and so is replaced below.
        const auto unit = static_cast<std::uint32_t>(text[i]);
        // A high surrogate at the end of the text, or before anything but a low one, is replaced
        // alone; the next unit is then decoded on its own.
        if (isHighSurrogate(unit) && i + 1 < text.size() &&
            isLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
            const auto low = static_cast<std::uint32_t>(text[i + 1]);
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit) || unit > 0x10FFFF) {
            appendUtf8(out, kReplacementCharacter);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::wstring formatLogTimestamp(const LocalTime &time)
{
    wchar_t buffer[128] = {};
    const int length = std::swprintf(buffer, 128, L"%04u-%02u-%02u %02u:%02u:%02u ", time.year,
                                     time.month, time.day, time.hour, time.minute, time.second);
    // On a formatting failure the message is still logged, only without its time.
    if (length < 0)
        return std::wstring();
    return std::wstring(buffer, static_cast<std::size_t>(length));
}

std::wstring joinPath(const std::wstring &base, const std::wstring &part)
{
    if (base.empty())
        return part;
    return base + L'\\' + part;
}

std::wstring executableDirectory(RepairSystem &system)
{
    const std::wstring moduleName = system.moduleFileName();
    // Either slash ends the folder part: C:\Tools\helper.exe gives C:\Tools. runRepair stops on an
    // empty result.
    const std::size_t separator = moduleName.find_last_of(L"\\/");
    if (separator == std::wstring::npos)
        return std::wstring();
    return moduleName.substr(0, separator);
}

std::wstring repairLogBase(RepairSystem &system)
{
    // ProgramData is where a machine-wide log belongs; the helper's own folder keeps the log
    // findable when the variable is gone, and the current folder is the last resort.
    const std::wstring programData = system.environmentVariable(L"ProgramData");
    if (!programData.empty())
        return programData;
    return executableDirectory(system);
}

std::wstring repairLogPath(RepairSystem &system)
{
    return joinPath(joinPath(repairLogBase(system), kRepairLogFolder), kRepairLogFileName);
}

void writeRepairLog(RepairSystem &system, const std::wstring &message)
{
    const std::wstring base = repairLogBase(system);
    const std::string bytes = toUtf8(formatLogTimestamp(system.localTime()) + message + L"\r\n");
    if (bytes.empty())
        return;
    // Base and folder go separately because the system checks only what lies below the base.
    const LogAppend result = system.appendToLog(base, kRepairLogFolder, kRepairLogFileName, bytes);
    // Someone has laid a trap in the log's place; the run goes on as it would with a log that
    // cannot be written, and the line is not lost to whoever watches with a debugger.
    if (result.kind == LogAppend::Refused)
        system.debugMessage(L"repair log refused (" + result.reason + L"): " + message);
}

} // namespace driverhelper
