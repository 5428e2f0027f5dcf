#pragma once

// The stand-in shell (shellstandin/shellstandin.c) for the Windows tests that run the updater
// under Wine and need it to start the client: Wine's explorer.exe declares no shell window,
// and without one there is no desktop user to start the client as. Header-only; the test
// names the program's path.

#include <QElapsedTimer>
#include <QProcess>
#include <QString>

class StandInShell
{
public:
    ~StandInShell() { stop(); }

    // Starts the stand-in and returns once it has declared its window; false, with its
    // output in `error`, when it ends first (the desktop has a shell window already, or no
    // display) or takes longer than a minute.
    bool start(const QString &program, QString *error)
    {
        stop();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, QStringList());
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        if (m_process.waitForStarted(60000)) {
            while (!output.contains(kDeclared) && clock.elapsed() < 60000) {
                if (!m_process.waitForReadyRead(1000) && !running())
                    break;
                output += m_process.readAll();
            }
            output += m_process.readAll();
        }
        if (output.contains(kDeclared))
            return true;
        *error = QStringLiteral("the stand-in shell %1 declared no shell window (%2): %3")
                     .arg(program, m_process.errorString(),
                          QString::fromLocal8Bit(output).trimmed());
        stop();
        return false;
    }

    bool running() const { return m_process.state() != QProcess::NotRunning; }

    // Ends the stand-in; with its process its window goes, and the desktop has no shell window.
    void stop()
    {
        if (!running())
            return;
        m_process.kill();
        m_process.waitForFinished(30000);
    }

private:
    static constexpr const char *kDeclared = "shell window declared";
    QProcess m_process;
};
