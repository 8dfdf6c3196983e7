// Stand-ins for the queue-entry functions the connector code and its tests
// use, until the queue entry's own implementation (qe.cpp) lands: weak
// definitions that the real ones replace at link time. Everything lives in
// the entry's generic option list here. Delete this file once qe.cpp
// defines these functions.
#include <new>

#include "core/qe.h"

extern "C" {

__attribute__((weak)) QE *qe_create(void) {
    QE *qe = new QE();
    qsp_oh_init(&qe->oh, 0);
    qe->instance = -1;
    qe->deltime = -1;
    qe->endsecs = -1;
    return qe;
}

__attribute__((weak)) void qe_free0(QE *qe) {
    if (qe == nullptr) return;
    qsp_oh_destroy(&qe->oh);
    delete qe;
}

__attribute__((weak)) const char *qe_option_get2(const QE *qe, int key, int *len) {
    if (qe == nullptr) {
        if (len != nullptr) *len = 0;
        return nullptr;
    }
    return qsp_oh_get2(&qe->oh, key, len);
}

__attribute__((weak)) int qe_option_getint(const QE *qe, int key, int def) {
    return qe != nullptr ? qsp_oh_getint(&qe->oh, key, def) : def;
}

__attribute__((weak)) void qe_option_add(QE *qe, int key, const char *text) {
    if (qe != nullptr) qsp_option_add(&qe->oh, key, text);
}

__attribute__((weak)) void qe_option_addint(QE *qe, int key, int value) {
    if (qe != nullptr) qsp_option_addint(&qe->oh, key, value);
}

__attribute__((weak)) const char *qe_id_s(const QE *qe) {
    return qe != nullptr ? qe->id_s : "";
}

__attribute__((weak)) int queuecompare(const void *a, const void *b) {
    if (a == b) return 0;
    return a < b ? -1 : 1;
}

}  // extern "C"
