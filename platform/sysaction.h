// System actions that would change the machine: reboot, setting the clock,
// signalling init, real-time scheduling and network interface settings.
//
// Without a root (PHONE_ROOT unset) each is the real system call. With a
// root set the action is not carried out: one line naming it is appended to
// "/var/log/platform.log" under the root, and the call succeeds (it fails
// with the open's errno when the line cannot be written). Lines read
//   "<program>: <action> <arguments>"
// for instance "supd: reboot restart", "supd: settimeofday 1700000000 250000",
// "supd: kill 1 1", "vgw: sched_setscheduler 0 rr 80",
// "netd: ifioctl eth0 SIOCSIFADDR 192.168.1.5".
#pragma once

#include <sched.h>
#include <sys/time.h>
#include <sys/types.h>

struct ifreq;

// reboot(2) with a LINUX_REBOOT_CMD_* command.
int sysaction_reboot(int command);
// settimeofday(2) without a time zone.
int sysaction_settimeofday(const struct timeval *tv);
// kill(1, sig).
int sysaction_kill_init(int sig);
// sched_setscheduler(2).
int sysaction_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param);
// An interface-setting ioctl (SIOCSIF*) on socket `sock`.
int sysaction_ifioctl(int sock, unsigned long request, struct ifreq *ifr);
