// supd started in a root by the test, with the service files and scripts
// of supd/tests/data: "start"/"stop" lines on /tmp/svcctl, settings changed
// through the store's client functions, and the event log the scripts
// write ("/tmp/events").
#pragma once

#include "harness.h"
#include "syscfg.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace supd_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

using store_test::data;

class Supervisor : public testing::Test {
protected:
    // Clock speed-up of supd: its 2 s restart takes 2000 / scale ms.
    static constexpr int scale = 10;

    void SetUp() override
    {
        root.write_file("/etc/test-svc.conf", data("services.conf"));
        root.write_file("/etc/syscfg.def", data("syscfg.def"));
        root.write_file("/usr/etc/syscfg.default", data("syscfg.default"));
        fs::copy_file(harness::source_path("supd/tests/data/svc-script"), root.at("/usr/bin/svc-script"));
    }

    void start_supd(strings env = {})
    {
        start_supd_scaled(scale, std::move(env));
    }

    // Starts supd and waits until it has opened its fifo and store.
    void start_supd_scaled(int clock_scale, strings env = {})
    {
        env.push_back("PHONE_CLOCK_SCALE=" + std::to_string(clock_scale));
        size_t started = count_in_log("supd started!\n");
        supd = root.start({"supd", "/etc/test-svc.conf"}, env);
        ASSERT_TRUE(harness::eventually([&] { return count_in_log("supd started!\n") > started; }));
    }

    size_t count_in_log(const std::string &text)
    {
        std::string log = supd_log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    void command(const std::string &text)
    {
        int fd = open(root.at("/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }

    void set_and_apply(const char *name, const char *value)
    {
        ASSERT_EQ(setsyscfg(name, value), 0) << name;
        ASSERT_EQ(syscfg_apply(), 0);
    }

    strings events()
    {
        strings lines;
        std::istringstream in(root.read_file("/tmp/events"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Lines of the event log beginning with `prefix`.
    int seen(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &line : events())
            n += line.rfind(prefix, 0) == 0;
        return n;
    }

    bool await(const std::string &prefix, int count = 1, std::chrono::milliseconds timeout = 5000ms)
    {
        return harness::eventually([&] { return seen(prefix) >= count; }, timeout);
    }

    // Nothing more of `prefix` shows up for `quiet`.
    bool stays(const std::string &prefix, int count, std::chrono::milliseconds quiet)
    {
        std::this_thread::sleep_for(quiet);
        return seen(prefix) == count;
    }

    // The "NAME start PID" lines of the event log: pid and name, in order.
    std::vector<std::pair<pid_t, std::string>> starts()
    {
        std::vector<std::pair<pid_t, std::string>> found;
        for (const std::string &line : events()) {
            std::istringstream in(line);
            std::string who, what;
            pid_t pid = 0;
            if (in >> who >> what >> pid && what == "start")
                found.emplace_back(pid, who);
        }
        return found;
    }

    pid_t pid_of(const std::string &name)
    {
        for (const auto &[pid, who] : starts())
            if (who == name)
                return pid;
        return -1;
    }

    std::string supd_log() { return root.read_file("/tmp/log/supd.test.log"); }

    harness::Root root;
    harness::InRoot in_root{root};
    harness::Process supd;
};

} // namespace supd_test
