// smtp_script: a scripted SMTP server for the client tests, on the
// scripted peer of tests/core/support: answers by command word (some used
// once), the commands it saw and the mail DATA collected.
#pragma once
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scriptpeer.h"

// A server's answers by command; DATA collects the mail.
class smtp_script {
public:
    // The script's settings; the peer's threads read them under the lock.
    void set_ehlo(const std::string &reply) {
        std::lock_guard<std::mutex> g(m_);
        ehlo = reply;
    }
    std::string ehlo_reply() {
        std::lock_guard<std::mutex> g(m_);
        return ehlo;
    }
    void answer(const std::string &word, const std::string &reply) {
        std::lock_guard<std::mutex> g(m_);
        answers[word] = reply;
    }
    void set_final(const std::string &reply) {
        std::lock_guard<std::mutex> g(m_);
        final_reply = reply;
    }

    std::string respond(const std::string &line) {
        std::lock_guard<std::mutex> g(m_);
        if (in_data_) {
            if (line == ".") {
                in_data_ = false;
                return final_reply;
            }
            data_ += line + "\n";
            return "";
        }
        std::string word = line.substr(0, line.find_first_of(" :"));
        for (auto &c : word) c = static_cast<char>(toupper(c));
        commands_.push_back(line);
        auto o = once.find(word);
        if (o != once.end()) {
            std::string a = o->second;
            once.erase(o);
            if (word == "DATA" && a.rfind("354", 0) == 0) in_data_ = true;
            return a;
        }
        auto it = answers.find(word);
        if (it != answers.end()) {
            if (word == "DATA" && it->second.rfind("354", 0) == 0) in_data_ = true;
            return it->second;
        }
        if (word == "EHLO") return ehlo;
        if (word == "HELO" || word == "MAIL" || word == "RCPT" || word == "RSET")
            return "250 OK\r\n";
        if (word == "DATA") {
            in_data_ = true;
            return "354 go ahead\r\n";
        }
        if (word == "QUIT") return "221 bye\r\n";
        return "502 not here\r\n";
    }
    void set_once(const std::string &word, const std::string &answer) {
        std::lock_guard<std::mutex> g(m_);
        once.emplace(word, answer);
    }
    int count(const std::string &prefix) {
        int n = 0;
        for (const auto &c : commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::vector<std::string> commands() {
        std::lock_guard<std::mutex> g(m_);
        return commands_;
    }
    std::string data() {
        std::lock_guard<std::mutex> g(m_);
        return data_;
    }
    bool saw(const std::string &prefix) {
        for (const auto &c : commands())
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string first(const std::string &prefix) {
        for (const auto &c : commands())
            if (c.rfind(prefix, 0) == 0) return c;
        return "";
    }

private:
    std::string ehlo = "250-localhost\r\n250 HELP\r\n";
    std::map<std::string, std::string> answers;  // by command word
    // Used once each, before answers, in order per command word.
    std::multimap<std::string, std::string> once;
    std::string final_reply = "250 OK\r\n";
    std::mutex m_;
    bool in_data_ = false;
    std::string data_;
    std::vector<std::string> commands_;
};

// A scripted server with its script; the greeting is a 220.
// The peer is destroyed first: its threads end before the script goes.
struct scripted_t {
    smtp_script script;
    scriptpeer_t peer;
    explicit scripted_t(const std::string &greeting = "220 scripted ESMTP") {
        peer.set_greeting(greeting);
        peer.set_responder([this](const std::string &l) { return script.respond(l); });
    }
};
