/*
 * Wraps the std::wstring functions of desktopprocess.h for Qt callers: paths go down as absolute
 * native strings, and a DesktopStartStatus that comes back failed is turned into text by describe.
 * Nothing is kept between calls.
 */
#include "desktopuser.h"

#include "systemerror.h"

#include <QDir>
#include <QFileInfo>

namespace winsys {

namespace {

// Ok yields an empty string; both callers ask only after a failure.
QString describe(const DesktopStartStatus &status)
{
    switch (status.kind) {
    case DesktopStartStatus::Ok:
        break;
    case DesktopStartStatus::Win32Error:
        return formatWin32Error(quint32(status.code));
    case DesktopStartStatus::NoShellToken:
        return QStringLiteral(
            "Windows Shell user token was not found in the current interactive session");
    case DesktopStartStatus::LocalError:
        return QString::fromStdWString(status.reason);
    }
    return QString();
}

} // namespace

bool startProcessAsDesktopUser(const QString &exePath, const QString &workingDir, QString *error)
{
    if (error)
        error->clear();
    const QFileInfo exe(exePath);
    if (!exe.isFile()) {
        if (error)
            *error = QStringLiteral("Client executable does not exist: %1").arg(exePath);
        return false;
    }
    // Made absolute here because the local build enters the working folder before exec, where a
    // relative path would resolve differently.
    const QString application = QDir::toNativeSeparators(exe.absoluteFilePath());
    const QString folder = QDir::toNativeSeparators(QDir(workingDir).absolutePath());
    // The std::wstring arguments select the platform's overload rather than this function again.
    const DesktopStartStatus status =
        startProcessAsDesktopUser(application.toStdWString(), folder.toStdWString());
    if (status.kind != DesktopStartStatus::Ok) {
        if (error)
            *error = describe(status);
        return false;
    }
    return true;
}

TokenHandle findShellUserToken(quint32 sessionId, QString *error)
{
    if (error)
        error->clear();
    DesktopStartStatus status;
    // The type of the second argument, a DesktopStartStatus pointer, picks the platform's
    // overload.
    TokenHandle token = findShellUserToken(static_cast<unsigned long>(sessionId), &status);
    if (token == nullptr && error)
        *error = describe(status);
    return token;
}

QString formatWin32Error(quint32 code)
{
    const std::wstring message = systemErrorMessage(code);
    // The system's messages end in a line break.
    const QString text = message.empty() ? QStringLiteral("未知 Windows 错误")
                                         : QString::fromStdWString(message).trimmed();
    // The number stays beside the localized text, so code 5 ends in "(Win32 5)".
    return QStringLiteral("%1 (Win32 %2)").arg(text).arg(code);
}

} // namespace winsys
