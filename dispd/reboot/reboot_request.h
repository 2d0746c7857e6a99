// The reboot request to the service supervisor: "start reboot" written to
// its command fifo "/tmp/svcctl".
#pragma once

// 0 when written; -1 when the fifo cannot be opened (no supervisor reads
// it: silently) or the write fails ("write occured error").
int reboot_device();
