#include "runtime/srvtrans.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cstring>

#include <arpa/inet.h>

#include "runtime/sipext.h"
#include "runtime/vlog.h"

namespace {

// What the guard notes on a transaction, in its fifth user pointer: the
// source (address and port, 48 bits) and two flags.
constexpr uint64_t NOTED = 1ull << 62;
constexpr uint64_t COUNTED = 1ull << 63;  // counts against the bound (not exempt)
constexpr uint64_t SOURCE = (1ull << 48) - 1;

uint64_t note_of(const osip_transaction_t *tr) { return reinterpret_cast<uintptr_t>(tr->reserved5); }

void set_note(osip_transaction_t *tr, uint64_t note) { tr->reserved5 = reinterpret_cast<void *>(uintptr_t(note)); }

struct opened_at {
    osip_transaction_t *tr;
    int id;  // the stack's id: a freed and reused address differs
    int64_t at_ms;
};

uint64_t source_key(const sockaddr_in &from)
{
    return uint64_t(ntohl(from.sin_addr.s_addr)) << 16 | ntohs(from.sin_port);
}

bool unanswered(const osip_transaction_t *tr)
{
    if (!tr->last_response)
        return true;
    // A provisional answer does not finish a non-INVITE request; for an
    // INVITE it means the call is being handled (ringing).
    return tr->ctx_type == NIST && tr->last_response->status_code < 200;
}

bool in_list(osip_list_t *list, const osip_transaction_t *tr)
{
    osip_list_iterator_t it;
    for (auto *t = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it)); t;
         t = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (t == tr)
            return true;
    return false;
}

constexpr int64_t WORK_TICK_MS = 1000;

// A branch made unique by its sender: RFC 3261's "z9hG4bK" start.
bool sender_unique(const char *branch) { return branch && strncmp(branch, "z9hG4bK", 7) == 0; }

// A request's key among the parked answers: its top Via branch and
// sent-by, and its method (as the stack matches a request to its server
// transaction). Only a branch made unique by its sender names one request.
std::string repeat_key(osip_via_t *via, const char *method)
{
    const char *branch = vsip_via_branch(via);
    if (!sender_unique(branch) || !method)
        return std::string();
    return std::string(branch) + ' ' + (via->host ? via->host : "") + ':' + (via->port ? via->port : "") + ' ' +
           method;
}

size_t branch_hash(const char *branch) { return std::hash<std::string_view>{}(branch); }

// The noted server transactions of one of the stack's lists (INVITE
// server transactions, or the others): how many, and the hashes of their
// top Via branches.
struct kind_index {
    std::unordered_map<size_t, int> branches;
    int noted = 0;
};

struct parked_answer {
    osip_message_t *answer = nullptr;
    char *host = nullptr;
    int port = 0;
    int64_t until_ms = 0;
    uint64_t note = 0;  // the request's source and whether it counts against the bound
};

void free_parked(parked_answer &p)
{
    osip_message_free(p.answer);
    osip_free(p.host);
}

} // namespace

struct srvtrans_guard {
    ~srvtrans_guard()
    {
        for (auto &[key, p] : parked)
            free_parked(p);
    }
    std::unordered_map<std::string, parked_answer> parked;
    std::deque<std::pair<int64_t, std::string>> parked_by_age;  // (until, key), oldest first
    int64_t parked_scan_ms = 0;
    std::deque<opened_at> by_age;  // oldest first
    std::unordered_map<uint64_t, int> per_source;
    kind_index kinds[2];  // of the stack's INVITE server transactions, of the others
    int noted = 0;
    int ordinary = 0;
    int64_t dropped = 0;
    int64_t unlogged = 0;
    int64_t logged_at_ms = 0;
    bool logged = false;
};

srvtrans_guard *srvtrans_create() { return new srvtrans_guard; }

void srvtrans_destroy(srvtrans_guard *g) { delete g; }

static void count_source(srvtrans_guard *g, uint64_t note)
{
    if (!(note & COUNTED))
        return;
    ++g->per_source[note & SOURCE];
    ++g->ordinary;
}

static void uncount_source(srvtrans_guard *g, uint64_t note)
{
    if (!(note & COUNTED))
        return;
    auto src = g->per_source.find(note & SOURCE);
    if (src != g->per_source.end() && --src->second <= 0)
        g->per_source.erase(src);
    --g->ordinary;
}

// A kept answer goes, and with it its place in its source's bound.
static void unpark(srvtrans_guard *g, std::unordered_map<std::string, parked_answer>::iterator p)
{
    uncount_source(g, p->second.note);
    free_parked(p->second);
    g->parked.erase(p);
}

