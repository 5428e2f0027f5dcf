#pragma once

namespace winsys {

// Makes a polite request from outside to end the program quit the event loop, so that the
// orderly shutdown runs (last log line, lock released last). On Windows such requests
// reach the window as close and end-session messages, which Qt already delivers, so
// nothing needs installing there; here, SIGTERM, SIGINT and SIGHUP are turned into a
// QCoreApplication::quit on the GUI thread. Call once, after the application exists.
void quitOnTerminationRequest();

} // namespace winsys
