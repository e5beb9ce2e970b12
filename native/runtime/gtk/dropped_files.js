// Runs in the shell's own script world, in the top frame only. WebKitGTK gives a
// page no files from a drop (its drag data allows no file access), so the backend
// takes drags from other applications itself and this script plays the events a
// browser fires for them: dragenter, dragover and dragleave while the drag moves over
// the page, then drop with a DataTransfer holding the files, on the element under
// the pointer. As in a browser, the drop happens only where the page cancelled the
// last dragover, and only then are the files' bytes fetched; nothing else ever
// happens to a drop (no navigation).
//
// Items, as the backend describes them: {name, type, modified} for a file, with
// `url` added at the drop (where its bytes are fetched once); {uri} for a link.
(() => {
  const doc = document;
  let under = null;  // the element the drag is over

  const transfer = (items, files) => {
    const data = new DataTransfer();
    for (const file of files) data.items.add(file);
    const links = items.filter((item) => typeof item.uri === 'string').map((item) => item.uri);
    if (links.length) {
      data.setData('text/uri-list', links.join('\r\n'));
      data.setData('text/plain', links[0]);
    }
    return data;
  };
  // While the drag moves, the files show by name and type, without their bytes.
  const outline = (items) =>
    items.filter((item) => typeof item.name === 'string').map((item) => new File([], item.name, { type: item.type }));

  const fire = (type, target, point, data) => {
    const event = new DragEvent(type, {
      bubbles: true,
      cancelable: type !== 'dragleave',
      composed: true,
      view: window,
      clientX: point.x,
      clientY: point.y,
      screenX: point.x + window.screenX,
      screenY: point.y + window.screenY,
      dataTransfer: data,
    });
    return !target.dispatchEvent(event);  // true when the page cancelled it
  };
  const at = (point) => doc.elementFromPoint(point.x, point.y) || doc.documentElement;
  const over = (point, items) => {
    const target = at(point);
    const data = transfer(items, outline(items));
    if (target !== under) {
      if (under && under.isConnected) fire('dragleave', under, point, data);
      under = target;
      fire('dragenter', target, point, data);
    }
    return fire('dragover', target, point, data);
  };
  const leave = (point) => {
    if (under && under.isConnected) fire('dragleave', under, point, transfer([], []));
    under = null;
  };
  // A file whose bytes cannot be fetched (gone, unreadable) is left out; the shell
  // has said why on its standard error.
  const fetched = async (item) => {
    try {
      const response = await fetch(item.url);
      if (!response.ok) return null;
      return new File([await response.blob()], item.name, { type: item.type, lastModified: item.modified });
    } catch (_) {
      return null;
    }
  };
  const drop = async (point, items) => {
    if (!over(point, items)) {
      leave(point);
      return false;
    }
    const target = under;
    under = null;
    const files = [];
    for (const item of items) {
      if (typeof item.url !== 'string') continue;
      const file = await fetched(item);
      if (file) files.push(file);
    }
    const data = transfer(items, files);
    data.dropEffect = 'copy';
    fire('drop', target.isConnected ? target : at(point), point, data);
    return true;
  };

  // The backend's entry: what happened to the drag ('over', 'leave', 'drop') at a
  // point in CSS pixels of the viewport. A drop answers whether the page took it.
  globalThis.qvaFileDrag = (what, x, y, itemsJson) => {
    const point = { x, y };
    const items = JSON.parse(itemsJson);
    if (what === 'over') return over(point, items);
    if (what === 'drop') return drop(point, items);
    leave(point);
    return false;
  };
})();
