// A line of the agent tree whose UI texts are kept on its link's send
// queue for the test to read, and a line machine that records the events
// it is given.
#pragma once

#include "agent_fixture.h"

#include <utility>

#include <sys/socket.h>

#include "calls/state.h"
#include "links/uitrans.h"

class LineFixture : public AgentTree {
protected:
    void SetUp() override
    {
        build_tree();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        ASSERT_EQ(ksock_register(&ast_app.sockets, pair[0], nullptr, nullptr, nullptr, l), 0);
        l->ui_sock = pair[0];
    }
    void TearDown() override
    {
        line_state_handle = &default_line_state_handle;
        AgentTree::TearDown();
        close(pair[0]);
        close(pair[1]);
    }
    // The texts queued for the front end since the last call, each checked
    // for its terminating NUL ("T_OB_DTMF 0" of a new call left out).
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        ksock *sock = ksock_find(&ast_app.sockets, l->ui_sock);
        while (send_buf *buf = sock ? static_cast<send_buf *>(klist_pop(&sock->send_queue)) : nullptr) {
            EXPECT_TRUE(buf->len > 0 && buf->data[buf->len - 1] == '\0') << "a text without its NUL";
            std::string t(buf->data, buf->len > 0 ? buf->len - 1 : 0);
            if (t != "T_OB_DTMF 0")
                out.push_back(t);
            send_buf_destroy(buf);
        }
        return out;
    }
    int pair[2] = {-1, -1};
};

// What a recording handler saw when its event was posted.
struct seen_event {
    int event;
    int pending_index;
    std::string input;
    bool operator==(const seen_event &) const = default;
};
inline std::vector<seen_event> g_seen;
inline void PrintTo(const seen_event &e, std::ostream *os)
{
    *os << "{event " << e.event << ", pending_index " << e.pending_index << ", input \"" << e.input << "\"}";
}

template <int E>
int record_event(void *obj)
{
    line *l = static_cast<line *>(obj);
    g_seen.push_back({E, l->pending_index, l->input ? l->input : ""});
    return 0;
}

// Every event number 0 to 52 recorded in the state IDLE-ERROR, which it keeps.
template <int... E>
constexpr std::array<state_op, sizeof...(E) + 1> recording_ops(std::integer_sequence<int, E...>)
{
    return {{{E, record_event<E>, "record_event", LS_IDLE_ERROR}..., STATE_OP_END}};
}
inline const auto kRecordingOps = recording_ops(std::make_integer_sequence<int, 53>());
inline const state_entry kRecordingEntries[] = {{LS_IDLE_ERROR, kRecordingOps.data()}, {-1, nullptr}};
inline const state_handle kRecordingHandle = {kRecordingEntries, nullptr};
