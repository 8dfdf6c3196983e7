// answerhold: the answers of a session whose reader goes on reading while
// the store syncs the entries its requests became.
//
// A client is told a message is accepted only once its entry is on the
// disk. Blocking the reader for that sync would put at most one entry of a
// session into each group the store writes; instead the reader takes a slot
// for each request before its intake runs, the intake's save of the new
// entry waits for its group without blocking (answer_slot_take), and the
// reader reads on. Answers are handed to the writer in the order of their
// requests, each once its save ended (a failed one carries the intake's
// result for a save that failed), and an entry becomes visible to the
// serving instances only after its answer was handed on: a report for it
// can never overtake the answer that gave the client its id.
//
// A hold belongs to one reader; its slots are answered by that reader, and
// the saves are finished by the store's thread. Freeing the hold drops the
// answers not yet handed on (their entries still become visible: the
// client sends an unanswered message again, which at-least-once allows)
// and waits for every save it waits for.
#pragma once

struct connectorchild_t;
struct answer_hold_t;
struct answer_slot_t;

// Hands one answer to the session's writer (cc set) or only frees it (cc
// null: the session ended). result: 0 when the request's save is on the
// disk or none waited; else the intake's result for its failed save.
typedef void (*answer_write_t)(connectorchild_t *cc, void *answer, int result);

answer_hold_t *answer_hold_create(connectorchild_t *cc);
void answer_hold_free(answer_hold_t *hold);
// Slots taken and not yet handed on (their answers count against the
// session's bound of answers the writer has still to write).
int answer_hold_size(answer_hold_t *hold);

// Waits until no slot waits for its save and no answer is being handed on:
// for a hold whose own thread answers its slots only afterwards, so that
// every answer is handed on, and its entry published, on that thread.
void answer_hold_wait_saved(answer_hold_t *hold);

// A request's place among the answers; taken in the order of the requests.
answer_slot_t *answer_hold_slot(answer_hold_t *hold);
// Runs the calling thread's intake for the slot: until answer_slot_leave,
// the intake may defer the save of its new entry to it (once).
void answer_slot_enter(answer_slot_t *slot);
void answer_slot_leave(void);
// 1 when the intake left a save to the slot (ended or not): its answer is
// made once the save's result is known.
int answer_slot_deferred(answer_slot_t *slot);
// The request's answer (null: none is written) and how to write it: handed
// on now when nothing is before it and nothing waits, else later.
void answer_hold_answer(answer_slot_t *slot, void *answer, answer_write_t write);

// --- for the queues ------------------------------------------------------------
// The slot the calling thread's intake may defer its new entry's save to,
// taken: null when there is none (or it was taken).
answer_slot_t *answer_slot_take(void);
// The session whose reader took the slot.
connectorchild_t *answer_slot_session(answer_slot_t *slot);
// The slot waits for a save; called before the save starts.
void answer_slot_wait(answer_slot_t *slot);
// The save could not start after all: the answer is as the intake made it.
void answer_slot_unwait(answer_slot_t *slot);
// The save ended. result 0: publish(arg) (may be null) runs after the answer
// was handed on, in the order of the slots; else the answer carries result.
void answer_slot_saved(answer_slot_t *slot, int result, void (*publish)(void *), void *arg);
