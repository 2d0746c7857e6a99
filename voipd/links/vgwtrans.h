// The vgw link of a line: a watch connection to the line's vgw address that
// carries nothing (its loss means that vgw went away) and the line's
// client, rebuilt every second until vgw answers.
#pragma once

struct line;

// klist_do callback over lines: arms the line's connect timer (1000 ms) on
// `timers` (a ktimer).
int line_connect_vgw(void *line, void *timers);
// The connect timer: 0 once connected, 1 to run again in 1000 ms.
int line_connect_vgw_timer(void *line);
// A socket of `type` connected to the vgw address (the client's forms);
// a unix one is bound first to "/tmp/.vgw_cli0", or "/tmp/.vgw_cli<n>" for
// the line of index n, so that each line's watch has its own address.
// -1 on failure, logged.
int create_vgw_socket(const char *addr, int type, int line_index = 0);
// Whether the line's vgw link is up; when it is not, it is tried once at
// once (a call must not wait for the next attempt).
bool line_vgw_link_up(line *l);
// Lets go of the line's vgw link: timer, watch connection and client.
void line_release_vgw(line *l);
