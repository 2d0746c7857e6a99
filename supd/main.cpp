// supd: the configuration store and service supervisor.
#include "loop.h"
#include "sigpipe.h"
#include "supervisor.h"
#include "tz.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

const char *const default_service_files = "/etc/svc.conf:/usr/etc/svc.conf";

void end_loop(int)
{
    app_quit(0);
}

// SIGTERM and SIGINT end the loop; supd then ends its services with it.
void catch_termination()
{
    struct sigaction sa = {};
    sa.sa_handler = end_loop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    sigpipe_ignore();
    // The last argument 0 keeps a DEBUG value that the caller has already set.
    setenv("DEBUG", "1", 0);
    printf("starting supd...\n");
    // Into a pipe or file stdout is buffered in blocks, so the line would otherwise appear late.
    fflush(stdout);
    app_init(argc, argv, nullptr, "supd");

    const char *files = argc > 1 ? argv[1] : default_service_files;
    supd *sup = supd_create();
    if (!sup) {
        fprintf(stderr, "proc-chain init failed!\n");
        return 255;
    }
    if (supd_init(sup, files) != 0) {
        fprintf(stderr, "cannot initialize supd!\n");
        supd_release(sup);
        return 255;
    }
    // Read only after supd_init has succeeded; a missing or empty TZ leaves the time zone as it
    // is.
    if (std::optional<std::string> tz = cfgdb_getSyscfg(sup->db, "TZ"); tz && !tz->empty())
        init_tz(tz->c_str());

    // Until here the two signals keep the action they had at the start.
    catch_termination();
    printf("supd started!\n");
    fflush(stdout);
    app_run();
    // Reached once a signal has ended the loop: services are shut down before the supervisor is
    // released.
    supd_shutdown(sup);
    supd_release(sup);
    return 0;
}
