// A certificate authority for the TLS tests, made with openssl in a
// directory of the test, and server certificates signed by it (or by
// themselves).
#pragma once

#include "pullurl_run.h"

#include "netns.h"

#include <string>

namespace pullurl_test {

// A CA, and server certificates signed by it (or by themselves).
class Pki {
public:
    Pki()
    {
        ok_ = harness::sh("cd " + dir_.path() +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
                          " -subj /CN=test-ca >/dev/null 2>&1");
    }
    bool ok() const { return ok_; }
    std::string at(const std::string &name) const { return dir_.at(name); }

    // name.key and name.pem for `san` ("DNS:localhost", "IP:127.0.0.1").
    bool server(const std::string &name, const std::string &san, bool self_signed = false)
    {
        std::string d = "cd " + dir_.path() + " && ";
        if (self_signed)
            return harness::sh(d + "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                               ".pem -days 2 -subj /CN=" + name + " -addext subjectAltName=" + san + " >/dev/null 2>&1");
        return harness::sh(d + "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                           ".csr -subj /CN=" + name + " >/dev/null 2>&1 && printf 'subjectAltName=" + san + "\\n' > " +
                           name + ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key" +
                           " -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem >/dev/null 2>&1");
    }

private:
    TempDir dir_;
    bool ok_;
};

}  // namespace pullurl_test
