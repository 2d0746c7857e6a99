// The directory where pages store uploads: "/tmp/webcfgd" in the root, made
// 0700 at start-up. Uploads are written only there, never where pages run.
#pragma once

#include <string>

// Makes the directory when missing; -1 when it is a link, not a directory,
// or not owned by this process's user.
int upload_dir_prepare();
// The directory in the root.
std::string upload_dir_path();
// An upload on its way to the file a page names ("/tmp/webcfgd/<name>",
// one component, no link): it is written to a file of its own beside the
// target, which replaces the target only when the upload is complete, so a
// failed upload never touches a file kept before.
struct upload_file {
    int fd = -1;
    std::string name;  // the target's name in the directory
    std::string temp;  // the file written meanwhile
};
// Opens the upload's file (mode 0644) for writing; -1 with errno set when
// the path is elsewhere or cannot be opened.
int upload_dir_create(const char *device_path, upload_file &file);
// Closes the file; with `complete` it replaces the target (-1 when that
// fails), otherwise it is removed and the target stays as it was.
int upload_dir_finish(upload_file &file, bool complete);
// True when the regular file a page names lies in the directory.
bool upload_dir_holds(const char *device_path);
// Opens for reading a file in the directory or under the document root
// `doc_root` (a resolved path); -1 with errno set otherwise.
int upload_dir_open_readable(const char *path, const std::string &doc_root);
