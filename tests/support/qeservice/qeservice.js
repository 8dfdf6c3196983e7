#!/usr/bin/env node
// A queue-entry storage service for the tests, on 127.0.0.1, with node's
// http module only. It keeps the contract production services keep:
//   POST /qe/store   {"qe": {...}, "connector": c}: keeps the entry under its
//                    ID, replacing an older copy and ending its lease.
//   POST /qe/next    {"connector": c[, "username": u]}: leases the oldest
//                    entry of c whose hold_until has passed and that is not
//                    leased (a lapsed lease frees it) and answers it; "{}"
//                    when there is none.
//   POST /qe/remove  {"qeid": id, "connector": c}: deletes the entry.
//   GET  /qe/queuesize?connector=c: the number of c's entries.
// Test controls: GET /test/state (entries, leases, request counts as JSON),
// POST /test/mode {"mode": "ok"|"fail500"|"hang"|"down"} changes how the
// /qe/ paths answer. Usage: node qeservice.js [--port N] [--lease SECS];
// it prints "port N" once it listens.
'use strict';
const http = require('http');

let port = 0;
let leaseSecs = 5;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--port') port = Number(process.argv[++i]);
  else if (process.argv[i] === '--lease') leaseSecs = Number(process.argv[++i]);
}

let seq = 0;
const entries = new Map(); // id -> {qe, connector, seq, leasedUntil}
const counts = { store: 0, next: 0, remove: 0, queuesize: 0, fetched: 0 };
let mode = 'ok';

function now() {
  return Date.now() / 1000;
}

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(body);
}

function handle(req, res, raw) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/test/state') {
    const list = [];
    for (const [id, e] of entries) list.push({ id, connector: e.connector, leased: e.leasedUntil > now() });
    return reply(res, 200, JSON.stringify({ entries: list, counts }));
  }
  if (url.pathname === '/test/mode') {
    mode = JSON.parse(raw).mode;
    return reply(res, 200, '{}');
  }
  if (mode === 'hang') return; // never answers
  if (mode === 'down') return req.socket.destroy();
  if (mode === 'fail500') return reply(res, 500, 'failing');
  let body = {};
  if (req.method === 'POST') {
    try {
      body = JSON.parse(raw);
    } catch (e) {
      return reply(res, 400, 'bad json');
    }
  }
  switch (url.pathname) {
    case '/qe/store': {
      counts.store++;
      const qe = body.qe || {};
      if (typeof qe.ID !== 'string' || typeof body.connector !== 'string') return reply(res, 400, 'no id');
      const old = entries.get(qe.ID);
      entries.set(qe.ID, { qe, connector: body.connector, seq: old ? old.seq : ++seq, leasedUntil: 0 });
      return reply(res, 200, '');
    }
    case '/qe/next': {
      counts.next++;
      const t = now();
      let best = null;
      for (const e of entries.values()) {
        if (e.connector !== body.connector || e.leasedUntil > t) continue;
        if (Number(e.qe.hold_until || 0) > t) continue;
        if (best === null || e.seq < best.seq) best = e;
      }
      if (best === null) return reply(res, 200, '{}');
      best.leasedUntil = t + leaseSecs;
      counts.fetched++;
      return reply(res, 200, JSON.stringify(best.qe));
    }
    case '/qe/remove':
      counts.remove++;
      entries.delete(body.qeid);
      return reply(res, 200, '');
    case '/qe/queuesize': {
      counts.queuesize++;
      const c = url.searchParams.get('connector');
      let n = 0;
      for (const e of entries.values()) if (e.connector === c) n++;
      return reply(res, 200, String(n));
    }
    default:
      return reply(res, 404, 'unknown');
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString('utf8')));
});
server.keepAliveTimeout = 60000;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write('port ' + server.address().port + '\n');
});
process.on('SIGTERM', () => process.exit(0));
