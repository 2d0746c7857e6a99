// Runs pages with the server's real modules against a socket pair and a
// store stub, in a fresh root.
#pragma once

#include "csp.h"
#include "web_test.h"

#include "harness.h"
#include "store_stub.h"

#include <string>
#include <vector>

namespace cspmtest {

struct PageRun {
    int result = -2;
    std::string head;
    std::string body;
    std::string err;
};

class ModulePage : public ::testing::Test {
public:
    harness::Root root;
    harness::StoreStub store;
    harness::InRoot in_root{root};

    explicit ModulePage(std::vector<harness::StoreVar> vars = {});
    ~ModulePage() override;

    // Runs `text` as the page /www/p.csp for the request `request` (a GET of
    // it when empty).
    PageRun run(const std::string &text, const std::string &request = "");
};

// A POST of /cgi/p.csp with a multipart/form-data body of `parts`
// ({name, content type, data}; no type: a plain field).
struct Part {
    std::string name, type, data;
};
std::string multipart_request(const std::vector<Part> &parts, const std::string &boundary = "XyZzY123");

} // namespace cspmtest
