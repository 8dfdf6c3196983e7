// A line peer for DLL driver libraries that speak "SUBMIT <trn> <dest>":
// each such line is answered "RESP <trn> 0 <id>" (accepted, with a receipt
// id of its own). Listens on 127.0.0.1 at an ephemeral port and prints the
// port on its first line of standard output; ends when standard input
// closes, so a crashed caller leaves no peer behind.
'use strict';
const net = require('net');

let next = 0;
const server = net.createServer((sock) => {
  sock.setNoDelay(true);
  let pending = '';
  sock.setEncoding('latin1');
  sock.on('data', (chunk) => {
    pending += chunk;
    let out = '';
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl).replace(/\r$/, '');
      pending = pending.slice(nl + 1);
      const m = /^SUBMIT (\d+) /.exec(line);
      out += m ? `RESP ${m[1]} 0 N${++next}\n` : 'RESP 0 3\n';
    }
    if (out) sock.write(out, 'latin1');
  });
  sock.on('error', () => sock.destroy());
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
