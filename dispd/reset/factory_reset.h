// Factory reset: the three configuration flash partitions are overwritten
// with zeros, and the uptime and boot-cycle counters are kept in the
// registry slot "syscfg".
#pragma once

namespace factory {

// The whole factory reset on the hold key's long press: "Factory Reset",
// the reset, "Reset Success !" or "Reset Failed" for 4 s, "Reboot.", and
// the reboot request (also after a failed reset): its result.
int reset_syscfg();

// 0 when every partition was zeroed to its end and the counters were
// saved; -1 when a partition cannot be opened or written (the wipe stops
// there) or the counters could not be saved (the wipe goes on).
int reset();

// Zeroes the partition at `path` (inside the phone's root) to its end. 0;
// -1 when it cannot be opened or a write fails before the end.
int wipe_partition(const char *path);

} // namespace factory
