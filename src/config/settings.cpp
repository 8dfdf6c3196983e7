// settings: see settings.h.
#include "config/settings.h"

// Gives the process-wide settings their values from before start-up or a refresh assigns them.
int64_t seqno_start = -1;
char *vorndir = nullptr;
char *spooldir = nullptr;
int persistfiles = 1;
int persistdlrs = 1;

int default_charcode_text = 0;
int connector_log_names = 0;
char *servername = nullptr;
int64_t maxtotalqueuesize = -1;
int64_t maxtotalqueuesize_soft = -1;
int disable_credits = 0;
char *default_charge = nullptr;
int no_expire = 0;
int refresh_sleep = 0;
// Negative to agree with profiling_enabled starting at 0, since only a threshold >= 0 enables
// profiling.
double profiling_threshold = -1;
int profiling_enabled = 0;
int use_vornuser_credits = 0;
