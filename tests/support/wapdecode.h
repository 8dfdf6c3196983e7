// wapdecode: WAP push bytes read back by decoders that are not ours, for
// every test of WSP and WBXML: tshark's WSP and WBXML dissectors (each push
// the UDP payload of one packet from port 9200 to 2948, written with
// text2pcap) and libwbxml's wbxml2xml.
#pragma once

#include <string>
#include <vector>

namespace wapdecode {

// Whether a program is on the PATH.
bool have_program(const char *name);
// Standard output and error of a shell command.
std::string run(const std::string &cmd);

// One packet as tshark shows it.
struct packet {
    std::string wsp;                // from the WSP layer to the end of the frame
    std::vector<std::string> rows;  // the Rendering column of the WBXML table
};
// Every push decoded in one tshark run (-V -O wsp,wbxml), in order; empty
// when tshark or text2pcap failed.
std::vector<packet> tshark(const std::vector<std::string> &pushes);
// Whether tshark flagged anything in the packet as malformed or an error.
bool malformed(const packet &p);

// The XML wbxml2xml makes of a WBXML document (compact, on one line), with
// the language forced when one is named (OTA for browser settings, whose
// public identifier it does not know); ok false when it refused it (out then
// holds its messages).
struct xml_result {
    bool ok = false;
    std::string out;
};
xml_result wbxml2xml(const std::string &wbxml, const char *language = nullptr);

// Lower-case hex of the bytes, for messages.
std::string hex(const std::string &bytes);

}  // namespace wapdecode
