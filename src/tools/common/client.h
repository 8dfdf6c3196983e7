// client: start-up and shut-down shared by the network clients (vornsend,
// vornstat): the client.cfg reader, the command line of the tool, one TCP
// connection to the daemon and the login on it, and the exit-code table.
//
// Operators and scripts read what these programs print and their exit
// status, so every text here is exact and a failure never looks like
// success. Everything runs in the main thread.
#pragma once

#include "foundation/io.h"
#include "foundation/vbuftype.h"

struct connectorchild_t;
struct connectorthread_t;

extern "C" {

// Protocol numbers the clients speak (the connector protocol numbers).
constexpr int CLIENT_PROTO_QSP = 1;
constexpr int CLIENT_PROTO_UCP = 4;
constexpr int CLIENT_PROTO_CIMD2 = 6;
constexpr int CLIENT_PROTO_SMPP = 8;
constexpr int CLIENT_PROTO_OIS = 9;
constexpr int CLIENT_PROTO_MM1 = 14;
constexpr int CLIENT_PROTO_EAIF = 15;

// Settings: client.cfg first, then the tool's parser.
extern char *client_host;
extern vbuf_t client_port;
extern char *client_username;
extern char *client_password;
extern int client_protocol;  // 0 until chosen; QSP at connection time
extern int quiet;            // no messages from this module

// The connection to the daemon (null before client_init succeeded).
extern VORNSocket *client_fb;
// Over the SMS-centre protocols: instance 0 of a connector record that no
// configuration describes, owning the connection, and its thread snapshot
// the driver works with (null for QSP and the HTTP protocols).
extern connectorchild_t *client_cc;
extern connectorthread_t *client_ct;

// Supplied by each tool: parses argv after client.cfg was read. Index of
// the first positional argument, or -1 for a bad command line.
int get_options(int argc, char **argv);

// Reads $VORNDIR/client.cfg into the settings: 0, or -1 when it cannot be
// opened (no message: see client_init).
int client_config_read(void);
// Configuration, command line, connection and login. The parser's result
// (>= 0), or -1 .. -5 (the tool exits with minus it). isadmin (may be null)
// receives bit 0 of the QSP LOGON answer's ISADMIN. Without client.cfg the
// command line must name host, port, user name and password, else the
// file's absence is reported on standard error and the result is -4.
int client_init(int argc, char **argv, int *isadmin);
// The tools' log lines (errors and warnings of the file, the drivers and
// the tool) go to standard error, never into the daemon's log files;
// --debug moves them to standard output. A QSP frame cut short is no log
// line here but a failure printed on standard output.
void client_log_console(void);
// Logs off when a connection exists, closes it and frees the settings.
int client_exit(VORNSocket *fb);

// Replaces client_port.
void client_set_port(const char *value);
// Wipes the value of a secret argument in place, so that it does not show
// in the process list.
void client_wipe_arg(char *arg);

}  // extern "C"

// Texts of the module, checked verbatim by the tests.
namespace client_msg {
constexpr const char *CFG_NO_EQUALS = "missing '=' in file `%s' line %d\n";
constexpr const char *CFG_UNKNOWN = "Unknown keyword in file %s line %d: %s\n";
constexpr const char *CFG_NOT_OPEN = "client_config_read: could not open file `%s'\n";
constexpr const char *CFG_OR_OPTIONS =
    "Give HOST, PORT, USERNAME and PASSWORD in that file, or --host, --port, --username and "
    "--password on the command line.\n";
constexpr const char *CFG_READABLE =
    "client_config_read: file `%s' holds a password and is readable by others\n";
constexpr const char *WRONG_ARGUMENTS = "Wrong arguments\n";
constexpr const char *NO_HOST = "Server host missing.\n";
constexpr const char *NO_PORT = "Server port missing.\n";
constexpr const char *NO_CREDENTIALS = "Username and password must be specified.\n";
constexpr const char *NO_CONNECT = "Could not connect to server, errno=%d.\n";
constexpr const char *IS_RUNNING = "Is it running and does it have a connector for me?\n";
constexpr const char *NO_RESPONSE = "No response from server.\n";
constexpr const char *AUTH_FAILED = "Authentication failed.\n";
constexpr const char *NO_ACCESS = "No access to server.\n";
constexpr const char *NO_CREDITS = "Not enough credits.\n";
constexpr const char *UNKNOWN_ERROR = "Unknown error.\n";
constexpr const char *COMM_ERROR = "Communication error.\n";
constexpr const char *ACCESS_DENIED = "Access to server denied.\n";
constexpr const char *NOT_SUPPORTED = "Protocol not supported.\n";
constexpr const char *NEED_ARG = "Option %s requires an argument.\n";
constexpr const char *INVALID_OPTION = "Invalid option %s\n";
constexpr const char *RUN_HELP = "Run \"%s --help\" for more information on options.\n";
}  // namespace client_msg
