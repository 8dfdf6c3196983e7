// mmstype: see mmstype.h.
#include "mms/mmstype.h"

extern "C" {

void mms_destroy(mms_t *mms) {
    (void)mms;
}

}  // extern "C"
