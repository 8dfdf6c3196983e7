#!/usr/bin/env node
// SMPP relay load driver: clients bind to vornd's incoming SMPP connector
// and submit as fast as their windows allow (or at a set rate); an SMPP
// server sink stands in for the SMS centre of the outgoing connector. Each
// text carries its send time on the monotonic clock, which every process of
// the machine shares, so the sink measures submit-to-sink latency.
//
// Prints messages per second (first submit to last arrival), latency p50 and
// p99, vornd's CPU seconds (user + system) over the run, and duplicates.
// Exit status 0 when every message that got status 0 arrived at the sink.
//
//   node relay.js --vornd build/release/src/daemon/vornd [--cpus 0-1]
//                 --count 100000 --binds 8 --window 100 [--rate 0]
//                 [--client-procs 2] [--sink-procs 2] [--receipts]
//                 [--idwindow 1000] [--lists] [--policy] [--routing 1000] [--sat]
//                 [--save-smscids] [--qe-service URL] [--service-instances N] [--parts N]
//                 [--http-plugin N] [--http-out] [--messages-per-request N]
//   node relay.js --port 2775 --sink-port 2776 --vornd-pid PID ...   (a daemon
//                 already running with such a configuration)
//
// --policy adds a THROTTLE_IN section keyed by source address and FLOOD on
// the incoming connector, sized so that every message passes both.
//
// --idwindow sets the daemon's IDWINDOW (default here 1000). The daemon's own
// default, 1, writes and fsyncs the message-id counter file once per message,
// which on its own caps the relay at a few thousand messages a second; a
// window of N makes it one fsync per N ids, at the price of skipping up to N
// ids after a restart. Only with --vornd (a running daemon keeps its own).
//
// --save-smscids keeps every message in the keyword store: SAVE_SMSCIDS_IN
// on the incoming connector (an entry at routing) and SAVE_SMSCIDS_OUT on
// the outgoing one (the SMS centre's id added at its answer). Only with
// --vornd.
//
// --sat sends every message from a source-address translation pool
// (SATPOOL_CREATE on the outgoing connector, 10000 addresses, its entries
// kept in the LevelDB store): one entry per destination, created at the
// first message and renewed by the others. Only with --vornd.
//
// --lists gives the daemon address rules that every message passes through
// without being stopped: a connector and a general BLACKLIST of 10000
// entries each (an exact run and a pattern) and two REGEXP_DESTADDR_IN
// commands, to compare with a run without them. Only with --vornd.
//
// --http-plugin N puts an HTTP-language plug-in with N instances on the
// incoming connector: every message is first posted to before_receive of
// the node endpoint tests/peers/httpecho (started here, not pinned, its
// records off), which accepts it; it answers the other functions with 404,
// so the plug-in calls only before_receive. Only with --vornd.
//
// --qe-service URL keeps the queues in a storage service at URL (a SERVICE
// section named by BACKEND_QE, INSTANCES --service-instances, default 4),
// e.g. tests/support/qeservice/qeservice.js started on a core of its own.
// Only with --vornd.
//
// --parts N sends every message as N concatenated parts (16-bit reference)
// to an incoming connector with MERGE_IN, which joins them before they go
// on; a message counts as acknowledged once all its parts are, and msg/s
// counts joined messages at the sink. Only with --vornd.
//
// --http-out makes the outgoing connector an HTTP one (the default
// variant, keep-alive) and the sink an HTTP endpoint that answers "ok" at
// once; --messages-per-request N (N > 1) lets the connector gather N
// messages into one request (a batch document). Only with --vornd.
//
// The npm smpp package comes from tests/peers/smpp (scripts/peers.sh);
// VORN_SMPP_MODULE names another copy.
'use strict';
const cluster = require('cluster');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { spawn } = require('child_process');

const top = path.resolve(__dirname, '..', '..');
const smpp = require(process.env.VORN_SMPP_MODULE ||
  path.join(top, 'tests', 'peers', 'smpp', 'node_modules', 'smpp'));

