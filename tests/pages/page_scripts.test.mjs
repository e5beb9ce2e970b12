// Runs the inline scripts of the boot and offline pages against small fakes of
// the browser objects they touch, so their logic is checked without a web view.
//
//   node --test tests/pages/page_scripts.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const root = fileURLToPath(new URL("../../shell-static/", import.meta.url));

function inlineScript(page) {
  const html = readFileSync(root + page, "utf8");
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  assert.equal(scripts.length, 1, `${page} holds one inline script`);
  return scripts[0];
}

const NOW = 1765692000123;
const DEFAULT_START = "https://www.zelvora.example/app";

// Loads the boot page script with `start` as the published start address
// (undefined: not published) and lets every scheduled callback run.
function runBoot(start) {
  const frames = [];
  const timers = [];
  const replaced = [];
  const sandbox = {
    URL,
    String,
    Date: { now: () => NOW },
    requestAnimationFrame: (cb) => frames.push(cb),
    setTimeout: (cb, ms) => timers.push({ cb, ms }),
    location: { replace: (href) => replaced.push(href) },
  };
  sandbox.window = sandbox;
  if (start !== undefined) sandbox.QVA_APP_SHELL_START_URL = start;
  vm.createContext(sandbox);

  let error = null;
  try {
    vm.runInContext(inlineScript("index.html"), sandbox);
  } catch (e) {
    error = e;
  }
  const replacedBeforeFrame = replaced.length;
  frames.splice(0).forEach((cb) => cb());
  const replacedBeforeTimer = replaced.length;
  const delays = timers.map((t) => t.ms);
  timers.splice(0).forEach((t) => t.cb());
  return { error, replaced, delays, replacedBeforeFrame, replacedBeforeTimer };
}

test("boot page forwards to the start address with one fresh desktop_boot pair", () => {
  const cases = [
    // [published start address, expected forward address]
    [undefined, `${DEFAULT_START}?desktop_boot=${NOW}`],
    ["", `${DEFAULT_START}?desktop_boot=${NOW}`],
    ["http://127.0.0.1:8000/app", `http://127.0.0.1:8000/app?desktop_boot=${NOW}`],
    ["http://127.0.0.1:8000", `http://127.0.0.1:8000/?desktop_boot=${NOW}`],
    // The shell's own address already carries a marker: it is replaced in place.
    ["http://h/app?desktop_boot=1", `http://h/app?desktop_boot=${NOW}`],
    ["http://h/app?a=1&desktop_boot=1&b=2&desktop_boot=3#top",
     `http://h/app?a=1&desktop_boot=${NOW}&b=2#top`],
    // The query is written anew in form encoding.
    ["http://h/app?q=a%20b&x", `http://h/app?q=a+b&x=&desktop_boot=${NOW}`],
    ["https://example.test/app#frag", `https://example.test/app?desktop_boot=${NOW}#frag`],
  ];
  for (const [start, expected] of cases) {
    const run = runBoot(start);
    assert.equal(run.error, null, `start ${start}`);
    assert.deepEqual(run.replaced, [expected], `start ${start}`);
  }
});

test("boot page lets one frame be drawn and a moment pass before it replaces itself", () => {
  const run = runBoot("http://127.0.0.1:8000/app");
  assert.equal(run.replacedBeforeFrame, 0);
  assert.equal(run.replacedBeforeTimer, 0);
  // One short timer after the frame: long enough to be seen, short beside a page load.
  assert.equal(run.delays.length, 1);
  assert.ok(run.delays[0] > 0 && run.delays[0] < 1000, `delay ${run.delays[0]}`);
  assert.equal(run.replaced.length, 1);
});

test("boot page stops with a page error on an address that is not a URL", () => {
  for (const start of ["not a url", "/app", "http://"]) {
    const run = runBoot(start);
    assert.ok(run.error, `start ${start} throws`);
    assert.deepEqual(run.replaced, [], `start ${start} goes nowhere`);
  }
});

// A retry button, a bridge whose invoke answers as told, and a reload counter.
function loadOffline(ipc) {
  const handlers = {};
  const button = {
    disabled: false,
    textContent: "重试",
    focused: false,
    focus: () => { button.focused = !button.disabled; },
    addEventListener: (type, fn) => { handlers[type] = fn; },
  };
  const state = { button, reloads: 0, calls: [] };
  const sandbox = {
    Promise,
    document: { getElementById: (id) => (id === "retry-button" ? button : null) },
    location: { reload: () => { state.reloads += 1; } },
  };
  sandbox.window = sandbox;
  if (ipc !== undefined) sandbox.__QVA_IPC__ = ipc;
  vm.createContext(sandbox);
  vm.runInContext(inlineScript("offline.html"), sandbox);
  state.click = async () => {
    handlers.click();
    // Let the promise chain of the click settle.
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return state;
}

function bridge(answer, calls) {
  const ipc = {
    invoke(command, args) {
      calls.push({ command, args: JSON.stringify(args), self: this === ipc });
      return answer();
    },
  };
  return ipc;
}

test("offline retry without a usable bridge reloads the page", async () => {
  for (const ipc of [undefined, null, {}, { invoke: "retry_start_url" }]) {
    const page = loadOffline(ipc);
    await page.click();
    assert.equal(page.reloads, 1, `bridge ${JSON.stringify(ipc)}`);
    assert.equal(page.button.disabled, true);
    assert.equal(page.button.textContent, "重试中");
  }
});

test("offline retry sends retry_start_url and reacts to the answer", async () => {
  const cases = [
    // [name, answer, button disabled afterwards, button text afterwards, focus given back]
    ["success", () => Promise.resolve(null), true, "重试中", false],
    ["network down", () => Promise.reject("网络连接不可用"), false, "重试", true],
    ["refused", () => Promise.reject("Command retry_start_url not allowed by ACL"), false, "重试", true],
    ["invoke throws", () => { throw new Error("bridge broken"); }, false, "重试", true],
  ];
  for (const [name, answer, disabled, text, focused] of cases) {
    const calls = [];
    const page = loadOffline(bridge(answer, calls));
    await page.click();
    assert.deepEqual(calls, [{ command: "retry_start_url", args: "{}", self: true }], name);
    assert.equal(page.reloads, 0, name);
    assert.equal(page.button.disabled, disabled, name);
    assert.equal(page.button.textContent, text, name);
    // A failed retry gives the keyboard its button back (a disabled button loses the focus).
    assert.equal(page.button.focused, focused, name);
  }
});

test("offline retry can be tried again after each failure", async () => {
  const calls = [];
  const page = loadOffline(bridge(() => Promise.reject("网络连接不可用"), calls));
  for (let i = 0; i < 3; i++) {
    page.button.focused = false;
    await page.click();
    assert.equal(page.button.focused, true);
    assert.equal(page.button.disabled, false);
    assert.equal(page.button.textContent, "重试");
  }
  assert.equal(calls.length, 3);
});
