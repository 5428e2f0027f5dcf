#include "terminationrequest.h"

namespace winsys {

void quitOnTerminationRequest()
{
    // Windows asks a GUI program to end through its window (WM_CLOSE, WM_ENDSESSION);
    // Qt turns those into close events, so there is nothing to install.
}

} // namespace winsys
