// vornstat: prints the state of a running vornd (connectors and their
// instances, database profiles, plug-ins, connector groups, Skein peers)
// as fixed-width tables. A refused query or no answer exits non-zero, so a
// monitor never reads a failure as success.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/version.h"
#include "foundation/log.h"
#include "message/qsp.h"
#include "message/qspoption.h"
#include "protocols/qsp/qspcodec.h"
#include "tools/common/client.h"
#include "tools/vornstat/report.h"

namespace {

// Printed by --help and its aliases, after version_info. The text is separate from the parser, so
// an option added to get_options has to be added here by hand.
constexpr const char *HELP =
    "Syntax:\n"
    "vornstat [options]\n"
    "\n"
    "Options:\n"
    "--host <host>         Server hostname/IP\n"
    "--port <port>         Server port\n"
    "--username <username> Username for authentication\n"
    "--password <password> Password for authentication\n"
    "--db                  Database connections\n"
    "--detailed|-x         Instance information (detailed)\n"
    "--plugin              Plugins\n"
    "--groups              Connector groups\n"
    "--wide                Wide display\n"
    "--entry|-e <name>     Show only the name connector or database profile\n"
    "--client|-c <name>    Show only connections by the given client\n";

// Shared by the whole run: get_options and client_init fill it, main and entry_index add to it,
// and the reports receive a pointer to it.
vornstat_settings_t settings;
// These flags may be combined on the command line; run_report takes the first one set in the order
// db, plugin, groups, skein, and falls back to connectors.
int db = 0, plugin = 0, groups = 0, skein = 0;

// The b and c spellings are optional, and their null test must come first because strcmp needs
// real strings.
bool is(const char *arg, const char *a, const char *b = nullptr, const char *c = nullptr) {
    return strcmp(arg, a) == 0 || (b && strcmp(arg, b) == 0) || (c && strcmp(arg, c) == 0);
}

// Sends one information request and reads its answer: 0 with the answer
// accepted, else the exit status after its message.
int query(int operation, int key, const char *value, qsp_oh_t *answer, bool admin_line) {
    // The request carries an option when value is given and is empty otherwise, which is why
    // callers without a filter pass 0 as the key. It is destroyed as soon as the send returns,
    // whether or not that worked.
    qsp_oh_t request;
    qsp_oh_init(&request, 2);
    if (value != nullptr) qsp_option_add(&request, key, value);
    int sent = qsp_send_operation(client_fb, operation, &request);
    qsp_oh_destroy(&request);
    // This precedes the read, so the admin line appears even when the query then fails.
    if (admin_line) printf(vornstat_msg::ADMIN, settings.isadmin ? "YES" : "NO");
    // A failed send short-circuits the read, so no time is spent waiting for an answer to a
    // request that never went out.
    if (sent != 0 || qsp_read_operation(client_fb, answer) < 0) {
        fputs(vornstat_msg::NO_RESPONSE, stdout);
        return 5;
    }
    // Information answers carry no RETCODE when they succeed.
    int rc = qsp_oh_getint(answer, QSP_KW_RETCODE, 0);
    if (rc == 0) return 0;
    // Code 5 gets the message with the profile name when a name was asked for; without one, the
    // same code falls through to the general message.
    if (operation == QSP_OP_GETDBINFO && rc == 5 && value != nullptr)
        printf(vornstat_msg::DB_NOT_FOUND, value);
    else
        printf(vornstat_msg::OP_FAILED, rc);
    return 6;
}

// INDEX counts the connectors of the full list, so the one --entry names
// is looked up there: the row then shows the INDEX the list shows.
int entry_index(const char *name) {
    // Uses its own answer list so that the one already fetched for the selected entry stays intact
    // for the table. The admin line is switched off because the first query printed it.
    qsp_oh_t list;
    qsp_oh_init(&list, 64);
    int status = query(QSP_OP_GETCONNECTORINFO, 0, nullptr, &list, false);
    if (status == 0) {
        // Position is zero-based, so the fifth connector gives 4. A name that is not in the list
        // gives -1 and the index starts at 0.
        int position = vornstat_connector_position(&list, name);
        settings.first_index = position > 0 ? position : 0;
    }
    qsp_oh_destroy(&list);
    return status;
}

// Runs one report and returns the exit status. The table is written when status is 0; otherwise
// query has already printed its message.
int run_report() {
    qsp_oh_t answer;
    qsp_oh_init(&answer, 64);
    int status;
    if (db) {
        status = query(QSP_OP_GETDBINFO, QSP_KW_DBNAME, settings.selected_entry, &answer, true);
        if (status == 0) vornstat_databases(&answer, &settings, stdout);
    } else if (plugin) {
        status = query(QSP_OP_GETPLUGININFO, 0, nullptr, &answer, false);
        if (status == 0) vornstat_plugins(&answer, &settings, stdout);
    } else if (groups) {
        status = query(QSP_OP_GETGROUPINFO, 0, nullptr, &answer, false);
        if (status == 0) vornstat_groups(&answer, stdout);
    } else if (skein) {
        status = query(QSP_OP_GETSKEININFO, 0, nullptr, &answer, false);
        if (status == 0) vornstat_skein(&answer, stdout);
    } else {
        status = query(QSP_OP_GETCONNECTORINFO, QSP_KW_CONNECTOR, settings.selected_entry, &answer,
                       true);
        // Format 2 has no INDEX column, so the second query is skipped there. Its status replaces
        // the first, and a failed lookup therefore prints no table.
        if (status == 0 && settings.selected_entry != nullptr && settings.format != 2)
            status = entry_index(settings.selected_entry);
        if (status == 0) vornstat_connectors(&answer, &settings, stdout);
    }
    qsp_oh_destroy(&answer);
    return status;
}

}  // namespace

