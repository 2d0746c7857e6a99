// The command fifo "/tmp/svcctl": lines "start NAME..." and "stop NAME..."
// from the boot sequence and the other programs.
#pragma once

#include <string_view>

struct supd;
struct svcctl;

// Creates (or takes over) the fifo, opens it and registers it with the
// loop. None when it cannot be opened.
svcctl *svcctl_open(supd *sup);
void svcctl_close(svcctl *ctl);

// Handles one line of the fifo.
void svcctl_handle_line(supd *sup, std::string_view line);
