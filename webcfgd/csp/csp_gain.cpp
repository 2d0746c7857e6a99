// The gain tag: DSP gain controls through the DSP control node.
#include "csp_private.h"

#include "device.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <fcntl.h>
#include <sys/ioctl.h>

namespace {

constexpr unsigned long dsp_set_cgc = _IOW('V', 10, int);    // 0x4004560a
constexpr unsigned long dsp_set_vgc = _IOW('V', 11, int);    // 0x4004560b
constexpr unsigned long dsp_set_afegc = _IOW('V', 61, int);  // 0x4004563d
constexpr int enabled_bit = 0x100;

// One row per control. enabled_without_mode decides the state when the identifier has no mode
// letter, and failure is a format that takes the argument and the error text, in that order.
struct gain_control {
    const char *name;
    unsigned long request;
    bool enabled_without_mode;
    const char *failure;
};

const gain_control controls[] = {
    {"CGC", dsp_set_cgc, false, "cannot set calibration gain control: %.02x: %s\n"},
    {"AFEGC", dsp_set_afegc, true, "cannot set gain control: %.02x: %s\n"},
    {"VGC", dsp_set_vgc, false, "cannot set gain control: %.02x: %s\n"},
};

} // namespace

// The identifier is a device digit, '.', the control name and optionally a
// separator and a mode letter: "0.CGC.e".
int dsp_gain_setting(const std::string &identifier, const std::string &value)
{
    // A malformed identifier or an unknown control returns 0 without opening the device, so the
    // page goes on.
    if (identifier.size() < 3 || !isdigit(static_cast<unsigned char>(identifier[0])) || identifier[1] != '.')
        return 0;
    size_t end = 2;
    while (end < identifier.size() && isalpha(static_cast<unsigned char>(identifier[end])))
        end++;
    std::string name = identifier.substr(2, end - 2);
    const gain_control *control = nullptr;
    for (const gain_control &c : controls)
        if (strcasecmp(c.name, name.c_str()) == 0)
            control = &c;
    if (!control)
        return 0;

    bool enabled;
    // The character right after the name is skipped whatever it is. "0.CGC.e" has end 5 and mode
    // 'e', while "0.CGC" and "0.CGC." have no mode and take the row's default.
    char mode = end + 1 < identifier.size() ? identifier[end + 1] : 0;
    if (mode == 'e' || mode == 'E')
        enabled = true;
    else if (mode == 'd' || mode == 'D')
        enabled = false;
    else if (mode == 0)
        enabled = control->enabled_without_mode;
    else {
        fprintf(stderr, "invalid gain control value: %s\n", value.c_str());
        return -1;
    }

    char node[32];
    snprintf(node, sizeof node, "/dev/vpdspctl%c", identifier[0]);
    int fd = device_open(node, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "open dsp %s: %s\n", node, strerror(errno));
        return -1;
    }
    int level = static_cast<int>(strtol(value.c_str(), nullptr, 0));
    // Bits 0 to 7 carry the level and bit 8 the enabled state: value "5" gives 0x105 when enabled
    // and 0x005 when disabled. Higher bits of the value are dropped.
    int arg = (level & 0xff) | (enabled ? enabled_bit : 0);
    int r = device_ioctl(fd, control->request, &arg, sizeof arg);
    // The message is printed before device_close, which could change errno.
    if (r < 0)
        fprintf(stderr, control->failure, arg, strerror(errno));
    device_close(fd);
    return r < 0 ? -1 : 0;
}