function options(argv) {
  const o = {
    host: '127.0.0.1', port: 0, sinkPort: 0, user: 'relay', password: 'relaypw',
    sinkUser: 'vorn', sinkPassword: 'sinkpw', binds: 4, window: 10, count: 1000, rate: 0,
    clientProcs: 1, sinkProcs: 1, receipts: false, lists: false, vornd: '', vorndPid: 0, cpus: '',
    timeout: 120, keep: false, instancesOut: 4, idwindow: 1000, policy: false, saveSmscids: false,
    sat: false, qeService: '', serviceInstances: 4, parts: 0, httpPlugin: 0, httpPort: 0,
    httpOut: false, perRequest: 1,
  };
  const names = {
    '--host': 'host', '--port': 'port', '--sink-port': 'sinkPort', '--user': 'user',
    '--password': 'password', '--binds': 'binds', '--window': 'window', '--count': 'count',
    '--rate': 'rate', '--client-procs': 'clientProcs', '--sink-procs': 'sinkProcs',
    '--vornd': 'vornd', '--vornd-pid': 'vorndPid', '--cpus': 'cpus', '--timeout': 'timeout',
    '--instances-out': 'instancesOut', '--idwindow': 'idwindow', '--routing': 'routing',
    '--http-plugin': 'httpPlugin', '--messages-per-request': 'perRequest',
    '--qe-service': 'qeService', '--service-instances': 'serviceInstances', '--parts': 'parts',
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--receipts') o.receipts = true;
    else if (a === '--policy') o.policy = true;
    else if (a === '--keep') o.keep = true;
    else if (a === '--lists') o.lists = true;
    else if (a === '--save-smscids') o.saveSmscids = true;
    else if (a === '--sat') o.sat = true;
    else if (a === '--http-out') o.httpOut = true;
    else if (names[a] && i + 1 < argv.length) {
      const v = argv[++i];
      o[names[a]] = typeof o[names[a]] === 'number' ? Number(v) : v;
    } else {
      console.error(`relay.js: unknown argument ${a}`);
      process.exit(2);
    }
  }
  return o;
}

// --- sink: the SMS centre ----------------------------------------------------

function runSink(o) {
  if (o.httpOut) return runHttpSink(o);
  let nextId = 1 + cluster.worker.id * 1e9;
  const lat = [];
  const seen = new Map();  // message number -> times seen
  const sessions = new Set();
  const server = smpp.createServer((session) => {
    sessions.add(session);
    session.on('close', () => sessions.delete(session));
    session.on('error', () => {});
    for (const bind of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
      session.on(bind, (pdu) => session.send(pdu.response({ system_id: 'sink' })));
    }
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => { session.send(pdu.response()); session.close(); });
    session.on('deliver_sm_resp', () => {});
    session.on('submit_sm', (pdu) => {
      const now = process.hrtime.bigint();
      const id = String(nextId++);
      session.send(pdu.response({ message_id: id }));
      const text = textOf(pdu);
      const m = /t(\d+) n(\d+)/.exec(text);
      if (m) {
        lat.push(Number(now - BigInt(m[1])) / 1e6);
        seen.set(m[2], (seen.get(m[2]) || 0) + 1);
      }
      if (o.receipts && (pdu.registered_delivery & 0x03)) {
        session.deliver_sm({
          source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 0x04,
          short_message: `id:${id} sub:001 dlvrd:001 submit date:2101011200 ` +
            'done date:2101011201 stat:DELIVRD err:000 text:',
        });
      }
    });
  });
  sinkListen(server, o);
  process.on('message', (msg) => {
    if (msg === 'report') {
      // Deltas since the last report: the orchestrator adds them up.
      process.send({ kind: 'sink', lat, counts: [...seen.entries()] });
      lat.length = 0;
      seen.clear();
    } else if (msg === 'stop') {
      for (const s of sessions) s.close();
      server.close();
      process.exit(0);
    }
  });
}

