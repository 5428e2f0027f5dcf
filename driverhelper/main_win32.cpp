#include "repairmodes.h"
#include "win32repairsystem.h"

#include <windows.h>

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
