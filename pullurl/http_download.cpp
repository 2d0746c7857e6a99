#include "pullurl.h"

// The HTTP path needs the HTTP client of the page browser; until it is
// linked here, HTTP URLs are refused.
int http_download(const char *url, const char *, FILE *)
{
    fprintf(stderr, "pullurl: invalid url: %s\n", url);
    return 2;
}
