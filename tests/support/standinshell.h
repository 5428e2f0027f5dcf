#pragma once

// The stand-in shell (shellstandin/shellstandin.c) for the Windows tests under Wine: Wine's
// explorer.exe declares no shell window, and without one there is no desktop user to start
// the client as. It runs in a process of its own, as a real shell does. Windows only,
// header-only, Qt-free; the test names the program.

#include <windows.h>

#include <string>

class StandInShell
{
public:
    StandInShell() = default;
    ~StandInShell() { stop(); }
    StandInShell(const StandInShell &) = delete;
    StandInShell &operator=(const StandInShell &) = delete;

    // Starts the stand-in and returns once it has declared its window; false when it ends
    // first (the desktop has a shell window already, or there is no display) or has said
    // nothing within a minute. What it printed is in output().
    bool start(const std::wstring &program)
    {
        stop();
        m_output.clear();
        SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
            m_output = "no pipe for its output";
            return false;
        }
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        std::wstring commandLine = L"\"" + program + L"\"";
        PROCESS_INFORMATION started = {};
        // In a job that ends with this process, however it ends: a stand-in left behind would
        // keep its shell window, and every later run would meet a desktop user of its own.
        m_job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (m_job != nullptr)
            SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits,
                                    sizeof limits);
        if (CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                           CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
            if (m_job != nullptr)
                AssignProcessToJobObject(m_job, started.hProcess);
            ResumeThread(started.hThread);
            CloseHandle(started.hThread);
            m_process = started.hProcess;
            m_processId = started.dwProcessId;
        } else {
            m_output = "it could not be started: Win32 " + std::to_string(GetLastError());
        }
        CloseHandle(writeEnd);
        // Read without blocking, so that a stand-in that hangs cannot hang the test.
        const ULONGLONG deadline = GetTickCount64() + 60000;
        while (m_process != nullptr && m_output.find('\n') == std::string::npos) {
            // Looked at before the pipe, so that nothing written before the end is missed.
            const bool ended = !running();
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
                break; // every writer has closed it, and all was read
            if (available > 0) {
                char buffer[256];
                DWORD read = 0;
                if (!ReadFile(readEnd, buffer, sizeof buffer, &read, nullptr))
                    break;
                m_output.append(buffer, read);
            } else if (ended || GetTickCount64() > deadline) {
                break;
            } else {
                Sleep(50);
            }
        }
        CloseHandle(readEnd);
        if (m_output.rfind("shell window declared", 0) == 0)
            return true;
        stop();
        return false;
    }

    bool running() const
    {
        return m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
    }

    unsigned long processId() const { return m_processId; }
    const std::string &output() const { return m_output; }

    // Ends the stand-in; the desktop forgets a shell window whose process has ended.
    void stop()
    {
        if (m_process != nullptr) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 30000);
            CloseHandle(m_process);
            m_process = nullptr;
            m_processId = 0;
        }
        if (m_job != nullptr) {
            CloseHandle(m_job);
            m_job = nullptr;
        }
    }

private:
    HANDLE m_job = nullptr;
    HANDLE m_process = nullptr;
    unsigned long m_processId = 0;
    std::string m_output;
};
