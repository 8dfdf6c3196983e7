// Builds a real mail offline with nodemailer's MailComposer from a JSON
// description on standard input (nodemailer's own message fields, with
// attachment contents given as "hex") and writes it to standard output.
'use strict';
const MailComposer = require('nodemailer/lib/mail-composer');

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const spec = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  for (const a of spec.attachments || []) {
    if (a.hex !== undefined) {
      a.content = Buffer.from(a.hex, 'hex');
      delete a.hex;
    }
  }
  new MailComposer(spec).compile().build((err, message) => {
    if (err) {
      console.error(String(err));
      process.exitCode = 1;
      return;
    }
    process.stdout.write(message);
  });
});
