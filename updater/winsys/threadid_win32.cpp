/*
 * Returns the id Windows gives the thread making the call.
 */
#include "threadid.h"

#include <windows.h>

namespace winsys {

unsigned long currentThreadId()
{
    return static_cast<unsigned long>(GetCurrentThreadId());
}

} // namespace winsys
