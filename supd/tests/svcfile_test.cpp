/*
 * Parses service files and single command lines and compares the resulting records with the
 * expected ones. The fixture gives each test its own supd, which supd_init_service_infos fills
 * from a colon-separated list of paths; cfg() then looks a service up by name, so loading has to
 * come first. The last test feeds lines straight to svcfg_parseCmdLine, without a file.
 */
#include "supervisor.h"
#include "svcfile.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using strings = std::vector<std::string>;

std::string data(const std::string &name)
{
    return std::string(PHONE_SOURCE_DIR) + "/supd/tests/data/" + name;
}

struct ServiceFiles : testing::Test {
    // data() points into the source tree, so a PHONE_ROOT left in the environment is cleared
    // before anything is loaded.
    void SetUp() override { unsetenv("PHONE_ROOT"); }
    supd sup;
    const svcfg &cfg(const char *name)
    {
        supd_service *s = supd_find_service(&sup, name);
        EXPECT_NE(s, nullptr) << name;
        return *s->cfg;
    }
};

TEST_F(ServiceFiles, ExecDependsSyscfgAndCommands)
{
    ASSERT_EQ(supd_init_service_infos(&sup, data("parse.conf")), 0);
    const svcfg &prog = cfg("prog");
    // A quoted argument stays one token and keeps its quotes.
    EXPECT_EQ(prog.argv, (strings{"/usr/bin/prog", "-x", "\"a b\"", "c", "value"}));
    EXPECT_EQ(prog.argc, 5);
    ASSERT_EQ(prog.depends.size(), 1u);
    EXPECT_EQ(prog.depends[0].name, "net");
    EXPECT_EQ(prog.depends[0].slot, supd_find_service(&sup, "net"));
    ASSERT_EQ(prog.conds.size(), 3u);
    EXPECT_EQ(prog.conds[0].name, "MODE");
    EXPECT_EQ(prog.conds[0].value, "1");
    EXPECT_FALSE(prog.conds[0].mark);
    EXPECT_EQ(prog.conds[1].name, "LINK");
    EXPECT_EQ(prog.conds[1].value, "up");
    EXPECT_TRUE(prog.conds[1].mark);
    EXPECT_EQ(prog.conds[2].name, "X");
    // A condition may be a bare name; it then has no value at all, which differs from an empty
    // one.
    EXPECT_FALSE(prog.conds[2].value.has_value());
    EXPECT_EQ(prog.patterns, (strings{"SIP_*", "VOIP_?", "TZ"}));
    EXPECT_EQ(svcfg_lastCmdArgs(&prog, "stop"), (strings{"kill", "SIGUSR1"}));
    EXPECT_EQ(svcfg_lastCmdArgs(&prog, "reload"), (strings{"kill", "SIGHUP"}));

    const svcfg &net = cfg("net");
    EXPECT_EQ(net.argv, strings{"/bin/net"});
    EXPECT_EQ(svcfg_lastCmdArgs(&net, "stop"), strings{"stop"});
    EXPECT_TRUE(svcfg_lastCmdArgs(&net, "reload").empty());
}

TEST_F(ServiceFiles, LaterLinesReplaceEarlierOnes)
{
    ASSERT_EQ(supd_init_service_infos(&sup, data("parse.conf")), 0);
    const svcfg &twice = cfg("twice");
    EXPECT_EQ(twice.argv, strings{"again"});
    EXPECT_EQ(twice.argc, 1);
    ASSERT_EQ(twice.depends.size(), 1u);
    EXPECT_EQ(twice.depends[0].name, "net");
    EXPECT_EQ(twice.patterns, strings{"C"});
}

TEST_F(ServiceFiles, QuotesWithoutPartnerCountOnlyStoredTokens)
{
    ASSERT_EQ(supd_init_service_infos(&sup, data("parse.conf")), 0);
    const svcfg &q = cfg("quotes");
    EXPECT_EQ(q.argv, (strings{"run", "\"unterminated arg \"", "x\"y", "tail"}));
    EXPECT_EQ(q.argc, int(q.argv.size()));
}

