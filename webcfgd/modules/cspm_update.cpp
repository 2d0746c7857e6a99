// The module "update": starts the firmware update program and tells
// whether an update is running (UPGRD_STAGE in the store).
#include "cspm.h"

#include "cspm_actions.h"
#include "root.h"
#include "syscfg.h"
#include "upload_dir.h"

#include <cstring>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char update_program[] = "/usr/bin/update";
int update_pidfd = -1;  // the update started last, until it ended

// An update that ended while the stage still says it is starting has
// failed: the stage becomes ERRORSTOP so that a new update may start.
void notice_ended_update()
{
    if (update_pidfd < 0)
        return;
    pollfd p{update_pidfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return;
    siginfo_t info{};
    waitid(P_PIDFD, static_cast<id_t>(update_pidfd), &info, WEXITED | WNOHANG);
    close(update_pidfd);
    update_pidfd = -1;
    const char *stage = getsyscfg("UPGRD_STAGE");
    if (stage && strcmp(stage, "STARTING") == 0)
        setsyscfg("UPGRD_STAGE", "ERRORSTOP");
}

bool update_running()
{
    notice_ended_update();
    const char *stage = getsyscfg("UPGRD_STAGE");
    fprintf(stderr, "UPGRD_STAGE=%s\n", stage ? stage : "");
    return stage && *stage && strcmp(stage, "ERRORSTOP") != 0;
}

const char *update_getvar(csp_page *, const char *name)
{
    if (strcmp(name, "already_started") != 0)
        return nullptr;
    return update_running() ? "1" : "0";
}

int update_setvar(csp_page *, const char *, const char *)
{
    return -1;
}

int m_start_upgrad(csp_page *page, char **args)
{
    if (cspm_argc(args) < 1)
        return -1;
    if (update_running())
        return 0;
    if (!upload_dir_holds(args[0])) {
        fprintf(stderr, "not an uploaded image: %s\n", args[0]);
        return -1;
    }
    setsyscfg("UPGRD_STAGE", "STARTING");
    setsyscfg("UPGRD_ERROR", "");
    fprintf(stderr, "about to execute!\n");
    csp_flush(page);
    pid_t pid = cspm_spawn(phone_path(update_program), {"update", args[0]}, true);
    if (pid < 0) {
        fprintf(stderr, "cannot exec/usr/bin/update: %m\n");
        setsyscfg("UPGRD_STAGE", "ERRORSTOP");
        return -1;
    }
    update_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    fprintf(stderr, "start upgrade return\n");
    return pid;
}

const csp_method update_methods[] = {{"start_upgrad", m_start_upgrad}, {nullptr, nullptr}};

int update_init()
{
    return 0;
}

} // namespace

const csp_module cspm_update = {"update", update_init, update_getvar, update_setvar, update_methods};
