#pragma once

namespace winsys {

// The calling thread's id as the operating system numbers it: GetCurrentThreadId on
// Windows, the kernel's thread id (gettid) elsewhere. Never 0 for a running thread.
unsigned long currentThreadId();

} // namespace winsys
