// Runs pages of the page language against a socket pair, a store stub and
// a module "test" of the tests' own.
#pragma once

#include "csp.h"
#include "web_test.h"

#include "harness.h"
#include "store_stub.h"

#include <memory>
#include <string>

namespace webtest {

// What the test module saw being set.
std::string &module_sets();

struct PageRun {
    int result;
    std::string body;
    std::string head;
    std::string err;
    std::string out;
};

class PageTest : public ::testing::Test {
public:
    harness::Root root;
    harness::StoreStub store{root,
                             {{"STORE_NAME", "fromstore"},
                              {"OTHER_STORE", "other"},
                              {"ADMIN_PASSWORD", "topsecret"},
                              {"@version", "1.2"}}};
    harness::InRoot in_root{root};

    PageTest();
    ~PageTest() override;

    // Runs `text` as the page /www/p.csp, for a GET with `query` when given.
    PageRun run(const std::string &text, const std::string &query = "");
};

} // namespace webtest
