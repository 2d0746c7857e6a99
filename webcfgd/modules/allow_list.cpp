/*
 * Decides from an allow file which programs and fifos pages may use; the file is read again for
 * each question, so an edit counts at once and an absent file allows nothing.
 */
#include "allow_list.h"

#include "root.h"

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool listed(const std::string &kind, const char *device_path)
{
    if (!device_path || device_path[0] != '/')
        return false;
    std::ifstream in(phone_path("/etc/webcfgd.allow"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(kind + " ") && line.substr(kind.size() + 1) == device_path)
            return true;
    }
    return false;
}

} // namespace

std::string allowed_program(const char *device_path)
{
    if (!listed("exec", device_path))
        return "";
    std::string path = phone_path(device_path);
    struct stat st;
    // lstat does not follow a symbolic link, so a link fails the regular-file test.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return "";
    return path;
}

bool allowed_fifo(const char *device_path)
{
    return listed("fifo", device_path);
}
