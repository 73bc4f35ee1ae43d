// A misbehaving (and one well-behaved) HTTP/2 peer for the end-to-end tests: each case writes
// raw frames on a plain connection, reads what the server sends until it closes or goes quiet,
// and prints one line of what it saw. Usage: node h2_peer.mjs CASE PORT [ARG].
import net from 'node:net';
import http2 from 'node:http2';

const [kase, portText, arg] = process.argv.slice(2);
const port = Number(portText);

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const T = { DATA: 0, HEADERS: 1, PRIORITY: 2, RST: 3, SETTINGS: 4, PING: 6, GOAWAY: 7,
            WINDOW: 8, CONTINUATION: 9 };
const END_STREAM = 1, END_HEADERS = 4, ACK = 1;

function frame(type, flags, stream, payload = Buffer.alloc(0)) {
  const h = Buffer.alloc(9);
  h.writeUIntBE(payload.length, 0, 3);
  h[3] = type; h[4] = flags; h.writeUInt32BE(stream, 5);
  return Buffer.concat([h, payload]);
}
function settings(pairs) {
  const p = Buffer.alloc(6 * pairs.length);
  pairs.forEach(([id, v], i) => { p.writeUInt16BE(id, 6 * i); p.writeUInt32BE(v, 6 * i + 2); });
  return frame(T.SETTINGS, 0, 0, p);
}
function literal(nameIndex, value) {  // literal without indexing, indexed name, short value
  const v = Buffer.from(value);
  return Buffer.concat([Buffer.from([nameIndex, v.length]), v]);
}
// GET path on http: the static table's :method GET, :scheme http, then :path and :authority.
function request(path) {
  const parts = [Buffer.from([0x82, 0x86])];
  parts.push(path === '/' ? Buffer.from([0x84]) : literal(0x04, path));
  parts.push(literal(0x01, '127.0.0.1'));
  return Buffer.concat(parts);
}
function u32(n) { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b; }

// Connects, runs `drive(socket)`, and collects the frames the server sends.
function session(drive, { quietMs = 5000, initial = [] } = {}) {
  return new Promise((resolve) => {
    const seen = { frames: [], goaway: null, closed: false, bytes: 0 };
    let buffer = Buffer.alloc(0);
    const socket = net.connect(port, '127.0.0.1');
    let quiet;
    const done = () => { clearTimeout(quiet); socket.destroy(); resolve(seen); };
    const arm = () => { clearTimeout(quiet); quiet = setTimeout(done, quietMs); };
    socket.on('connect', () => {
      socket.write(Buffer.concat([PREFACE, settings(initial)]));
      drive(socket, seen);
      arm();
    });
    socket.on('data', (d) => {
      seen.bytes += d.length;
      buffer = Buffer.concat([buffer, d]);
      while (buffer.length >= 9) {
        const length = buffer.readUIntBE(0, 3);
        if (buffer.length < 9 + length) break;
        const f = { type: buffer[3], flags: buffer[4], stream: buffer.readUInt32BE(5) & 0x7fffffff,
                    payload: buffer.subarray(9, 9 + length) };
        buffer = buffer.subarray(9 + length);
        seen.frames.push(f);
        if (f.type === T.GOAWAY) seen.goaway = f.payload.readUInt32BE(4);
        if (f.type === T.SETTINGS && !(f.flags & ACK)) socket.write(frame(T.SETTINGS, ACK, 0));
      }
      arm();
    });
    socket.on('error', () => {});
    socket.on('close', () => { seen.closed = true; done(); });
  });
}

function count(seen, type, pred = () => true) {
  return seen.frames.filter((f) => f.type === type && pred(f)).length;
}
function report(seen, extra = '') {
  console.log(`goaway=${seen.goaway === null ? 'none' : seen.goaway} closed=${seen.closed}` +
              (extra ? ' ' + extra : ''));
}

