// Line-oriented front end of node-pdu for the TPDU cross-check.
// Requests on standard input, one per line, fields separated by tabs:
//   parse  <tpdu hex with service-centre prefix>
//   submit <7bit|8bit|ucs2> <address> <text as UTF-16 code units in hex>
//   deliver <address> <text as UTF-16 code units in hex>
// Answers on standard output, one line per request (submit: one line per
// part), fields separated by tabs:
//   parse:  ok <mti> <ton> <npi> <address> <text hex> <header hex> <ref> <parts> <part>
//   submit: pdu <tpdu hex> <part text hex> <ref> <parts> <part>
//   deliver: pdu <pdu hex with service-centre prefix> (one line per part)
//   either: error <message>
'use strict';
const { parse, Deliver, Submit, utils } = require('node-pdu');

const hex16 = (s) => Array.from({ length: s.length }, (_, i) =>
  s.charCodeAt(i).toString(16).padStart(4, '0').toUpperCase()).join('');
const unhex16 = (h) => (h.match(/.{4}/g) || []).map((x) => String.fromCharCode(parseInt(x, 16))).join('');
const concat = (header) => header
  ? [header.getPointer(), header.getSegments(), header.getCurrent()]
  : [0, 1, 1];

function answer(line) {
  const f = line.split('\t');
  if (f[0] === 'parse') {
    const pdu = parse(f[1]);
    const part = pdu.getParts()[0];
    const header = part ? part.header : null;
    return ['ok', pdu.type.messageTypeIndicator, pdu.address.type.type, pdu.address.type.plan,
      pdu.address.phone || '', hex16(pdu.data.getText()), header ? header.toString() : '',
      ...concat(header)].join('\t');
  }
  if (f[0] === 'submit') {
    const alphabet = { '7bit': utils.DCS.ALPHABET_DEFAULT, '8bit': utils.DCS.ALPHABET_8BIT,
      ucs2: utils.DCS.ALPHABET_UCS2 }[f[1]];
    const dcs = new utils.DCS({ textAlphabet: alphabet });
    const submit = new Submit(f[2], unhex16(f[3] || ''), { dataCodingScheme: dcs });
    return submit.getParts().map((p) =>
      ['pdu', p.toString(submit), hex16(p.text), ...concat(p.header)].join('\t')).join('\n');
  }
  if (f[0] === 'deliver') {
    const deliver = new Deliver(f[1], unhex16(f[2] || ''));
    return deliver.getParts().map((p) => ['pdu', p.toString(deliver)].join('\t')).join('\n');
  }
  return 'error\tunknown request ' + f[0];
}

const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  let out;
  try {
    out = answer(line);
  } catch (e) {
    out = 'error\t' + String(e.message || e).replace(/[\t\n]/g, ' ');
  }
  process.stdout.write(out + '\n');
}
