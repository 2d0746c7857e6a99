// Configuration of the phone agent: from the command line, or from the
// store (or the environment) by name.
#include "agent/phone.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "agent/agent.h"
#include "agent/alias.h"
#include "calls/line.h"
#include "root.h"

namespace {

void set_text(char **slot, const char *text)
{
    agent_set_text(slot, text);
}

// Reads the store directly and not through getcfg, so the answer does not depend on
// gi_syscfg_type. An unset or empty value falls back to loopback.
const char *own_ip()
{
    const char *ip = getsyscfg("@eth0_ip");
    return agent_empty(ip) ? "127.0.0.1" : ip;
}

// "host1:5080" gives "host1"; without a colon the whole text is returned, and null gives an empty
// string.
std::string host_part(const char *text)
{
    std::string t = text ? text : "";
    return t.substr(0, t.find(':'));
}

// A path that does not exist counts as no socket, which is how the line loop finds its end.
bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(phone_path(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A path pattern in which one "%d" takes the index (no other conversion).
bool format_path(const char *pattern, int index, std::string &out)
{
    std::string p = pattern;
    size_t at = p.find("%d");
    // "/tmp/vgw%d" with index 3 gives "/tmp/vgw3". Only the first "%d" is replaced and a pattern
    // without one is returned unchanged. Substituting by hand means that other percent signs in a
    // configured path are plain text.
    out = at == std::string::npos ? p : p.substr(0, at) + std::to_string(index) + p.substr(at + 2);
    // On false the text has still been written to out, but the caller must not use it.
    return out.size() <= 127;
}

contact *new_contact(alias *a, const char *number, const char *display, const char *login, const char *passwd,
                     int id)
{
    contact *c = contact_create(a);
    if (!c)
        return nullptr;
    set_text(&c->number, number);
    // Missing optional texts are stored as empty strings and not as null, so a contact from here
    // has all three set; id keeps the number slot it came from.
    set_text(&c->s_display_name, display ? display : "");
    set_text(&c->s_login, login ? login : "");
    set_text(&c->s_passwd, passwd ? passwd : "");
    c->id = id;
    return c;
}

int p2p_contact(alias *a)
{
    // Without dial digits the device is reached by its address, so the own address serves as the
    // number, with no login or password.
    contact *c = new_contact(a, own_ip(), "P2P", "", "", 0);
    if (!c || klist_push_back(&a->contacts, c) != 0) {
        contact_destroy(c);
        return -1;
    }
    // Made current only once the list holds it; on the failure path above the contact is destroyed
    // and must not be referenced.
    a->cur_contact = c;
    return 0;
}

// A key counts as set when it gives a non-empty text.
const char *cfg_set(const std::string &name)
{
    const char *v = getcfg(name.c_str());
    return agent_empty(v) ? nullptr : v;
}

} // namespace

// Type 1 reads the environment and type 2 the store. With another type each key reads as unset,
// and the callers fall back to their defaults.
const char *getcfg(const char *name)
{
    if (gi_syscfg_type == 1)
        return getenv(name);
    if (gi_syscfg_type == 2)
        return getsyscfg(name);
    return nullptr;
}

// ---- from the command line ----

int phone_set_config(phone *ph, const app_options *o)
{
    // The tables every line runs, chosen once for the whole run.
    line_state_handle = line_handle_for_mode(gi_omode);
    if (!agent_empty(o->agent)) {
        set_text(&ph->user_agent, o->agent);
        // The conversion is in place, so it is applied to the phone's own text and not to the
        // option string.
        agent_toupper(ph->user_agent);
    }
    if (o->server)
        set_text(&ph->registrar, o->server);
    if (o->domain)
        set_text(&ph->home_domain, o->domain);
    if (o->proxy)
        set_text(&ph->sip_proxy, o->proxy);
    // Whether stun_server is set later decides in phone_set_timer if registration starts at once
    // or waits for the first STUN answer.
    if (o->stun) {
        set_text(&ph->stun_server, o->stun);
        gi_is_stun = 1;
    } else {
        set_text(&ph->stun_server, nullptr);
    }
    // A forwarded address is both the public address and the switch that keeps phone_set_addr from
    // replacing it. Without the option the text is cleared and phone_set_addr fills it in.
    set_text(&ph->public_addr, o->portfwd);
    ph->portfwd_on = o->portfwd ? 1 : 0;
    ph->sip_port = o->lport ? atoi(o->lport) : 5060;
    // Running with neither server nor proxy is accepted only in peer-to-peer mode. The own address
    // then stands in as registrar, and keep-alives are turned off because there is no remote
    // server to keep a path open to.
    if (!o->server && !o->proxy) {
        if (!gi_p2p) {
            vlog("server not set!");
            return -1;
        }
        set_text(&ph->registrar, own_ip());
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    // Registrar and proxy stand in for each other before the domain is derived, so one of them is
    // enough: a proxy "host1:5080" alone gives the same registrar and the domain "host1".
    if (!ph->registrar)
        set_text(&ph->registrar, ph->sip_proxy);
    if (!ph->sip_proxy)
        set_text(&ph->sip_proxy, ph->registrar);
    if (o->obdproxy)
        set_text(&ph->outbound_proxy, o->obdproxy);
    if (!ph->home_domain && ph->registrar)
        set_text(&ph->home_domain, host_part(ph->registrar).c_str());
    if (o->mwi)
        ph->mwi_on = atoi(o->mwi);

    // The group joins the phone's list only at the very end, so until then each failure path has
    // to destroy it itself.
    group *g = group_create(ph);
    if (!g) {
        vlog("group create error!");
        return -1;
    }
    if (gi_no_ui) {
        line *l = line_create(g);
        set_text(&l->ui_addr, o->ui);
        set_text(&l->ui_cli_addr, "/tmp/.phonectl_cli0");
        // Without front ends there is no socket to discover the line by, so the gateway address
        // has to be given explicitly.
        if (!o->vgw) {
            vlog("no vgw error!");
            line_destroy(l);
            group_destroy(g);
            return -1;
        }
        set_text(&l->vgw_addr, o->vgw);
        klist_push(&g->lines, l);
    } else {
        // Indices are tried upwards until one has no front-end socket, so the sockets have to be
        // numbered without gaps. With /tmp/.phonectl0 and /tmp/.phonectl1 present and no third,
        // two lines with the ids 1 and 2 result.
        for (int n = 0;; n++) {
            std::string vgw, ui;
            // A line is its front end's: its vgw may still be starting, and
            // the line links to it once it listens.
            if (!format_path(o->vgw ? o->vgw : "/tmp/vgw%d", n, vgw) ||
                !format_path(o->ui ? o->ui : "/tmp/.phonectl%d", n, ui) || !is_socket(ui)) {
                vlog("no more line at %d", n);
                break;
            }
            line *l = line_create(g);
            l->id = n + 1;
            set_text(&l->ui_addr, ui.c_str());
            // Only the first two lines take the T.38 setting; for later ones it is 0.
            l->t38 = n < 2 ? gi_t38 : 0;
            set_text(&l->ui_cli_addr, strf("/tmp/.phonectl_cli%d", n).c_str());
            set_text(&l->vgw_addr, vgw.c_str());
            if (klist_push(&g->lines, l) != 0) {
                vlog("insert line error");
                line_destroy(l);
                group_destroy(g);
                return -1;
            }
            ph->line_count = n + 1;
            // A pattern without "%d" names the same path for every index, so the socket test would
            // succeed forever. One line is made and the loop ends.
            if ((o->vgw && !strstr(o->vgw, "%d")) || (o->ui && !strstr(o->ui, "%d")))
                break;
        }
        // A phone without lines has nothing to serve, so the process ends here instead of
        // returning an error.
        if (g->lines.count == 0) {
            vlog("line create error, no line created!");
            exit(255);
        }
    }

    // Until it is pushed to the group's list near the end, the account is not reached by
    // destroying the group, so the failure paths destroy both, account first.
    alias *a = alias_create(g);
    a->i_id = 0;
    alias_media_init(a);
    // The slot becomes the contact's id, so gaps are kept: numbers in slots 0 and 2 give the ids 0
    // and 2. The first number present becomes the current contact.
    for (int k = 0; k < 4; k++) {
        if (!o->numbers[k])
            continue;
        contact *c = new_contact(a, o->numbers[k], o->display_names[k], o->logins[k], o->passwords[k], k);
        if (!c)
            break;
        if (klist_push_back(&a->contacts, c) != 0) {
            vlog("insert alias error");
            contact_destroy(c);
            alias_destroy(a);
            group_destroy(g);
            return -1;
        }
        if (!a->cur_contact)
            a->cur_contact = c;
    }
    if (a->contacts.count == 0) {
        // An account needs at least one contact. Only peer-to-peer mode can supply one by itself,
        // from the own address.
        if (!gi_p2p || p2p_contact(a) != 0) {
            vlog("no dial digits!");
            alias_destroy(a);
            group_destroy(g);
            return -1;
        }
    }
    a->i_call_wait = gi_is_waiting;
    set_text(&a->s_forward_number, o->forward_number ? o->forward_number : "");
    a->i_forward_type = o->forward_type ? atoi(o->forward_type) : 0;
    a->real_expires = atoi(o->expiry ? o->expiry : "300");
    a->subscribe_expires = o->subscribe_expiry ? atoi(o->subscribe_expiry) : 3600;
    // Zero also results from text that is not a number. A SUBSCRIBE with an expiry of 0 would end
    // the subscription, so the default of 3600 seconds takes its place.
    if (a->subscribe_expires == 0)
        a->subscribe_expires = 3600;
    set_text(&a->s_outbound_proxy, o->obdproxy);
    if (ph->registrar)
        set_text(&a->s_server, ph->registrar);
    if (ph->sip_proxy)
        set_text(&a->s_proxy, ph->sip_proxy);
    if (ph->home_domain)
        set_text(&a->s_home_domain, ph->home_domain);
    if (klist_push_back(&g->aliases, a) != 0) {
        vlog("insert alias error");
        alias_destroy(a);
        group_destroy(g);
        return -1;
    }
    // From the push above on, the account belongs to the group, so this failure path destroys the
    // group alone. Adding the group last means that walks over the phone's groups meet it
    // complete.
    if (klist_push(&ph->groups, g) != 0) {
        vlog("push group error");
        group_destroy(g);
        return -1;
    }
    return 0;
}

// ---- from the store or the environment ----

namespace {

// 1: an account was made; 0: index j makes none; -1: the configuration fails.
int build_account(phone *ph, std::vector<group *> &groups, int j)
{
    // The group key is what makes an index exist: without it, or with a group number outside the
    // groups actually created, the index is passed over without failing the configuration.
    const char *gtext = cfg_set(strf("SIP_CONTACT%d_GROUP", j));
    if (!gtext)
        return 0;
    vlog("%s=%s", strf("SIP_CONTACT%d_GROUP", j).c_str(), gtext);
    int gi = atoi(gtext);
    if (gi < 0 || gi >= static_cast<int>(groups.size()))
        return 0;
    const char *disabled = getcfg(strf("SIP_CONTACT%d_DISABLE", j).c_str());
    // Only the exact text "1" disables an account; an unset key or another value leaves it
    // enabled.
    if (disabled && strcmp(disabled, "1") == 0)
        return 0;
    group *g = groups[gi];
    alias *a = alias_create(g);
    // The first slot has no suffix and the others count from 2, so index 0 reads
    // SIP_CONTACT0_LOGIN, then SIP_CONTACT0_LOGIN_2 and so on.
    static const char *const suffix[] = {"", "_2", "_3", "_4"};
    for (int k = 0; k < 4; k++) {
        const char *number = cfg_set(strf("SIP_CONTACT%d_DIAL_DIGITS%s", j, suffix[k]));
        if (!number)
            continue;
        const char *login = getcfg(strf("SIP_CONTACT%d_LOGIN%s", j, suffix[k]).c_str());
        const char *passwd = getcfg(strf("SIP_CONTACT%d_PASSWD%s", j, suffix[k]).c_str());
        contact *c = new_contact(a, number, cfg_set(strf("SIP_CONTACT%d_DISPLAY_NAME%s", j, suffix[k])), login,
                                 passwd, k);
        // Unlike a missing number, failing to build or store a contact is reported as -1, which
        // makes the caller give up the whole configuration.
        if (!c || klist_push_back(&a->contacts, c) != 0) {
            vlog("insert alias error");
            contact_destroy(c);
            alias_destroy(a);
            return -1;
        }
        if (!a->cur_contact)
            a->cur_contact = c;
    }
    // An account without numbers is dropped, but the remaining indices are still read.
    if (a->contacts.count == 0) {
        vlog("no dial digit error!");
        alias_destroy(a);
        return 0;
    }
    const char *server = cfg_set(strf("SIP_CONTACT%d_SERVER", j));
    const char *proxy = cfg_set(strf("SIP_CONTACT%d_PROXY", j));
    // Server and proxy first complete each other within the account. The phone-wide pair is used
    // only when the account names neither, and then both are taken together, so an account never
    // mixes its own server with the global proxy.
    if (!server)
        server = proxy;
    if (!proxy)
        proxy = server;
    if (!server) {
        if (!ph->registrar || !ph->sip_proxy) {
            vlog("alias proxy or server not  set ");
            alias_destroy(a);
            return 0;
        }
        server = ph->registrar;
        proxy = ph->sip_proxy;
    }
    set_text(&a->s_server, server);
    set_text(&a->s_proxy, proxy);
    const char *obp = cfg_set(strf("SIP_CONTACT%d_OUTBOUND_PROXY", j));
    set_text(&a->s_outbound_proxy, obp ? obp : "");
    const char *domain = cfg_set(strf("SIP_CONTACT%d_HOME_DOMAIN", j));
    // The default domain comes from the server chosen above, which may be the account's own, and
    // not from the phone-wide domain.
    set_text(&a->s_home_domain, domain ? domain : host_part(server).c_str());
    const char *ftype = cfg_set(strf("SIP_CONTACT%d_FORWARD_TYPE", j));
    a->i_forward_type = ftype ? atoi(ftype) : 0;
    const char *fnum = cfg_set(strf("SIP_CONTACT%d_FORWARD_NUMBER", j));
    set_text(&a->s_forward_number, fnum ? fnum : "");
    vlog("server:%s domain:%s proxy:%s", a->s_server, a->s_home_domain, a->s_proxy);
    const char *exp = cfg_set(strf("SIP_CONTACT%d_EXPIRED", j));
    a->real_expires = exp ? atoi(exp) : 300;
    const char *sexp = cfg_set(strf("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j));
    a->subscribe_expires = sexp ? atoi(sexp) : 3600;
    if (a->subscribe_expires == 0)
        a->subscribe_expires = 3600;
    a->i_call_wait = gi_is_waiting;
    // Read with getcfg and not cfg_set, so an explicit "0" and also an empty value override the
    // global setting; only an absent key keeps it.
    const char *wait = getcfg(strf("SIP_CONTACT%d_CALL_WAIT", j).c_str());
    if (wait)
        a->i_call_wait = atoi(wait);
    a->i_id = j;
    alias_media_init(a);
    // The account is linked only when complete, so the early returns above can destroy it without
    // taking it out of a list.
    klist_push_back(&g->aliases, a);
    return 1;
}

} // namespace

int phone_set_config_from_syscfg(phone *ph)
{
    const char *v;
    if ((v = cfg_set("SIP_REGISTRAR")))
        set_text(&ph->registrar, v);
    if ((v = cfg_set("SIP_PROXY")))
        set_text(&ph->sip_proxy, v);
    if ((v = cfg_set("SIP_HOME_DOMAIN")))
        set_text(&ph->home_domain, v);
    const char *inband = getcfg("INBAND_DTMF");
    // In-band DTMF set to "1" makes the out-of-band type irrelevant, and the key is then not even
    // read.
    if (!(inband && strcmp(inband, "1") == 0) && (v = getcfg("SIP_OUTBAND_DTMF_TYPE")))
        gi_outband_dtmf_type = atoi(v);
    if ((v = getcfg("DTMF_PAYLOAD_TYPE"))) {
        gi_dtmf_pt = atoi(v);
        // RTP payload types from 96 on are the dynamic range, so a smaller value such as 0 or 95
        // is raised to 96.
        if (gi_dtmf_pt <= 95)
            gi_dtmf_pt = 96;
    }
    ph->mwi_on = (v = getcfg("SIP_MWI")) ? atoi(v) : 0;
    if ((v = getcfg("POUND_KEY_AS_DIGIT")))
        gi_pound_key_as_digit = atoi(v);
    if ((v = getcfg("SIP_P2P_ENABLE")) && strcmp(v, "1") == 0)
        gi_p2p = 1;
    if ((v = getcfg("SIP_VIRTUAL_RB_TONE")) && strcmp(v, "1") == 0)
        gi_virtual_rb_tone = 1;
    if (gi_user_agent && (v = cfg_set("VENID"))) {
        set_text(&ph->user_agent, v);
        agent_toupper(ph->user_agent);
        vlog("user agent: %s", ph->user_agent);
    }
    if ((v = cfg_set("SIP_STUN_SERVER"))) {
        set_text(&ph->stun_server, v);
        gi_is_stun = 1;
    }
    // Has to come after the server key: a traversal method other than "STUN" cancels the server
    // just stored. An unset method leaves it in force.
    if ((v = cfg_set("SIP_NAT_TRAVERSAL")) && strcmp(v, "STUN") != 0) {
        set_text(&ph->stun_server, nullptr);
        gi_is_stun = 0;
    }
    // This has to follow the reading of all three keys and precede the accounts, because
    // build_account falls back to the registrar and proxy completed here.
    if (!ph->registrar && ph->sip_proxy)
        set_text(&ph->registrar, ph->sip_proxy);
    if (!ph->sip_proxy && ph->registrar)
        set_text(&ph->sip_proxy, ph->registrar);
    if (!ph->home_domain && ph->registrar)
        set_text(&ph->home_domain, host_part(ph->registrar).c_str());
    v = cfg_set("SIP_PORTFWD_GW");
    // With the key unset, v is null and clears the address, which phone_set_addr then determines.
    set_text(&ph->public_addr, v);
    ph->portfwd_on = v ? 1 : 0;
    ph->sip_port = (v = cfg_set("SIP_LOCAL_PORT")) ? atoi(v) : 5060;
    vlog("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", ph->public_addr ? ph->public_addr : "", ph->sip_port);
    const char *gnum = cfg_set("SIP_GROUP_NUM");
    if (!gnum) {
        vlog("group num not set!");
        return -1;
    }
    int group_count = atoi(gnum);
    // Holds the groups by configured number while lines and accounts are handed out; the phone's
    // own list gets them only at the end.
    std::vector<group *> groups;
    for (int i = 0; i < group_count; i++) {
        group *g = group_create(ph);
        if (!g)
            break;
        // If a creation fails the loop stops early, which is why later checks compare with
        // groups.size() and not with the configured count.
        groups.push_back(g);
    }
    for (int n = 0;; n++) {
        std::string key = strf("SIP_LINE%d_GROUP", n);
        const char *gtext = cfg_set(key);
        int gi = gtext ? atoi(gtext) : n;
        if (gtext)
            vlog("%s=%s", key.c_str(), gtext);
        if (gi < 0 || gi >= static_cast<int>(groups.size()))
            break;
        line *l = line_create(groups[gi]);
        l->id = n + 1;
        l->t38 = n < 2 ? gi_t38 : 0;
        const char *p = cfg_set(strf("SIP_LINE%d_VGW", n));
        set_text(&l->vgw_addr, p ? p : strf("/tmp/vgw%d", n).c_str());
        p = cfg_set(strf("SIP_LINE%d_UI", n));
        set_text(&l->ui_addr, p ? p : strf("/tmp/.phonectl%d", n).c_str());
        p = cfg_set(strf("SIP_LINE%d_UI_CLI", n));
        set_text(&l->ui_cli_addr, p ? p : strf("/tmp/.phonectl_cli%d", n).c_str());
        vlog("line ui cli%d:%s", n, l->ui_cli_addr);
        klist_push_back(&groups[gi]->lines, l);
    }
    int accounts = 0;
    for (int j = 0; j < 20; j++) {
        int made = build_account(ph, groups, j);
        if (made < 0) {
            // None of the groups is on the phone's list yet, so destroying the phone would not
            // reach them and they have to be destroyed here.
            for (group *g : groups)
                group_destroy(g);
            return -1;
        }
        accounts += made;
    }
    // Peer-to-peer mode works without any configured account: the first group then gets one whose
    // server, proxy and domain are all the own address.
    if (gi_p2p && accounts == 0 && !groups.empty()) {
        alias *a = alias_create(groups[0]);
        if (p2p_contact(a) == 0) {
            set_text(&a->s_server, own_ip());
            set_text(&a->s_proxy, own_ip());
            set_text(&a->s_home_domain, own_ip());
            set_text(&a->s_forward_number, "");
            klist_push_back(&groups[0]->aliases, a);
        } else {
            alias_destroy(a);
        }
        gi_no_keepalive = 0;
        gi_p2p = 2;
    }
    for (group *g : groups) {
        // A group needs both a line to ring and an account to call with. Incomplete ones are
        // destroyed, so the walks of the phone agent meet only groups with at least one of each.
        if (g->lines.count > 0 && g->aliases.count > 0)
            klist_push(&ph->groups, g);
        else
            group_destroy(g);
    }
    return 0;
}
