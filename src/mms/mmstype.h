// mmstype: the MMS message held in memory (an MMS PDU with its body parts).
//
// Only the release entry exists so far: a queue entry that carries an MMS
// body releases it through mms_destroy. The MMS codec fills in the type.
#pragma once

extern "C" {

struct mms_t;

// Releases an MMS body; a missing one is ignored. Releases nothing yet: no
// code builds an mms_t so far.
void mms_destroy(mms_t *mms);

}  // extern "C"
