// Page input: pages, the site file and included files are read line by
// line through one interface with two back ends, a plain file and an entry
// of a page archive ("<directory>.hta", all pages of one URL directory in
// one text file with an optional index).
#pragma once

#include <cstdio>
#include <string>

struct csp_input;

struct csp_input_ops {
    // Reads one line of at most size-1 bytes (the line end stays in the
    // text): 0, or non-zero at the end of the page.
    int (*read_line)(csp_input *input, char *buf, int size);
    long (*tell)(csp_input *input);
    int (*seek)(csp_input *input, long pos);
    // Closes the stream and frees the record.
    void (*close)(csp_input *input);
};

struct csp_input {
    const csp_input_ops *ops;
    std::string name;       // text after the last '/'
    std::string directory;  // before the last '/'
    bool hasDirectory = false;
    int line = 0;           // the number of the line last read
    FILE *fp = nullptr;
};

extern const csp_input_ops csp_file_input_ops;
extern const csp_input_ops archive_input_ops;

// The plain file, else the archive entry.
csp_input *csp_input_open(const char *path);
csp_input *file_input_open(const char *path);
csp_input *archive_input_open(const char *path);

// From now on inputs open only when the file they read resolves to a
// regular file under `root` (empty: anywhere). The site file is read
// before the program sets it.
void csp_input_set_root(const std::string &root);
