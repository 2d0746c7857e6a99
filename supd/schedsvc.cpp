/*
 * Runs a program at a fixed period or once a day, as a service entry whose operations are reached
 * through sched_svcent_ops. Starting an entry turns the timing text into a first delay and an
 * interval, looks up the program and sets a timer; when that expires, sched_do sets it again with
 * the interval and spawns the program. The timer carries a pointer to the entry, so it has to be
 * destroyed before the entry is freed. parse_hms and calc_timeout serve the daily form and do not
 * touch the entry.
 */
#include "schedsvc.h"

#include "procsvc.h"
#include "supd_log.h"
#include "timer.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int32_t DAY_SECONDS = 86400;
constexpr size_t SETTING_NAME_MAX = 30;
// The longest period whose milliseconds a timer can hold.
constexpr long PERIOD_MAX = UINT32_MAX / 1000;

struct sched_svcent : svcent {
    // The time between later runs; the first delay can be shorter and is given to the timer only.
    int32_t interval = 0;  // seconds
    // Non-null while the entry is scheduled; sched_start relies on this to refuse a second timer.
    timer *run = nullptr;
    std::string path;      // empty while not scheduled
};

int sched_start(svcent *e, svcent_args argv);
int sched_stop(svcent *e, svcent_args args);
int sched_reload(svcent *e, svcent_args args);
void sched_release(svcent *e);

const svcent_ops sched_svcent_ops = {sched_start, sched_stop, sched_reload, sched_release};

// The timing as the service file writes it, or the value of the setting that a
// "$(NAME)" names; none when that setting has no value.
std::optional<std::string> resolve_timing(sched_svcent *s, const std::string &timing)
{
    // Only a timing that begins with "$(" is a reference; "3600" or "4:30:00" comes back as it
    // stands.
    if (timing.rfind("$(", 0) != 0)
        return timing;
    size_t at = timing.find_first_not_of(' ', 2);
    std::string name;
    // A space ends the name as ')' does, so "$( NAME )" looks up NAME.
    for (; at < timing.size() && timing[at] != ')' && timing[at] != ' ' && name.size() < SETTING_NAME_MAX; ++at)
        name += timing[at];
    std::optional<std::string> value = svcent_getSyscfg(s, name);
    if (!value || value->empty()) {
        supd_log_info("cannot get syscfg: %s", name.c_str());
        return std::nullopt;
    }
    return value;
}

// A whole number of seconds, at least 1; 0 when the text gives none.
long period_of(const std::string &timing)
{
    char *end = nullptr;
    long n = strtol(timing.c_str(), &end, 10);
    // Text after the number is ignored: "60s" gives 60, while "abc" leaves `end` at the start and
    // gives 0. The upper bound keeps the later multiplication by 1000 within 32 bits.
    if (end == timing.c_str() || n < 1 || n > PERIOD_MAX)
        return 0;
    return n;
}

void sched_do(void *context)
{
    auto *s = static_cast<sched_svcent *>(context);
    supd_log_info("%s", s->path.c_str());
    // The timer was created with the first delay, so each expiry sets the interval and starts it
    // anew. This comes before the spawn, so a program that cannot be started is logged and tried
    // again at the next expiry.
    set_timer_interval(s->run, uint32_t(s->interval) * 1000);
    start_timer(s->run, 1);
    if (proc_spawn(s->path) < 0)
        supd_log_syserr();
}

void unschedule(sched_svcent *s)
{
    if (s->run) {
        destroy_timer(s->run);
        s->run = nullptr;
    }
    s->path.clear();
}

