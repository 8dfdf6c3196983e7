// SMPP client peer of the driver tests: connects to 127.0.0.1:<port> (TLS
// with "tls"), runs the steps given as JSON and prints one JSON line per
// step and per PDU the gateway sends on its own.
//   {"send": "<command>", "params": {...}, "wait": ms}  a PDU and its answer (the
//                                                        line gives its time, "ms")
//   {"raw": "<hex>", "wait": ms}                         bytes, then the next PDU
//   {"expect_close": ms}                                 whether the gateway hangs up
//   {"sleep": ms}
// Usage: node client.cjs <port> '<steps>' [tls [servername]]
'use strict';
const smpp = require('smpp');

const port = Number(process.argv[2]);
const steps = JSON.parse(process.argv[3]);
const useTls = process.argv[4] === 'tls';
const servername = process.argv[5] || 'localhost';

function show(pdu) {
  const out = {command: pdu.command, status: pdu.command_status, seq: pdu.sequence_number};
  for (const k of Object.keys(pdu)) {
    if (['command', 'command_status', 'sequence_number', 'command_id', 'command_length'].includes(k)) continue;
    const v = pdu[k];
    out[k] = Buffer.isBuffer(v) ? v.toString('hex') : (v && v.message !== undefined ? v.message.toString() : v);
  }
  return out;
}

const opts = {host: '127.0.0.1', port};
if (useTls) Object.assign(opts, {tls: true, servername, rejectUnauthorized: false});
const session = smpp.connect(opts);
let closed = false;
let waiting = null;  // resolve function of the step waiting for a PDU
session.on('close', () => { closed = true; if (waiting) waiting(null); });
session.on('error', (e) => { console.log(JSON.stringify({error: String(e.message || e)})); });
session.on('pdu', (pdu) => {
  if (waiting && (pdu.isResponse() || waiting.any)) { const w = waiting; waiting = null; w(pdu); return; }
  console.log(JSON.stringify({unsolicited: show(pdu)}));
  if (pdu.command === 'enquire_link' || pdu.command === 'unbind' || pdu.command === 'deliver_sm')
    session.send(pdu.response());
});

function waitPdu(ms, any) {
  return new Promise((resolve) => {
    const t = setTimeout(() => { waiting = null; resolve(null); }, ms);
    waiting = (p) => { clearTimeout(t); resolve(p); };
    waiting.any = any;
  });
}

async function run() {
  for (let i = 0; i < steps.length; i++) {
    const s = steps[i];
    if (s.sleep) { await new Promise((r) => setTimeout(r, s.sleep)); continue; }
    if (s.expect_close !== undefined) {
      const until = Date.now() + s.expect_close;
      while (!closed && Date.now() < until) await new Promise((r) => setTimeout(r, 10));
      console.log(JSON.stringify({step: i, closed}));
      continue;
    }
    if (closed) { console.log(JSON.stringify({step: i, closed: true})); continue; }
    const p = waitPdu(s.wait || 2000, !!s.raw);
    const sent = Date.now();
    if (s.raw) session.socket.write(Buffer.from(s.raw, 'hex'));
    else session.send(new smpp.PDU(s.send, s.params || {}));
    const pdu = await p;
    // ms: how long the answer took, from the request's writing.
    console.log(JSON.stringify(pdu ? {step: i, pdu: show(pdu), ms: Date.now() - sent}
      : {step: i, timeout: true, closed}));
  }
  session.destroy();
  process.exit(0);
}

session.on(useTls ? 'secureConnect' : 'connect', run);
