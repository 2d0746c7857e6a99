// A small configuration store for tests: serves the store's datagram
// protocol on "/tmp/.syscfg-server" inside a root, from a thread of the
// test process, and records what it received.
//
//   harness::Root root;
//   harness::StoreStub store(root, {{"SIP_PROXY", "10.0.0.1"}, {"VERSION", "1.0", {.read_only = true}}});
//   harness::InRoot in_root(root);
//   ... getsyscfg("SIP_PROXY") ...
//
// Requests: "?name[%fmt]", "name=value", "%list", "%apply[:names]",
// "%save", "%reload", "%reset"; replies ">value", "!OK", "!ERR ...".
#pragma once

#include "harness.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

struct StoreVarFlags {
    bool read_only = false;
    bool no_save = false;
    bool mac = false;      // stored "aa:bb:..", a format character replaces ':'
    bool integer = false;  // values other than decimal integers are refused
};

struct StoreVar {
    std::string name;                  // "@name" for a computed value
    std::optional<std::string> value;  // default; none: defined without a value
    StoreVarFlags flags = {};
};

class StoreStub {
public:
    StoreStub(const Root &root, std::vector<StoreVar> vars);
    ~StoreStub();
    StoreStub(const StoreStub &) = delete;
    StoreStub &operator=(const StoreStub &) = delete;

    // Every request received, in order, as sent.
    std::vector<std::string> requests() const;
    // Path of the socket the last request came from.
    std::string last_peer() const;
    // Current value in memory.
    std::optional<std::string> value(const std::string &name) const;
    // Names handed over by apply (and save), in order.
    std::vector<std::string> applied() const;
    // What the last save wrote ("NAME=\"value\"\n" lines).
    std::string saved() const;

    // Called on the server thread with each request and its sender's path,
    // before the reply goes out.
    void before_reply(std::function<void(const std::string &request, const std::string &peer)> hook);
    // Replies to requests that begin with `prefix` go out `delay` late; a
    // negative delay drops them.
    void delay_replies(const std::string &prefix, std::chrono::milliseconds delay);
    // Makes save answer "!ERR".
    void fail_save(bool fail);

private:
    struct Var {
        StoreVar def;
        std::optional<std::string> current;
        bool changed = false;
    };

    void serve();
    std::string handle(const std::string &request);
    std::vector<std::string> list() const;
    std::string query(const std::string &name);
    std::string set(const std::string &request);
    std::string command(const std::string &cmd);
    void apply(const std::vector<std::string> *only);
    void load(const std::string &saved_text);
    void reply(const std::string &request, const std::vector<std::string> &texts, const std::string &peer);

    std::string path_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<Var> vars_;
    std::vector<std::string> requests_;
    std::string last_peer_;
    std::vector<std::string> applied_;
    std::string saved_;
    bool fail_save_ = false;
    std::function<void(const std::string &, const std::string &)> before_reply_;
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::thread thread_;
};

} // namespace harness
