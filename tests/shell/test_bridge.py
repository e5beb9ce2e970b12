"""The command bridge of the real shell: permission check, dispatch, argument errors,
bad input, and the offline page's retry."""

import json
import os
import unittest

from harness import ShellTest, free_port, page

# Runs every call of PLAN in order and reports {name: {ok} | {err, type}}.
PLAN_PAGE = page("<p>bridge</p>", head="""
<script>
const PLAN = %s;
window.addEventListener('load', async () => {
  const results = {};
  for (const [name, command, args] of PLAN) {
    let value = args;
    if (args === 'RAW') value = new Uint8Array([1, 2, 3]);
    if (args === 'DEEP') { value = {}; let v = value; for (let i = 0; i < 1000; i++) { v.x = {}; v = v.x; } }
    if (args === 'CYCLIC') { value = {}; value.self = value; }
    if (args === 'LARGE') value = { url: 'ftp://' + 'a'.repeat(8 * 1024 * 1024) };
    // Under the limit in UTF-16 units, over it in the UTF-8 bytes the shell counts.
    if (args === 'WIDE') value = { url: 'ftp://' + '\u20ac'.repeat(400000) };
    if (args === 'EDGE') value = { url: 'ftp://' + 'a'.repeat(1000000) };
    try {
      results[name] = { ok: await window.__QVA_IPC__.invoke(command, value) };
    } catch (e) {
      results[name] = { err: e, type: typeof e };
    }
  }
  await report('results', results);
});
</script>""")

ALL_COMMANDS = [
    ["open", "open_external_url", {"url": "ftp://files.example/x"}],
    ["save", "save_download_bytes", {"bytes": [104, 105], "filename": "hi.txt", "ignored": 1}],
    ["menu", "show_web_context_menu", {"editable": False}],
    ["update", "check_and_install_update", {"ignored": True}],
]


def plan_page(plan):
    return PLAN_PAGE % json.dumps(plan)