// Listens at --sink-port, or at a port the kernel picks in that moment (0):
// the sinks of a cluster share the port of the first, which each reports
// once it listens. A port picked before and bound later could be taken by
// another listener in between.
function sinkListen(server, o) {
  server.on('error', (e) => {
    console.error(`relay.js: the sink cannot listen: ${e.message}`);
    process.exit(1);
  });
  server.listen(o.sinkPort, o.host, () =>
    process.send({ kind: 'ready', port: server.address().port }));
}

// The HTTP provider of --http-out: every text in a request (one, or a
// batch document's several) is found in the decoded query and body.
function runHttpSink(o) {
  const http = require('http');
  const lat = [];
  const seen = new Map();
  const server = http.createServer({ keepAliveTimeout: 60000 }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const now = process.hrtime.bigint();
      let all = req.url + '&' + Buffer.concat(chunks).toString('latin1');
      try { all = decodeURIComponent(all.replace(/\+/g, ' ')); } catch (e) { /* as it is */ }
      for (const m of all.matchAll(/t(\d+) n(\d+)/g)) {
        lat.push(Number(now - BigInt(m[1])) / 1e6);
        seen.set(m[2], (seen.get(m[2]) || 0) + 1);
      }
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 2 });
      res.end('ok');
    });
  });
  sinkListen(server, o);
  process.on('message', (msg) => {
    if (msg === 'report') {
      process.send({ kind: 'sink', lat, counts: [...seen.entries()] });
      lat.length = 0;
      seen.clear();
    } else if (msg === 'stop') {
      server.close();
      server.closeAllConnections?.();
      process.exit(0);
    }
  });
}

function textOf(pdu) {
  const sm = pdu.message_payload || pdu.short_message;
  if (!sm) return '';
  if (Buffer.isBuffer(sm)) return sm.toString('latin1');
  if (typeof sm === 'string') return sm;
  const m = sm.message;
  return Buffer.isBuffer(m) ? m.toString('latin1') : String(m || '');
}

// --- client: the applications submitting --------------------------------------

