#!/usr/bin/env node
// httpecho: an HTTP endpoint for the plug-in and service tests, on node's
// own http module (no npm package). It records every request and answers
// from a script.
//
//   node httpecho.cjs [--port N] [--quiet]
//
// Prints one JSON line per event on standard output:
//   {"ev":"listening","port":N}
//   {"ev":"request","n":1,"method":"POST","url":"/base/before_send",
//    "raw":"<hex>","body":"<hex>"}
// raw is the request as it came: request line, header fields in their order
// and spelling, blank line and body (the head is rebuilt from node's
// rawHeaders, one "Name: value" line each, which is how libcurl writes
// them). --quiet records nothing (load runs).
//
// Standard input takes JSON lines that add answer rules; the last rule that
// matches a request answers it (no rule: 200 with an empty body):
//   {"path":"/base/before_receive","match":"666","status":200,"body":"result=1"}
// path "*" (or none) matches every path; match is a text the body must hold.
// Closing standard input ends the endpoint.
'use strict';
const http = require('http');

let port = 0;
let quiet = false;
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--port' && i + 1 < process.argv.length) port = Number(process.argv[++i]);
  else if (a === '--quiet') quiet = true;
  else {
    console.error(`httpecho: unknown argument ${a}`);
    process.exit(2);
  }
}

const rules = [];
let n = 0;

function answerFor(url, body) {
  const text = body.toString('latin1');
  for (let i = rules.length - 1; i >= 0; i--) {
    const r = rules[i];
    if (r.path && r.path !== '*' && r.path !== url) continue;
    if (r.match && !text.includes(r.match)) continue;
    return r;
  }
  return { status: 200, body: '' };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    if (!quiet) {
      let head = `${req.method} ${req.url} HTTP/${req.httpVersion}\r\n`;
      for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
        head += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      }
      head += '\r\n';
      const raw = Buffer.concat([Buffer.from(head, 'latin1'), body]);
      process.stdout.write(JSON.stringify({
        ev: 'request', n: ++n, method: req.method, url: req.url,
        raw: raw.toString('hex'), body: body.toString('hex'),
      }) + '\n');
    }
    const a = answerFor(req.url, body);
    const out = Buffer.from(a.body || '', 'latin1');
    res.writeHead(a.status || 200, { 'Content-Type': 'text/plain', 'Content-Length': out.length });
    res.end(out);
  });
});
// The plug-in and the services keep their connections: keep them open as
// long as a test or a load run lasts.
server.keepAliveTimeout = 120000;
server.headersTimeout = 130000;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ ev: 'listening', port: server.address().port }) + '\n');
});

let pending = '';
process.stdin.on('data', (d) => {
  pending += d.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl).trim();
    pending = pending.slice(nl + 1);
    if (!line) continue;
    try {
      rules.push(JSON.parse(line));
      process.stdout.write(JSON.stringify({ ev: 'rule', count: rules.length }) + '\n');
    } catch (e) {
      console.error(`httpecho: bad rule ${line}`);
    }
  }
});
process.stdin.on('end', () => {
  server.close();
  process.exit(0);
});
