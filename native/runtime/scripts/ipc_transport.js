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

  const failure = (err) => JSON.stringify({ err: String(err && err.message ? err.message : err) });

  // A message longer than the shell reads never leaves the page's process: its
  // text in UTF-16 units is no longer than in UTF-8 bytes, which the shell counts.
  const MAX_MESSAGE = /*MAX_MESSAGE*/;
  const tooLong = 'bridge message too long: at most ' + MAX_MESSAGE + ' bytes allowed';
  const send = (body) => {
    const message = doc.URL + '\n' + body;
    if (message.length > MAX_MESSAGE) return Promise.resolve(failure(tooLong));
    return channel.postMessage(message).then((answer) => answer, failure);
  };

  // A request with bulk bytes: its message passes the permission check and is
  // answered with a one-time ticket; the bytes follow as pieces taken from the page's
  // API one at a time and posted under the ticket, two on the way at once. Every
  // piece but the one that completes the bytes is answered MORE; that one carries
  // the command's answer, and so does the first piece that fails.
  const PIECE = /*BULK_PIECE*/;
  const MORE = '{"more":true}';
  let handed = null;
  doc.addEventListener('qva-ipc-piece', (event) => { handed = event.detail; }, true);
  const take = (id, n) => {
    handed = null;
    doc.dispatchEvent(new CustomEvent('qva-ipc-pull', { detail: id + ' ' + n }));
    const piece = handed;
    handed = null;
    return piece instanceof Uint8Array ? piece : null;
  };
  const post = (ticket, n, piece) =>
    fetch('/*BULK_ORIGIN*//' + ticket + '/' + n, { method: 'POST', body: piece })
      .then((response) => response.text())
      .catch(failure);
  const postPieces = async (id, ticket, count) => {
    const posted = [];
    for (let n = 0; n < count; n++) {
      const piece = take(id, n);
      if (!piece) return failure('the bytes of the request are gone');
      posted.push(post(ticket, n, piece));
      if (posted.length === 2) {
        const answer = await posted.shift();
        if (answer !== MORE) return answer;
      }
    }
    for (const answer of await Promise.all(posted)) if (answer !== MORE) return answer;
    return failure('the bytes were never complete');
  };
  const ticketOf = (answer) => {
    if (!answer.startsWith('{"ticket":')) return null;
    try {
      return JSON.parse(answer).ticket;
    } catch (_) {
      return null;
    }
  };
  const request = (id, body) =>
    send(body).then((answer) => {
      const ticket = ticketOf(answer);
      if (typeof ticket !== 'string') return answer;
      const length = JSON.parse(body).length;
      return postPieces(id, ticket, Math.max(1, Math.ceil(length / PIECE)));
    });

  doc.addEventListener('qva-ipc-request', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    const cut = text.indexOf('\n');
    if (cut < 1) return;
    const id = text.slice(0, cut);
    request(id, text.slice(cut + 1)).then((answer) => reply(id, answer));
  }, true);

  /*LINK_HANDOVER*/
})();