// Drops the oldest kept answers (entries of replaced ones are skipped)
// while `more` says so.
template <typename More>
static void unpark_oldest(srvtrans_guard *g, More more)
{
    while (!g->parked_by_age.empty() && more(g->parked_by_age.front().first)) {
        auto p = g->parked.find(g->parked_by_age.front().second);
        if (p != g->parked.end() && p->second.until_ms == g->parked_by_age.front().first)
            unpark(g, p);
        g->parked_by_age.pop_front();
    }
}

bool srvtrans_admit(srvtrans_guard *g, const sockaddr_in &from, bool exempt, int64_t now_ms)
{
    if (exempt)
        return true;
    auto src = g->per_source.find(source_key(from));
    int mine = src == g->per_source.end() ? 0 : src->second;
    if (mine < SRVTRANS_PER_SOURCE && g->ordinary < SRVTRANS_ORDINARY_TOTAL)
        return true;
    ++g->dropped;
    ++g->unlogged;
    if (!g->logged || now_ms - g->logged_at_ms >= 1000) {
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        vlog("%lld requests dropped: too many open transactions (last from %s:%d, %d of its own, %d in all)",
             static_cast<long long>(g->unlogged), ip, ntohs(from.sin_port), mine, g->ordinary);
        g->unlogged = 0;
        g->logged_at_ms = now_ms;
        g->logged = true;
    }
    return false;
}

// Notes (step 1) or forgets (step -1) the branch of a server transaction.
static void index_branch(srvtrans_guard *g, const osip_transaction_t *tr, int step)
{
    kind_index &k = g->kinds[tr->ctx_type == IST ? 0 : 1];
    k.noted += step;
    const char *branch = vsip_via_branch(tr->topvia);
    if (!branch)
        return;
    auto at = k.branches.try_emplace(branch_hash(branch), 0).first;
    if ((at->second += step) <= 0)
        k.branches.erase(at);
}

bool srvtrans_may_match(const srvtrans_guard *g, osip_t *osip, osip_message_t *request)
{
    if (!request->cseq || !request->cseq->method)
        return true;
    // The stack looks for INVITE and ACK requests among its INVITE server
    // transactions, for the others among the rest.
    bool invite = strcmp(request->cseq->method, "INVITE") == 0 || strcmp(request->cseq->method, "ACK") == 0;
    const kind_index &k = g->kinds[invite ? 0 : 1];
    osip_list_t *list = invite ? &osip->osip_ist_transactions : &osip->osip_nist_transactions;
    if (k.noted != osip_list_size(list))
        return true;
    osip_via_t *via = nullptr;
    osip_message_get_via(request, 0, &via);
    const char *branch = vsip_via_branch(via);
    return !sender_unique(branch) || k.branches.count(branch_hash(branch)) > 0;
}

void srvtrans_opened(srvtrans_guard *g, osip_transaction_t *tr, const sockaddr_in &from, bool exempt,
                     int64_t now_ms)
{
    uint64_t note = source_key(from) | NOTED | (exempt ? 0 : COUNTED);
    set_note(tr, note);
    index_branch(g, tr, 1);
    g->by_age.push_back({tr, tr->transactionid, now_ms});
    ++g->noted;
    count_source(g, note);
}

bool srvtrans_source(const osip_transaction_t *tr, sockaddr_in *out)
{
    uint64_t note = tr ? note_of(tr) : 0;
    if (!(note & NOTED))
        return false;
    *out = {};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(uint32_t((note & SOURCE) >> 16));
    out->sin_port = htons(uint16_t(note & 0xffff));
    return true;
}

void srvtrans_ended(srvtrans_guard *g, osip_transaction_t *tr)
{
    uint64_t note = note_of(tr);
    if (!(note & NOTED))
        return;
    set_note(tr, 0);
    index_branch(g, tr, -1);
    --g->noted;
    uncount_source(g, note);
}

// Ends `tr` the way the stack ends a transaction whose last timer fired.
static void terminate(srvtrans_guard *g, osip_t *osip, osip_transaction_t *tr)
{
    srvtrans_ended(g, tr);
    bool invite = tr->ctx_type == IST;
    tr->state = invite ? IST_TERMINATED : NIST_TERMINATED;
    int kind = invite ? OSIP_IST_KILL_TRANSACTION : OSIP_NIST_KILL_TRANSACTION;
    if (osip->kill_callbacks[kind]) {
        osip->kill_callbacks[kind](kind, tr);
    } else {
        osip_remove_transaction(osip, tr);
        osip_transaction_free(tr);
    }
}

