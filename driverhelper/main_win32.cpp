#include "repairmodes.h"
#include "win32repairsystem.h"

#include <windows.h>

#include <cstdlib>

// What libstdc++ does on an uncaught exception by default: print the exception's demangled
// name to the standard error, which a GUI-subsystem program does not have. Ending at once
// instead keeps the demangler (about a fifth of the program) out of the link.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
} // namespace __gnu_cxx

// A GUI-subsystem program so that no console flashes up; it never opens a window. The
// arguments come from GetCommandLineW, so the parameters here go unused.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    driverhelper::Win32RepairSystem system;
#ifdef _WIN64
    constexpr auto handOver = driverhelper::HandOver::Never;
#else
    constexpr auto handOver = driverhelper::HandOver::ToNativeHelper;
#endif
    return driverhelper::runHelper(system, handOver);
}
