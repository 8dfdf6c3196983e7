// readahead: a reader that goes on reading while the entries its requests
// became are synced, for every protocol whose reader answers requests.
//
// The reader thread owns an answer hold (core/queue/answerhold.h). For each
// request it reads, a driver takes the request's place among the answers
// (readahead_slot) before it handles it, lets the intake of the request's
// message leave that message's save to the place (readahead_received), and
// hands its answer over: encoded now (readahead_reply), or, when the save
// is still running, as a maker the hold calls once the save's result is
// known (readahead_reply_later: the answer as accepted, or the refusal of
// a save that failed). Answers leave for the session's writer in request
// order, each once everything before it is on the disk too, so an answer
// still means the entry is stored. Without a hold (the connection state
// machine's loop, a thread that is not the reader) every call falls back
// to the blocking save and the writer's list at once. A session whose one
// thread reads and writes collects its answers in an outbox instead (below).
#pragma once

#include "core/send/connector_send.h"
#include "core/route/intake.h"

struct answer_slot_t;

extern "C" {

// Makes the encoded answer once its request's save ended: result 0 when
// the entry is on the disk, else the intake's result for a save that
// failed. cc is the session; null when it ended (only free then). Returns
// the record to write (null: none); arg is freed by the caller's free.
typedef oppending_t *(*readahead_make_t)(connectorchild_t *cc, void *arg, int result);

// The request's place among the answers of ct's reader; null without a
// hold (then the request is handled and answered as before).
answer_slot_t *readahead_slot(connectorthread_t *ct);
// connector_handle_received for the request of slot: a new entry's save
// may be left to the slot (slot null: saved before this returns).
int readahead_received(answer_slot_t *slot, connectorchild_t *cc, QE *qe, qeid_t *id,
                       vbuf_t *status_info_text);
// 1 when the intake left a save to the slot: the answer must wait for it
// (readahead_reply_later).
int readahead_deferred(answer_slot_t *slot);
// Hands an encoded answer over (taking it; null: nothing to write but the
// slot's turn). Without a slot it goes to the writer at once
// (ct_add_pending). 0, or ct_add_pending's result.
int readahead_reply(connectorthread_t *ct, answer_slot_t *slot, oppending_t *record);
// Hands over an answer made once the slot's save ended: make(cc, arg,
// result), then free_arg(arg), on whichever thread ends the save.
void readahead_reply_later(answer_slot_t *slot, readahead_make_t make, void *arg,
                           void (*free_arg)(void *));
// The slot's request runs its intake through a function of its own (it
// ends in connector_handle_received): enter before, leave after.
void readahead_enter(answer_slot_t *slot);
void readahead_leave(void);

// --- a session whose one thread reads and writes ----------------------------------
// Such a session (QSP) has no writer to hand its answers to. Its thread
// makes an outbox, which gives its ct a hold: the answers of its requests
// collect there in request order, and whenever the thread has nothing more
// to read at once (or before a request that must see them out first) it
// waits for their saves, hands them on itself (so each entry is listed,
// visible to the next request, before its answer leaves) and writes them
// in one write. The thread calls every function below.
struct readahead_outbox_t;

readahead_outbox_t *readahead_outbox_create(connectorthread_t *ct);
// Drops the answers not yet written (their entries stay stored: the client
// sends an unanswered message again) after every save they wait for ended.
void readahead_outbox_free(readahead_outbox_t *box);
// Answers held and not yet written, made or still waiting for the disk.
int readahead_outbox_size(readahead_outbox_t *box);
// Waits until every held answer's save ended, then writes them all on cc's
// connection: 0 (also with nothing to write), or -2 when the write failed
// (the peer took not all of it before the write time-out, or before the
// session was stopped): the connection is then aborted.
int readahead_outbox_flush(readahead_outbox_t *box, connectorchild_t *cc);

}  // extern "C"
