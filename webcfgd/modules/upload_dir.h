// The directory where pages store uploads: "/tmp/webcfgd" in the root, made
// 0700 at start-up. Uploads are written only there, never where pages run.
#pragma once

#include <string>

// Makes the directory when missing; -1 when it is a link, not a directory,
// or not owned by this process's user.
int upload_dir_prepare();
// The directory in the root.
std::string upload_dir_path();
// Creates or truncates the file a page names ("/tmp/webcfgd/<name>", one
// component, no link) with mode 0644 for writing; -1 with errno set when
// the path is elsewhere or cannot be opened.
int upload_dir_create(const char *device_path);
// True when the regular file a page names lies in the directory.
bool upload_dir_holds(const char *device_path);
// Opens for reading a file in the directory or under the document root
// `doc_root` (a resolved path); -1 with errno set otherwise.
int upload_dir_open_readable(const char *path, const std::string &doc_root);
