  // Link hand-over of the URL opener: a primary click that the page left alone,
  // without Command or Option, on a link with target "_blank" (or on any link with
  // Control or Shift held) leaves the web view for the system's default handler,
  // through the same permission check and command as the page's own requests.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    const link = path.find((node) => node instanceof HTMLAnchorElement || node instanceof SVGAElement);
    if (!link) return;
    const href = typeof link.href === 'string' ? link.href : link.href && link.href.baseVal;
    if (!href) return;
    const target = typeof link.target === 'string' ? link.target : link.target && link.target.baseVal;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let scheme;
    try {
      scheme = new URL(href, doc.baseURI).protocol;
    } catch (_) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(scheme)) return;
    event.preventDefault();
    send(JSON.stringify({ cmd: 'open_external_url', args: { url: href } }));
  });
