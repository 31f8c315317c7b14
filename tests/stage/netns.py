"""A stage network of the test's own, as root: the test re-runs itself in new network and mount namespaces (the
"tablet"), with a named namespace beside it (the "stage", where the bridge runs) joined by a veth pair, and, when
asked, a D-Bus and an Avahi daemon of their own in the stage. Nothing outside the namespaces is touched: /run's
folders that the daemons use are private mounts, and every name carries the branch and the pid. Elsewhere the
test is skipped (exit status 77)."""

import os
import shutil
import subprocess
import sys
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


class StageNetwork:
    """The tablet (this process's namespace) and the stage (a named one) on one link, 10.231.7.0/24."""

    def __init__(self, daemons=False):
        pid = os.getpid()
        _count[0] += 1
        self.name = f"qvstage-{pid}-{_count[0]}"
        self.tablet_if = f"qvsT{pid}.{_count[0]}"[:15]
        self.stage_if = f"qvsS{pid}.{_count[0]}"[:15]
        self.daemons = []
        # /run/netns is where `ip netns` keeps the namespace: a private folder of this mount namespace.
        private_folder("/run/netns")
        run("ip", "link", "set", "lo", "up")
        run("ip", "netns", "add", self.name)
        run("ip", "link", "add", self.tablet_if, "type", "veth", "peer", "name", self.stage_if, "netns", self.name)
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

    def in_stage(self, argv):
        return ["ip", "netns", "exec", self.name, *argv]

    def stage(self, *argv):
        run(*self.in_stage(list(argv)))

    def start_daemon(self, argv, ready, timeout=20.0):
        proc = subprocess.Popen(self.in_stage(argv), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        subprocess.run(["ip", "link", "delete", self.tablet_if], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "delete", self.name], stderr=subprocess.DEVNULL)
