#pragma once
// This module links its own unwinder (static libgcc). At load, GCC's start-up
// code hands the module's unwind tables to a shared libgcc_s_dw2-1.dll when
// another module has already brought one into the process, and our own
// unwinder then has none: the first throw would end in std::terminate.
namespace platform {

// Gives the module's unwind tables to its own unwinder unless it has them
// already. Call once at load, before anything throws. True when it gave
// them; then call releaseUnwindTables() once at unload.
bool claimUnwindTables();
void releaseUnwindTables();
// At process end the tables go with the process: releasing them would take
// the unwinder's lock, which a thread that the system killed may hold.
void forgetUnwindTables();

}  // namespace platform
