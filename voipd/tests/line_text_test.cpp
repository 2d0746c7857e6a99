// What a line tells its front end about its calls, byte for byte from the
// fixture of texts, in each dialect.
#include "line_fixture.h"

#include <fstream>
#include <functional>
#include <map>

#include "calls/line_text.h"
#include "front_end_peer.h"

namespace {

// Puts a line into one named situation after another and compares the texts it sends to its front
// end with those a fixture file lists under the same name. Escapes in the file become real control
// characters first, so line breaks inside a text can be written on one line. The set-ups share one
// line and one account, which the loop brings back to a known start before each of them. Separate
// tests cover the choice of names, the failure texts and the contact picked by the pending index.
std::string unescape(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        char c = in[++i];
        // Letters other than n, r and t stand for themselves, so a doubled backslash gives a
        // single one. Both characters are consumed together, which keeps an n after a doubled
        // backslash a plain n.
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// Gives the expected texts by case name, in file order within a case. If the file cannot be
// opened, the expectation below fails and the map stays empty.
std::map<std::string, std::vector<std::string>> fixture_texts()
{
    std::ifstream in(harness::source_path("voipd/tests/data/line_texts.txt"));
    EXPECT_TRUE(in.good());
    std::map<std::string, std::vector<std::string>> cases;
    std::string text, name;
    while (std::getline(in, text)) {
        // Blank lines and comments are dropped before unescaping, so an expected text that begins
        // with a pound sign can still be written with a backslash in front of it.
        if (text.empty() || text[0] == '#')
            continue;
        if (text.front() == '[' && text.back() == ']') {
            name = text.substr(1, text.size() - 2);
            // The bare lookup creates the entry. A case that is expected to send nothing is then
            // present with an empty list instead of looking forgotten.
            cases[name];
        } else {
            cases[name].push_back(unescape(text));
        }
    }
    return cases;
}

class LineTexts : public LineFixture {
protected:
    // The line's current call: outgoing to 2002, or incoming from it.
    call *current(bool incoming = false, const char *display_name = nullptr)
    {
        call *c = call_with_dialog(incoming ? "agent_call_in" : "agent_call_ok", !incoming);
        // The dialog belongs to osip, so its strings come from osip's allocator, here and in
        // pending().
        if (display_name)
            c->dialog->remote_uri->displayname = osip_strdup(display_name);
        return c;
    }
    // A pending call from `number` on the line's account and number.
    call *pending(const char *number, int status)
    {
        // current() makes its new call the line's current one, so the call that was there is kept
        // aside and put back. A set-up can therefore have a current call and pending calls
        // together, and the order in which it makes them does not matter.
        call *keep = l->current_call;
        call *c = current(true);
        osip_free(c->dialog->remote_uri->url->username);
        c->dialog->remote_uri->url->username = osip_strdup(number);
        c->status = status;
        l->current_call = keep;
        klist_push_back(&l->pending_calls, c);
        return c;
    }
    void dialect(int old_ui) { gi_old_ui = old_ui; }
};

TEST_F(LineTexts, EachCaseSendsTheFixturesTexts)
{
    auto record = [this](bool incoming, long start, long duration) {
        line_call_record(l, incoming, start, duration);
    };
    auto two_pending = [this] {
        pending("2002", CALL_WAITING);
        pending("3003", CALL_HELD);
        line_show_pending_call(l);
    };
    // The comma, the quote and the line break are characters that could end a field or a whole
    // text early if they reached the front end unchanged.
    auto hostile = [this](call *c) {
        c->pai_number = strdup("20,02");
        c->pai_name = strdup("Ev\"il, x\r\nhu");
    };
    const std::map<std::string, std::function<void()>> cases = {
        {"ccp state cut",
         [&] {
             dialect(2);
             // Filling all but the last byte gives the longest body the field can hold as a
             // string, which forces the state text to be cut.
             memset(l->ccp_body, 'b', sizeof l->ccp_body - 1);
             l->state = LS_CONNECTED;
             line_send_state(l);
         }},
        {"ccp state unknown",
         [&] {
             dialect(2);
             l->state = LS_HELD_ON_DIALING;
             line_send_state(l);
         }},
        {"ccp cdr",
         [&] {
             dialect(2);
             current(false, "\"Bob\"");
             record(false, 1000, 65);
         }},
        {"ccp cdr cut",
         [&] {
             dialect(2);
             // A name of 300 letters is well over the 255 that the name lookups keep, as the test
             // of names further down shows.
             current(true, std::string(300, 'n').c_str());
             record(true, 0, 0);
         }},
        {"ccp register", [&] { line_ui_cmd(l, build_register_state("LOGIN").c_str()); }},
        {"pending none", [&] { line_show_pending_call(l); }},
        {"pending none mul-svr",
         [&] {
             gi_mul_svr = 1;
             line_show_pending_call(l);
         }},
        {"pending one",
         [&] {
             pending("2002", CALL_WAITING);
             line_show_pending_call(l);
         }},
        {"pending lbc mul-svr",
         [&] {
             gi_pending_lbc = gi_mul_svr = 1;
             acc->i_id = 1;
             two_pending();
         }},
        {"pending lbc mul-num",
         [&] {
             gi_pending_lbc = gi_mul_num = 1;
             two_pending();
         }},
        {"pending lbc p2p",
         [&] {
             gi_pending_lbc = gi_p2p = 1;
             // The calls lose their account here, so the peer-to-peer listing has to work without
             // one.
             pending("2002", CALL_WAITING)->alias = nullptr;
             pending("3003", CALL_HELD)->alias = nullptr;
             line_show_pending_call(l);
         }},
        {"pending lbc plain",
         [&] {
             gi_pending_lbc = 1;
             two_pending();
         }},
        {"ccp pending one",
         [&] {
             dialect(2);
             pending("2002", CALL_WAITING);
             line_show_pending_call(l);
             l->state = LS_IDLE;
             line_send_state(l);
         }},
        {"ccp pending none",
         [&] {
             dialect(2);
             line_show_pending_call(l);
             l->state = LS_IDLE;
             line_send_state(l);
         }},
        {"old pending one",
         [&] {
             dialect(1);
             pending("2002", CALL_WAITING);
             line_show_pending_call(l);
         }},
        {"cdr uri user",
         [&] {
             current();
             record(false, 1000, 65);
         }},
        {"cdr quoted name",
         [&] {
             current(false, "\"Bob\"");
             record(false, 1000, 65);
         }},
        {"cdr unquoted name",
         [&] {
             current(false, "Bob Smith");
             record(false, 1000, 65);
         }},
        {"cdr half-quoted name",
         [&] {
             current(false, "Mr \"Bob");
             record(false, 1000, 65);
         }},
        {"cdr remote-party-id",
         [&] {
             current(false, "\"Bob\"")->rpid_text = strdup("3003");
             record(false, 1000, 65);
         }},
        {"cdr asserted identity",
         [&] {
             call *c = current(false, "\"Bob\"");
             // Three identities compete for the record: the display name of the dialog, the rpid
             // text and the asserted number and name. The case before has just the first two, so
             // the pair shows which one wins at each step.
             c->rpid_text = strdup("3003");
             c->pai_number = strdup("4004");
             c->pai_name = strdup("Alice");
             record(false, 1000, 65);
         }},
        {"cdr incoming mul-num",
         [&] {
             gi_mul_num = 1;
             current(true);
             record(true, 0, 0);
         }},
        {"cdr incoming mul-svr",
         [&] {
             gi_mul_svr = 1;
             acc->i_id = 1;
             current(true);
             record(true, 0, 0);
         }},
        {"cdr hostile",
         [&] {
             current(true)->pai_name = strdup("Ev\"il, x\r\nhu");
             record(true, 0, 0);
         }},
        {"old cdr",
         [&] {
             dialect(1);
             current(false, "\"Bob\"");
             record(false, 1000, 65);
         }},
        {"connected",
         [&] {
             current(false, "\"Bob\"");
             line_connected_texts(l, 65);
         }},
        {"connected mul-svr",
         [&] {
             gi_mul_svr = 1;
             acc->i_id = 1;
             current(false, "\"Bob\"");
             line_connected_texts(l, 65);
         }},
        {"connected hostile",
         [&] {
             hostile(current());
             line_connected_texts(l, 65);
         }},
        {"ccp connected",
         [&] {
             dialect(2);
             current(false, "\"Bob\"");
             line_connected_texts(l, 65);
             l->state = LS_CONNECTED;
             line_send_state(l);
         }},
        {"ccp connected hostile",
         [&] {
             dialect(2);
             hostile(current());
             line_connected_texts(l, 65);
             l->state = LS_CONNECTED;
             line_send_state(l);
         }},
        {"old connected",
         [&] {
             dialect(1);
             current(false, "\"Bob\"");
             line_connected_texts(l, 65);
         }},
    };
    auto want = fixture_texts();
    TextForms forms;
    // Guards against a table of forms that failed to load, with which the look-ups at the end of
    // the loop would prove little.
    ASSERT_GT(forms.size(), 30u);
    // Equal sizes together with the look-up of each name in the loop make the two sets of names
    // the same, so a case added on one side alone is noticed.
    EXPECT_EQ(want.size(), cases.size()) << "every fixture case has its set-up";
    for (const auto &[name, run] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(want.count(name)) << "no fixture texts";
        // A std::map runs its cases in the order of their names, not as they are written above.
        // The settings, the account's id, the calls and the state are therefore put back first, so
        // that one set-up does not lean on what another left. A new set-up that changes something
        // else has to be undone here too.
        cmdline_reset_settings();
        acc->i_id = 0;
        klist_destroy(&l->pending_calls);
        if (l->current_call)
            call_destroy(l->current_call);
        l->state = LS_IDLE;
        run();
        std::vector<std::string> sent = texts();
        EXPECT_EQ(sent, want[name]);
        // Finding the prefix at position 0 is a starts-with test. Texts of the other two dialects
        // are not looked up in the table of forms; those of the default dialect belong to the
        // section "other" when they begin with LINE and to "read" otherwise.
        if (name.rfind("ccp ", 0) == 0 || name.rfind("old ", 0) == 0)
            continue;
        for (const std::string &t : sent)
            EXPECT_EQ(forms.section_of(t), t.rfind("LINE", 0) == 0 ? "other" : "read") << t;
    }
}

TEST_F(LineTexts, NamesNumbersAndFailureTexts)
{
    EXPECT_EQ(line_get_user_name(l), "");
    agent_set_text(&l->dial_number, "5551234");
    EXPECT_EQ(line_get_user_name(l), "5551234") << "without a call the line shows what was dialled";
    EXPECT_EQ(line_get_display_name(l), "");
    // A name of 300 letters comes back as 255 from both look-ups. Once an asserted name is set the
    // two differ: the line's look-up prefers it, the call's keeps to the dialog.
    call *c = current(true, std::string(300, 'x').c_str());
    EXPECT_EQ(line_get_display_name(l).size(), 255u);
    EXPECT_EQ(call_get_display_name(c).size(), 255u);
    c->pai_name = strdup("Alice");
    EXPECT_EQ(line_get_display_name(l), "Alice");
    EXPECT_EQ(call_get_display_name(c).size(), 255u) << "a pending call's name ignores the identity headers";
    EXPECT_EQ(call_get_user_name(c), "2002");

    // A status of 0, where no answer gave a reason, falls back to the same text as 486.
    for (auto [status, text] : std::vector<std::pair<int, std::string>>{
             {404, "VACANT NUMBER"}, {408, "NO ANSWER"}, {484, "PARTIAL DIAL"}, {486, "LINE BUSY"}, {0, "LINE BUSY"}}) {
        l->invite_status = status;
        EXPECT_EQ(busy_display(l), text) << status;
    }
}

TEST_F(LineTexts, NumberChosenByThePendingIndex)
{
    // The current account ends up with two contacts, num and then second, while the other account
    // has one. The rows below can then tell a choice among contacts from a choice among accounts.
    contact *second = contact_create(acc);
    second->id = 1;
    agent_set_text(&second->number, "1002");
    klist_push_back(&acc->contacts, second);
    alias *other = alias_create(g);
    other->i_id = 2;
    contact *theirs = contact_create(other);
    agent_set_text(&theirs->number, "2001");
    klist_push_back(&other->contacts, theirs);
    klist_push_back(&g->aliases, other);
    l->current_alias = acc;
    struct index_case {
        int mul_svr;
        int index;
        contact *want;
    };
    // Without mul_svr the index counts the current account's contacts from 1, so 1 gives num, 2
    // gives second and 3 runs off the end. With mul_svr it selects an account instead: 1 leads to
    // the one with i_id 2 and its first contact, 0 leads nowhere.
    for (const index_case &c : std::vector<index_case>{
             {0, 1, num}, {0, 2, second}, {0, 3, nullptr}, {1, 1, theirs}, {1, 0, nullptr}}) {
        gi_mul_svr = c.mul_svr;
        l->pending_index = c.index;
        EXPECT_EQ(get_contact_by_id(l), c.want) << c.mul_svr << " " << c.index;
    }
    call *p = pending("2002", CALL_HELD);
    // The helper put the call on num. After this change a search by second finds it and a search
    // by num does not, which shows that the call's own contact is what counts.
    p->contact = second;
    EXPECT_EQ(klist_search_ex(&l->pending_calls, second, pending_call_contact_cmp), p);
    EXPECT_EQ(klist_search_ex(&l->pending_calls, num, pending_call_contact_cmp), nullptr);
}

} // namespace