const cases = {
  // Streams opened and reset at once, in a loop.
  async 'rapid-reset'() {
    const n = Number(arg || 5000);
    const seen = await session((s) => {
      const out = [];
      for (let i = 0, id = 1; i < n; ++i, id += 2) {
        out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, id, request('/')));
        out.push(frame(T.RST, 0, id, u32(8)));
      }
      s.write(Buffer.concat(out));
    });
    report(seen, `responses=${count(seen, T.HEADERS)}`);
  },
  // Streams reset a moment after they open, when their answers may be on their way but not yet
  // framed: in rounds, each reset a little later than the one before.
  async 'late-reset'() {
    const seen = await session((s) => {
      let id = 1;
      const round = (r) => {
        if (r === 40) return;
        const ids = [];
        const out = [];
        for (let i = 0; i < 20; ++i, id += 2) {
          ids.push(id);
          out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, id, request(i % 2 ? '/a.txt' : arg)));
        }
        s.write(Buffer.concat(out));
        const reset = () => {
          s.write(Buffer.concat(ids.map((x) => frame(T.RST, 0, x, u32(8)))));
          setTimeout(() => round(r + 1), 2);
        };
        if (r % 4 === 0) setImmediate(reset); else setTimeout(reset, r % 4 - 1);
      };
      round(0);
    }, { quietMs: 1000 });
    report(seen, `answered=${count(seen, T.HEADERS) > 0}`);
  },
  // A head that never ends: CONTINUATION after CONTINUATION.
  async 'continuation-flood'() {
    const seen = await session((s) => {
      const out = [frame(T.HEADERS, 0, 1, request('/'))];
      for (let i = 0; i < 20000; ++i) out.push(frame(T.CONTINUATION, 0, 1));
      s.write(Buffer.concat(out));
    });
    report(seen);
  },
  // A large value put in the table once, then named again and again: a few kilobytes that
  // decode to megabytes. Then a plain request on the same connection.
  async 'hpack-bomb'() {
    const rounds = Number(arg || 1);
    const seen = await session((s) => {
      // Literal with incremental indexing, new name "x-big", a 4000-byte value (the entry fits
      // the default 4096-byte table). 4000 = 127 + 3873: the 7-bit prefix full, then 3873 in
      // base 128.
      const length = Buffer.from([0x7f, 0xa1, 0x1e]);
      const entry = Buffer.concat([Buffer.from([0x40, 5]), Buffer.from('x-big'), length,
                                   Buffer.alloc(4000, 'a')]);
      const out = [];
      let id = 1;
      for (let r = 0; r < rounds; ++r, id += 2) {
        const refs = Buffer.alloc(3000, 0xbe);  // indexed field 62: the newest table entry
        const block = Buffer.concat([request('/'), r === 0 ? entry : Buffer.alloc(0), refs]);
        out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, id, block));
      }
      out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, id, request('/')));
      s.write(Buffer.concat(out));
    });
    const ok = count(seen, T.HEADERS, (f) => f.payload[0] === 0x88);
    const refused = count(seen, T.HEADERS, (f) => f.payload[0] !== 0x88);
    report(seen, `ok=${ok} refused=${refused}`);
  },
  // A head whose fields add up to more than the server takes, in HEADERS and CONTINUATION.
  async 'big-head'() {
    const seen = await session((s) => {
      // Literal without indexing, new name, a 1000-byte value (127 + 873 in base 128).
      const field = Buffer.concat([Buffer.from([0x00, 6]), Buffer.from('x-long'),
                                   Buffer.from([0x7f, 0xe9, 0x06]), Buffer.alloc(1000, 'b')]);
      const fields = Buffer.concat(Array(80).fill(field));
      const block = Buffer.concat([request('/'), fields]);
      const pieces = [];
      for (let at = 0; at < block.length; at += 16000) pieces.push(block.subarray(at, at + 16000));
      const out = pieces.map((p, i) => frame(i === 0 ? T.HEADERS : T.CONTINUATION,
                                             (i === 0 ? END_STREAM : 0) |
                                             (i === pieces.length - 1 ? END_HEADERS : 0), 1, p));
      out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, 3, request('/')));
      s.write(Buffer.concat(out));
    });
    const statusOf = (id) => seen.frames.find((f) => f.type === T.HEADERS && f.stream === id);
    const first = statusOf(1), second = statusOf(3);
    report(seen, `first=${first ? (first.payload[0] === 0x88 ? 200 : 'refused') : 'none'} ` +
                 `second=${second ? (second.payload[0] === 0x88 ? 200 : 'other') : 'none'}`);
  },
  // Frames that ask for nothing, as fast as they can be written.
  async 'ping-flood'() { await flood(() => frame(T.PING, 0, 0, Buffer.alloc(8))); },
  async 'settings-flood'() { await flood(() => settings([[4, 65535]])); },
  async 'empty-data-flood'() {
    await flood(() => frame(T.DATA, 0, 1, Buffer.alloc(0)),
                frame(T.HEADERS, END_HEADERS, 1, request('/')));
  },
  // A window that is closed and never opened, with a large body owed.
  async 'zero-window'() {
    const started = Date.now();
    const seen = await session((s) => {
      s.write(frame(T.HEADERS, END_HEADERS | END_STREAM, 1, request(arg)));
    }, { initial: [[4, 0]], quietMs: 30000 });
    report(seen, `seconds=${Math.round((Date.now() - started) / 1000)}`);
  },
  // More streams than the server allows, held open by a closed window.
  async 'many-streams'() {
    const seen = await session((s) => {
      const out = [];
      for (let i = 0, id = 1; i < 150; ++i, id += 2) {
        out.push(frame(T.HEADERS, END_HEADERS | END_STREAM, id, request(arg)));
      }
      s.write(Buffer.concat(out));
    }, { initial: [[4, 0]], quietMs: 1500 });
    const refused = count(seen, T.RST, (f) => f.payload.readUInt32BE(0) === 7);
    report(seen, `answered=${count(seen, T.HEADERS)} refused=${refused}`);
  },
  // A well-behaved client: GET `arg` with the built-in client; on the response's head the
  // server is told to stop (its pid in the environment), and the body must still arrive whole.
  async 'goaway-on-stop'() {
    const client = http2.connect(`http://127.0.0.1:${port}`);
    let goaway = 'none';
    client.on('goaway', (code) => { goaway = code; });
    client.on('error', () => {});
    const req = client.request({ ':path': arg });
    let bytes = 0;
    req.on('response', () => process.kill(Number(process.env.TROUPE_PID), 'SIGTERM'));
    req.on('data', (d) => { bytes += d.length; });
    req.on('end', () => {
      client.on('close', () => console.log(`goaway=${goaway} bytes=${bytes} closed=true`));
      setTimeout(() => { console.log(`goaway=${goaway} bytes=${bytes} closed=false`); process.exit(0); }, 5000).unref();
    });
    req.end();
  },
};

async function flood(make, first) {
  const seen = await session((s) => {
    if (first) s.write(first);
    const one = make();
    const batch = Buffer.concat(Array(1000).fill(one));
    let sent = 0;
    const more = () => {
      while (sent < 200 && !s.destroyed) {
        ++sent;
        if (!s.write(batch)) { s.once('drain', more); return; }
      }
    };
    more();
  }, { quietMs: 3000 });
  report(seen);
}

cases[kase]().catch((e) => { console.log('error ' + e.message); });
