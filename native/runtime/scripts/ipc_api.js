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

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      let body;
      try {
        if (typeof command !== 'string') throw new TypeError('the command name must be a string');
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const bytes = args instanceof ArrayBuffer
            ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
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
