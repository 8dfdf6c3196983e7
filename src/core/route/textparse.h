// textparse: two optional intake steps that look into a received text.
//
// PARSEMESSAGE: the connector declares that incoming texts follow a model,
// a sequence of keyword names each ended by the separator character that
// ends its value in the text ("KEYWORD MESSAGE": a word, a blank, the rest).
// The parts of the text become options of the entry. Only options a client
// may set are taken over (ROUTE only with ALLOWROUTE), so a phone's text
// cannot name the user, the queue priority or a system field. Unicode texts
// (UCS-2, UTF-8) are parsed in UTF-8 and a parsed MESSAGE stays UTF-8, so
// no character is lost; other texts are parsed in ISO-8859-1.
//
// AUTOWAPPUSH_IN: a text holding a URL becomes a WAP push Service
// Indication whose link is the URL and whose text is the rest of the
// message.
#pragma once

#include "message/qe.h"
#include "message/qspoption.h"

extern "C" {

struct connectorchild_t;

// Longest keyword name parse_getkeyword keeps.
constexpr int PARSE_KEYWORD_NAME_MAX = 256;
// Longest KEYWORD value connector_parse_message takes.
constexpr int PARSE_KWMAXLEN = 140;

// Applies the connector's PARSEMESSAGE model to the entry.
void connector_parse_message(connectorchild_t *cc, QE *qe);
// Splits text (len bytes, in character code charset: 3 ISO-8859-1, 1 GSM-7
// or 32 UTF-8) by model into options appended to oh.
void parse_message(qsp_oh_t *oh, const char *model, const char *text, int len, int kwmaxlen,
                   int charset);
// Copies the alphanumeric run at model into buf (PARSE_KEYWORD_NAME_MAX + 1
// bytes; longer runs are cut), stores the next character in *sep and
// returns the position after it; null (and *sep NUL) at the end of the
// model.
const char *parse_getkeyword(const char *model, char *buf, char *sep);
// Turns the entry into a WAP push when its text holds a URL.
void connector_autowap(connectorchild_t *cc, QE *qe);

// Exact log texts.
extern const char TEXTPARSE_MSG_MMS_PART[];
extern const char TEXTPARSE_MSG_PARSE[];
extern const char TEXTPARSE_MSG_KEYWORD_SET[];
extern const char TEXTPARSE_MSG_NOT_SETTABLE[];
extern const char TEXTPARSE_MSG_KEYWORD[];
extern const char TEXTPARSE_MSG_MESSAGE[];
extern const char TEXTPARSE_MSG_KW[];
extern const char TEXTPARSE_MSG_MSGTYPE[];
extern const char TEXTPARSE_MSG_URL[];
extern const char TEXTPARSE_MSG_PRE[];
extern const char TEXTPARSE_MSG_POST[];
extern const char TEXTPARSE_MSG_BODY[];

}  // extern "C"
