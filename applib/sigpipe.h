// Writers to sockets and pipes must survive a peer that goes away: every
// program calls sigpipe_ignore() at start-up, so a write to a closed stream
// fails with EPIPE instead of ending the process.
#pragma once

void sigpipe_ignore();
