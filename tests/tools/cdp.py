"""A headless chromium driven through its DevTools protocol, for what its
command line cannot do: a viewport narrower than the smallest window (a
390 px phone), read while the page runs.

    with Browser(chromium, work) as b:
        status, text = b.selftest(url, 390, 844, mobile=True)
        b.screenshot(path)

The protocol runs over a WebSocket; the few frames needed (masked text from
us, text or continuation frames back) are written here with the standard
library alone.
"""

import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.request


class _Socket:
    def __init__(self, url, timeout):
        if not url.startswith("ws://"):
            raise ValueError("not a ws:// address: " + url)
        hostport, path = url[len("ws://"):].split("/", 1)
        host, port = hostport.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the browser closed the connection")
            reply += chunk
        head, self.rest = reply.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError("no WebSocket upgrade: " + head.decode(errors="replace"))
        self.next_id = 0

    def _read(self, n):
        while len(self.rest) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("the browser closed the connection")
            self.rest += chunk
        out, self.rest = self.rest[:n], self.rest[n:]
        return out

    def _send(self, obj):
        data = json.dumps(obj).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = bytes([0x81, 0x80 | n])
        elif n < 65536:
            head = bytes([0x81, 0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head = bytes([0x81, 0x80 | 127]) + n.to_bytes(8, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 127
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            message += self._read(n)
            if b0 & 0x80:
                return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        self._send({"id": mine, "method": method, "params": params})
        while True:
            m = self._receive()
            if m.get("id") == mine:
                if "error" in m:
                    raise RuntimeError("%s: %s" % (method, m["error"]))
                return m.get("result", {})


class Browser:
    def __init__(self, chromium, work, timeout=60):
        self.profile = tempfile.mkdtemp(prefix="cdp-profile-", dir=work)
        cmd = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--no-first-run",
               "--hide-scrollbars", "--remote-debugging-port=0",
               "--user-data-dir=" + self.profile, "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            cmd.insert(1, "--no-sandbox")
        env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work, XDG_CACHE_HOME=work)
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     text=True, env=env)
        address = None
        deadline = time.time() + timeout
        for line in self.proc.stderr:
            if "DevTools listening on" in line:
                address = line.split(" on ", 1)[1].strip()
                break
            if time.time() > deadline:
                break
        if address is None:
            self.close()
            raise RuntimeError("chromium did not open its DevTools port")
        port = address.split(":")[2].split("/")[0]
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%s/json" % port,
                                                   timeout=timeout))
        page = next(t for t in targets if t.get("type") == "page")
        self.ws = _Socket(page["webSocketDebuggerUrl"], timeout)
        self.ws.call("Page.enable")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def evaluate(self, expression):
        r = self.ws.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r.get("result", {}).get("value")

    def selftest(self, url, width, height, mobile=False, timeout=60):
        """Opens `url` in a width x height viewport and waits for the page's
        #selftest-result; returns (status, text)."""
        self.ws.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                     deviceScaleFactor=1, mobile=mobile)
        self.ws.call("Page.navigate", url=url)
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.evaluate(
                "(function () { var e = document.getElementById('selftest-result');"
                " return e && e.getAttribute('data-status') ?"
                " [e.getAttribute('data-status'), e.textContent] : null; })()")
            if got:
                return got[0], got[1]
            time.sleep(0.1)
        return None, "no self-test result within %d s" % timeout

    def screenshot(self, path):
        shot = self.ws.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
