// Per-message connector rules.
//   BM_OutgoingAddresses   source and destination prepared for sending:
//                          3 destination prefix pairs and one substitution
//                          (target 5 us or less).
//   BM_FormatMessage2      160 Latin-1 characters converted for a connector
//                          that carries GSM or UTF-8 (target 10 us).
//   BM_HookWithoutPlugins  a plug-in hook on a connector without plug-ins
//                          (target a few ns; allocs_per_op must be 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/connector/connector.h"
#include "core/connector/connplugin.h"
#include "core/connector/connutil.h"
#include "foundation/charset.h"
#include "policy/accesstype.h"

#include "alloc_count.h"

namespace {

// One substitution that applies ("00" for a leading "+"), standing in for a
// REGEXP_DESTADDR list until the policy module brings real ones.
int one_substitution(const sublist_t *, const char *text, vbuf_t *out) {
    if (text[0] != '+') return 0;
    vbuf_init(out);
    vbuf_append(out, "00");
    vbuf_append(out, text + 1);
    return 1;
}

connector_t *make_connector(const char *name, void (*fill)(connector_settings_t *)) {
    static bool once = [] {
        connector_init();
        return true;
    }();
    (void)once;
    connector_t *c = connector_create(name);
    connector_clear(c, 0);
    connector_settings_t *d = connector_settings_draft(c);
    d->type = CONNECTOR_TYPE_OUTGOING;
    if (fill != nullptr) fill(d);
    connector_settings_publish(c);
    connector_reset_flags(c);
    c->instances.store(1);
    return c;
}

void BM_OutgoingAddresses(benchmark::State &state) {
    policy_overrides.sublist = one_substitution;
    connector_t *c = make_connector("bench_addr", [](connector_settings_t *d) {
        d->replacements = list_create(LISTTYPE_LL, nullptr, prefixpair_free);
        list_insertx(d->replacements, prefixpair_create("0", "+46"));
        list_insertx(d->replacements, prefixpair_create("+4607", "+467"));
        list_insertx(d->replacements, prefixpair_create("+4699", "+4698"));
        d->regexp_destaddr = reinterpret_cast<regsub_t *>(&d->regexp_destaddr);
        d->addressinfo[0][0][1].address = xstrdup("Vorn");
    });
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = qe_create();
    qe_option_add(qe, QSP_KW_DESTADDR, "0701234567");
    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    for (auto _ : state) {
        int rc = connector_getaddresses(cc, qe, &src, &dst);
        benchmark::DoNotOptimize(rc);
    }
    if (strcmp(vbuf_tostring(&dst), "0046701234567") != 0) state.SkipWithError("wrong address");
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free0(qe);
    policy_overrides.sublist = nullptr;
}
BENCHMARK(BM_OutgoingAddresses);

void BM_FormatMessage2(benchmark::State &state) {
    connector_t *c = make_connector("bench_text", nullptr);
    QE *qe = qe_create();
    std::string text;
    for (int i = 0; i < 160; i++) text += static_cast<char>('a' + i % 26);
    text[10] = static_cast<char>(0xe9);  // a Latin-1 letter GSM also has
    vbuf_t out;
    vbuf_init0(&out);
    const int allowed = QSP_ENCODING_GSM_DEFAULT | QSP_ENCODING_UTF8;
    for (auto _ : state) {
        int code = connector_formatmessage2(c, qe, CHARCODE_ISO88591, CHARCODE_GSM7, allowed, 2,
                                            text.data(), static_cast<int>(text.size()), &out);
        benchmark::DoNotOptimize(code);
    }
    vbuf_freeptr(&out);
    qe_free0(qe);
}
BENCHMARK(BM_FormatMessage2);

void BM_HookWithoutPlugins(benchmark::State &state) {
    connector_t *c = make_connector("bench_hook", nullptr);
    connectorchild_t *cc = connector_createchild(c);
    QE *qe = qe_create();
    long total_allocs = 0;
    for (auto _ : state) {
        counting = true;
        int rc = connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr);
        counting = false;
        benchmark::DoNotOptimize(rc);
        total_allocs += allocations;
        allocations = 0;
    }
    state.counters["allocs_per_op"] =
        benchmark::Counter(static_cast<double>(total_allocs), benchmark::Counter::kAvgIterations);
    qe_free0(qe);
}
BENCHMARK(BM_HookWithoutPlugins);

}  // namespace
