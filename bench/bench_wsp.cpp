// WAP push: the SMS push of every automatic conversion (header and Service
// Indication of a 100-character text; target under 1 us with no heap use
// but the output's), the provisioning document of a PAP push read and
// compiled (1.5 KB; target under 40 us), and the value-token lookup the
// compiler runs at every character of a provisioning value.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "alloc_count.h"
#include "message/wbxml.h"

namespace {

const char *const kProvisioning = R"(<?xml version="1.0"?>
<!DOCTYPE wap-provisioningdoc PUBLIC "-//WAPFORUM//DTD PROV 1.0//EN" "http://www.wapforum.org/DTD/prov.dtd">
<wap-provisioningdoc version="1.0">
  <characteristic type="BOOTSTRAP">
    <parm name="NAME" value="Example Mobile"/>
  </characteristic>
  <characteristic type="NAPDEF">
    <parm name="NAPID" value="INTERNET"/>
    <parm name="BEARER" value="GSM-GPRS"/>
    <parm name="NAME" value="Example Internet"/>
    <parm name="NAP-ADDRESS" value="internet.example.com"/>
    <parm name="NAP-ADDRTYPE" value="APN"/>
    <characteristic type="NAPAUTHINFO">
      <parm name="AUTHTYPE" value="PAP"/>
      <parm name="AUTHNAME" value="web"/>
    </characteristic>
  </characteristic>
  <characteristic type="PXLOGICAL">
    <parm name="PROXY-ID" value="10.11.12.13"/>
    <parm name="NAME" value="Example Proxy"/>
    <parm name="STARTPAGE" value="http://wap.example.com/"/>
    <characteristic type="PXPHYSICAL">
      <parm name="PHYSICAL-PROXY-ID" value="PROXY 1"/>
      <parm name="PXADDR" value="10.11.12.13"/>
      <parm name="PXADDRTYPE" value="IPV4"/>
      <parm name="TO-NAPID" value="INTERNET"/>
      <characteristic type="PORT">
        <parm name="PORTNBR" value="9201"/>
        <parm name="SERVICE" value="CO-WSP"/>
      </characteristic>
    </characteristic>
  </characteristic>
  <characteristic type="APPLICATION">
    <parm name="APPID" value="w2"/>
    <parm name="TO-PROXY" value="10.11.12.13"/>
    <characteristic type="RESOURCE">
      <parm name="URI" value="http://wap.example.com/"/>
      <parm name="STARTPAGE"/>
    </characteristic>
  </characteristic>
</wap-provisioningdoc>
)";

void BM_SmsPushServiceIndication(benchmark::State &state) {
    wapdata_t *w = wapdata_create2(32);
    w->pushtype = WAP_PUSHTYPE_SI;
    vbuf_append(&w->href, "http://www.example.com/news/today?id=42");
    w->si_desc = strdup(std::string(100, 'n').c_str());
    vbuf_t out;
    vbuf_init3(&out, 512, 512);
    long total_allocs = 0;
    for (auto _ : state) {
        vbuf_truncatehead(&out, vbuf_length(&out));
        counting = true;
        wsp_buildheader_push(&out, 42, WSP_CT_APPL_SIC, nullptr, 0, nullptr, 0, nullptr);
        wap_builddata_push(&out, WBXML_VERSION_1_2, WBXML_PUBLICID_SI, w);
        counting = false;
        benchmark::DoNotOptimize(out.ptr);
        total_allocs += allocations;
        allocations = 0;
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(total_allocs), benchmark::Counter::kAvgIterations);
    vbuf_freeptr(&out);
    wapdata_free(w);
}
BENCHMARK(BM_SmsPushServiceIndication);

// What a PAP push of a provisioning document costs the server: read the
// XML, compile it with its MAC, release the tree.
void BM_ProvisioningParseCompile(benchmark::State &state) {
    wsp_init();
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append(&in, kProvisioning);
    for (auto _ : state) {
        wsp_t *wsp = wsp_parsexml(&in);
        vbuf_append(&wsp->provisioning_pin, WSP_PROVISIONING_PIN_DEFAULT);
        vbuf_truncatehead(&out, vbuf_length(&out));
        wsp_compile(wsp, &out);
        benchmark::DoNotOptimize(out.ptr);
        wsp_free(wsp);
    }
    state.counters["xml_bytes"] = static_cast<double>(vbuf_length(&in));
    state.counters["pdu_bytes"] = static_cast<double>(vbuf_length(&out));
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
}
BENCHMARK(BM_ProvisioningParseCompile);

// The XML reader alone.
void BM_ProvisioningParse(benchmark::State &state) {
    vbuf_t in;
    vbuf_init0(&in);
    vbuf_append(&in, kProvisioning);
    for (auto _ : state) {
        wsp_t *wsp = wsp_parsexml(&in);
        benchmark::DoNotOptimize(wsp);
        wsp_free(wsp);
    }
    vbuf_freeptr(&in);
}
BENCHMARK(BM_ProvisioningParse);

// The compiler alone, on a tree read once.
void BM_ProvisioningCompile(benchmark::State &state) {
    wsp_init();
    vbuf_t in, out;
    vbuf_init0(&in);
    vbuf_init0(&out);
    vbuf_append(&in, kProvisioning);
    wsp_t *wsp = wsp_parsexml(&in);
    vbuf_append(&wsp->provisioning_pin, WSP_PROVISIONING_PIN_DEFAULT);
    for (auto _ : state) {
        vbuf_truncatehead(&out, vbuf_length(&out));
        wsp_compile(wsp, &out);
        benchmark::DoNotOptimize(out.ptr);
    }
    wsp_free(wsp);
    vbuf_freeptr(&in);
    vbuf_freeptr(&out);
}
BENCHMARK(BM_ProvisioningCompile);

// One lookup per position of typical provisioning values: most find
// nothing, some a token.
void BM_FindTokenProvisioningValues(benchmark::State &state) {
    wsp_init();
    const wbxml_symboltable_t *prov = wbxml_findtable(WBXML_NAME_PROV);
    const char *values[] = {"internet.example.com", "HTTP-BASIC,HTTP-DIGEST", "GSM-GPRS",
                            "10.11.12.13",          "Example Internet",       "IPV4"};
    for (auto _ : state) {
        int found = 0;
        for (const char *v : values) {
            const int n = static_cast<int>(strlen(v));
            for (int i = 0; i < n; i++) found += wbxml_findtoken(prov, v + i, n - i) != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindTokenProvisioningValues);

}  // namespace
