/*
 * Turns the command line into options and hands the URL to the TFTP, FTP or HTTP transfer, whose
 * result becomes the status. The option texts point into argv, which must outlive them.
 */
#include "pullurl.h"

#include "ftp.h"
#include "message.h"
#include "tftp.h"

#include <cstring>
#include <strings.h>

int pullurl_parse(int argc, char **argv, pullurl_options *options)
{
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-O") == 0) {
            // A final "-O" without a name leaves i at argc and so ends in the usage text.
            if (++i == argc)
                break;
            options->output_name = argv[i];
            continue;
        }
        // Letters may be joined, so "-qq" equals "-q".
        for (const char *letter = argv[i] + 1; *letter; letter++) {
            if (*letter != 'q') {
                fprintf(stderr, "unknown option: -%c\n", *letter);
                return 1;
            }
            options->quiet = true;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "%s", pullurl_usage);
        return 1;
    }
    options->url = argv[i];
    return 0;
}

int pullurl_run(const pullurl_options &options)
{
    FILE *stream = options.quiet ? nullptr : stderr;
    if (strncasecmp(options.url, "tftp://", 7) == 0)
        return do_tftp(options.url + 7, options.output_name, stream);
    if (strncasecmp(options.url, "ftp://", 6) == 0)
        return do_ftp(options.url, options.output_name);
    // Any other scheme lands here, and http_download rejects what it cannot parse.
    return http_download(options.url, options.output_name, stream);
}
