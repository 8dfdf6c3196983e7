// Reads one mail on standard input with mailparser and prints what it found
// as one JSON object: the text, and for each attachment or inline part its
// type, file name, content id, size and bytes in hex.
'use strict';
const { simpleParser } = require('mailparser');

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', async () => {
  try {
    const mail = await simpleParser(Buffer.concat(chunks));
    console.log(JSON.stringify({
      text: mail.text || '',
      subject: mail.subject || '',
      parts: (mail.attachments || []).map((a) => ({
        type: a.contentType,
        name: a.filename || '',
        cid: a.cid || '',
        size: a.size,
        hex: a.content.toString('hex'),
      })),
    }));
  } catch (e) {
    console.log(JSON.stringify({ error: String(e) }));
    process.exitCode = 1;
  }
});
