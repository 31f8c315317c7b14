"""A stage network of the test's own, as root: the test re-runs itself in new network and mount namespaces (the
"tablet"), with a named namespace beside it (the "stage", where the bridge runs) joined by a veth pair, and, when
asked, a D-Bus and an Avahi daemon of their own in the stage. The link is a veth pair, or, for a slow and jittery one,
two VDE switches with a tap each, joined by a wirefilter whose delay, jitter and loss the test sets while it
runs (this kernel has no netem). Nothing outside the namespaces is touched: /run's
folders that the daemons use are private mounts, and every name carries the branch and the pid. Elsewhere the
test is skipped (exit status 77)."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
INSIDE = "QV_STAGE_NETNS_INSIDE"
STAGE_IP = "10.231.7.1"
TABLET_IP = "10.231.7.2"


def enter_or_skip():
    """Called first: re-runs this script inside fresh namespaces (and exits with its status), or returns inside."""
    if os.environ.get(INSIDE):
        return
    if os.geteuid() != 0:
        print("skipped: network namespaces need root (CI runs as root)")
        sys.exit(SKIP)
    for tool in ("unshare", "ip"):
        if not shutil.which(tool):
            print(f"skipped: no {tool} on this machine")
            sys.exit(SKIP)
    env = dict(os.environ, **{INSIDE: "1"})
    status = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                            env=env).returncode
    sys.exit(status)


_mounted = set()
_count = [0]


def private_folder(folder):
    """An empty folder of this mount namespace alone at `folder` (once a run)."""
    if folder not in _mounted:
        os.makedirs(folder, exist_ok=True)
        run("mount", "-t", "tmpfs", "qvstage", folder)
        _mounted.add(folder)


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)


def filtered_link_or_skip():
    """Called by a test that needs the filtered link: skips it (exit status 77) when VDE is missing."""
    for tool in ("vde_switch", "wirefilter"):
        if not shutil.which(tool):
            print(f"skipped: no {tool} (tools/bootstrap.sh installs vde2)")
            sys.exit(SKIP)


class StageNetwork:
    """The tablet (this process's namespace) and the stage (a named one) on one link, 10.231.7.0/24: a veth
    pair, or with filtered=True a wirefilter between two VDE switches (shape() sets it)."""

    def __init__(self, daemons=False, filtered=False):
        pid = os.getpid()
        _count[0] += 1
        n = _count[0]
        self.name = f"qvstage2-{pid}-{n}" if filtered else f"qvstage-{pid}-{n}"
        self.tablet_if = (f"qs2T{pid}.{n}" if filtered else f"qvsT{pid}.{n}")[:15]
        self.stage_if = (f"qs2S{pid}.{n}" if filtered else f"qvsS{pid}.{n}")[:15]
        self.daemons = []
        self.vde_dir = None
        # /run/netns is where `ip netns` keeps the namespace: a private folder of this mount namespace.
        private_folder("/run/netns")
        run("ip", "link", "set", "lo", "up")
        run("ip", "netns", "add", self.name)
        if filtered:
            try:
                self.start_filtered_link()
            except BaseException:
                self.close()
                raise
        else:
            run("ip", "link", "add", self.tablet_if, "type", "veth", "peer", "name", self.stage_if, "netns",
                self.name)
        run("ip", "addr", "add", f"{TABLET_IP}/24", "dev", self.tablet_if)
        run("ip", "link", "set", self.tablet_if, "up")
        self.stage("ip", "link", "set", "lo", "up")
        self.stage("ip", "addr", "add", f"{STAGE_IP}/24", "dev", self.stage_if)
        self.stage("ip", "link", "set", self.stage_if, "up")
        if daemons:
            try:
                for folder in ("/run/dbus", "/run/avahi-daemon"):
                    private_folder(folder)
                self.dbus = self.start_daemon(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                              lambda: os.path.exists("/run/dbus/system_bus_socket"))
                self.avahi = None
                self.start_avahi()
            except BaseException:
                self.close()  # nothing started may outlive a set-up that failed
                raise

    def start_filtered_link(self):
        # Each switch makes its tap in the namespace it runs in; the wirefilter joins the two switches through
        # their control sockets (files, seen from both namespaces) and is told its delay and loss on its own.
        self.vde_dir = tempfile.mkdtemp(prefix=f"{self.name}-vde-")
        tablet_sw, stage_sw = (os.path.join(self.vde_dir, n) for n in ("tablet.ctl", "stage.ctl"))
        self.filter_socket = os.path.join(self.vde_dir, "filter.mgmt")

        def switch_up(sw, tap, netns):
            def ready():
                up = subprocess.run(["ip", *(["-n", self.name] if netns else []), "link", "show", "dev", tap],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
                return up and os.path.exists(os.path.join(sw, "ctl"))
            return ready
        self.start_process(["vde_switch", "--sock", tablet_sw, "--tap", self.tablet_if],
                           switch_up(tablet_sw, self.tablet_if, False))
        self.start_process(self.in_stage(["vde_switch", "--sock", stage_sw, "--tap", self.stage_if]),
                           switch_up(stage_sw, self.stage_if, True))
        self.start_process(["wirefilter", "-v", f"{tablet_sw}:{stage_sw}", "-M", self.filter_socket],
                           lambda: os.path.exists(self.filter_socket))

    def shape(self, delay_ms=0, jitter_ms=0, loss=0):
        """The filtered link from now on: each packet held delay_ms ± jitter_ms (uniform, in order), loss percent
        of them dropped, both ways."""
        self.filter_command(f"delay {delay_ms}+{jitter_ms}U")
        self.filter_command(f"loss {loss}")

    def filter_command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.filter_socket)
            s.sendall(line.encode() + b"\n")
            answer = b""
            # Its answer ends with a status line: 1000 Success, or another 1xxx code.
            while not re.search(rb"(?:^|\s)1\d{3} ", answer):
                part = s.recv(4096)
                if not part:
                    break
                answer += part
        if b"1000 Success" not in answer:
            raise RuntimeError(f"wirefilter refused {line!r}: {answer.decode(errors='replace')}")

    def in_stage(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def stage(self, *argv):
        run(*self.in_stage(list(argv)))

    def start_daemon(self, argv, ready, timeout=20.0):
        return self.start_process(self.in_stage(argv), ready, timeout)

    def start_process(self, argv, ready, timeout=20.0):
        # Standard input stays open: VDE's programs take it as their console and end when it closes, so none
        # outlives a test that died.
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.daemons.append(proc)
        deadline = time.monotonic() + timeout
        while not ready():
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{argv[0]} did not start")
            time.sleep(0.05)
        return proc

    def avahi_running(self):
        return subprocess.run(self.in_stage(["avahi-browse", "-at", "-p"]), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30).returncode == 0

    def start_avahi(self):
        self.avahi = self.start_daemon(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits"],
                                       self.avahi_running)

    def stop_avahi(self):
        self.avahi.terminate()
        self.avahi.wait(10)
        self.daemons.remove(self.avahi)

    def close(self):
        for proc in reversed(self.daemons):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdin:
                proc.stdin.close()
        subprocess.run(["ip", "link", "delete", self.tablet_if], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)
        if self.vde_dir:
            shutil.rmtree(self.vde_dir, ignore_errors=True)
