// Runs in the shell's own script world, in the top frame only. WebKitGTK gives a
// page no files from a drop (its drag data allows no file access), so the backend
// takes drags from other applications itself and this script plays the events a
// browser fires for them: dragenter, dragover and dragleave while the drag moves over
// the page, then drop with a DataTransfer holding the files, on the element under
// the pointer. As in a browser, the drop happens only where the page cancelled the
// last dragover; nothing else ever happens to a drop (no navigation).
//
// The dropped files are the engine's own file-input files, whose bytes it reads from
// disk when the page reads them: a file input of this script's own, never in the
// document, asks for them with the delivery's accepted type (`choice`), and the
// backend answers its file chooser with the files the drop carried.
//
// Items, as the backend describes them: {name, type, modified} for a file, {uri}
// for a link.
(() => {
  const doc = document;
  let under = null;  // the element the drag is over
  // The file inputs whose choice is awaited: held here, since nothing else holds an
  // input that is in no document, and the engine lets go of a chooser whose input
  // was collected (its files never come).
  const choosing = new Set();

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
  // The page's drop, once the engine has chosen the files: each named and typed as
  // the drag said (the engine names them after the paths it was given), still read
  // from disk only when the page reads it.
  const drop = (point, items, choice) => {
    if (!over(point, items)) {
      leave(point);
      return false;
    }
    const target = under;
    under = null;
    const deliver = (files) => {
      const data = transfer(items, files);
      data.dropEffect = 'copy';
      fire('drop', target.isConnected ? target : at(point), point, data);
    };
    const described = items.filter((item) => typeof item.name === 'string');
    if (!described.length) {
      deliver([]);
      return true;
    }
    const input = doc.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.accept = choice;
    const chosen = (files) => {
      choosing.delete(input);
      deliver(files.map((file, i) =>
        new File([file], described[i].name, { type: described[i].type, lastModified: described[i].modified })));
    };
    input.addEventListener('change', () => chosen([...input.files]));
    input.addEventListener('cancel', () => chosen([]));
    choosing.add(input);
    input.click();
    return true;
  };

  // The backend's entry: what happened to the drag ('over', 'leave', 'drop') at a
  // point in CSS pixels of the viewport. A drop answers whether the page took it.
  globalThis.qvaFileDrag = (what, x, y, itemsJson, choice) => {
    const point = { x, y };
    const items = JSON.parse(itemsJson);
    if (what === 'over') return over(point, items);
    if (what === 'drop') return drop(point, items, choice);
    leave(point);
    return false;
  };
})();
