// Chains of challenged call requests and the repeats that answer them.
#include "calls/challenge.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <strings.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "agent/phone.h"
#include "calls/call.h"
#include "sipmsg/sipmsg.h"

namespace {

// Repeats a request that was answered with an authentication challenge, this time with
// credentials, and decides when to stop. Each transaction maps to a chain holding its account, the
// number of repeats so far and the last nonce answered; challenge_resend reads the chain of the
// challenged transaction and stores the next state under the new one. A request is entered by
// challenge_track or brought in with a fallback account. The owner of a transaction must call
// challenge_forget when it ends.
constexpr int kMaxAnswersInARow = 5;

struct chain {
    alias *account;
    int answers;
    std::string nonce;
};

// The keys are bare addresses: an entry left behind after its transaction is freed could be found
// again by a new transaction at the same address.
std::map<osip_transaction_t *, chain> &chains()
{
    static std::map<osip_transaction_t *, chain> all;
    return all;
}

std::string unquoted(const char *text)
{
    std::string s = text ? text : "";
    // Quotes are removed only as a pair, so the quoted and the plain form of a value compare
    // equal.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// The challenge answered: a proxy's before a server's.
osip_www_authenticate_t *first_challenge(osip_message_t *answer)
{
    osip_proxy_authenticate_t *pa = nullptr;
    osip_www_authenticate_t *wa = nullptr;
    osip_message_get_proxy_authenticate(answer, 0, &pa);
    osip_message_get_www_authenticate(answer, 0, &wa);
    return pa ? pa : wa;
}

bool may_answer(phone *ph, const chain &ch, osip_www_authenticate_t *challenge, osip_message_t *sent)
{
    // The first request has 0 answers and its fifth repeat has 5, so a challenge to that fifth
    // repeat is not answered.
    if (ch.answers >= kMaxAnswersInARow) {
        vlog("challenged %d times in a row: not answered", ch.answers);
        return false;
    }
    std::string nonce = unquoted(osip_www_authenticate_get_nonce(challenge));
    bool stale = strcasecmp(unquoted(osip_www_authenticate_get_stale(challenge)).c_str(), "true") == 0;
    // The same nonce again means that the password was not accepted, and repeating would not help.
    // stale=true is the exception: the server objects to the nonce, not to the credentials. The
    // first challenge passes because no nonce is stored yet.
    if (!ch.nonce.empty() && nonce == ch.nonce && !stale) {
        vlog("the same nonce again: the credentials were refused");
        return false;
    }
    // The check is given the request that was sent and not the answer, so nothing the answer says
    // can influence it.
    if (!alias_first_hop_trusted(ph, ch.account, sent)) {
        vlog("challenge from a host that is not the account's server: not answered");
        return false;
    }
    return true;
}

// The repeat is a new transaction and needs its own branch, or its answers would be matched to the
// old one. The Via is cloned, so the sent request keeps its own; z9hG4bK is the prefix SIP
// requires.
void set_new_branch(osip_message_t *msg, osip_message_t *sent)
{
    osip_list_special_free(&msg->vias, (void (*)(void *)) & osip_via_free);
    osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&sent->vias, 0));
    osip_via_t *copy = nullptr;
    if (!via || osip_via_clone(via, &copy) != 0)
        return;
    osip_generic_param_t *branch = nullptr;
    osip_via_param_get_byname(copy, const_cast<char *>("branch"), &branch);
    if (branch) {
        osip_free(branch->gvalue);
        branch->gvalue = osip_strdup(strf("z9hG4bK%u", osip_build_random_number()).c_str());
    }
    osip_list_add(&msg->vias, copy, 0);
}

osip_message_t *repeat_with_credentials(osip_message_t *sent, osip_message_t *answer, alias *a)
{
    contact *num = get_contact_from_msg(answer, a);
    if (!num) {
        vlog("can not get contact");
        return nullptr;
    }
    osip_message_t *msg = nullptr;
    if (osip_message_clone(sent, &msg) != 0)
        return nullptr;
    set_new_branch(msg, sent);
    // Credentials from the earlier attempt are removed, so the repeat carries just the answer to
    // the present challenge.
    osip_list_special_free(&msg->proxy_authorizations, (void (*)(void *)) & osip_proxy_authorization_free);
    osip_list_special_free(&msg->authorizations, (void (*)(void *)) & osip_authorization_free);
    // A repeat takes the next CSeq, 7 becoming 8; challenge_resend copies it into the dialog.
    int cseq = atoi(msg->cseq->number) + 1;
    osip_free(msg->cseq->number);
    msg->cseq->number = osip_strdup(std::to_string(cseq).c_str());
    // Credentials for this request's own method and Request-URI; not
    // cached on the call, so each later request answers its own challenge.
    if (add_challenge_answer(msg, answer, a, nullptr, num) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    osip_message_force_update(msg);  // the clone kept the first request's text
    return msg;
}

} // namespace

void challenge_track(osip_transaction_t *tr, alias *a)
{
    // Tracking a transaction again starts its chain anew, with no answers counted and no nonce.
    if (tr && a)
        chains()[tr] = {a, 0, ""};
}

alias *challenge_account(osip_transaction_t *tr)
{
    auto it = chains().find(tr);
    return it == chains().end() ? nullptr : it->second.account;
}

osip_transaction_t *challenge_resend(phone *ph, osip_transaction_t *tr, osip_message_t *answer, alias *fallback,
                                     call *c)
{
    auto it = chains().find(tr);
    // An untracked transaction starts a chain with the fallback account; if that is null too, the
    // request is not repeated.
    chain ch = it != chains().end() ? it->second : chain{fallback, 0, ""};
    osip_message_t *sent = tr ? tr->orig_request : nullptr;
    osip_www_authenticate_t *challenge = answer ? first_challenge(answer) : nullptr;
    if (!ch.account || !sent || !sent->cseq || !challenge) {
        vlog("No alias found!");
        return nullptr;
    }
    if (!may_answer(ph, ch, challenge, sent))
        return nullptr;
    osip_message_t *msg = repeat_with_credentials(sent, answer, ch.account);
    if (!msg)
        return nullptr;
    // Done before the start, after which msg belongs to the transaction. Without it the dialog's
    // next request would reuse the repeat's number.
    if (c && c->dialog)
        c->dialog->local_cseq = atoi(msg->cseq->number);
    osip_transaction_t *next = agent_transaction_start(ph, tr->ctx_type == ICT ? ICT : NICT, msg);
    if (!next)
        return nullptr;
    vlog("old trans(%p),new trans(%p)", static_cast<void *>(tr), static_cast<void *>(next));
    // The old entry stays in place until challenge_forget; the new one carries the count on, so
    // the limit holds across the whole chain.
    chains()[next] = {ch.account, ch.answers + 1, unquoted(osip_www_authenticate_get_nonce(challenge))};
    return next;
}

void challenge_forget(osip_transaction_t *tr)
{
    chains().erase(tr);
}

void challenge_drop_all()
{
    chains().clear();
}
