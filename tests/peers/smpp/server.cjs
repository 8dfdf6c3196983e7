// SMPP server peer (SMS centre) of the driver tests. Listens on 127.0.0.1,
// prints {"port": n}, then one JSON line per PDU received. Answers binds
// with "bind_status" (default 0) and system_id "SMSC", submit_sm and
// data_sm with message ids "<prefix><n>", enquire_link and unbind.
// Usage: node server.cjs '<config json>'   (config: bind_status, id_prefix,
// key and cert file names for TLS)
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
  session.on('close', () => console.log(JSON.stringify({closed: true})));
  session.on('pdu', (pdu) => {
    console.log(JSON.stringify(show(pdu)));
    if (pdu.isResponse()) return;
    switch (pdu.command) {
      case 'bind_transceiver':
      case 'bind_transmitter':
      case 'bind_receiver':
        session.send(pdu.response({command_status: cfg.bind_status || 0, system_id: 'SMSC'}));
        break;
      case 'submit_sm':
      case 'data_sm':
        n++;
        session.send(pdu.response({message_id: (cfg.id_prefix || 'M') + n}));
        break;
      case 'unbind':
        session.send(pdu.response());
        break;
      default:
        session.send(pdu.response());
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  console.log(JSON.stringify({port: server.address().port}));
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
