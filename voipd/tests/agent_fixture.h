// A phone agent built in the test process on the runtime of
// voipd_fixture.h: one group with one line and one account of one number
// (1001 "Desk" at reg.example:5080, home domain home.example, the phone
// at 192.0.2.10:5060), and helpers to keep and check what is built.
#pragma once

#include "voipd_fixture.h"

#include "sip_check.h"

#include <functional>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/call.h"
#include "calls/line.h"
#include "agent/phone.h"
#include "sipmsg/sipmsg.h"

inline std::string text_of(osip_message_t *msg)
{
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(vsip_message_to_str(msg, &s, &len), 0);
    std::string out(s ? s : "", len);
    osip_free(s);
    return out;
}

class AgentTree : public vt::Runtime {
protected:
    void build_tree()
    {
        start({{"MAC0", "00:11:22:aa:bb:cc", {.read_only = true, .mac = true}}, {"TZ", "GMT-5"}});
        app_set_phone_ops(phone_agent_ops());
        ASSERT_EQ(phone_agent_ops()->phone_init(&ast_app.phone, &ast_app), 0);
        ph = ast_app.phone;
        agent_set_text(&ph->public_addr, "192.0.2.10:5060");
        agent_set_text(&ph->registrar, "reg.example:5080");
        agent_set_text(&ph->home_domain, "home.example");
        g = group_create(ph);
        klist_push(&ph->groups, g);
        l = line_create(g);
        l->id = 1;
        klist_push_back(&g->lines, l);
        acc = alias_create(g);
        agent_set_text(&acc->s_server, "reg.example:5080");
        agent_set_text(&acc->s_proxy, "proxy.example");
        agent_set_text(&acc->s_home_domain, "home.example");
        agent_set_text(&acc->s_outbound_proxy, "");
        acc->i_state = ALIAS_REGISTERED;
        acc->register_expires = 300;
        klist_push_back(&g->aliases, acc);
        num = contact_create(acc);
        agent_set_text(&num->number, "1001");
        agent_set_text(&num->s_display_name, "Desk");
        agent_set_text(&num->s_login, "1001");
        agent_set_text(&num->s_passwd, "secret");
        agent_set_text(&num->call_id, "99887766");
        klist_push_back(&acc->contacts, num);
        acc->cur_contact = num;
    }
    void TearDown() override
    {
        for (osip_message_t *m : owned)
            osip_message_free(m);
        vt::Runtime::TearDown();
    }

    // Keeps a built message for the parse-back checks and returns its text.
    std::string keep(osip_message_t *msg)
    {
        EXPECT_NE(msg, nullptr);
        if (!msg)
            return "";
        owned.push_back(msg);
        std::string t = text_of(msg);
        built.push_back(t);
        return t;
    }

    // A call on the line whose dialog comes from `message` (a 2xx to this
    // phone's INVITE, or an INVITE this phone answers).
    call *call_with_dialog(const std::string &message, bool as_caller)
    {
        call *c = call_create(l);
        c->alias = acc;
        c->contact = num;
        osip_message_t *m = vt::parse(vt::sip_message(message, {}));
        owned.push_back(m);
        if (as_caller) {
            EXPECT_EQ(osip_dialog_init_as_uac(&c->dialog, m), 0);
        } else {
            osip_message_t *answer = nullptr;
            EXPECT_EQ(build_response_msg(&answer, m, ph, 200), 0);
            osip_to_set_tag(answer->to, osip_strdup("mine1"));
            owned.push_back(answer);
            EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, m, answer), 0);
        }
        l->current_call = c;
        l->current_alias = acc;
        return c;
    }

    // An INVITE from the line to `target`, owned by the caller.
    osip_message_t *invite_to(const char *target)
    {
        osip_to_t *to = nullptr;
        osip_to_init(&to);
        EXPECT_EQ(osip_to_parse(to, target), 0);
        osip_message_t *invite = nullptr;
        EXPECT_EQ(build_invite_msg(&invite, ph, l, to, nullptr, nullptr, 0), 0);
        osip_to_free(to);
        return invite;
    }

    void TearDownChecks()
    {
        for (const std::string &t : built)
            EXPECT_EQ(sipcheck::osip_problem(t), "");
        EXPECT_EQ(sipcheck::tshark_problems(built, root.at("/tmp")), "");
    }

    // The interval of the pending timer (callback, arg), or -1.
    int armed_ms(ktimer_cb callback, void *arg)
    {
        for (klist_item *n = ast_app.timers.timers.head; n; n = n->next) {
            auto *t = static_cast<ktimer_item *>(n->item);
            if (t->callback == callback && t->arg == arg)
                return t->interval;
        }
        return -1;
    }

    phone *ph = nullptr;
    group *g = nullptr;
    line *l = nullptr;
    alias *acc = nullptr;
    contact *num = nullptr;
    std::vector<osip_message_t *> owned;
    std::vector<std::string> built;
};