class BridgeTest(ShellTest):
    def run_plan(self, plan, host="127.0.0.1", port=8000):
        server = self.serve({"/app": plan_page(plan)}, host=host, port=port)
        shell = self.shell(server.origin() + "/app")
        return shell, server.wait_report("results")

    def test_granted_origin_reaches_every_command(self):
        shell, results = self.run_plan(ALL_COMMANDS + [
            ["missing", "open_external_url", {}],
            ["wrong_type", "show_web_context_menu", {"editable": "yes"}],
            ["null_name", "save_download_bytes", {"bytes": [], "filename": None}],
            ["raw", "open_external_url", "RAW"],
            ["case", "Retry_Start_Url", {}],
            ["builtin", "plugin:window|close", {}],
        ])
        self.assertEqual(results["open"], {"err": "当前不允许打开 ftp 协议链接", "type": "string"})
        saved = os.path.join(shell.home, "Downloads", "hi.txt")
        self.assertEqual(results["save"], {"ok": saved})
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), b"hi")
        self.assertEqual(results["menu"], {"ok": None})
        self.assertTrue(results["update"]["err"].startswith("检查自动更新失败："), results["update"])
        self.assertEqual(results["missing"]["err"],
                         "invalid args `url` for command `open_external_url`: "
                         "command open_external_url missing required key url")
        self.assertTrue(results["wrong_type"]["err"].startswith(
            "invalid args `editable` for command `show_web_context_menu`: invalid type: string \"yes\""),
            results["wrong_type"])
        self.assertEqual(results["null_name"],
                         {"ok": os.path.join(shell.home, "Downloads", "zelvora-download")})
        self.assertEqual(results["raw"]["err"],
                         "invalid args `url` for command `open_external_url`: command open_external_url "
                         "expected a value for key url but the IPC call used a bytes payload")
        self.assertEqual(results["case"]["err"], "Command Retry_Start_Url not allowed by ACL")
        self.assertEqual(results["builtin"]["err"], "Command plugin:window|close not allowed by ACL")

    def test_other_port_and_other_host_are_refused(self):
        for host, port in (("127.0.0.1", free_port()), ("127.0.0.2", 8000)):
            with self.subTest(host=host, port=port):
                shell, results = self.run_plan(ALL_COMMANDS + [["retry", "retry_start_url", {}]], host, port)
                for name, command, _ in ALL_COMMANDS + [["retry", "retry_start_url", {}]]:
                    self.assertEqual(results[name], {"err": "Command %s not allowed by ACL" % command,
                                                     "type": "string"})
                self.assertFalse(os.path.exists(os.path.join(shell.home, "Downloads")))
                shell.stop()

    def test_cross_origin_iframe_has_no_way_in(self):
        inner_port = free_port()
        inner = self.serve({"/inner": page("<p>inner</p>", head="""
<script>
window.addEventListener('load', async () => {
  const seen = { ipc: typeof window.__QVA_IPC__, handlers: typeof (window.webkit && window.webkit.messageHandlers) };
  try { seen.top = typeof window.top.__QVA_IPC__; } catch (e) { seen.top = 'blocked'; }
  document.dispatchEvent(new CustomEvent('qva-ipc-request',
    { detail: '1\\n' + JSON.stringify({ cmd: 'save_download_bytes', args: { bytes: [1], filename: 'from-iframe' } }) }));
  await report('inner', seen);
});
</script>""")}, port=inner_port)
        outer = self.serve({"/app": page("<iframe src='%s/inner'></iframe>" % inner.origin(), head="""
<script>
window.addEventListener('load', () => setTimeout(async () => {
  const r = await window.__QVA_IPC__.invoke('save_download_bytes', { bytes: [2], filename: 'from-top' });
  await report('outer', r);
}, 500));
</script>""")})
        shell = self.shell(outer.origin() + "/app")
        self.assertEqual(inner.wait_report("inner"), {"ipc": "undefined", "handlers": "undefined", "top": "blocked"})
        self.assertEqual(outer.wait_report("outer"), os.path.join(shell.home, "Downloads", "from-top"))
        self.assertEqual(os.listdir(os.path.join(shell.home, "Downloads")), ["from-top"])

    def test_bad_input_is_rejected_and_the_shell_goes_on(self):
        shell, results = self.run_plan([
            ["deep", "open_external_url", "DEEP"],
            ["cyclic", "open_external_url", "CYCLIC"],
            ["large", "open_external_url", "LARGE"],
            ["wide", "open_external_url", "WIDE"],
            ["edge", "open_external_url", "EDGE"],
            ["byte_256", "save_download_bytes", {"bytes": [1, 256]}],
            ["byte_negative", "save_download_bytes", {"bytes": [-1]}],
            ["byte_fraction", "save_download_bytes", {"bytes": [1.5]}],
            ["byte_string", "save_download_bytes", {"bytes": "abc"}],
            ["byte_object", "save_download_bytes", {"bytes": {"0": 1}}],
            ["after", "open_external_url", {"url": "javascript:alert(1)"}],
        ])
        self.assertIn("nested deeper", results["deep"]["err"])
        self.assertEqual(results["cyclic"]["type"], "string")
        for name in ("large", "wide"):
            self.assertEqual(results[name]["err"], "bridge message too long: at most 1048576 bytes allowed")
        self.assertEqual(results["edge"]["err"], "当前不允许打开 ftp 协议链接")
        for name in ("byte_256", "byte_negative", "byte_fraction", "byte_string", "byte_object"):
            self.assertTrue(results[name]["err"].startswith(
                "invalid args `bytes` for command `save_download_bytes`: "), results[name])
        self.assertFalse(os.path.exists(os.path.join(shell.home, "Downloads")))
        self.assertEqual(results["after"]["err"], "当前不允许打开 javascript 协议链接")

    def test_a_huge_message_is_refused_unread_and_the_next_call_is_answered(self):
        # 100 MiB in one message, from a page with the grant and from one without;
        # a one-line call a second later is answered as usual.
        flood = page("<p>flood</p>", head="""
<script>
window.addEventListener('load', async () => {
  const huge = window.__QVA_IPC__.invoke('open_external_url', { url: 'x'.repeat(100 << 20) })
    .then((ok) => ({ ok }), (err) => ({ err }));
  await new Promise((done) => setTimeout(done, 1000));
  const next = await window.__QVA_IPC__.invoke('open_external_url', { url: 'ftp://files.example/x' })
    .then((ok) => ({ ok }), (err) => ({ err }));
  await report('results', { huge: await huge, next });
});
</script>""")
        too_long = {"err": "bridge message too long: at most 1048576 bytes allowed"}
        cases = [
            ("127.0.0.1", {"err": "当前不允许打开 ftp 协议链接"}),
            ("127.0.0.2", {"err": "Command open_external_url not allowed by ACL"}),
        ]
        for host, next_answer in cases:
            with self.subTest(host=host):
                server = self.serve({"/app": flood}, host=host)
                shell = self.shell(server.origin() + "/app")
                self.assertEqual(server.wait_report("results"), {"huge": too_long, "next": next_answer})
                shell.stop()
                server.stop()

    def test_retry_from_the_app_reaches_the_start_address_with_a_new_marker(self):
        server = self.serve({"/app": page("<p>app</p>", head="""
<script>
window.addEventListener('load', async () => {
  if (sessionStorage.getItem('retried')) return report('second', location.search);
  sessionStorage.setItem('retried', '1');
  try { await window.__QVA_IPC__.invoke('retry_start_url', {}); await report('first', 'ok'); }
  catch (e) { await report('first', e); }
});
</script>""")})
        self.shell(server.origin() + "/app")
        first = server.wait_request(lambda r: r.path == "/app")
        self.assertEqual(server.wait_report("first"), "ok")
        again = server.wait_request(lambda r: r.path == "/app", start=server.requests.index(first) + 1)
        self.assertNotEqual(first.param("desktop_boot"), again.param("desktop_boot"))
        self.assertRegex(again.param("desktop_boot"), r"^\d{13}$")


if __name__ == "__main__":
    unittest.main()
