// An independent HTTP server for the client tests (Node's own http module):
// prints its port, then serves until its standard input closes.
const http = require('http');
const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    if (req.url === '/plain') {
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': 5 });
      res.end('hello');
    } else if (req.url === '/chunked') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.write('part one,');
      setTimeout(() => { res.write(' part two'); res.end(); }, 20);
    } else if (req.url === '/cookie') {
      res.writeHead(200, { 'Set-Cookie': ['SESSION=abc; Path=/; Max-Age=60'], 'Content-Length': 2 });
      res.end('ok');
    } else {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
    }
  });
});
server.listen(0, '127.0.0.1', () => { console.log(server.address().port); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