int sched_start(svcent *e, svcent_args argv)
{
    auto *s = static_cast<sched_svcent *>(e);
    if (s->run)
        return 0;  // already scheduled: a second start must not add a timer
    if (argv.size() < 3) {
        supd_log_info("missing argument\n");
        return -1;
    }
    std::optional<std::string> timing = resolve_timing(s, argv[1]);
    if (!timing)
        return -1;
    long first_delay;
    // A ':' marks a time of day. At 01:00:00 the timing "3:30:00" gives a first delay of 9000 s
    // and then an interval of 86400 s, while "600" uses 600 s for both.
    if (timing->find(':') == std::string::npos) {
        first_delay = period_of(*timing);
        if (first_delay < 1) {
            supd_log_info("invalid schedule time: %s\n", timing->c_str());
            return -1;
        }
        s->interval = int32_t(first_delay);
    } else {
        uint8_t hms[3];
        if (parse_hms(timing->c_str(), hms) < 0) {
            supd_log_info("invalid schedule time: %s\n", timing->c_str());
            return -1;
        }
        first_delay = calc_timeout(hms[0], hms[1], hms[2], time(nullptr));
        s->interval = DAY_SECONDS;
    }
    std::string path = proc_find_program(argv[2]);
    if (path.empty()) {
        supd_log_info("not executable %s\n", argv[2].c_str());
        return -1;
    }
    s->run = create_timer(uint32_t(first_delay) * 1000, s, sched_do);
    if (!s->run)
        return -1;
    // Set before the timer starts, because sched_do spawns whatever `path` holds.
    s->path = path;
    supd_log_info("sched=%p timer=%p interval=%d/%ld path=%s", static_cast<void *>(s), static_cast<void *>(s->run),
                  s->interval, first_delay, s->path.c_str());
    start_timer(s->run, 1);
    supd_processServiceCallback(s->slot, SVC_EVENT_STARTED);
    return 0;
}

int sched_stop(svcent *e, svcent_args)
{
    unschedule(static_cast<sched_svcent *>(e));
    return 0;
}

int sched_reload(svcent *e, svcent_args)
{
    // Has to come before the event: with `run` still set, a new start would return at once and
    // keep the old timing.
    unschedule(static_cast<sched_svcent *>(e));
    // Started again by the supervisor, which reads the time anew.
    supd_processServiceCallback(e->slot, SVC_EVENT_STOPPED);
    return 0;
}

void sched_release(svcent *e)
{
    auto *s = static_cast<sched_svcent *>(e);
    // The timer's context is this entry, so an expiry after the delete would use freed memory.
    unschedule(s);
    delete s;
}

// The number at `*text`, moved past it; -1 when there is none.
int read_number(const char *&text)
{
    if (!isdigit((unsigned char)*text))
        return -1;
    int n = 0;
    while (isdigit((unsigned char)*text)) {
        // Stops growing once it reaches 1000, so a long run of digits cannot overflow: "70000"
        // stays at 7000, which parse_hms then refuses.
        n = n < 1000 ? n * 10 + (*text - '0') : n;
        ++text;
    }
    return n;
}

} // namespace

int parse_hms(const char *text, uint8_t hms[3])
{
    for (int i = 0; i < 3; ++i) {
        int n = read_number(text);
        // 255 is the limit of the uint8_t result, not of a clock: hours above 23 pass here and
        // mktime carries them into later days.
        if (n < 0 || n > 255 || (*text != ':' && *text != '\0'))
            return -1;
        if (i < 2 && *text != ':')
            return -1;  // fewer than three numbers
        if (*text == ':')
            ++text;
        hms[i] = uint8_t(n);
    }
    return 0;
}

int calc_timeout(int hours, int minutes, int seconds, time_t now)
{
    struct tm tm;
    localtime_r(&now, &tm);
    supd_log_info("time now: %d/%d %d:%d:%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    supd_log_info("sched: %d:%d:%d", hours, minutes, seconds);
    tm.tm_hour = hours;
    tm.tm_min = minutes;
    tm.tm_sec = seconds;
    tm.tm_isdst = -1;  // as in force on that day, not as now
    time_t when = mktime(&tm);
    // At 10:00:00 a wanted 09:00:00 lies 3600 s back, so a day is added and the result is 82800.
    if (when <= now)
        when += DAY_SECONDS;
    int timeout = int(when - now);
    supd_log_info("timout=%d", timeout);
    return timeout;
}

svcent *create_sched_svcent(supd_service *slot, const std::string &name)
{
    supd_log_info("create sched svcent");
    return svcent_new<sched_svcent>(&sched_svcent_ops, slot, name);
}
