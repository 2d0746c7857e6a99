// What the handset's end-to-end tests share: the services supd runs for
// them and the part of a display frame below the title bar.
#pragma once

#include "golden_screen.h"
#include "harness.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace handset {

// Raw key codes of devsim's keypad: a press, and the release with 128 added.
namespace keys {
enum : int {
    key_end = 1, key_sto = 2, key_hld = 3, key_snd = 17, key_clr = 18, key_rcl = 19, key_fcn = 115,
    key_end_up = 129, key_sto_up = 130, key_hld_up = 131, key_snd_up = 145, key_side_up = 114,
};
} // namespace keys

inline int digit_key(char d)
{
    static const std::map<char, int> codes = {{'1', 83}, {'2', 82}, {'3', 81}, {'4', 67}, {'5', 66}, {'6', 65},
                                              {'7', 51}, {'8', 50}, {'9', 49}, {'0', 34}, {'*', 35}, {'#', 33}};
    return codes.at(d);
}

// vgw, voipd (account 1001 at the proxy on 127.0.0.1:5070), dispd and phonectl.
inline const char *const services = R"(service vgw
exec vgw

service voipd
exec voipd --no-ui --ui /tmp/.phonectl --vgw /tmp/vgw0 -s 127.0.0.1:5070 -u 1001 -l 1001 -p secret -e 60

service dispd
exec dispd

service phonectl
exec phonectl
depends dispd
)";

// The screen below the title bar (which carries the clock).
inline std::vector<uint8_t> below_title(const std::vector<uint8_t> &frame)
{
    const size_t title = size_t(golden::below_title) * golden::width * 3;
    return frame.size() < golden::frame_bytes ? frame : std::vector<uint8_t>(frame.begin() + long(title), frame.end());
}

} // namespace handset
