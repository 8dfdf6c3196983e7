// mm7_request: a VASP's side of MM7 for the relay tests: a SubmitReq to
// numbers or mail addresses with its content entity, posted over HTTP/1.0
// on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace relaytest {

// The multipart/related body (boundary "BB", SOAP part "<soap1>") of a
// SubmitReq from 4711; each recipient is a Number, or an RFC2822Address
// when it holds '@'. content is the MIME entity of the MMS, its own header
// lines included, ending in CR LF.
inline std::string mm7_submit_req(const std::vector<std::string> &to,
                                  const std::string &content =
                                      "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n"
                                      "--CC\r\nContent-Type: text/plain\r\n\r\nhello\r\n--CC--\r\n",
                                  const std::string &subject = "hi") {
    const std::string ns =
        "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
        "REL-6-MM7-1-4";
    std::string r =
        "<?xml version=\"1.0\"?>\r\n"
        "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<env:Header><mm7:TransactionID xmlns:mm7=\"" +
        ns +
        "\" env:mustUnderstand=\"1\">tx-1</mm7:TransactionID></env:Header>"
        "<env:Body><SubmitReq xmlns=\"" +
        ns +
        "\"><MM7Version>6.8.0</MM7Version>"
        "<SenderIdentification><VASPID>v</VASPID><SenderAddress><Number>4711</"
        "Number></SenderAddress></SenderIdentification><Recipients><To>";
    for (const auto &t : to) {
        const char *tag = t.find('@') != std::string::npos ? "RFC2822Address" : "Number";
        r += std::string("<") + tag + ">" + t + "</" + tag + ">";
    }
    r += "</To></Recipients><Subject>" + subject +
         "</Subject><Content href=\"cid:mms1\"/></SubmitReq></env:Body></env:Envelope>";
    return "--BB\r\nContent-Type: text/xml; charset=utf-8\r\nContent-ID: <soap1>\r\n\r\n" + r +
           "\r\n--BB\r\nContent-ID: <mms1>\r\n" + content + "--BB--\r\n";
}

// One HTTP/1.0 exchange on 127.0.0.1:port: the whole reply, "" when the
// connection failed or was cut before a reply.
inline std::string mm7_post(int port, const std::string &body) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string req =
            "POST /mm7 HTTP/1.0\r\nHost: 127.0.0.1\r\nSOAPAction: \"\"\r\nContent-Type: "
            "multipart/related; boundary=\"BB\"; type=\"text/xml\"; start=\"<soap1>\"\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        size_t sent = 0;
        while (sent < req.size()) {
            ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        while (sent == req.size() && poll(&p, 1, 5000) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return reply;
}

// The StatusCode of an MM7 reply, "" when it has none.
inline std::string mm7_status_code(const std::string &reply) {
    size_t a = reply.find("StatusCode>");
    if (a == std::string::npos) return "";
    a += 11;
    return reply.substr(a, reply.find('<', a) - a);
}

}  // namespace relaytest
