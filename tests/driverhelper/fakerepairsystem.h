/*
 * Lets the repair logic run in a test without touching drivers, disk or processes. A test sets the
 * answers, hands the object over as a RepairSystem and afterwards compares the recorded calls.
 * Store and install answers are queues taken from the front, while the program answer, the clock
 * and the environment stay as set. Appended log bytes are kept in memory under their full path,
 * and logMessages() reads them back from there, so it sees just what appendToLog() accepted.
 */
#pragma once

#include "repairlog.h"
#include "repairsystem.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A scripted stand-in for Windows: answers come from the public members, and every call that
// changes something is recorded so a test can check what the helper asked for.
class FakeRepairSystem final : public driverhelper::RepairSystem
{
public:
    // The defaults are what next() hands out once the queue is empty. storedName reaches the
    // caller only when ok is true, error in either case.
    struct StoreAnswer
    {
        bool ok = true;
        std::wstring storedName;
        std::uint32_t error = 0;
    };
    // restart and error are passed on even when ok is false, so a failure that also asks for a
    // restart can be scripted.
    struct InstallAnswer
    {
        bool ok = true;
        bool restart = false;
        std::uint32_t error = 0;
    };
    struct InstallCall
    {
        std::wstring hardwareId;
        std::wstring infPath;
    };
    // Separates a program that ran and returned exitCode from one that could not be started:
    // runProgram() passes on the value that fits and sets the other to 0.
    struct ProgramAnswer
    {
        bool started = true;
        std::uint32_t exitCode = 0;
        std::uint32_t error = 0;
    };
    struct ProgramRun
    {
        std::wstring program;
        std::wstring argument;
    };

    // writtenFiles is searched by exact string, so this must equal what appendToLog() joins from
    // base, folder and file name. Its start is the default ProgramData value in environment.
    static constexpr const wchar_t *kDefaultLog =
        L"C:\\ProgramData\\Tessaron\\Vantor\\DriverRepair\\driver-repair.log";

    bool commandLineArguments(std::vector<std::wstring> *out) override
    {
        *out = arguments;
        // The list is filled in even when the split is scripted to fail; the caller has to go by
        // this result.
        return splitSucceeds;
    }
    std::wstring moduleFileName() override { return moduleName; }
    std::wstring environmentVariable(const std::wstring &name) override
    {
        // Names are compared with their case, unlike on Windows. A variable that is not set and
        // one set to an empty value look the same to the caller.
        const auto it = environment.find(name);
        return it == environment.end() ? std::wstring() : it->second;
    }
    bool isFile(const std::wstring &path) override { return files.count(path) != 0; }
    driverhelper::LogAppend appendToLog(const std::wstring &base, const std::wstring &folder,
                                        const std::wstring &fileName,
                                        const std::string &bytes) override
    {
        const std::wstring folderPath = driverhelper::joinPath(base, folder);
        // Noted before the refusal check, so a refused append still shows up here while
        // writtenFiles stays as it was.
        logFolders.push_back(folderPath);
        driverhelper::LogAppend result;
        if (!logRefusal.empty()) {
            result.kind = driverhelper::LogAppend::Refused;
            result.reason = logRefusal;
            return result;
        }
        writtenFiles[driverhelper::joinPath(folderPath, fileName)] += bytes;
        return result;
    }
    void debugMessage(const std::wstring &text) override { debugMessages.push_back(text); }
    driverhelper::LocalTime localTime() override { return now; }

    bool copyInfToDriverStore(const std::wstring &infPath, std::wstring *storedName,
                              std::uint32_t *error) override
    {
        stagedInfs.push_back(infPath);
        // One answer is used up per call, also by a call that fails, so the second scripted answer
        // belongs to the second INF staged.
        const StoreAnswer answer = next(storeAnswers);
        *storedName = answer.ok ? answer.storedName : std::wstring();
        *error = answer.error;
        return answer.ok;
    }
    bool installDriverForDevices(const std::wstring &hardwareId, const std::wstring &infPath,
                                 bool *restartNeeded, std::uint32_t *error) override
    {
        installs.push_back({hardwareId, infPath});
        const InstallAnswer answer = next(installAnswers);
        *restartNeeded = answer.restart;
        *error = answer.error;
        return answer.ok;
    }

    bool isWow64Process() override { return wow64; }
    bool runProgram(const std::wstring &program, const std::wstring &argument,
                    std::uint32_t *exitCode, std::uint32_t *error) override
    {
        programRuns.push_back({program, argument});
        *exitCode = programAnswer.started ? programAnswer.exitCode : 0;
        *error = programAnswer.started ? 0 : programAnswer.error;
        return programAnswer.started;
    }

    // The log's messages with the time stamp taken off; each line must carry the fake's
    // current time and end in CR LF.
    std::vector<std::string> logMessages(const std::wstring &path = kDefaultLog) const
    {
        // The text of now's default value, 20 characters with the closing space. A test that sets
        // another time gets its lines back marked as a bad stamp.
        static const std::string stamp = "2025-01-31 09:05:03 ";
        std::vector<std::string> messages;
        const auto it = writtenFiles.find(path);
        if (it == writtenFiles.end())
            return messages;
        const std::string &text = it->second;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                // The rest is kept under a marker instead of being dropped, so a comparison with
                // the expected messages fails and shows the text.
                messages.push_back("<unterminated>" + text.substr(start));
                break;
            }
            const std::string line = text.substr(start, end - start);
            if (line.compare(0, stamp.size(), stamp) == 0)
                messages.push_back(line.substr(stamp.size()));
            else
                messages.push_back("<bad stamp>" + line);
            // Steps over CR LF. After the last line start equals the size, so a properly ended log
            // yields no extra empty message.
            start = end + 2;
        }
        return messages;
    }

    bool splitSucceeds = true;
    std::vector<std::wstring> arguments{L"C:\\Vantor\\Vantor-Driver-Helper.exe"};
    std::wstring moduleName = L"C:\\Vantor\\Vantor-Driver-Helper.exe";
    std::map<std::wstring, std::wstring> environment{{L"ProgramData", L"C:\\ProgramData"}};
    std::set<std::wstring> files;
    driverhelper::LocalTime now{2025, 1, 31, 9, 5, 3};
    // Consumed one per call; when empty, the call succeeds plainly.
    std::deque<StoreAnswer> storeAnswers;
    std::deque<InstallAnswer> installAnswers;
    bool wow64 = false;
    // Not a queue: each runProgram() call gets this same answer.
    ProgramAnswer programAnswer;
    // Non-empty: every append to the log is refused with this reason.
    std::wstring logRefusal;

    std::vector<std::wstring> stagedInfs;
    std::vector<InstallCall> installs;
    std::vector<ProgramRun> programRuns;
    // The log's folder (base and folder joined) of every append.
    std::vector<std::wstring> logFolders;
    std::map<std::wstring, std::string> writtenFiles;
    std::vector<std::wstring> debugMessages;

private:
    template<typename Answer> static Answer next(std::deque<Answer> &answers)
    {
        if (answers.empty())
            return Answer();
        // Copied before pop_front(), which destroys the element that front() refers to.
        Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
};
