// What the core's files share and the rest of the program does not see.
#pragma once

#include "httpd.h"

#include <string>

// The current connection's time limits (the core serves one at a time).
void httpd_limits_start(int sock);       // the head's deadline starts now
void httpd_limits_body(int sock);        // the head is in; the body's rate applies
void httpd_limits_stop();
bool httpd_limits_expired();             // a limit cut the connection

// Sends all bytes within the answer's time limits; false once the
// connection was cut or failed.
bool httpd_send_all(int sock, const char *buf, size_t size);
// The current answer was cut: nothing more of it is sent.
bool httpd_output_cut();

// One byte of the request: 1, or 0 when the input has ended.
int httpd_read_char(httpd_server *server, char *c);

// "%a, %d %b %Y %T GMT"
std::string httpd_http_time(time_t t);
// The decimal number at the start of the status text.
int httpd_status_number(const httpd_server *server);

void httpd_send_file(httpd_server *server, const std::string &path);
void httpd_write_access_log(httpd_server *server);
void httpd_free_variables(httpd_server *server);
void httpd_free_content(httpd_dir *dir);
// Refused requests leave unread input, which is drained before the close
// so that the client reads the answer rather than a reset.
void httpd_mark_unread_input(httpd_server *server);
bool httpd_take_unread_input(httpd_server *server);
