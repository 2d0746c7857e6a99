#!/usr/bin/python3
"""An FTP server for the download tool's tests (pyftpdlib from Debian).

ftp_server.py PORT DIR USER:PASSWORD [--no-size]
Serves DIR on 127.0.0.1:PORT to one user; with --no-size the server
does not know the SIZE command, as some servers do not.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, directory, login = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    user, password = login.split(":", 1)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, directory, perm="elr")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = authorizer
    if "--no-size" in sys.argv[4:]:
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "SIZE"}
    server = FTPServer(("127.0.0.1", port), Handler)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
