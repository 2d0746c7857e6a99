/*
 * Runs the reboot script, then restarts the machine from a polling timer in the event loop.
 * reboot_start launches the script and the poll; script_exited clears a flag that reboot_poll
 * tests, and the poll then stops the watchdog service, flushes the disks and restarts. The three
 * share gs_reboot, so the sequence goes on after the entry is deleted.
 */
#include "reboot.h"

#include "procsvc.h"
#include "supd_log.h"
#include "timer.h"
#include "sysaction.h"

#include <csignal>
#include <cstdio>

#include <linux/reboot.h>
#include <unistd.h>

namespace {

constexpr int POLL_INTERVAL_MS = 2000;
constexpr int INIT_HANGUP_INTERVAL_MS = 60000;

// A reboot outlives the entry that asked for it: once started it runs to
// the end even when the service is stopped, so its state is process-wide.
struct reboot_state {
    bool under_way = false;
    supd *sup = nullptr;
    pid_t script = -1;
    bool script_running = false;
    timer *poll = nullptr;
    timer *hangup = nullptr;
};

reboot_state gs_reboot;

int reboot_start(svcent *e, svcent_args argv);
int reboot_refuse(svcent *e, svcent_args args);
void reboot_release(svcent *e);

const svcent_ops reboot_svcent_ops = {reboot_start, reboot_refuse, reboot_refuse, reboot_release};

// The exit status is ignored: a script that failed lets the reboot go on just like one that
// succeeded.
void script_exited(void *, int)
{
    gs_reboot.script_running = false;
}

void hangup_init(void *)
{
    sysaction_kill_init(SIGHUP);
}

void reboot_poll(void *)
{
    if (gs_reboot.script_running)
        return;
    stop_timer(gs_reboot.poll);
    supd_stop_service(gs_reboot.sup, "watchdog");
    fprintf(stderr, "Rebooting...\n");
    sync();
    sysaction_reboot(LINUX_REBOOT_CMD_RESTART);
    // Still here: the restart was not carried out. Keep nudging init.
    gs_reboot.hangup = create_timer(INIT_HANGUP_INTERVAL_MS, nullptr, hangup_init);
    if (gs_reboot.hangup)
        start_timer(gs_reboot.hangup, -1);
}

int reboot_start(svcent *e, svcent_args)
{
    // A second start while one is under way reports success and launches nothing, so the script
    // runs once.
    if (gs_reboot.under_way)
        return 0;
    gs_reboot.under_way = true;
    gs_reboot.sup = e->slot->owner;
    gs_reboot.script = run_script("reboot", nullptr, false);
    // Without a script process (-1) the flag stays false, and the first poll, 2000 ms later, goes
    // straight to the restart.
    gs_reboot.script_running = gs_reboot.script > 0;
    if (gs_reboot.script_running)
        proc_watch_exit(gs_reboot.script, &gs_reboot, script_exited);
    gs_reboot.poll = create_timer(POLL_INTERVAL_MS, nullptr, reboot_poll);
    if (!gs_reboot.poll)
        return -1;
    start_timer(gs_reboot.poll, -1);
    return 0;
}

int reboot_refuse(svcent *, svcent_args)
{
    return -1;
}

void reboot_release(svcent *e)
{
    delete e;
}

} // namespace

svcent *create_reboot_svcent(supd_service *slot, const std::string &name)
{
    supd_log_info("create reboot svcent");
    return svcent_new<svcent>(&reboot_svcent_ops, slot, name);
}
