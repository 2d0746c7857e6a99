// pullurl: downloads one file named by a TFTP, FTP, HTTP or HTTPS URL.
#include "ftp.h"
#include "pullurl.h"
#include "sslcli.h"

#include "httpc.h"

#include "sigpipe.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    sigpipe_ignore();
    if (const char *password = getenv("PULLURL_FTP_PASSWORD"))
        ftp_anonymous_password = password;
    httpcSetTlsFactory(pullurl_tls_create);
    pullurl_options options;
    if (int status = pullurl_parse(argc, argv, &options))
        return status;
    return pullurl_run(options);
}
