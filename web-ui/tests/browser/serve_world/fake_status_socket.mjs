// The agent's status socket: while the file exists the socket listens and each connection
// gets the file's text; while it is missing there is no socket, as with no agent running.
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';

const [socketPath, file] = process.argv.slice(2);
let server = null;

function follow() {
  if (existsSync(file) && !server) {
    rmSync(socketPath, { force: true });
    server = createServer((conn) => conn.end(existsSync(file) ? readFileSync(file) : '')).listen(socketPath);
  } else if (!existsSync(file) && server) {
    server.close();
    server = null;
  }
}

follow();
setInterval(follow, 100);
