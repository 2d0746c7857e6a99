/*
 * Writes a page into the fresh root, feeds a request to the server's parser over a connection,
 * executes the page and gathers result, answer and stderr in a PageRun. The constructor sets the
 * document and input roots before csp_init, and the destructor empties both, as they are not
 * members and would outlive the fixture.
 */
#include "page_fixture.h"

#include "site.h"

#include <filesystem>

namespace cspmtest {

ModulePage::ModulePage(std::vector<harness::StoreVar> vars) : store(root, std::move(vars))
{
    std::filesystem::create_directories(root.at("/www"));
    // canonical throws on a path that does not exist, so the directory is made first.
    set_document_root(std::filesystem::canonical(root.at("/www")).string());
    csp_input_set_root(root.at("/www"));
    unsetenv("LANG");
    EXPECT_EQ(csp_init(), 0);
}

ModulePage::~ModulePage()
{
    csp_input_set_root("");
    set_document_root("");
}

PageRun ModulePage::run(const std::string &text, const std::string &request)
{
    root.write_file("/www/p.csp", text);
    webtest::Connection conn;
    conn.send_request(request.empty() ? "GET /p.csp HTTP/1.0\n\n" : request);
    httpdSetLoginCheck(conn.server, web_login_check);
    PageRun r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(httpdReadRequest(conn.server), 0);
    csp_input *in = csp_input_open(root.at("/www/p.csp").c_str());
    EXPECT_NE(in, nullptr);
    // If the page cannot be opened, result keeps its -2, distinct from the -1 of a failed page.
    if (in) {
        csp_page page;
        csp_page_init(&page, conn.server, in);
        r.result = csp_page_exec(&page);
        csp_page_release(&page);
    }
    r.err = testing::internal::GetCapturedStderr();
    std::string answer = conn.answer();
    r.head = webtest::head_of(answer);
    r.body = webtest::body_of(answer);
    return r;
}

std::string multipart_request(const std::vector<Part> &parts, const std::string &boundary)
{
    std::string body;
    for (const Part &p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.type.empty())
            body += "; filename=\"f.bin\"\r\nContent-Type: " + p.type;
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    // The closing boundary is added before the body is measured for Content-Length.
    body += "--" + boundary + "--\r\n";
    return "POST /cgi/p.csp HTTP/1.0\nHost: 192.168.1.10\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\nContent-Length: " + std::to_string(body.size()) + "\n\n" + body;
}

} // namespace cspmtest
