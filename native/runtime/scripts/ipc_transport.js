// Runs in the shell's own script world, in the top frame only: carries requests
// from the page-side API to the shell and the answers back. Every message starts
// with the address of the document that sent it, read here where the page cannot
// reach: the shell judges a request by its sender, not by whatever the web view
// shows when the message arrives.
(() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qva;
  if (!channel) return;
  const doc = document;

  const reply = (id, text) =>
    doc.dispatchEvent(new CustomEvent('qva-ipc-reply', { detail: id + '\n' + text }));

  const send = (body) =>
    channel.postMessage(doc.URL + '\n' + body).then(
      (answer) => answer,
      (err) => JSON.stringify({ err: String(err && err.message ? err.message : err) }));

  // A request with bulk bytes: the message first, which passes the permission check
  // and is answered with a one-time ticket; then the bytes, posted under the ticket,
  // whose answer is the command's.
  const sendBulk = (text, bytes) =>
    send(text).then((answer) => {
      let ticket;
      try {
        ticket = JSON.parse(answer).ticket;
      } catch (_) {
        return answer;
      }
      if (typeof ticket !== 'string') return answer;
      return fetch('/*BULK_ORIGIN*//' + ticket + '/' + bytes.byteLength, { method: 'POST', body: bytes })
        .then((response) => response.text())
        .catch((err) => JSON.stringify({ err: String(err && err.message ? err.message : err) }));
    });

  doc.addEventListener('qva-ipc-request', (event) => {
    const text = event.detail;
    if (text && typeof text === 'object' && typeof text.id === 'string' && typeof text.text === 'string' &&
        text.bytes instanceof Uint8Array) {
      const id = text.id;
      sendBulk(text.text, text.bytes).then((answer) => reply(id, answer));
      return;
    }
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut < 1) return;
    const id = text.slice(0, cut);
    send(text.slice(cut + 1)).then((answer) => reply(id, answer));
  }, true);

  /*LINK_HANDOVER*/
})();
