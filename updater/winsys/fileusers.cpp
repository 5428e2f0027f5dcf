/*
 * Chains the search for processes using the files with the close request; a failed search asks no
 * one and its status is returned.
 */
#include "fileusers.h"

namespace winsys {

FileUsersStatus askFileUsersToClose(const std::vector<std::wstring> &files,
                                    std::vector<FileUser> *asked)
{
    std::vector<FileUser> users;
    FileUsersStatus status = findFileUsers(files, std::wstring(), &users);
    if (status.kind == FileUsersStatus::Ok)
        status = askProcessesToClose(users);
    // Appended even when the request failed, after any entries already there.
    if (asked)
        asked->insert(asked->end(), users.begin(), users.end());
    return status;
}

} // namespace winsys
