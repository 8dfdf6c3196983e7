// SMPP server peer (SMS centre) of the driver tests. Listens on 127.0.0.1,
// prints {"port": n}, then one JSON line per PDU received. Answers binds
// with "bind_status" (default 0) and system_id "SMSC", submit_sm and
// data_sm with message ids "<prefix><n>", query_sm (with message_state
// "query_state" when given), enquire_link, unbind and the rest with status 0.
// With "receipts" it also sends a delivery receipt for each submit_sm on a
// session bound as receiver or transceiver, before its submit_sm_resp,
// which it holds back "resp_delay" ms (a centre whose receiver overtakes
// its transmitter); a receipt answered with an error is sent again after
// "retry_ms" (default 100), as centres retry. With "foreign_receipt" a
// receipt for a message of that id goes first (another message's report
// that arrives while the client waits for its own).
// Usage: node server.cjs '<config json>'   (config: port (default: one the
// system picks), bind_status, id_prefix,
// receipts, foreign_receipt, resp_delay, retry_ms, silent_unbind (never answer an unbind),
// submit_status (answer every submit_sm and data_sm with that status),
// hold_submits (never answer them), silent_bind (never answer a bind),
// close_first_submit (the first submit_sm closes its session unanswered),
// key and cert file names for TLS). The line {"cmd":"close"} on standard
// input closes every open session, as a centre that drops its links.
'use strict';
const fs = require('fs');
const smpp = require('smpp');

const cfg = JSON.parse(process.argv[2] || '{}');
const options = {};
if (cfg.key && cfg.cert) {
  options.key = fs.readFileSync(cfg.key);
  options.cert = fs.readFileSync(cfg.cert);
}
let n = 0;
const receivers = [];  // sessions bound as receiver or transceiver
const sessions = [];   // every session not closed yet
let closedOnSubmit = false;

// A receipt for message id to recipient from sender; sent again while the
// gateway answers it with an error.
function sendReceipt(id, recipient, sender, tries) {
  const session = receivers.find((s) => !s.closed);
  if (!session || tries > 100) return;
  const text = 'id:' + id + ' sub:001 dlvrd:001 submit date:2101011200 done date:2101011201 ' +
      'stat:DELIVRD err:000 text:x';
  const pdu = new smpp.PDU('deliver_sm', {
    source_addr: recipient, destination_addr: sender, esm_class: 0x04, short_message: text,
    receipted_message_id: id, message_state: 2,
  });
  session.send(pdu, (resp) => {
    if (resp.command_status !== 0)
      setTimeout(() => sendReceipt(id, recipient, sender, tries + 1), cfg.retry_ms || 100);
  });
}

function show(pdu) {
  const out = {recv: pdu.command, status: pdu.command_status, seq: pdu.sequence_number};
  for (const k of Object.keys(pdu)) {
    if (['command', 'command_status', 'sequence_number', 'command_id', 'command_length'].includes(k)) continue;
    const v = pdu[k];
    out[k] = Buffer.isBuffer(v) ? v.toString('hex') : (v && v.message !== undefined ? Buffer.from(v.message).toString('hex') : v);
  }
  return out;
}

const server = smpp.createServer(options, (session) => {
  session.on('error', () => {});
  sessions.push(session);
  session.on('close', () => {
    session.closed = true;
    sessions.splice(sessions.indexOf(session), 1);
    console.log(JSON.stringify({closed: true}));
  });
  session.on('pdu', (pdu) => {
    console.log(JSON.stringify(show(pdu)));
    if (pdu.isResponse()) return;
    switch (pdu.command) {
      case 'bind_transceiver':
      case 'bind_transmitter':
      case 'bind_receiver':
        if (cfg.silent_bind) break;
        session.send(pdu.response({command_status: cfg.bind_status || 0, system_id: 'SMSC'}));
        if (pdu.command !== 'bind_transmitter' && !cfg.bind_status) receivers.push(session);
        break;
      case 'submit_sm':
      case 'data_sm': {
        if (cfg.close_first_submit && !closedOnSubmit) {
          closedOnSubmit = true;
          session.close();
          break;
        }
        n++;
        const id = (cfg.id_prefix || 'M') + n;
        if (cfg.receipts && pdu.command === 'submit_sm') {
          if (cfg.foreign_receipt)
            sendReceipt(cfg.foreign_receipt, pdu.destination_addr, pdu.source_addr, 0);
          sendReceipt(id, pdu.destination_addr, pdu.source_addr, 0);
          setTimeout(() => session.send(pdu.response({message_id: id})), cfg.resp_delay || 0);
        } else if (cfg.hold_submits) {
          // Never answered: the message stays in flight.
        } else if (cfg.submit_status) {
          session.send(pdu.response({command_status: cfg.submit_status}));
        } else {
          session.send(pdu.response({message_id: id}));
        }
        break;
      }
      case 'unbind':
        if (!cfg.silent_unbind) session.send(pdu.response());
        break;
      case 'query_sm':
        if (cfg.query_state)
          session.send(pdu.response({message_id: pdu.message_id, final_date: '',
            message_state: cfg.query_state, error_code: 0}));
        else
          session.send(pdu.response());
        break;
      default:
        session.send(pdu.response());
    }
  });
});
server.listen(cfg.port || 0, '127.0.0.1', () => {
  console.log(JSON.stringify({port: server.address().port}));
});
const commands = require('readline').createInterface({input: process.stdin});
commands.on('line', (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (c.cmd === 'close') for (const session of sessions.slice()) session.close();
});
commands.on('close', () => process.exit(0));
