#pragma once
// Console hosts that terminated agents leave behind under Wine.
#include <windows.h>

#include <cstddef>

namespace testing_support {

// Ends the console hosts (conhost.exe) whose client process is gone, and
// answers how many. Under Wine an agent started without a console window
// starts its console host itself; when the agent is terminated before it has
// attached to it, that host never ends, and it holds this test program's
// output open, so the test run would never see the program's end. Windows
// ends a console host with its last client.
std::size_t endOrphanedConsoleHosts();

}  // namespace testing_support
