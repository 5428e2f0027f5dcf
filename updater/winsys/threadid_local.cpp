#include "threadid.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace winsys {

unsigned long currentThreadId()
{
    // The kernel's id, like Windows' thread ids, is unique system-wide while the thread
    // runs; pthread_self would give a process-local address instead.
    return static_cast<unsigned long>(::syscall(SYS_gettid));
}

} // namespace winsys
