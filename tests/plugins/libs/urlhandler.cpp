// URL handlers for the host's tests, called by the HTTP API server of an
// incoming HTTP connector.
//   handle_a, handle_ab  reply with their name and the document
//   handle_version       replies HANDLER_VERSION (the library is built twice)
//   handle_submit        takes "user=U&pass=P&to=D" from the parameters,
//                        submits a message to D and answers 202 with its id
//   handle_gate          opens the FIFO "fifo=PATH" names and reads it to its
//                        end before it answers "gate": the test holds the
//                        handler running for as long as it keeps it open
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "message/qsp.h"
#include "message/qspoption.h"
#include "plugins/urlhandler.h"

namespace {

std::string param(const http_plugindata_t *d, const std::string &key) {
    const std::string body = vbuf_notnull(&d->body);
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        std::string item =
            body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

void reply(http_plugindata_t *d, const std::string &text) {
    vbuf_append(&d->reply, text.c_str());
}

}  // namespace

extern "C" {

void handle_a(http_plugindata_t *d) {
    reply(d, "A:" + std::string(vbuf_notnull(&d->document)));
}

void handle_ab(http_plugindata_t *d) {
    reply(d, "AB:" + std::string(vbuf_notnull(&d->document)));
}

void handle_version(http_plugindata_t *d) {
    reply(d, HANDLER_VERSION);
}

void handle_submit(http_plugindata_t *d) {
    if (d->operation == HTTP_OPERATION_HANDLE_DATA) {
        vbuf_append(&d->username, param(d, "user").c_str());
        vbuf_append(&d->password, param(d, "pass").c_str());
        qsp_option_add(d->oh, QSP_KW_DESTADDR, param(d, "to").c_str());
        qsp_option_add(d->oh, QSP_KW_MESSAGE, "from a handler");
        d->status = 200;
        reply(d, "handled\n");
        return;
    }
    d->status = d->status == 0 ? 202 : 500;
    reply(d, "id=" + std::string(d->messageid));
}

void handle_gate(http_plugindata_t *d) {
    const int fd = open(param(d, "fifo").c_str(), O_RDONLY);
    if (fd >= 0) {
        char buf[64];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }
    reply(d, "gate");
}

}  // extern "C"
