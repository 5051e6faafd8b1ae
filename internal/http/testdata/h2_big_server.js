// An HTTP/2 server (Node.js) whose every reply is a 4 MiB body, for the
// client's flow-control test. Prints its port, serves until stdin closes.
const http2 = require('http2');
const fs = require('fs');
const body = Buffer.alloc(4 << 20, 'b');
const server = http2.createSecureServer({
  key: fs.readFileSync(process.argv[3]),
  cert: fs.readFileSync(process.argv[2]),
  maxSessionMemory: 1000,  // MB: the replies are queued whole
});
server.on('stream', (stream) => {
  stream.on('error', () => {});
  stream.respond({':status': 200, 'content-length': body.length});
  stream.end(body);
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