// Returns the index of the first argument that is not an option, or -1 after an unknown option.
// Help, a missing value and a bad format end the process here.
int get_options(int argc, char **argv) {
    int i = 1;
    // Advances i onto the value, and the i++ of the loop then steps past it: with --host at 1, the
    // value is argv[2] and parsing resumes at 3.
    auto need = [&](const char *longname) -> char * {
        if (i + 1 >= argc) {
            printf(client_msg::NEED_ARG, longname);
            exit(1);
        }
        return argv[++i];
    };
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (is(a, "--help", "-help", "-h")) {
            version_info();
            fputs(HELP, stdout);
            exit(0);
        } else if (is(a, "--host", "-host")) {
            char *v = need("--host");
            // Releasing the old value lets the option be repeated without a leak; the variable
            // must hold null or heap memory.
            free(client_host);
            client_host = strdup(v);
        } else if (is(a, "--port", "-port")) {
            client_set_port(need("--port"));
        } else if (is(a, "--username", "-username")) {
            char *v = need("--username");
            free(client_username);
            client_username = strdup(v);
        } else if (is(a, "--password", "-password")) {
            char *v = need("--password");
            free(client_password);
            client_password = strdup(v);
            // v points into argv itself, so the strdup above has to come before this call.
            client_wipe_arg(v);
        } else if (is(a, "--detailed", "-x")) {
            settings.detailed = 1;
        } else if (is(a, "--db", "-db")) {
            db = 1;
        } else if (is(a, "--plugin", "-plugin")) {
            plugin = 1;
        } else if (is(a, "--groups", "-groups")) {
            groups = 1;
        } else if (is(a, "--skein", "-skein")) {
            skein = 1;
        } else if (is(a, "--wide", "-w")) {
            settings.wide = 1;
        } else if (is(a, "--entry", "-e")) {
            // Kept as a pointer into argv, without a copy, which holds because argv lives as long
            // as the process.
            settings.selected_entry = need("--entry");
        } else if (is(a, "--client", "-c")) {
            settings.selected_user = need("--client");
            // The client filter acts on instance lines, and those are printed in detailed mode
            // alone, so this option turns it on.
            settings.detailed = 1;
        } else if (is(a, "--format", "-f")) {
            const char *v = need("--format");
            // After this exact comparison atoi can yield 1 or 2 and nothing else.
            if (strcmp(v, "1") != 0 && strcmp(v, "2") != 0) {
                fputs(vornstat_msg::BAD_FORMAT, stdout);
                exit(1);
            }
            settings.format = atoi(v);
        } else if (is(a, "--nz")) {
            settings.skip_inactive = 1;
        } else if (is(a, "--debug", "-debug")) {
            log_setlevels_values(XLOG_DEBUG, XLOG_DEBUG, XLOG_DEBUG, -1, -1, 0, 0);
            log_set_console(1);
        } else {
            printf(client_msg::INVALID_OPTION, a);
            printf(client_msg::RUN_HELP, "vornstat");
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv) {
    client_log_console();
    logserver_alloc();
    int rc = client_init(argc, argv, &settings.isadmin);
    if (rc < 0) {
        client_exit(client_fb);
        logserver_free();
        // client_init reports failure as a negative number, so -3 becomes exit status 3.
        return -rc;
    }
    // When stdout is no terminal, as in a pipe, the ioctl fails and namewidth keeps its earlier
    // value. The reports read 0 as a request to fit the longest name.
    if (!settings.wide) {
        struct winsize ws {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            settings.namewidth = vornstat_namewidth(ws.ws_col);
    }
    int status = run_report();
    fflush(stdout);
    client_exit(client_fb);
    logserver_free();
    return status;
}