void srvtrans_expire(srvtrans_guard *g, osip_t *osip, int64_t now_ms, int64_t lifetime_ms)
{
    int ended = 0;
    while (!g->by_age.empty() && g->by_age.front().at_ms + lifetime_ms <= now_ms) {
        opened_at due = g->by_age.front();
        g->by_age.pop_front();
        // Only a transaction still in the stack's lists is looked at: one
        // that has gone may have been freed.
        if (!in_list(&osip->osip_nist_transactions, due.tr) && !in_list(&osip->osip_ist_transactions, due.tr))
            continue;
        if (due.tr->transactionid != due.id || !(note_of(due.tr) & NOTED))
            continue;  // another transaction, or ended already
        if (!unanswered(due.tr))
            continue;  // answered: the stack's timers end it
        terminate(g, osip, due.tr);
        ++ended;
    }
    if (ended)
        vlog("%d unanswered server transactions ended", ended);
}

int64_t srvtrans_next_due(const srvtrans_guard *g, int64_t now_ms, int64_t lifetime_ms)
{
    int64_t at = INT64_MAX;
    if (!g->by_age.empty())
        at = std::min(at, g->by_age.front().at_ms + lifetime_ms);
    if (!g->parked_by_age.empty())
        at = std::min(at, g->parked_by_age.front().first);
    if (g->noted > 0)
        at = std::min(at, g->parked_scan_ms + WORK_TICK_MS);
    if (at == INT64_MAX)
        return -1;
    at = (at + WORK_TICK_MS - 1) / WORK_TICK_MS * WORK_TICK_MS;  // on the next whole second
    return at <= now_ms ? 0 : at - now_ms;
}

void srvtrans_park_finished(srvtrans_guard *g, osip_t *osip, int64_t now_ms, int64_t lifetime_ms)
{
    unpark_oldest(g, [now_ms](int64_t until_ms) { return until_ms <= now_ms; });
    if (now_ms < g->parked_scan_ms + WORK_TICK_MS)
        return;
    g->parked_scan_ms = now_ms;
    std::vector<osip_transaction_t *> finished;
    osip_list_iterator_t it;
    for (osip_list_t *list : {&osip->osip_nist_transactions, &osip->osip_ist_transactions})
        for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it)); tr;
             tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
            if ((note_of(tr) & NOTED) && tr->last_response &&
                (tr->state == NIST_COMPLETED || tr->state == IST_CONFIRMED))
                finished.push_back(tr);
    for (osip_transaction_t *tr : finished) {
        uint64_t note = note_of(tr);
        parked_answer p;
        std::string key;
        if (tr->state == NIST_COMPLETED && tr->orig_request)
            key = repeat_key(tr->topvia, tr->orig_request->sip_method);
        bool kept = !key.empty() && osip_message_clone(tr->last_response, &p.answer) == 0;
        terminate(g, osip, tr);
        if (!kept)
            continue;
        // The kept answer holds the transaction's place in the bound.
        osip_response_get_destination(p.answer, &p.host, &p.port);
        p.until_ms = now_ms + lifetime_ms;
        p.note = note;
        if (auto old = g->parked.find(key); old != g->parked.end())
            unpark(g, old);
        count_source(g, note);
        g->parked.emplace(key, p);
        g->parked_by_age.emplace_back(p.until_ms, key);
        unpark_oldest(g, [g](int64_t) { return g->parked.size() > size_t(SRVTRANS_ORDINARY_TOTAL); });
    }
}

bool srvtrans_repeat_of(srvtrans_guard *g, osip_message_t *request, const sockaddr_in &from,
                        srvtrans_repeat *out)
{
    if (g->parked.empty() || !MSG_IS_REQUEST(request))
        return false;
    osip_via_t *via = nullptr;
    osip_message_get_via(request, 0, &via);
    auto p = g->parked.find(repeat_key(via, request->sip_method));
    if (p == g->parked.end())
        return false;
    bool same_source = (p->second.note & SOURCE) == source_key(from);
    *out = {same_source && p->second.host ? p->second.answer : nullptr, p->second.host, p->second.port};
    return true;
}

int srvtrans_parked(const srvtrans_guard *g) { return int(g->parked.size()); }

int srvtrans_live(const srvtrans_guard *g) { return g->noted; }

int64_t srvtrans_dropped(const srvtrans_guard *g) { return g->dropped; }
