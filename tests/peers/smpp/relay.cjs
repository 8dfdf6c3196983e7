// npm smpp as a scripted SMPP peer of the relay tests (client or SMS
// centre), steered by JSON lines on standard input.
//
//   node relay.cjs sink --port P [--first-id N] [--id-width W] [--receipts]
//                  [--receipt-delay MS] [--refuse-binds]
//                  [--answer-delay MS | --delays MS,MS,... | --no-answer]
//     An SMS centre: accepts every bind (with --refuse-binds it refuses them
//     with ESME_RBINDFAIL until {"cmd":"accept_binds"}: a centre that is up
//     but not yet serving, without failed connects on the client's side); answers each submit_sm and data_sm
//     with the next message id (decimal, zero-padded to W digits) and prints
//     it as an event (on arrival; the answer goes out MS milliseconds later
//     with --answer-delay, as a slow centre's, and is printed as
//     {"ev":"answered","answered_id":...} once written; --delays gives the
//     delay of the first, second, ... session to bind, the last one holding
//     for every later session, in place of --answer-delay). With --no-answer
//     it is a centre that has hung on its messages: each submit_sm and
//     data_sm is printed on arrival, without an answered_id, and never
//     answered (so it gets no receipt either), while binds, enquire_link,
//     unbind, query_sm, cancel_sm and replace_sm are answered as usual: the
//     client keeps its session and sees only its messages go unanswered. The
//     events of a connection (bind, submit_sm, data_sm, answered, unbind, closed) carry
//     its number, "session", counted from 1 in the order of the accepts.
//     With --receipts a message that asks for a receipt gets one, MS
//     milliseconds later (default at once) on the newest bound session; with
//     no session bound then, it waits for the next bind. Commands: {"cmd":"deliver", "pdu":{...}} writes a
//     deliver_sm on the newest bound session; {"cmd":"next_id","id":"000123"}
//     sets the id of the next answer. query_sm, cancel_sm and replace_sm are
//     printed and answered with status 0 (query_sm with message_state
//     --query-state, default 2).
//   node relay.cjs client --port P --user U --password W [--version 52]
//                  [--hold-unbind] [--answer-delay MS]
//     An application bound as transceiver. Commands: {"cmd":"submit",
//     "ref":R, "pdu":{...}} writes a submit_sm and prints its answer as
//     {"ev":"submit_sm_resp","ref":R,"at_ms":T,...} (T: arrival on a
//     monotonic millisecond clock); {"cmd":"send","op":"query_sm",
//     "ref":R,"pdu":{...}} writes any request and prints its answer as
//     {"ev":"<op>_resp","ref":R,...}; deliver_sm received are answered with
//     status 0 (MS milliseconds late with --answer-delay, printed as
//     {"ev":"deliver_sm_answered",...} once written) and printed.
//   node relay.cjs client --port P --user U --password W --send TEXT
//                  [--from A] [--to B] [--timeout S]
//     One message and its receipt, for a first try of a gateway: binds,
//     submits TEXT asking for a receipt, prints the answer and every
//     deliver_sm until the receipt of this message, unbinds and exits 0; exits 1 when the bind is refused,
//     the submit refused, or no receipt came within S seconds (default 60).
//   Both print {"ev":"unbind"} when the other side unbinds, answer it, and
//   {"ev":"closed"} when the connection ends. Fed through a pipe or a socket,
//   the peer ends when that input closes; with any other input (a terminal,
//   /dev/null, a file) it runs until a signal (SIGTERM, Ctrl-C) stops it.
//
// Message octets travel as hex in both directions (short_message_hex,
// message_payload_hex), so the tests see exactly what is on the wire: the
// peer's own text decoding is switched off. Events are flat JSON objects;
// TLVs the package does not name appear as "tlv_0x1410": hex.
'use strict';
const fs = require('fs');
const readline = require('readline');

const smpp = require('smpp');
// Raw octets: no character set or header decoding.
smpp.filters.message.decode = (value) => value;

const argv = process.argv.slice(2);
const role = argv[0];
const arg = (name, def) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def;
};
const port = Number(arg('--port', '0'));

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const FIELDS = ['command_status', 'sequence_number', 'service_type', 'source_addr_ton',
  'source_addr_npi', 'source_addr', 'dest_addr_ton', 'dest_addr_npi', 'destination_addr',
  'esm_class', 'protocol_id', 'priority_flag', 'schedule_delivery_time', 'validity_period',
  'registered_delivery', 'replace_if_present_flag', 'data_coding', 'sm_default_msg_id',
  'message_id', 'receipted_message_id', 'message_state', 'sar_msg_ref_num', 'sar_total_segments',
  'sar_segment_seqnum', 'source_port', 'destination_port', 'user_message_reference',
  'more_messages_to_send', 'system_id', 'password', 'interface_version', 'error_code'];

