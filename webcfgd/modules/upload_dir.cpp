/*
 * Keeps uploads in one private directory and decides which files pages may read back. A page's
 * path is first reduced to a single file name, and the directory is opened and checked anew for
 * each operation, so that files are then reached relative to that descriptor. An upload is written
 * to a temporary file by upload_dir_create and must be ended by upload_dir_finish, which renames
 * or removes it; the upload_file carries the state between the two. upload_dir_prepare has to run
 * first, since the other functions do not make the directory.
 */
#include "upload_dir.h"

#include "root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char upload_device_dir[] = "/tmp/webcfgd";

// No bit may be set for group or others: 0700 passes, while 0750 leaves 050 and is refused.
bool dir_is_ours(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// A descriptor of the directory, checked; -1 when it is not usable.
int open_dir()
{
    int fd = open(upload_dir_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // The check is made on the open descriptor, so the directory checked is the one used
    // afterwards, even if the path is changed meanwhile.
    if (fstat(fd, &st) != 0 || !dir_is_ours(st)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The file name of a page's path inside the directory, or empty.
std::string name_in_dir(const char *device_path)
{
    std::string prefix = std::string(upload_device_dir) + "/";
    std::string path = device_path;
    if (!path.starts_with(prefix))
        return "";
    std::string name = path.substr(prefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return "";
    return name;
}

// The added slash keeps siblings out: "/www2/a" is not inside "/www".
bool inside(const std::string &path, const std::string &dir)
{
    return !dir.empty() && dir != "/" && path.starts_with(dir + "/");
}

} // namespace

std::string upload_dir_path()
{
    return phone_path(upload_device_dir);
}

int upload_dir_prepare()
{
    std::string path = upload_dir_path();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot make %s: %m\n", upload_device_dir);
        return -1;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        fprintf(stderr, "%s is not a directory of ours\n", upload_device_dir);
        return -1;
    }
    // A directory left from before may have wider permissions, which open_dir would refuse.
    chmod(path.c_str(), 0700);
    return 0;
}

int upload_dir_create(const char *device_path, upload_file &file)
{
    file = upload_file{};
    std::string name = name_in_dir(device_path);
    if (name.empty()) {
        errno = EACCES;
        return -1;
    }
    int dir = open_dir();
    if (dir < 0)
        return -1;
    std::string temp = "." + name + ".part";
    // O_EXCL fails on an existing file, so the rest of a broken upload has to go first.
    unlinkat(dir, temp.c_str(), 0);
    int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int saved = errno;
    struct stat st;
    // The target may be missing or a regular file with a single link; a symbolic link, a directory
    // or a file with a second name is refused.
    bool target_ok = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno == ENOENT
                                                                                : S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (fd >= 0 && !target_ok) {
        close(fd);
        unlinkat(dir, temp.c_str(), 0);
        fd = -1;
        saved = EACCES;
    }
    close(dir);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    fchmod(fd, 0644);
    file.fd = fd;
    file.name = name;
    file.temp = temp;
    return fd;
}

int upload_dir_finish(upload_file &file, bool complete)
{
    if (file.fd < 0)
        return -1;
    // The data must be on the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    bool ok = complete && fsync(file.fd) == 0;
    close(file.fd);
    file.fd = -1;
    int dir = open_dir();
    if (dir < 0)
        return -1;
    if (ok && renameat(dir, file.temp.c_str(), dir, file.name.c_str()) != 0)
        ok = false;
    if (!ok)
        unlinkat(dir, file.temp.c_str(), 0);
    close(dir);
    return ok ? 0 : -1;
}

bool upload_dir_holds(const char *device_path)
{
    std::string name = name_in_dir(device_path);
    if (name.empty())
        return false;
    int dir = open_dir();
    if (dir < 0)
        return false;
    struct stat st;
    bool ok = fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    close(dir);
    return ok;
}

int upload_dir_open_readable(const char *path, const std::string &doc_root)
{
    std::string file = path[0] == '/' ? phone_path(path) : doc_root + "/" + path;
    char resolved[PATH_MAX];
    // Both paths are resolved before they are compared, so links and ".." cannot lead out of the
    // allowed directories unnoticed.
    if (!realpath(file.c_str(), resolved))
        return -1;
    char uploads[PATH_MAX];
    bool in_uploads = realpath(upload_dir_path().c_str(), uploads) && inside(resolved, uploads);
    if (!in_uploads && !inside(resolved, doc_root)) {
        errno = EACCES;
        return -1;
    }
    int fd = open(resolved, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}
