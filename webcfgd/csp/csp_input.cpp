/*
 * Opens page text and hands it out line by line, from a plain file or from one entry of an
 * archive. csp_input_open tries the file first and then the archive; both ways pass through
 * open_regular, which applies the shared root limit and accepts regular files only. An archive
 * entry is located by the index, or by a scan from the start when the index fails. The stream is
 * then left just after the entry's header, so reading needs no further set-up. The caller owns the
 * returned record and ends it with ops->close.
 */
#include "csp_input.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_line = 1024;

std::string input_root;

// realpath follows links and "..", so the comparison is made on the real location. A path that
// does not exist fails here.
bool under_root(const char *path)
{
    if (input_root.empty())
        return true;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return false;
    // The character after the prefix must be a slash: with root "/www", "/www2/a" shares the
    // prefix but is refused. The root must therefore be a resolved path without a trailing slash,
    // except "/" itself.
    return strncmp(resolved, input_root.c_str(), input_root.size()) == 0 &&
           (input_root == "/" || resolved[input_root.size()] == '/');
}

// Opens a regular file only: a fifo would block the single server.
FILE *open_regular(const char *path)
{
    if (access(path, R_OK) != 0 || !under_root(path))
        return nullptr;
    // With O_NONBLOCK the open of a fifo returns at once, and the type is then checked on the
    // descriptor itself. The flag is removed again before reading.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return nullptr;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *fp = fdopen(fd, "r");
    if (!fp)
        close(fd);
    return fp;
}

// Takes over fp. For "/x.htm" the directory is empty but hasDirectory is true, which keeps it
// apart from a bare "x.htm".
csp_input *make_input(const csp_input_ops *ops, const std::string &path, FILE *fp)
{
    csp_input *in = new csp_input;
    in->ops = ops;
    in->fp = fp;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        in->name = path;
    } else {
        in->name = path.substr(slash + 1);
        in->directory = path.substr(0, slash);
        in->hasDirectory = true;
    }
    return in;
}

int file_input(csp_input *in, char *buf, int size)
{
    if (!fgets(buf, size, in->fp))
        return -1;
    in->line++;
    return 0;
}

long input_tell(csp_input *in)
{
    return ftell(in->fp);
}

int input_seek(csp_input *in, long pos)
{
    return fseek(in->fp, pos, SEEK_SET);
}

void input_close(csp_input *in)
{
    if (in->fp)
        fclose(in->fp);
    delete in;
}

bool end_of_entry(const char *line)
{
    return strcmp(line, "%%\n") == 0 || strcmp(line, "%%\r\n") == 0 || strcmp(line, "%%") == 0;
}

// The "%%" line ends the entry and is not counted.
int archive_read_line(csp_input *in, char *buf, int size)
{
    if (!fgets(buf, size, in->fp) || end_of_entry(buf))
        return -1;
    in->line++;
    return 0;
}

// "%name" followed by white space or the end.
bool is_header_of(const char *line, const std::string &name)
{
    if (line[0] != '%' || strncmp(line + 1, name.c_str(), name.size()) != 0)
        return false;
    // The prefix matched, so the line is at least this long and the read stays inside its text.
    char next = line[1 + name.size()];
    return next == 0 || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// Positions `fp` after the header line of `name` through the index; the
// header line's number, or -1 when the index does not lead there.
int find_by_index(FILE *fp, const std::string &name)
{
    // The first line is ".:offset:line" of the data, and each row is "name:offset:line" relative
    // to it. With ".:100:5" and "a.htm:20:3" the header is looked for at byte 120 and the result
    // is 8.
    char line[max_line];
    if (!fgets(line, sizeof line, fp) || strncmp(line, ".:", 2) != 0)
        return -1;
    char *p;
    long data_offset = strtol(line + 2, &p, 0);
    if (*p != ':')
        return -1;
    long data_line = strtol(p + 1, nullptr, 10);
    while (fgets(line, sizeof line, fp) && line[0] != '%') {
        if (strncmp(line, name.c_str(), name.size()) != 0 || line[name.size()] != ':')
            continue;
        long offset = strtol(line + name.size() + 1, &p, 0);
        if (*p != ':')
            return -1;
        long entry_line = strtol(p + 1, nullptr, 10) + data_line;
        if (fseek(fp, data_offset + offset, SEEK_SET) == 0 && fgets(line, sizeof line, fp) &&
            is_header_of(line, name))
            return static_cast<int>(entry_line);
        fprintf(stderr, "bad index!\n");
        return -1;
    }
    return -1;
}

// Reads the archive from its start up to the header line of `name`; its
// line number, or -1.
int find_by_search(FILE *fp, const std::string &name)
{
    // The index attempt has already moved the stream.
    rewind(fp);
    char line[max_line];
    int count = 0;
    while (fgets(line, sizeof line, fp)) {
        count++;
        if (line[0] != '%')
            continue;
        char *end = strrchr(line, '\r');
        if (!end)
            end = strrchr(line, '\n');
        if (end)
            *end = 0;
        if (name == line + 1)
            return count;
    }
    return -1;
}

} // namespace

const csp_input_ops csp_file_input_ops = {file_input, input_tell, input_seek, input_close};
const csp_input_ops archive_input_ops = {archive_read_line, input_tell, input_seek, input_close};

void csp_input_set_root(const std::string &root)
{
    input_root = root;
}

csp_input *file_input_open(const char *path)
{
    FILE *fp = open_regular(path);
    return fp ? make_input(&csp_file_input_ops, path, fp) : nullptr;
}

// "/www/a/x.htm" is looked up as entry "x.htm" in "/www/a.hta". A path without a slash names no
// archive.
csp_input *archive_input_open(const char *path)
{
    std::string full(path);
    size_t slash = full.rfind('/');
    if (slash == std::string::npos)
        return nullptr;
    std::string name = full.substr(slash + 1);
    FILE *fp = open_regular((full.substr(0, slash) + ".hta").c_str());
    if (!fp)
        return nullptr;
    int line = find_by_index(fp, name);
    if (line < 0)
        line = find_by_search(fp, name);
    if (line < 0) {
        fprintf(stderr, "%s not found in archive\n", name.c_str());
        fclose(fp);
        return nullptr;
    }
    csp_input *in = make_input(&archive_input_ops, full, fp);
    // Starts at the header's number, so the first line read from the entry gets the next one.
    in->line = line;
    return in;
}

csp_input *csp_input_open(const char *path)
{
    csp_input *in = file_input_open(path);
    return in ? in : archive_input_open(path);
}