// A PDU as a flat event.
function event(ev, pdu, extra) {
  const e = { ev, ...extra };
  for (const f of FIELDS) {
    if (pdu[f] === undefined || pdu[f] === null) continue;
    e[f] = Buffer.isBuffer(pdu[f]) ? pdu[f].toString('latin1') : pdu[f];
  }
  if (Buffer.isBuffer(pdu.short_message)) e.short_message_hex = pdu.short_message.toString('hex');
  const octets = Buffer.isBuffer(pdu.message_payload) && pdu.message_payload.length
    ? pdu.message_payload : pdu.short_message;
  if (Buffer.isBuffer(octets)) e.text = octets.toString('latin1');
  if (Buffer.isBuffer(pdu.message_payload)) e.message_payload_hex = pdu.message_payload.toString('hex');
  if (Buffer.isBuffer(pdu.network_error_code))
    e.network_error_code_hex = pdu.network_error_code.toString('hex');
  if (typeof e.receipted_message_id === 'string')
    e.receipted_message_id = e.receipted_message_id.replace(/\0+$/, '');
  for (const key of Object.keys(pdu)) {
    if (/^0x[0-9a-f]+$/i.test(key) || /^\d+$/.test(key)) {
      const v = pdu[key];
      e[`tlv_0x${Number(key).toString(16).padStart(4, '0')}`] =
        Buffer.isBuffer(v) ? v.toString('hex') : v;
    }
  }
  return e;
}

// A PDU to write: *_hex fields become octets.
function fromCommand(p) {
  const pdu = { ...p };
  for (const key of Object.keys(p)) {
    if (key.endsWith('_hex')) {
      pdu[key.slice(0, -4)] = Buffer.from(p[key], 'hex');
      delete pdu[key];
    }
  }
  return pdu;
}

// A program that steers the peer through a pipe or a socket ends it by
// closing that input. Any other input (a terminal, /dev/null, a file, an
// unreadable or closed descriptor: nohup, a script's background job, a
// service) only feeds commands: the peer then runs until a signal stops it.
function steeredByPipe() {
  try {
    const st = fs.fstatSync(0);
    return st.isFIFO() || st.isSocket();
  } catch (e) {
    return false;
  }
}

function commands(handler) {
  const endsWithInput = steeredByPipe();
  const rl = readline.createInterface({ input: process.stdin });
  // An unreadable input (nohup's) is an end of input, not a crash.
  rl.on('error', () => rl.close());
  rl.on('line', (line) => {
    if (!line.trim()) return;
    try {
      handler(JSON.parse(line));
    } catch (e) {
      out({ ev: 'error', message: String(e.message || e) });
    }
  });
  rl.on('close', () => {
    if (endsWithInput) process.exit(0);
  });
}

