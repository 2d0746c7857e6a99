// supd: the configuration store and service supervisor.
#include "loop.h"
#include "syscfg_store.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Until the supervisor takes them, applied changes are only logged (names).
void log_applied(cfgdb *, const char *const *names, int count)
{
    std::string list;
    for (int i = 0; i < count; ++i)
        list += std::string(" ") + names[i];
    fprintf(stderr, "apply: %d%s\n", count, list.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    setenv("DEBUG", "1", 0);
    printf("starting supd...\n");
    fflush(stdout);
    app_init(argc, argv, nullptr, "supd");

    syscfg *store = create_syscfg(nullptr, log_applied);
    if (store->ops->init(store) != 0) {
        fprintf(stderr, "cannot initialize supd!\n");
        return 255;
    }

    printf("supd started!\n");
    fflush(stdout);
    app_run();
    return 0;
}