function runClient(o, first, count, binds) {
  let stopping = false;
  let acked = 0, refused = 0, receipts = 0, sent = 0, done = 0;
  const receiptIds = new Map();  // receipted_message_id -> receipts
  const okIds = [];
  const perBind = Math.ceil(count / binds);
  let started = 0;
  const start = () => new Promise((resolve) => {
    const session = smpp.connect({ url: `smpp://${o.host}:${o.port}` });
    session.on('error', (e) => {
      if (!stopping) console.error(`client: ${e.message}`);
      resolve(null);
    });
    session.on('deliver_sm', (pdu) => {
      if (pdu.esm_class & 0x04) {
        receipts++;
        const id = String(pdu.receipted_message_id || '').replace(/\0+$/, '');
        receiptIds.set(id, (receiptIds.get(id) || 0) + 1);
        if (process.env.VORN_RELAY_TRACE) console.error(`receipt ${id} ${textOf(pdu)}`);
      }
      session.send(pdu.response());
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.bind_transceiver({ system_id: o.user, password: o.password }, (pdu) => {
      if (pdu.command_status !== 0) {
        console.error(`client: bind refused with status ${pdu.command_status}`);
        resolve(null);
      } else resolve(session);
    });
  });
  (async () => {
    const sessions = [];
    for (let b = 0; b < binds; b++) sessions.push(await start());
    if (sessions.some((s) => !s)) { process.send({ kind: 'bound', error: 'bind failed' }); return; }
    process.send({ kind: 'bound' });
    await new Promise((r) => process.once('message', r));  // 'go'
    const t0 = Date.now();
    const ratePerBind = o.rate > 0 ? o.rate / (binds * o.clientProcs) : 0;
    await Promise.all(sessions.map((session, b) => new Promise((resolve) => {
      const total = Math.min(perBind, count - b * perBind);
      const parts = o.parts > 1 ? o.parts : 1;
      const partsOk = new Map();  // message -> parts acknowledged
      let mine = 0, inflight = 0, finished = 0;
      const pump = () => {
        const allowed = ratePerBind > 0
          ? Math.min(total, Math.floor(((Date.now() - t0) / 1000) * ratePerBind) + 1) : total;
        while (inflight < o.window && mine < allowed * parts) {
          const n = first + b * perBind + Math.floor(mine / parts);
          const seq = (mine++ % parts) + 1;
          inflight++;
          if (seq === 1) sent++;
          let sm = `t${process.hrtime.bigint()} n${n}`;
          if (parts > 1) {
            const ref = n & 0xffff;
            const text = seq === 1 ? `${sm} ` : `part ${seq} of the text`;
            sm = Buffer.concat([Buffer.from([6, 8, 4, ref >> 8, ref & 0xff, parts, seq]),
              Buffer.from(text, 'latin1')]);
          }
          session.submit_sm({
            source_addr: '4915100000001', destination_addr: `49151${String(n).padStart(8, '0')}`,
            registered_delivery: o.receipts ? 1 : 0, short_message: sm,
            ...(parts > 1 ? { esm_class: 0x40 } : {}),
          }, (pdu) => {
            inflight--;
            finished++;
            if (pdu.command_status === 0) {
              const k = (partsOk.get(n) || 0) + 1;
              partsOk.set(n, k);
              if (k === parts) { acked++; okIds.push(n); partsOk.delete(n); }
            } else if (seq === 1) refused++;
            if (finished === total * parts) resolve();
            else pump();
          });
        }
        if (total === 0) resolve();
        else if (mine < total * parts && inflight < o.window) setTimeout(pump, 5);
      };
      pump();
    })));
    started = t0;
    done = Date.now();
    process.send({ kind: 'client', sent, acked, refused, okIds, t0: started, t1: done });
    const report = () =>
      process.send({ kind: 'receipts', pid: process.pid, receipts, distinct: receiptIds.size });
    process.on('message', (msg) => {
      if (msg === 'receipts') report();
      else if (msg === 'stop') {
        stopping = true;
        let left = sessions.length;
        for (const s of sessions) s.unbind(() => { s.close(); if (--left === 0) process.exit(0); });
        setTimeout(() => process.exit(0), 2000);
      }
    });
  })();
}

// --- orchestrator -----------------------------------------------------------------

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

function waitPort(port, ms) {
  const end = Date.now() + ms;
  return new Promise((resolve) => {
    const attempt = () => {
      const c = net.connect(port, '127.0.0.1');
      c.on('connect', () => { c.destroy(); resolve(true); });
      c.on('error', () => (Date.now() > end ? resolve(false) : setTimeout(attempt, 100)));
    };
    attempt();
  });
}

function cpuSeconds(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in USER_HZ ticks
  } catch (e) {
    return NaN;
  }
}

function writeLists(dir) {
  for (const name of ['black-conn', 'black-general']) {
    const lines = ['99*\tREJECT'];
    for (let i = 0; i < 10000; i++) lines.push(`${88000000 + i}\tREJECT`);
    fs.writeFileSync(path.join(dir, name), lines.join('\n') + '\n');
  }
}

function writeConfig(dir, o) {
  if (o.routing) {
    const lines = [];
    for (let i = 1; i < Number(o.routing); i++) lines.push(`% 48${String(i).padStart(4, '0')} smppout`);
    lines.push('% 49151 smppout');
    fs.writeFileSync(path.join(dir, 'routes'), lines.join('\n') + '\n');
  }
  fs.writeFileSync(path.join(dir, 'users'), `${o.user} ${o.password}\n`, { mode: 0o600 });
  if (o.lists) writeLists(dir);
  const inLists = o.lists
    ? ['BLACKLIST=black-conn', 'REGEXP_DESTADDR_IN=s/^00//', 'REGEXP_DESTADDR_IN=s/^\\+//'] : [];
  fs.writeFileSync(path.join(dir, 'server.cfg'), [
    'LOGLEVEL=WARNING',
    `IDWINDOW=${o.idwindow}`,
    `SERVERNAME=VORN-RELAY-BENCH`,
    ...(o.lists ? ['BLACKLIST=black-general'] : []),
    // --policy: one received-message throttle keyed by source address that
    // every message passes, and a flood filter every destination passes.
    ...(o.policy ? ['THROTTLE_IN=bysource', 'THROTTLE bysource <', 'KEYS=SOURCEADDR',
      'LIMIT=65536', 'TIMESPAN=1s', 'MODE=REJECT', '>'] : []),
    ...(o.qeService ? ['BACKEND_QE=qebench', 'SERVICE qebench <', `URL=${o.qeService}`,
      `INSTANCES=${o.serviceInstances}`, '>'] : []),
    ...(o.sat ? ['SATPOOL relaypool <', 'ADDRESSRANGE=4930000000-4930009999', '>'] : []),
    ...(o.httpPlugin ? ['PLUGIN hp <', `URL=http://127.0.0.1:${o.httpPort}/hp/`,
      `INSTANCES=${o.httpPlugin}`, '>'] : []),
    'CONNECTOR smppin <',
    'TYPE=INCOMING',
    'PROTOCOL=SMPP',
    `ADDRESS=127.0.0.1:${o.port}`,
    'USERS=users',
    `INSTANCES=${Math.max(o.binds * o.clientProcs + 2, 4)}`,
    // --routing N: a routing file of N lines, the last one matching, in
    // place of the connector's ROUTE.
    o.routing ? 'ROUTING=routes' : 'ROUTE=smppout',
    ...inLists,
    ...(o.policy ? ['FLOOD=1m:1000'] : []),
    ...(o.saveSmscids ? ['SAVE_SMSCIDS_IN=1'] : []),
    ...(o.parts > 1 ? ['MERGE_IN=1'] : []),
    ...(o.httpPlugin ? ['PLUGIN=hp'] : []),
    '>',
    'CONNECTOR smppout <',
    'TYPE=OUTGOING',
    ...(o.httpOut ? ['PROTOCOL=HTTP', `ADDRESS=http://127.0.0.1:${o.sinkPort}/send`,
      ...(o.perRequest > 1 ? [`MESSAGES_PER_REQUEST=${o.perRequest}`] : [])]
      : ['PROTOCOL=SMPP', `ADDRESS=127.0.0.1:${o.sinkPort}`, `USERNAME=${o.sinkUser}`,
        `PASSWORD=${o.sinkPassword}`, `WINDOWSIZE=${Math.max(o.window, 10)}`]),
    `INSTANCES=${o.instancesOut}`,
    ...(o.saveSmscids ? ['SAVE_SMSCIDS_OUT=1'] : []),
    ...(o.sat ? ['SATPOOL_CREATE=relaypool'] : []),
    '>',
    '',
  ].join('\n'));
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function orchestrate(o) {
  let daemon = null, dir = null, endpoint = null;
  const workers = [];
  const msgs = [];
  // Waits until n messages of a kind have arrived, then takes (removes) every
  // message of that kind. Driven by arrivals, one waiter at a time: a second
  // poller of the same kind could take the messages the first one waits for.
  let waiter = null;
  let phase = 'starting';
  const settle = () => {
    if (!waiter || msgs.filter((m) => m.kind === waiter.kind).length < waiter.n) return;
    const got = [];
    for (let i = msgs.length - 1; i >= 0; i--)
      if (msgs[i].kind === waiter.kind) got.unshift(...msgs.splice(i, 1));
    const { resolve } = waiter;
    waiter = null;
    resolve(got);
  };
  const waitFor = (kind, n) => new Promise((resolve) => {
    phase = `${n} '${kind}' message(s)`;
    waiter = { kind, n, resolve };
    settle();
  });
  let finishing = false;
  // Whatever goes wrong (a worker that dies, a daemon that stops answering),
  // the run ends on its own with a line that says what it was waiting for.
  setTimeout(() => {
    console.error(`relay.js: gave up after ${o.timeout + 20} s waiting for ${phase}`);
    finish(1);
  }, (o.timeout + 20) * 1000);
  const fork = (env) => {
    const w = cluster.fork({ ...env, VORN_RELAY_PORT: String(o.port),
      VORN_RELAY_SINK_PORT: String(o.sinkPort) });
    w.on('message', (m) => { msgs.push(m); settle(); });
    w.on('exit', (code, signal) => {
      if (finishing) return;
      console.error(`relay.js: a ${env.VORN_RELAY_ROLE} process ended early ` +
        `(${signal || `exit ${code}`}) while waiting for ${phase}`);
      finish(1);
    });
    workers.push(w);
    return w;
  };
  // The sinks listen first: the daemon's configuration names their port.
  const sinks = [];
  for (let i = 0; i < o.sinkProcs; i++) sinks.push(fork({ VORN_RELAY_ROLE: 'sink' }));
  o.sinkPort = (await waitFor('ready', o.sinkProcs))[0].port;
  if (o.vornd && o.httpPlugin) {
    endpoint = spawn(process.execPath,
      [path.join(top, 'tests', 'peers', 'httpecho', 'httpecho.cjs'), '--port', '0', '--quiet'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    o.httpPort = await new Promise((resolve) => {
      let out = '';
      endpoint.stdout.on('data', (d) => {
        out += d.toString();
        const m = /"port":(\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      endpoint.on('exit', () => resolve(0));
    });
    if (!o.httpPort) { console.error('relay.js: the HTTP endpoint did not start'); return finish(1); }
    // 404 for every other function: the plug-in leaves those out until a
    // refresh, so each message costs one call.
    endpoint.stdin.write('{"path":"*","status":404}\n');
    endpoint.stdin.write('{"path":"/hp/before_receive","body":"result=0"}\n');
  }
  if (o.vornd) {
    o.vornd = path.resolve(o.vornd);
    // The daemon takes its port from its configuration, so it cannot bind
    // one of the kernel's choosing: without --port the kernel's pick of the
    // moment serves (after the driver's own listeners are up, so none of
    // them can take it). Runs beside other programs (the tests) pass a
    // port reserved for them.
    if (!o.port) o.port = await freePort();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-relay-'));
    writeConfig(dir, o);
    const env = { ...process.env, VORNDIR: dir,
      VORN_SHMKEY: '0x' + (0x57000000 + (process.pid & 0xffffff)).toString(16) };
    const cmd = o.cpus ? 'taskset' : o.vornd;
    const args = o.cpus ? ['-c', o.cpus, o.vornd, '--fg'] : ['--fg'];
    daemon = spawn(cmd, args, { env, cwd: dir, stdio: ['ignore', 'inherit', 'inherit'] });
    o.vorndPid = daemon.pid;
    daemon.on('exit', (code, signal) => {
      if (finishing) return;
      console.error(`relay.js: vornd ended early (${signal || `exit ${code}`}) while waiting for ${phase}`);
      daemon = null;
      finish(1);
    });
    phase = `vornd to listen at ${o.port}`;
    if (!(await waitPort(o.port, 20000))) {
      console.error('relay.js: vornd does not listen');
      return finish(1);
    }
  }
  if (!o.port) { console.error('relay.js: --port or --vornd is needed'); return finish(2); }

  const clients = [];
  const per = Math.ceil(o.count / o.clientProcs);
  for (let i = 0; i < o.clientProcs; i++) {
    const count = Math.max(0, Math.min(per, o.count - i * per));
    clients.push(fork({ VORN_RELAY_ROLE: 'client', VORN_RELAY_FIRST: String(i * per),
      VORN_RELAY_COUNT: String(count) }));
  }
  const bound = await waitFor('bound', o.clientProcs);
  if (bound.some((b) => b.error)) { console.error('relay.js: a client could not bind'); return finish(1); }
  const cpu0 = cpuSeconds(o.vorndPid);
  for (const c of clients) c.send('go');
  const results = await waitFor('client', o.clientProcs);
  const ok = new Set();
  let sent = 0, acked = 0, refused = 0, t0 = Infinity, t1 = 0;
  for (const r of results) {
    sent += r.sent; acked += r.acked; refused += r.refused;
    for (const n of r.okIds) ok.add(String(n));
    t0 = Math.min(t0, r.t0); t1 = Math.max(t1, r.t1);
  }

  // Wait until every acknowledged message has reached the sink.
  const counts = new Map();
  let lat = [];
  const deadline = Date.now() + o.timeout * 1000;
  let lastArrival = Date.now();
  for (;;) {
    for (const s of sinks) s.send('report');
    const reports = await waitFor('sink', o.sinkProcs);
    for (const r of reports) {
      if (r.counts.length) lastArrival = Date.now();
      for (const [n, c] of r.counts) counts.set(n, (counts.get(n) || 0) + c);
      lat = lat.concat(r.lat);
    }
    let missing = 0;
    for (const n of ok) if (!counts.has(n)) missing++;
    if (missing === 0 || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const cpu1 = cpuSeconds(o.vorndPid);
  let missing = 0, duplicates = 0;
  for (const n of ok) if (!counts.has(n)) missing++;
  for (const c of counts.values()) if (c > 1) duplicates += c - 1;
  let receipts = 0, distinct = 0;
  if (o.receipts) {
    const end = Date.now() + 10000;
    for (;;) {
      for (const c of clients) c.send('receipts');
      // Counts are cumulative: the newest report of each client counts.
      const latest = new Map();
      for (const r of await waitFor('receipts', o.clientProcs)) latest.set(r.pid, r);
      receipts = [...latest.values()].reduce((a, r) => a + r.receipts, 0);
      distinct = [...latest.values()].reduce((a, r) => a + r.distinct, 0);
      if (distinct >= acked || Date.now() > end) break;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  lat.sort((a, b) => a - b);
  const secs = (Math.max(lastArrival, t1) - t0) / 1000;
  console.log(`sent ${sent} acked ${acked} refused ${refused} arrived ${counts.size} ` +
    `missing ${missing} duplicates ${duplicates}` + (o.receipts ? ` receipts ${distinct} (${receipts - distinct} repeated)` : ''));
  console.log(`msg/s ${(counts.size / secs).toFixed(0)} p50 ${percentile(lat, 50).toFixed(2)} ms ` +
    `p99 ${percentile(lat, 99).toFixed(2)} ms vornd cpu ${(cpu1 - cpu0).toFixed(2)} s ` +
    `binds ${o.binds * o.clientProcs} window ${o.window}` + (o.rate ? ` rate ${o.rate}` : '') +
    (o.parts > 1 ? ` parts ${o.parts}` : '') +
    (o.vornd ? ` idwindow ${o.idwindow}` : '') +
    (o.httpPlugin ? ` http plug-in ${o.httpPlugin} instances` : '') +
    (o.httpOut ? ` http out ${o.instancesOut} instances, ${o.perRequest} per request` : ''));
  return finish(missing === 0 && acked > 0 && (!o.receipts || distinct >= acked) ? 0 : 1);

  function finish(code) {
    if (finishing) return;
    finishing = true;
    for (const w of workers) if (w.isConnected()) w.send('stop');
    setTimeout(() => {
      for (const w of workers) w.kill();
      if (endpoint) endpoint.stdin.end();
      if (daemon) {
        daemon.kill('SIGTERM');
        const hard = setTimeout(() => daemon.kill('SIGKILL'), 10000);
        daemon.on('exit', () => {
          clearTimeout(hard);
          if (dir && !o.keep) fs.rmSync(dir, { recursive: true, force: true });
          process.exit(code);
        });
      } else {
        if (dir && !o.keep) fs.rmSync(dir, { recursive: true, force: true });
        process.exit(code);
      }
    }, 500);
  }
}

if (cluster.isPrimary) {
  const o = options(process.argv.slice(2));
  cluster.setupPrimary({ args: process.argv.slice(2) });
  orchestrate(o);
} else {
  const o = options(process.argv.slice(2));
  o.port = Number(process.env.VORN_RELAY_PORT);
  o.sinkPort = Number(process.env.VORN_RELAY_SINK_PORT);
  if (process.env.VORN_RELAY_ROLE === 'sink') runSink(o);
  else runClient(o, Number(process.env.VORN_RELAY_FIRST), Number(process.env.VORN_RELAY_COUNT),
    o.binds);
}
