#include "heldfile.h"

namespace winsys {

std::wstring HeldFile::startPath(const std::wstring &namedAs, unsigned long *error) const
{
    // Started by the name the hold itself reports, not by one given from outside: whatever
    // took a name meanwhile, this one was the held file a moment ago.
    std::wstring program = finalPath(error);
    if (*error == 0)
        *error = confirmPath(program);
    if (*error == 0 && !namedAs.empty())
        *error = confirmPath(namedAs);
    if (*error != 0)
        program.clear();
    return program;
}

} // namespace winsys
