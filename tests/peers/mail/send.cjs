// Sends one mail with nodemailer's SMTP transport, as a real mail client
// would, from a JSON description on standard input: "port", optional "auth"
// ({user, pass}), "dsn" (nodemailer's DSN options) and the message fields.
// Writes {"response": ..., "accepted": [...], "rejected": [...]} or
// {"error": ..., "responseCode": ...} to standard output.
'use strict';
const nodemailer = require('nodemailer');

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', async () => {
  const spec = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const transport = nodemailer.createTransport({
    host: '127.0.0.1',
    port: spec.port,
    secure: false,
    ignoreTLS: !spec.tls,
    requireTLS: !!spec.tls,
    tls: { rejectUnauthorized: false },
    auth: spec.auth,
    name: 'client.example',
    connectionTimeout: 5000,
    greetingTimeout: 5000,
    socketTimeout: 5000,
  });
  delete spec.port;
  delete spec.auth;
  delete spec.tls;
  try {
    const info = await transport.sendMail(spec);
    process.stdout.write(JSON.stringify({
      response: info.response, accepted: info.accepted, rejected: info.rejected,
    }));
  } catch (err) {
    process.stdout.write(JSON.stringify({ error: String(err.message), responseCode: err.responseCode }));
  }
});
