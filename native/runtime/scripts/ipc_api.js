// The page-side API of the command bridge: window.__QVA_IPC__.invoke(command, args)
// returns a promise that resolves with the command's JSON value or rejects with its
// error text. Requests travel as DOM events to the shell's own script world, which
// exists in the top frame only; sub-frames therefore never reach the shell.
(() => {
  if (Object.prototype.hasOwnProperty.call(window, '__QVA_IPC__')) return;
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const keys = Object.keys;
  const U8 = Uint8Array;
  const Buffer = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const pending = new Map();
  let next = 1;

  doc.addEventListener('qva-ipc-reply', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    const id = Number(text.slice(0, cut));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    outgoing.delete(id);
    let answer;
    try {
      answer = parse(text.slice(cut + 1));
    } catch (err) {
      call.reject(String(err));
      return;
    }
    if (hasOwn.call(answer, 'err')) call.reject(answer.err);
    else call.resolve(answer.ok);
  }, true);

  // Arrays this long and longer whose elements are all byte values travel as bytes.
  const BULK_ELEMENTS = 1024;
  // Bulk bytes travel in pieces of this many bytes (the shell's own figure).
  const PIECE = /*BULK_PIECE*/;
  const slice = U8.prototype.slice;
  const outgoing = new Map();  // call id -> pieces the shell's script world has yet to take

  // The bytes of `args.bytes` when they can travel apart from the JSON message: a
  // Uint8Array, an ArrayBuffer, or a long plain array of integers 0..255; cut into
  // pieces, copied as they are now (the caller may reuse its array once the call is
  // made). Anything else stays in the message, where the shell reads (and refuses)
  // it as before.
  function bulkPieces(args) {
    if (args === null || typeof args !== 'object' || !hasOwn.call(args, 'bytes')) return null;
    let value = args.bytes;
    if (value instanceof Buffer) value = new U8(value);
    const pieces = [];
    if (value instanceof U8) {
      for (let at = 0; at < value.length; at += PIECE) pieces.push(slice.call(value, at, at + PIECE));
    } else if (isArray(value) && value.length >= BULK_ELEMENTS) {
      for (let at = 0; at < value.length; at += PIECE) {
        const piece = new U8(Math.min(PIECE, value.length - at));
        for (let i = 0; i < piece.length; i++) {
          const v = value[at + i];
          if (typeof v !== 'number' || (v & 255) !== v) return null;  // also NaN, 1.5, -1, 256
          piece[i] = v;
        }
        pieces.push(piece);
      }
    } else {
      return null;
    }
    return { length: value.length, pieces: pieces.length ? pieces : [new U8(0)] };
  }

  // The shell's script world takes the pieces one at a time as it posts them: each
  // is handed over once, and its memory goes with it.
  doc.addEventListener('qva-ipc-pull', (event) => {
    const ask = event.detail;
    if (typeof ask !== 'string') return;
    const [id, n] = ask.split(' ').map(Number);
    const pieces = outgoing.get(id);
    if (!pieces || !(n >= 0 && n < pieces.length) || !pieces[n]) return;
    const piece = pieces[n];
    pieces[n] = null;
    dispatch.call(doc, new Custom('qva-ipc-piece', { detail: piece }));
  }, true);

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let body;
      let bulk = null;
      try {
        if (typeof command !== 'string') throw new TypeError('the command name must be a string');
        bulk = bulkPieces(args);
        if (bulk) {
          const rest = {};
          for (const key of keys(args)) if (key !== 'bytes') rest[key] = args[key];
          body = stringify({ cmd: command, args: rest, bulk: 'bytes', length: bulk.length });
        } else if (args instanceof Buffer || isView(args)) {
          const bytes = args instanceof Buffer ? new U8(args) : new U8(args.buffer, args.byteOffset, args.byteLength);
          body = stringify({ cmd: command, raw: Array.from(bytes) });
        } else {
          body = stringify({ cmd: command, args: args === undefined ? {} : args });
        }
      } catch (err) {
        reject(String(err && err.message ? err.message : err));
        return;
      }
      const id = next++;
      pending.set(id, { resolve, reject });
      if (bulk) outgoing.set(id, bulk.pieces);
      dispatch.call(doc, new Custom('qva-ipc-request', { detail: id + '\n' + body }));
    });
  }

  Object.defineProperty(window, '__QVA_IPC__', {
    value: Object.freeze({ invoke }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
