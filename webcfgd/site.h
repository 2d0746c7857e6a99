// The web server's site: the site file that makes URL directories static
// or page directories, the handlers it registers with the core, the
// default-page redirect and the login check of page directories.
#pragma once

#include "httpd.h"

#include <string>

constexpr int SITE_LOCAL_ONLY = 1;
constexpr int SITE_STATIC = 2;
constexpr int SITE_DYNAMIC = 4;
constexpr size_t SITE_MAX_NAME = 127;  // document root and default page

// The document root (resolved, no trailing '/'), set once at start-up.
void set_document_root(const std::string &root);
const std::string &document_root();
// Stores the default page without a leading copy of the document root;
// -1 when it is longer than 127 characters.
int set_default_page(const char *page);
const std::string &default_page();

// Parses "type=<kind> localonly=<flag>" into flag bits; 0, or -1 when the
// line is malformed or its localonly value is neither "yes" nor "no".
int auth_httpd_dir(const char *text, int *flags);
int add_httpd_dir(httpd_server *server, const char *path, int flags);
void load_httpd_conf(httpd_server *server, const std::string &root, const char *site_file);

void default_page_handler(httpd_server *server);
void csp_page_handler(httpd_server *server);
void csp_localonly_handler(httpd_server *server);
void csp_localonly_static_handler(httpd_server *server);
void send_redirect(httpd_server *server, const std::string &host, const std::string &page);

// The administrator's login: the Basic user must equal WEB_USER and the
// password ADMIN_PASSWORD, byte for byte; an unset or empty ADMIN_PASSWORD
// admits nobody.
int web_login_check(const char *user, const char *password);
