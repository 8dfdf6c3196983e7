// vornstat reports. See report.h.
#include "tools/vornstat/report.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/connector/connutil.h"
#include "foundation/pbuf.h"
#include "message/qsp.h"

namespace {

// Walks the live options with a positive key, in answer order.
template <typename F>
void walk(const qsp_oh_t *answer, F f) {
    // A null answer counts as an empty one, so a report prints its heading without rows.
    if (answer == nullptr) return;
    const int n = pbuf_size(&answer->options);
    for (int i = 0; i < n; i++) {
        auto *o = static_cast<const qsp_option_t *>(answer->options.ptr[i]);
        if (o == nullptr || o->key <= 0 || qsp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qsp_option_get2(o, &len);
        // The string is built from pointer and length, so it does not depend on a terminator, and
        // a null value becomes an empty string. Callbacks get the text and integer forms together
        // and use whichever suits the key.
        f(o->key, std::string(v != nullptr ? v : "", v != nullptr ? static_cast<size_t>(len) : 0),
          qsp_option_getint(o, 0));
    }
}

using text_t = std::optional<std::string>;

// Returns a pointer into buf, valid until buf changes or goes away. The low four bits select the
// name and two higher bits add marks: 0x1013 gives the name of state 3 followed by "*!", while a
// low part of 9 to 15 leaves just the marks.
const char *state_text(int state, std::string *buf) {
    // Only the names of the table; a state outside it prints empty.
    int low = state & 0x0f;
    *buf = low <= 8 ? connector_getstatestr(low) : "";
    if (state & 0x10) *buf += "*";
    if (state & 0x1000) *buf += "!";
    return buf->c_str();
}

// The range check keeps numbers outside 1 to 20 away from the lookup and prints them as empty
// text.
const char *protocol_text(int protocol) {
    return protocol > 0 && protocol <= 20 ? connector_getprotocolstr(protocol) : "";
}

// Collects one connector until its row can be written. An unset text_t means the option was not
// sent and its column is left out; maxqueuesize of -1 likewise means no limit was sent. flushed
// says the row has been dealt with, printed that it was really written; the two differ when --nz
// drops it.
struct stats_t {
    int index = 0;
    std::string name;
    text_t type, protocol, state;
    int instances = 0, instances_in_use = 0, maxinstances = 0;
    int queuesize = 0, maxqueuesize = -1;
    text_t q1, q5, q15;
    bool printed = false, flushed = false, had_instances = false;
};

// One instance of the current connector, held until the next instance or connector begins.
// Averages stay as text because the instance line prints them as received.
struct instance_t {
    int index = 0;
    text_t state, remoteip, username, proxy, q1, q5, q15;
    int mode = 0;
};

// Without averages above zero (--nz), whatever its queue holds: a stuck
// queue shows in QSIZE of the full list.
bool inactive(const text_t &a, const text_t &b, const text_t &c) {
    // The threshold follows the two decimals of the table: 0.004 would show as 0.00 and counts as
    // zero, 0.01 counts as activity. A missing average counts as zero too.
    for (const text_t *t : {&a, &b, &c})
        if (*t && atof((*t)->c_str()) > 0.005) return false;
    return true;
}

// A missing average prints nothing at all, not even blanks, so later columns move left.
void print_avgs(FILE *out, const text_t &a, const text_t &b, const text_t &c) {
    if (a) fprintf(out, "%7.2f ", atof(a->c_str()));
    if (b) fprintf(out, "%7.2f ", atof(b->c_str()));
    if (c) fprintf(out, "%7.2f", atof(c->c_str()));
}

}  // namespace

// Clamps the name column between 14 and 30: 80 columns give 14, 90 give 24, and from 96 on the
// result stays at 30.
int vornstat_namewidth(int columns) {
    int w = columns - 66;
    if (w > 30) w = 30;
    if (w < 14) w = 14;
    return w;
}

// Returns the zero-based position of the first exact, case-sensitive match, or -1 when there is
// none. It counts CONNECTOR options the same way vornstat_connectors numbers its rows, and the two
// must stay in step.
int vornstat_connector_position(const qsp_oh_t *answer, const char *name) {
    int count = 0, found = -1;
    walk(answer, [&](int key, const std::string &v, int) {
        if (key != QSP_KW_CONNECTOR) return;
        if (found < 0 && v == name) found = count;
        count++;
    });
    return found;
}

// The answer is a flat list in which a CONNECTOR option opens a connector and an INSTANCE option
// opens an instance under it. Since the row's fields follow the name, the row is held back until
// the first instance, the next connector or the end of the list.
void vornstat_connectors(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out) {
    int width = s->namewidth;
    // Width 0 asks for a fit to the longest name, at the cost of an extra pass over the answer
    // before the heading can be printed.
    if (width == 0) {
        size_t longest = 0;
        walk(answer, [&](int key, const std::string &v, int) {
            if (key == QSP_KW_CONNECTOR && v.size() > longest) longest = v.size();
        });
        width = static_cast<int>(longest) + 1;
    }
    fprintf(out, s->format == 2 ? vornstat_msg::HEADER2 : vornstat_msg::HEADER1, width, width,
            "NAME");
    std::optional<stats_t> conn;
    std::optional<instance_t> inst;
    // Starts above 0 when a single entry was looked up in the full list, so its row carries the
    // same index as there.
    int count = s->first_index;

    auto flushrow = [&] {
        if (!conn || conn->flushed) return;
        // Set before the --nz test, so a connector that is dropped is not looked at again on the
        // next call.
        conn->flushed = true;
        stats_t &c = *conn;
        if (s->skip_inactive && inactive(c.q1, c.q5, c.q15)) return;
        c.printed = true;
        // The width is given twice, as minimum and as maximum: with 14, shorter names are padded
        // and longer ones cut to 14 bytes.
        fprintf(out, "%-*.*s ", width, width, c.name.c_str());
        if (s->format != 2) fprintf(out, "%5d ", c.index);
        if (c.type) fprintf(out, "%-4.4s ", c.type->c_str());
        if (c.protocol) fprintf(out, "%-5.5s ", c.protocol->c_str());
        fprintf(out, "%4d ", c.instances);
        if (s->format == 2) fprintf(out, "%5d ", c.instances_in_use);
        fprintf(out, "%4d ", c.maxinstances);
        if (c.state) fprintf(out, "%-6.6s ", c.state->c_str());
        // With a limit the cell reads like 3/100, without one it is the bare queue size; both use
        // six places to keep the columns aligned.
        if (c.maxqueuesize >= 0) {
            char q[32];
            snprintf(q, sizeof q, "%d/%d", c.queuesize, c.maxqueuesize);
            fprintf(out, "%6s ", q);
        } else {
            fprintf(out, "%6d ", c.queuesize);
        }
        print_avgs(out, c.q1, c.q5, c.q15);
        fputc('\n', out);
    };
    auto flushinstance = [&] {
        if (!inst) return;
        // Copying and resetting first means the early returns below cannot leave an old instance
        // behind to be printed again.
        instance_t i = *inst;
        inst.reset();
        if (!s->detailed) return;
        // With a client filter, an instance that sent no username is dropped as well.
        if (s->selected_user && (!i.username || *i.username != s->selected_user)) return;
        if (s->skip_inactive && inactive(i.q1, i.q5, i.q15)) return;
        // The index arrives counted from 0 and is shown from 1, so instance 0 prints as 1.
        fprintf(out, "Instance: %d", i.index + 1);
        fprintf(out, ", state: %s", i.state ? i.state->c_str() : "");
        if (i.mode == 1)
            fputs(", MODE: TX", out);
        else if (i.mode == 2)
            fputs(", MODE: RX", out);
        else if (i.mode == 3)
            fputs(", MODE: TRX", out);
        if (i.remoteip) fprintf(out, ", IP: %s", i.remoteip->c_str());
        if (i.username) fprintf(out, ", username: %s", i.username->c_str());
        if (i.proxy) fprintf(out, ", proxy: %s", i.proxy->c_str());
        // The one-minute slot decides whether the mps part appears; the other two fall back to
        // empty text.
        if (i.q1)
            fprintf(out, ", mps: %s %s %s", i.q1->c_str(), i.q5 ? i.q5->c_str() : "",
                    i.q15 ? i.q15->c_str() : "");
        fputc('\n', out);
    };
    // Closing the instance first cannot put it above its row, because the INSTANCE case wrote the
    // row before opening it. The no-instances note needs a printed row, so a connector dropped by
    // --nz leaves no stray note.
    auto endconnector = [&] {
        flushinstance();
        flushrow();
        if (conn && s->detailed && conn->printed && !conn->had_instances)
            fputs(vornstat_msg::NO_INSTANCES, out);
    };

    walk(answer, [&](int key, const std::string &v, int n) {
        std::string buf;
        // Keys that open a record are handled here and return; the second switch sorts the
        // remaining keys into whichever record is open.
        switch (key) {
            case QSP_KW_CONNECTOR:
                endconnector();
                conn.emplace();
                // The count advances for connectors that --nz hides later, so the visible rows
                // keep the index of the full list.
                conn->index = count++;
                conn->name = v;
                return;
            case QSP_KW_INSTANCE:
                if (!conn) return;
                // At the first instance this writes the connector row above it. For later
                // instances it does nothing, and flushinstance prints the previous one.
                flushrow();
                flushinstance();
                conn->had_instances = true;
                inst.emplace();
                inst->index = n;
                return;
            default:
                break;
        }
        // Options ahead of the first connector have no record to go to and are ignored.
        if (!conn) return;
        stats_t &c = *conn;
        switch (key) {
            case QSP_KW_TYPE:
                // Once an instance is open, a TYPE no longer touches the connector, whose row is
                // already out. The same guard protects the numeric fields below.
                if (!inst) c.type = n == 1 ? "IN" : n == 2 ? "OUT" : "UNK";
                break;
            case QSP_KW_PROTOCOL:
                if (!inst) c.protocol = protocol_text(n);
                break;
            case QSP_KW_INSTANCES:
                if (!inst) c.instances = n;
                break;
            case QSP_KW_INSTANCES_INUSE:
                if (!inst) c.instances_in_use = n;
                break;
            case QSP_KW_MAXINSTANCES:
                if (!inst) c.maxinstances = n;
                break;
            case QSP_KW_QUEUESIZE:
                if (!inst) c.queuesize = n;
                break;
            case QSP_KW_MAXQUEUESIZE:
                if (!inst) c.maxqueuesize = n;
                break;
            // State and averages occur at both levels and go to the open instance, or else to the
            // connector. The assignment copies the text, so buf may end with this callback.
            case QSP_KW_STATE:
                (inst ? inst->state : c.state) = state_text(n, &buf);
                break;
            case QSP_KW_QSTATS1:
                (inst ? inst->q1 : c.q1) = v;
                break;
            case QSP_KW_QSTATS5:
                (inst ? inst->q5 : c.q5) = v;
                break;
            case QSP_KW_QSTATS15:
                (inst ? inst->q15 : c.q15) = v;
                break;
            case QSP_KW_USERNAME:
                // Username, address, mode and proxy belong to instances; without an open one they
                // are dropped.
                if (inst) inst->username = v;
                break;
            case QSP_KW_REMOTEIP:
                if (inst) inst->remoteip = v;
                break;
            case QSP_KW_MODE:
                if (inst) inst->mode = n;
                break;
            case QSP_KW_PROXY:
                if (inst) inst->proxy = v;
                break;
            default:
                break;
        }
    });
    // No further CONNECTOR option follows the last record, so it has to be closed by hand.
    endconnector();
}

// Works like the connector report, with NAME opening a profile, but applies neither the --nz nor
// the client filter. INDEX counts the profiles within this answer, from 0.
void vornstat_databases(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out) {
    int width = s->namewidth;
    if (width == 0) {
        size_t longest = 0;
        walk(answer, [&](int key, const std::string &v, int) {
            if (key == QSP_KW_NAME && v.size() > longest) longest = v.size();
        });
        width = static_cast<int>(longest) + 1;
    }
    fprintf(out, vornstat_msg::DB_HEADER, width, width, "NAME", "INDEX", "TYPE", "DBNAME");
    struct profile_t {
        int index = 0;
        std::string name, type, dbname;
        int instances = 0;
        bool flushed = false, had_instances = false;
    };
    std::optional<profile_t> p;
    int count = 0;
    bool in_instance = false;
    int instno = 0;
    text_t inststate;
    auto flushinstance = [&] {
        if (!in_instance) return;
        in_instance = false;
        if (s->detailed)
            fprintf(out, "Instance: %d, state: %s\n", instno, inststate ? inststate->c_str() : "");
        // Cleared even when nothing was printed, or the next instance without a STATE would
        // inherit this one.
        inststate.reset();
    };
    auto flushrow = [&] {
        if (!p || p->flushed) return;
        p->flushed = true;
        fprintf(out, "%-*.*s ", width, width, p->name.c_str());
        // Profiles have no state of their own here, so the last column is filled with blanks.
        fprintf(out, "%5d %-10.10s %-8.8s %4d %-6.6s \n", p->index, p->type.c_str(),
                p->dbname.c_str(), p->instances, "");
    };
    auto endprofile = [&] {
        flushinstance();
        flushrow();
        // Here the row is never filtered out, so the note needs no check that it was printed.
        if (p && s->detailed && !p->had_instances) fputs(vornstat_msg::NO_INSTANCES, out);
    };
    walk(answer, [&](int key, const std::string &v, int n) {
        if (key == QSP_KW_NAME) {
            endprofile();
            p.emplace();
            p->index = count++;
            p->name = v;
            return;
        }
        if (!p) return;
        switch (key) {
            case QSP_KW_TYPE:
                // Taken as text, unlike the connector report, which maps a number to a word.
                if (!in_instance) p->type = v;
                break;
            case QSP_KW_DBNAME:
                if (!in_instance) p->dbname = v;
                break;
            case QSP_KW_INSTANCES:
                if (!in_instance) p->instances = n;
                break;
            case QSP_KW_INSTANCE:
                flushrow();
                flushinstance();
                p->had_instances = true;
                in_instance = true;
                // Shown as received, without the 1 that the connector report adds.
                instno = n;
                break;
            case QSP_KW_STATE:
                // Database instances have their own three state names; other numbers print empty,
                // and a STATE outside an instance is ignored.
                if (in_instance)
                    inststate = n == 0 ? "DEAD" : n == 1 ? "BOUND" : n == 2 ? "ERROR" : "";
                break;
            default:
                break;
        }
    });
    endprofile();
}

// Plug-in names are padded to the longest and never cut, and namewidth plays no part. Instance
// lines appear in detailed mode, but the instances are tracked regardless, so that their options
// do not end up in the plug-in row.
void vornstat_plugins(const qsp_oh_t *answer, const vornstat_settings_t *s, FILE *out) {
    // Starts at 4, the length of the heading NAME, so that the column is at least as wide as its
    // title.
    size_t longest = 4;
    walk(answer, [&](int key, const std::string &v, int) {
        if (key == QSP_KW_NAME && v.size() > longest) longest = v.size();
    });
    const int width = static_cast<int>(longest);
    fprintf(out, vornstat_msg::PLUGIN_HEADER, width, "NAME");
    struct plugin_t {
        std::string name;
        int instances = 0, queuesize = 0;
        text_t q1, q5, q15;
        bool flushed = false;
    };
    std::optional<plugin_t> p;
    bool in_instance = false;
    int instno = 0;
    text_t client;
    auto flushinstance = [&] {
        if (!in_instance) return;
        in_instance = false;
        if (s->detailed) {
            fprintf(out, " Instance %d", instno);
            if (client) fprintf(out, ", client %s", client->c_str());
            fputc('\n', out);
        }
        // Forgets the client name so that an idle instance following this one does not show it.
        client.reset();
    };
    auto flushrow = [&] {
        if (!p || p->flushed) return;
        p->flushed = true;
        fprintf(out, "%-*s  %4d %5d ", width, p->name.c_str(), p->instances, p->queuesize);
        print_avgs(out, p->q1, p->q5, p->q15);
        fputc('\n', out);
    };
    walk(answer, [&](int key, const std::string &v, int n) {
        if (key == QSP_KW_NAME) {
            // An open instance implies that the row is already written, so this order keeps
            // instance lines below their plug-in.
            flushinstance();
            flushrow();
            p.emplace();
            p->name = v;
            return;
        }
        if (!p) return;
        switch (key) {
            case QSP_KW_INSTANCES:
                if (!in_instance) p->instances = n;
                break;
            case QSP_KW_QUEUESIZE:
                if (!in_instance) p->queuesize = n;
                break;
            case QSP_KW_QSTATS1:
                // The row is flushed when the first instance opens, so averages that follow belong
                // to instances and are left out.
                if (!p->flushed) p->q1 = v;
                break;
            case QSP_KW_QSTATS5:
                if (!p->flushed) p->q5 = v;
                break;
            case QSP_KW_QSTATS15:
                if (!p->flushed) p->q15 = v;
                break;
            case QSP_KW_INSTANCE:
                flushrow();
                flushinstance();
                in_instance = true;
                instno = n;
                break;
            case QSP_KW_CONNECTORNAME:
                if (in_instance) client = v;
                break;
            default:
                break;
        }
    });
    // Closes the last plug-in, which has no NAME after it.
    flushinstance();
    flushrow();
}

// Each group becomes one line with its members joined by commas. The line is built when the group
// ends, because weights are shown depending on the type, and so TYPE may come before or after the
// members.
void vornstat_groups(const qsp_oh_t *answer, FILE *out) {
    size_t longest = 4;
    walk(answer, [&](int key, const std::string &v, int) {
        if (key == QSP_KW_NAME && v.size() > longest) longest = v.size();
    });
    const int width = static_cast<int>(longest);
    fprintf(out, vornstat_msg::GROUP_HEADER, width, "NAME");
    struct member_t {
        std::string connector;
        int weight = 1;
    };
    struct group_t {
        std::string name;
        // -1 stands for a missing or unreadable type and prints as an empty column.
        int type = -1;
        std::vector<member_t> members;
    };
    std::optional<group_t> g;
    auto flush = [&] {
        if (!g) return;
        const char *type = g->type == 0 ? "LB" : g->type == 1 ? "FAILOVER" : "";
        std::string members;
        for (const member_t &m : g->members) {
            if (!members.empty()) members += ", ";
            members += m.connector;
            // Weights appear for load-balancing groups alone: members a and b with weights 2 and 1
            // read "a:2, b:1", while a failover group reads "a, b".
            if (g->type == 0) members += ":" + std::to_string(m.weight);
        }
        fprintf(out, vornstat_msg::GROUP_LINE, width, g->name.c_str(), type, members.c_str());
        g.reset();
    };
    walk(answer, [&](int key, const std::string &v, int) {
        if (key == QSP_KW_NAME) {
            flush();
            g.emplace();
            g->name = v;
            return;
        }
        if (!g) return;
        switch (key) {
            case QSP_KW_TYPE: {
                char *end = nullptr;
                long t = strtol(v.c_str(), &end, 10);
                // The whole text must be a number: "1" gives 1, while "1x" or an empty value gives
                // -1.
                g->type = (end != v.c_str() && *end == '\0') ? static_cast<int>(t) : -1;
                break;
            }
            case QSP_KW_INSTANCE:
                // Opens a member with an empty name and weight 1; the CONNECTORNAME and PRIORITY
                // options that follow fill in the last member added.
                g->members.emplace_back();
                break;
            case QSP_KW_CONNECTORNAME:
                if (!g->members.empty()) g->members.back().connector = v;
                break;
            case QSP_KW_PRIORITY:
                if (!g->members.empty()) {
                    char *end = nullptr;
                    long w = strtol(v.c_str(), &end, 10);
                    g->members.back().weight =
                        (end != v.c_str() && *end == '\0') ? static_cast<int>(w) : 1;
                }
                break;
            default:
                break;
        }
    });
    flush();
}

// Two passes: the first finds out whether an address is present and how wide the column must be,
// the second prints. In the second pass, options up to the first INSTANCES describe the local node
// and later ones its peers.
void vornstat_skein(const qsp_oh_t *answer, FILE *out) {
    size_t longest = 0;
    bool configured = false;
    walk(answer, [&](int key, const std::string &v, int) {
        if (key == QSP_KW_ADDRESS) {
            configured = true;
            if (v.size() > longest) longest = v.size();
        }
    });
    if (!configured) {
        fputs(vornstat_msg::SKEIN_NONE, out);
        return;
    }
    const int width = static_cast<int>(longest) + 1;
    struct peer_t {
        int id = 0;
        std::string address, state, mode;
        // Kept optional because an absent delay prints as "never", whereas 0 is a real value and
        // prints as "0 seconds".
        std::optional<long> delay;
    };
    std::optional<peer_t> peer;
    int own_id = 0;
    std::string own_address;
    // Marks the switch from the local node to the peers; ID and ADDRESS change their meaning with
    // it.
    bool header = false;
    auto flush = [&] {
        if (!peer) return;
        std::string delay;
        char buf[48];
        if (!peer->delay) {
            delay = "never";
        } else {
            long d = *peer->delay;
            // A larger unit is used only beyond two of it, and the division drops the remainder:
            // 7200 prints as 120 minutes, 7201 as 2 hours, and 172800 still as 48 hours.
            if (d > 172800)
                snprintf(buf, sizeof buf, "%ld days", d / 86400);
            else if (d > 7200)
                snprintf(buf, sizeof buf, "%ld hours", d / 3600);
            else if (d > 120)
                snprintf(buf, sizeof buf, "%ld minutes", d / 60);
            else
                snprintf(buf, sizeof buf, "%ld second%s", d, d == 1 ? "" : "s");
            delay = buf;
        }
        fprintf(out, vornstat_msg::SKEIN_LINE, peer->id, width, peer->address.c_str(),
                peer->state.c_str(), peer->mode.c_str(), delay.c_str());
        peer.reset();
    };
    walk(answer, [&](int key, const std::string &v, int n) {
        switch (key) {
            case QSP_KW_ID:
                if (!header) {
                    own_id = n;
                } else {
                    // A new ID ends the previous peer, so its line is written before the record is
                    // replaced.
                    flush();
                    peer.emplace();
                    peer->id = n;
                }
                break;
            case QSP_KW_ADDRESS:
                // After the heading, an address without an open peer is dropped and does not
                // overwrite the local one.
                if (peer)
                    peer->address = v;
                else if (!header)
                    own_address = v;
                break;
            case QSP_KW_INSTANCES:
                // The first INSTANCES prints the local line and the heading; repeats are ignored
                // so that the heading appears once.
                if (header) break;
                header = true;
                fprintf(out, vornstat_msg::SKEIN_RUNNING, own_id, own_address.c_str(), n,
                        n == 1 ? "" : "s");
                fprintf(out, vornstat_msg::SKEIN_HEADER, "ID", width, "URL", "STATE", "CRYPTO");
                break;
            case QSP_KW_STATE:
                if (peer) peer->state = v;
                break;
            case 225:
                // Parsed from the text as a long, so the value is not squeezed through the int
                // form that walk also passes.
                if (peer) peer->delay = strtol(v.c_str(), nullptr, 10);
                break;
            case QSP_KW_MODE:
                if (peer) peer->mode = v;
                break;
            default:
                break;
        }
    });
    // Writes the last peer, as no ID follows to do it.
    flush();
}
