#!/usr/bin/env node
// Asks the test storage service (qeservice.js) on 127.0.0.1 for its state,
// or sets its answer mode: node state.js PORT [MODE]. Prints one JSON line.
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const mode = process.argv[3];
const body = mode ? JSON.stringify({ mode }) : null;
const req = http.request({
  host: '127.0.0.1', port, method: mode ? 'POST' : 'GET', path: mode ? '/test/mode' : '/test/state',
}, (res) => {
  const chunks = [];
  res.on('data', (c) => chunks.push(c));
  res.on('end', () => process.stdout.write(Buffer.concat(chunks).toString('utf8') + '\n'));
});
req.on('error', (e) => process.stdout.write(JSON.stringify({ error: String(e.message) }) + '\n'));
if (body) req.write(body);
req.end();
