// The download tool's command line: options, the dispatch on the URL's
// scheme and the exit status.
#pragma once

#include <cstdio>

struct pullurl_options {
    const char *output_name = nullptr;  // "-O NAME"
    bool quiet = false;                 // "-q"
    const char *url = nullptr;
};

// Reads the options at the front of argv: 0 with the URL found, else 1
// (the message written to standard error).
int pullurl_parse(int argc, char **argv, pullurl_options *options);

// Runs the transfer of `options`; its status (-1 for a TFTP or FTP failure
// of the argument, local file or host).
int pullurl_run(const pullurl_options &options);

// HTTP or HTTPS download of `url` into `output_name` (or a name taken from
// the path); messages to `stream` (none when quiet).
int http_download(const char *url, const char *output_name, FILE *stream);
