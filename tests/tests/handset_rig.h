// What the handset's end-to-end tests share: the services supd runs for
// them and the part of a display frame below the title bar.
#pragma once

#include "golden_screen.h"
#include "harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace handset {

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
