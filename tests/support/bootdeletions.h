#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <windows.h>

// The list of files that Windows renames or deletes while it boots, as MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT leaves it: pairs of "\??\<source>" and "<target>" in the value
// PendingFileRenameOperations, an empty target meaning deletion.
namespace bootdeletions {

inline QStringList pendingOperations()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    QStringList entries;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(data.data()), &size) == ERROR_SUCCESS)
            entries =
                QString::fromWCharArray(data.data(), int(size / sizeof(wchar_t))).split(QChar(0));
    }
    RegCloseKey(key);
    return entries;
}

// True when the list deletes `path` at the next boot.
inline bool isPendingDeletion(const QString &path)
{
    const QStringList entries = pendingOperations();
    const QString source = QStringLiteral("\\??\\") + QDir::toNativeSeparators(path);
    for (int i = 0; i + 1 < entries.size(); i += 2)
        if (entries.at(i).compare(source, Qt::CaseInsensitive) == 0 && entries.at(i + 1).isEmpty())
            return true;
    return false;
}

} // namespace bootdeletions
