// pb: the phonebooks of QSP users, kept in SQL (tables pb and pbentry of the
// DBPROFILE database). A book of type 1 is shared: everyone reads it, only
// administrators change it. Other books belong to the user who created them:
// a non-administrator reads its own and the shared books and changes only its
// own books and their entries.
#pragma once

#include <cstdint>

#include "message/qspoption.h"

struct DBH;

extern "C" {

// Operations handed over by the QSP server.
constexpr int PB_CREATE = 20;
constexpr int PB_DELETE = 21;
constexpr int PB_ADD = 22;
constexpr int PB_UPDATE = 23;
constexpr int PB_REMOVE = 24;

// QSP return codes: 0 success, 2 missing or malformed argument, 10 not
// permitted, 14 database error or no database.
int pb_action(const qsp_oh_t *oh, int operation, const char *username, int isadmin);
// PBLIST: RETCODE and the books (without PBID) or the entries of one book
// into newoh.
void pb_genlist_to(const qsp_oh_t *oh, const char *username, int isadmin, qsp_oh_t *newoh);
// The type of a book (querytype 1: pbid is a book id; 2: an entry id, the
// type of its book); 0 when nothing is found or for another query type.
int pb_gettype(DBH *dbh, int64_t pbid, int querytype);

}  // extern "C"