TEST_F(ServiceFiles, DependentsAndUnresolvedNames)
{
    // Both files fill one supd, so names can resolve across them: "later" comes from second.conf
    // and depends on "prog" of parse.conf.
    ASSERT_EQ(supd_init_service_infos(&sup, data("parse.conf") + ":" + data("second.conf")), 0);
    const svcfg &deps = cfg("deps");
    ASSERT_EQ(deps.depends.size(), 3u);
    EXPECT_NE(svcfg_getDependService(&deps, 0), nullptr);
    EXPECT_EQ(svcfg_getDependService(&deps, 1), nullptr);  // nosuch
    EXPECT_EQ(svcfg_getDependService(&deps, 2), supd_find_service(&sup, "prog"));

    strings dependents;
    for (const svcfg_link &l : cfg("net").dependents)
        dependents.push_back(l.name);
    EXPECT_EQ(dependents, (strings{"prog", "twice", "deps"}));
    ASSERT_EQ(cfg("prog").dependents.size(), 2u);
    EXPECT_EQ(cfg("prog").dependents[1].slot, supd_find_service(&sup, "later"));
    EXPECT_EQ(cfg("later").slotno, 5);
}

TEST_F(ServiceFiles, FileListOrderAndMissingFiles)
{
    // One readable file is enough for result 0; -1 needs every path to fail. The 130-character
    // path is passed over like a missing one. A null first means slot 0 must stay empty.
    struct Case {
        std::string list;
        int result;
        const char *first;
    } cases[] = {
        {data("second.conf") + ":" + data("parse.conf"), 0, "later"},
        {"/nonexistent/a.conf:" + data("second.conf"), 0, "later"},
        {data("second.conf") + ":/nonexistent/b.conf", 0, "later"},
        {"/nonexistent/a.conf:/nonexistent/b.conf", -1, nullptr},
        {std::string(130, 'x') + ":" + data("second.conf"), 0, "later"},
    };
    for (const Case &c : cases) {
        supd s;
        EXPECT_EQ(supd_init_service_infos(&s, c.list), c.result) << c.list;
        if (c.first)
            EXPECT_EQ(s.slots[0].name, c.first) << c.list;
        else
            EXPECT_FALSE(s.slots[0].cfg) << c.list;
    }
}

TEST_F(ServiceFiles, CommandLineForms)
{
    // A dash starts a command and is dropped, so "-kill 15 -term" gives two commands under one
    // action; a lone dash adds nothing. Arguments without a dash extend the command before them:
    // "reload SIGHUP" after "stop -kill 15" yields stop with kill, 15, SIGHUP. With no command
    // before it, "reload extra" is dropped.
    struct Case {
        strings lines;
        std::vector<std::pair<std::string, strings>> cmds;
    } cases[] = {
        {{"stop -kill SIGUSR1"}, {{"stop", {"kill", "SIGUSR1"}}}},
        {{"stop"}, {{"stop", {"stop"}}}},
        {{"stop - -kill 9"}, {{"stop", {"kill", "9"}}}},
        {{"stop -kill 15", "reload SIGHUP"}, {{"stop", {"kill", "15", "SIGHUP"}}}},
        {{"stop -kill 15 -term"}, {{"stop", {"kill", "15"}}, {"stop", {"term"}}}},
        {{"reload extra"}, {}},
    };
    for (const Case &c : cases) {
        // The lines of a case share one svcfg, because a line can continue the command of the line
        // before.
        svcfg cfg;
        for (const std::string &line : c.lines)
            svcfg_parseCmdLine(&cfg, line);
        std::vector<std::pair<std::string, strings>> got;
        for (const svcfg_cmd &cmd : cfg.cmds)
            got.emplace_back(cmd.action, cmd.argv);
        EXPECT_EQ(got, c.cmds) << c.lines[0];
    }
}

} // namespace
