// What the handset's end-to-end tests share: the services supd runs for
// them and devsim's display frames.
#pragma once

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

// devsim's last display frame.
inline std::vector<uint8_t> shown_frame(harness::Devsim &devsim)
{
    std::string hex = devsim.last("glcd", "write");
    std::vector<uint8_t> frame(hex.size() / 2);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return frame;
}

// The screen below the title bar (which carries the clock).
inline std::vector<uint8_t> below_title(const std::vector<uint8_t> &frame)
{
    return frame.size() < 61440 ? frame : std::vector<uint8_t>(frame.begin() + 18 * 160 * 3, frame.end());
}

} // namespace handset