function sink() {
  let next = Number(arg('--first-id', '1'));
  // With --receipts every message that asks for one gets a receipt at once.
  const receipts = argv.includes('--receipts');
  const receiptDelay = Number(arg('--receipt-delay', '0'));
  const width = Number(arg('--id-width', '0'));
  const answerDelay = Number(arg('--answer-delay', '0'));
  const noAnswer = argv.includes('--no-answer');
  const delays = String(arg('--delays', '')).split(',').filter((d) => d !== '').map(Number);
  let binds = 0;
  let forced = null;
  let newest = null;
  let refuseBinds = argv.includes('--refuse-binds');
  let sessions = 0;
  // Receipts not answered when their session closed are written again on
  // the next bound session, as an SMS centre retries its deliver_sm.
  let unanswered = [];
  const sendReceipt = (session, pdu) => {
    session.pending = session.pending || new Map();
    // A session already closing writes nothing (and takes no new sequence
    // number): the receipt waits for the next bound session.
    if (!session.deliver_sm(pdu, (resp) => { session.pending.delete(resp.sequence_number); })) {
      unanswered.push(pdu);
      return;
    }
    session.pending.set(session.sequence, pdu);
  };
  const server = smpp.createServer((session) => {
    const no = ++sessions;
    session.on('error', () => {});
    session.on('close', () => {
      if (newest === session) newest = null;
      if (session.pending) unanswered = unanswered.concat([...session.pending.values()]);
      session.pending = new Map();
      out({ ev: 'closed', session: no });
    });
    for (const bind of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
      session.on(bind, (pdu) => {
        if (refuseBinds) {
          session.send(pdu.response({ command_status: smpp.ESME_RBINDFAIL }));
          out(event('bind_refused', pdu, { command: bind }));
          return;
        }
        session.send(pdu.response({ system_id: 'sink' }));
        if (delays.length > 0) session.answerDelay = delays[Math.min(binds, delays.length - 1)];
        binds++;
        newest = session;
        out(event('bind', pdu, { command: bind, session: no }));
        const again = unanswered;
        unanswered = [];
        for (const r of again) sendReceipt(session, r);
      });
    }
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => {
      out(event('unbind', pdu, { session: no }));
      session.send(pdu.response());
      session.close();
    });
    for (const op of ['submit_sm', 'data_sm']) {
      session.on(op, (pdu) => {
        if (noAnswer) {
          out(event(op, pdu, { at_ms: Math.round(performance.now()), session: no }));
          return;
        }
        const id = forced !== null ? forced : String(next++).padStart(width, '0');
        forced = null;
        // A late answer is printed once written ({"ev":"answered"}); one
        // due after the session closed is never written.
        const delay = session.answerDelay !== undefined ? session.answerDelay : answerDelay;
        const answer = () => {
          if (session.send(pdu.response({ message_id: id })) && delay > 0)
            out({ ev: 'answered', answered_id: id, at_ms: Math.round(performance.now()), session: no });
        };
        if (delay > 0) setTimeout(answer, delay);
        else answer();
        // Arrival on a monotonic millisecond clock: spacing measured here
        // leaves out how late the test reads the line.
        out(event(op, pdu, { answered_id: id, at_ms: Math.round(performance.now()), session: no }));
        if (receipts && (pdu.registered_delivery & 0x03)) {
          const receipt = {
            source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 0x04,
            short_message: Buffer.from(`id:${id} sub:001 dlvrd:001 submit date:2101011200 ` +
              'done date:2101011201 stat:DELIVRD err:000 text:', 'latin1'),
          };
          if (receiptDelay <= 0) sendReceipt(session, receipt);
          else {
            setTimeout(() => {
              if (newest) sendReceipt(newest, receipt);
              else unanswered.push(receipt);
            }, receiptDelay);
          }
        }
      });
    }
    session.on('deliver_sm_resp', (pdu) => out(event('deliver_sm_resp', pdu)));
    const state = Number(arg('--query-state', '2'));
    for (const op of ['query_sm', 'cancel_sm', 'replace_sm']) {
      session.on(op, (pdu) => {
        out(event(op, pdu));
        session.send(op === 'query_sm'
          ? pdu.response({ message_id: pdu.message_id, final_date: '', message_state: state, error_code: 0 })
          : pdu.response());
      });
    }
  });
  server.listen(port, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
  commands((c) => {
    if (c.cmd === 'next_id') forced = String(c.id);
    else if (c.cmd === 'accept_binds') refuseBinds = false;
    else if (c.cmd === 'deliver') {
      if (!newest) return out({ ev: 'error', message: 'no session' });
      newest.deliver_sm(fromCommand(c.pdu));
    }
  });
}

