
(function () {
  var previous = window.QVA_APP_SHELL_BRIDGE;
  if (previous === null || previous === undefined) previous = {};
  var textInputTypes = ['email', 'number', 'password', 'search', 'tel', 'text', 'url'];

  function isEditableTarget(target) {
    if (!(target instanceof Element)) return false;
    var node;
    for (node = target; node; node = node.parentElement) {
      var tag = node.localName;
      if (tag === 'textarea' || tag === 'math-field') return true;
      if (node.getAttribute('role') === 'textbox') return true;
      if (node.hasAttribute('contenteditable') && node.getAttribute('contenteditable') !== 'false') return true;
    }
    for (node = target; node; node = node.parentElement) {
      if (node.localName === 'input' && textInputTypes.indexOf(node.type) !== -1) return true;
    }
    return false;
  }

  function attachContextMenu() {
    if (window.__QVA_NATIVE_CONTEXT_MENU_ATTACHED__) return;
    window.__QVA_NATIVE_CONTEXT_MENU_ATTACHED__ = true;
    document.addEventListener('contextmenu', function (event) {
      if (event.defaultPrevented) return;
      var ipc = window.__QVA_IPC__;
      if (!ipc || typeof ipc.invoke !== 'function') return;
      event.preventDefault();
      var request;
      try {
        request = Promise.resolve(ipc.invoke('show_web_context_menu', { editable: isEditableTarget(event.target) }));
      } catch (error) {
        request = Promise.reject(error);
      }
      request.catch(function (error) {
        console.error('[QVA shell] 打开原生右键菜单失败', error);
      });
    }, false);
  }

  if (document.readyState === 'complete') {
    setTimeout(attachContextMenu, 0);
  } else {
    window.addEventListener('load', function () {
      setTimeout(attachContextMenu, 0);
    }, { once: true });
  }

  var capabilities = Object.assign({}, previous.capabilities, {
    openExternalUrl: true,
    downloadFile: true,
    deepLink: true,
    nativeUpdater: true,
    nativeContextMenu: true
  });

  window.QVA_APP_SHELL_BRIDGE = Object.assign({}, previous, {
    platform: 'webkit',
    nativePlatform: "__QVA_NATIVE_PLATFORM__",
    appVersion: "__QVA_APP_VERSION__",
    appBuild: "__QVA_APP_BUILD__",
    appChannel: "__QVA_APP_CHANNEL__",
    isNativeShell: true,
    capabilities: capabilities
  });
})();
