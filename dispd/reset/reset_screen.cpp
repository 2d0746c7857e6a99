#include "factory_reset.h"
#include "reboot_request.h"

#include "clock.h"
#include "render.h"

#include <cstdio>

#include <unistd.h>

namespace factory {

namespace {

constexpr int notice_ms = 4000;

void show(const char *text)
{
    show_string(text, nullptr, false);
    sync_fb();
}

} // namespace

int reset_syscfg()
{
    std::printf("!!!!!!  reset system config !!!!!!!!!!!\n");
    show("disp\n<MFactory Reset\n");
    if (reset() == 0) {
        std::printf("Reset success\n");
        show("disp\n<MReset Success !\n\nnotify\n<M \n");
    } else {
        std::printf(" RESET syscfg fail !!!! \n ");
        show("disp\n<MReset Failed\n\nnotify\n<M \n");
    }
    std::fflush(stdout);
    // The whole reset runs inside the keypad callback: nothing else is
    // handled until the reboot request.
    usleep(static_cast<useconds_t>(app_clock_real_ms(notice_ms)) * 1000);
    show("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}

} // namespace factory
