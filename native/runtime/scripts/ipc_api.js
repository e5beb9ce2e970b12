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

  // The bytes of `args.bytes` when they can travel apart from the JSON message: a
  // Uint8Array, an ArrayBuffer, or a long plain array of integers 0..255. Anything
  // else stays in the message, where the shell reads (and refuses) it as before.
  function bulkBytes(args) {
    if (args === null || typeof args !== 'object' || !hasOwn.call(args, 'bytes')) return null;
    const value = args.bytes;
    if (value instanceof U8) return value.byteLength === value.buffer.byteLength ? value : value.slice();
    if (value instanceof Buffer) return new U8(value);
    if (!isArray(value) || value.length < BULK_ELEMENTS) return null;
    const out = new U8(value.length);
    for (let i = 0; i < value.length; i++) {
      const v = value[i];
      if (typeof v !== 'number' || !(v >= 0 && v <= 255) || v % 1 !== 0) return null;
      out[i] = v;
    }
    return out;
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        if (typeof command !== 'string') throw new TypeError('the command name must be a string');
        const bulk = bulkBytes(args);
        if (bulk) {
          const rest = {};
          for (const key of keys(args)) if (key !== 'bytes') rest[key] = args[key];
          body = { text: stringify({ cmd: command, args: rest, bulk: 'bytes' }), bytes: bulk };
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
      const detail = typeof body === 'string' ? id + '\n' + body : { id: String(id), text: body.text, bytes: body.bytes };
      dispatch.call(doc, new Custom('qva-ipc-request', { detail }));
    });
  }

  Object.defineProperty(window, '__QVA_IPC__', {
    value: Object.freeze({ invoke }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