function client() {
  const session = smpp.connect({ url: `smpp://127.0.0.1:${port}` });
  const text = arg('--send', null);
  let sentId = null;
  session.on('error', (e) => out({ ev: 'error', message: String(e.message || e) }));
  let closed = false;
  session.on('close', () => { closed = true; out({ ev: 'closed' }); });
  const finish = (status) => {
    session.unbind(() => { session.close(); process.exit(status); });
    setTimeout(() => process.exit(status), 2000);
  };
  // With --answer-delay a deliver_sm is answered MS milliseconds late, as a
  // slow application's, printed as {"ev":"deliver_sm_answered"} once written.
  const answerDelay = Number(arg('--answer-delay', '0'));
  session.on('deliver_sm', (pdu) => {
    if (answerDelay > 0) {
      setTimeout(() => {
        if (!closed && session.send(pdu.response())) out(event('deliver_sm_answered', pdu));
      }, answerDelay);
    } else {
      session.send(pdu.response());
    }
    out(event('deliver_sm', pdu));
    // Receipts of earlier messages of the same user may come first.
    const receipted = String(pdu.receipted_message_id || '').replace(/\0+$/, '');
    if (text !== null && (pdu.esm_class & 0x04) && sentId !== null && receipted === sentId) finish(0);
  });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  // The gateway unbinds before it closes (at a stop): answered, printed.
  // With --hold-unbind the answer waits for {"cmd":"answer_unbind"}, so the
  // client can still send requests on the session being unbound.
  const holdUnbind = argv.includes('--hold-unbind');
  let heldUnbind = null;
  session.on('unbind', (pdu) => {
    out(event('unbind', pdu));
    if (holdUnbind) heldUnbind = pdu;
    else session.send(pdu.response());
  });
  session.on('connect', () => {
    session.bind_transceiver({
      system_id: arg('--user', ''), password: arg('--password', ''),
      interface_version: Number(arg('--version', '52')),
    }, (pdu) => {
      out(event('bound', pdu));
      if (text !== null) sendOne(pdu.command_status);
    });
  });
  const sendOne = (bindStatus) => {
    if (bindStatus !== 0) process.exit(1);
    const seconds = Number(arg('--timeout', '60'));
    setTimeout(() => {
      out({ ev: 'error', message: `no receipt within ${seconds} s` });
      finish(1);
    }, seconds * 1000);
    session.submit_sm({
      source_addr: arg('--from', '4915100000001'), destination_addr: arg('--to', '4917200000002'),
      registered_delivery: 1, short_message: Buffer.from(text, 'latin1'),
    }, (pdu) => {
      out(event('submit_sm_resp', pdu));
      if (pdu.command_status !== 0) finish(1);
      else sentId = String(pdu.message_id || '').replace(/\0+$/, '');
    });
  };
  // A single message needs no commands: standard input may be closed.
  if (text !== null) return;
  commands((c) => {
    if (c.cmd === 'submit') {
      session.submit_sm(fromCommand(c.pdu), (pdu) =>
        out(event('submit_sm_resp', pdu, { ref: c.ref, at_ms: Math.round(performance.now()) })));
    } else if (c.cmd === 'send') {
      const op = c.op;
      session.send(new smpp.PDU(op, fromCommand(c.pdu || {})),
        (pdu) => out(event(pdu.command, pdu, { ref: c.ref })));
    } else if (c.cmd === 'load') {
      // count submits of the texts prefix0, prefix1, ... with a window.
      // With parts N, each message goes as N concatenated parts (16-bit
      // reference ref_base + its number) whose texts are "(prefixK.S)";
      // first_only sends part 1 alone, a message that never completes.
      const parts = c.parts || 0;
      const per = parts > 0 && c.first_only ? 1 : parts;
      const total = parts > 0 ? c.count * per : c.count;
      let next = 0, inflight = 0;
      const pump = () => {
        while (!closed && inflight < (c.window || 10) && next < total) {
          const k = parts > 0 ? Math.floor(next / per) : next;
          const seq = parts > 0 ? (next % per) + 1 : 0;
          const text = parts > 0 ? `(${c.prefix}${k}.${seq})` : `${c.prefix}${k}`;
          next++;
          let octets = Buffer.from(text, 'latin1');
          if (parts > 0) {
            const ref = ((c.ref_base || 0) + k) & 0xffff;
            octets = Buffer.concat([Buffer.from([6, 8, 4, ref >> 8, ref & 0xff, parts, seq]), octets]);
          }
          inflight++;
          session.submit_sm({
            source_addr: c.source_addr || '4915100000001', destination_addr: c.destination_addr || '4917200000002',
            registered_delivery: c.registered_delivery === undefined ? 1 : c.registered_delivery,
            esm_class: parts > 0 ? 64 : 0,
            short_message: octets,
          }, (pdu) => {
            inflight--;
            if (pdu.command_status === 0) out({ ev: 'acked', text, message_id: pdu.message_id });
            else out({ ev: 'refused', text, status: pdu.command_status });
            if (next >= total && inflight === 0) out({ ev: 'load_done', prefix: c.prefix });
            pump();
          });
        }
      };
      pump();
    } else if (c.cmd === 'unbind') {
      session.unbind(() => session.close());
    } else if (c.cmd === 'answer_unbind' && heldUnbind) {
      session.send(heldUnbind.response());
      heldUnbind = null;
    }
  });
}

if (role === 'sink') sink();
else if (role === 'client') client();
else {
  console.error('usage: relay.cjs sink|client --port P ...');
  process.exit(2);
}
