// plugins: what start-up, refresh and shutdown ask of the plug-in host, the
// named HTTP services and the fork helper.
//
// Least form: no plug-in, service or helper exists yet; every call does
// nothing and reports success.
#pragma once

struct dynconf3_t;

extern "C" {

// The fork helper process (daemon mode only).
int ixohelper_init(void);
void ixohelper_shutdown(void);

// Plug-in definitions: 0 or -1.
int plugin_createall(dynconf3_t *dc3);
// Worker threads of every plug-in: 0 or an error.
int plugins_start(dynconf3_t *dc3);
void plugin_stop_all(void);
void plugin_shutdown(void);
// Calls func with each plug-in's name and number of worker threads.
void plugin_foreach_threads(void (*func)(const char *name, int threads, void *arg), void *arg);

// Named HTTP services.
void services_init(void);
int services_create_all(dynconf3_t *dc3);
void services_stop_all(void);
void services_cleanup(void);

}  // extern "C"
