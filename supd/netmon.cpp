/*
 * A one-second timer drives this service entry: a start reads the interface name and arms the
 * timer, and a tick arms it again, reads the link with mii_link_up and passes the answer to
 * link_is_up or link_is_down. Those two run the service's start or stop script and tell the
 * supervisor, and the entry's state keeps them from doing so twice for the same link state. With
 * -n the first tick treats the link as up and drops the timer.
 */
#include "netmon.h"

#include "miilink.h"
#include "procsvc.h"
#include "supd_log.h"
#include "timer.h"

#include <cstdint>

namespace {

constexpr int TICK_MS = 1000;
// Linux interface names hold at most 15 characters and a terminating zero.
constexpr size_t IFNAME_MAX = 15;
constexpr int32_t START_GRACE = -10;  // ten more down ticks right after a start
// Compared before the count is raised, so counts 0 to 3 let four down ticks pass and the fifth
// acts. Right after a start, counts -10 to 3 let fourteen pass.
constexpr int32_t DOWN_TICKS_TOLERATED = 3;
constexpr unsigned FLAG_NO_WATCH = 1;  // option "-n"

struct netmon_svcent : svcent {
    timer *tick = nullptr;
    std::string ifname;
    int phy = 0;
    int32_t down = 0;
    unsigned flags = 0;
    bool active = false;  // started and not stopped since
};

int netmon_start(svcent *e, svcent_args argv);
int netmon_stop(svcent *e, svcent_args args);
int netmon_reload(svcent *e, svcent_args args);
void netmon_release(svcent *e);

const svcent_ops netmon_svcent_ops = {netmon_start, netmon_stop, netmon_reload, netmon_release};

void link_is_up(netmon_svcent *m)
{
    m->down = 0;
    if (m->state == SVCENT_RUNNING)
        return;
    run_script(m->name, "start", false);
    m->state = SVCENT_RUNNING;
    supd_processServiceCallback(m->slot, SVC_EVENT_STARTED);
}

void link_is_down(netmon_svcent *m)
{
    // The count stops at 4, so a link that stays down for long cannot overflow it.
    if (m->down <= DOWN_TICKS_TOLERATED) {
        ++m->down;
        return;
    }
    if (m->state == SVCENT_STOPPED)
        return;
    // The monitor keeps watching: the link's return starts the dependents
    // again, so the supervisor must not restart it meanwhile.
    run_script(m->name, "stop", false);
    m->state = SVCENT_STOPPED;
    supd_processServiceCallback(m->slot, SVC_EVENT_DOWN);
}

void netmon_tick(void *context)
{
    auto *m = static_cast<netmon_svcent *>(context);
    if (m->flags & FLAG_NO_WATCH) {
        destroy_timer(m->tick);
        m->tick = nullptr;
        link_is_up(m);
        return;
    }
    // Armed before the link is read, so that the early return below does not end the watch.
    start_timer(m->tick, 1);
    int up = mii_link_up(m->ifname.c_str(), m->phy);
    // An unreadable link counts as neither up nor down: the count and the state wait for a later
    // tick.
    if (up < 0)
        return;
    if (up)
        link_is_up(m);
    else
        link_is_down(m);
}

// Options "-n..." and the interface name from the "exec" arguments.
int read_arguments(netmon_svcent *m, svcent_args argv)
{
    m->flags = 0;
    m->ifname.clear();
    // Element 0 is skipped; the first word that is no option names the interface, and later ones
    // are ignored.
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string &arg = argv[i];
        if (arg.size() > 0 && arg[0] == '-') {
            for (size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] != 'n') {
                    supd_log_info("unknown option: %c", arg[k]);
                    return -1;
                }
                m->flags |= FLAG_NO_WATCH;
            }
        } else if (m->ifname.empty()) {
            m->ifname = arg;
        }
    }
    if (m->ifname.empty()) {
        supd_log_info("missing device name");
        return -1;
    }
    if (m->ifname.size() > IFNAME_MAX) {
        supd_log_info("device name too long: %s", m->ifname.c_str());
        return -1;
    }
    return 0;
}

int netmon_start(svcent *e, svcent_args argv)
{
    auto *m = static_cast<netmon_svcent *>(e);
    if (m->active)
        return 0;  // already watching: a second start must not reset the counts
    if (read_arguments(m, argv) < 0)
        return -1;
    if (!(m->flags & FLAG_NO_WATCH))
        m->down = START_GRACE;
    if (!m->tick)
        m->tick = create_timer(TICK_MS, m, netmon_tick);
    if (!m->tick)
        return -1;
    start_timer(m->tick, 1);
    m->active = true;
    return 0;
}

int netmon_stop(svcent *e, svcent_args)
{
    auto *m = static_cast<netmon_svcent *>(e);
    bool stopped = m->state == SVCENT_STOPPED;  // by a link loss, whose stop script ran
    m->state = SVCENT_STOPPED;
    // With this cleared, the next start reads its arguments anew.
    m->active = false;
    app_log(3, "CHECK POINT");
    if (m->tick)
        stop_timer(m->tick);
    if (!stopped)
        run_script(m->name, "stop", false);
    return 0;
}

int netmon_reload(svcent *e, svcent_args)
{
    run_script(e->name, "reload", false);
    return 0;
}

void netmon_release(svcent *e)
{
    auto *m = static_cast<netmon_svcent *>(e);
    if (m->tick)
        destroy_timer(m->tick);
    delete m;
}

} // namespace

svcent *create_netmon_svcent(supd_service *slot, const std::string &name)
{
    return svcent_new<netmon_svcent>(&netmon_svcent_ops, slot, name);
}
