// Fuzz target: MM7, PAP, SI and SL documents from outside, read with and
// without an entry; the input's first line also goes through both date
// readers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "message/mm7read.h"
#include "message/mmstype.h"
#include "message/qe.h"
#include "message/xmldate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *buf = reinterpret_cast<const char *>(data);
    const void *nl = memchr(buf, '\n', size);
    std::string line(
        buf, nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - buf) : size);
    if (line.size() < 200) {
        struct tm tm = {};
        int relative = 0;
        xml_parse_date(line.c_str(), &tm, &relative);
        mm7_parsedate(line.c_str());
    }
    for (int with_entry = 0; with_entry < 2; ++with_entry) {
        parseinfo_t info = {};
        info.qe = with_entry ? qe_create() : nullptr;
        mms_parse_xml(buf, static_cast<int>(size), &info);
        parseinfo_cleanup(&info);
        if (info.mms != nullptr) mms_destroy(info.mms);
        if (info.qe != nullptr) qe_free0(info.qe);
    }
    return 0;
}
