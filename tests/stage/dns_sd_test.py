#!/usr/bin/env python3
"""DNS-SD on a stage network of the test's own (network namespaces, an Avahi daemon of their own; as root, skipped
elsewhere): each service announced on the interfaces and the address family its socket serves, with its TXT
record; a second bridge of the same name announced as "NAME #2"; both announced again when the daemon restarts;
HOST_INFO naming the address a client reached the bridge at. Read with avahi-browse, a client the project did not
write.

  dns_sd_test.py --bridge-bin B [unittest arguments]"""

import argparse
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "ui"))
import netns  # noqa: E402

netns.enter_or_skip()
import harness  # noqa: E402

OPTS = None
TOKEN = "stage-token-7Qm2vX9pLr4Kd8Wz"


class DnsSd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = netns.StageNetwork(daemons=True)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def bridge(self, http, osc, name):
        argv = self.net.in_stage([OPTS.bridge_bin, "--host", "127.0.0.1:9", "--http", http, "--osc", osc,
                                  "--name", name])
        b = harness.Process(argv, "quorvantis-bridge", env=dict(os.environ, QV_BRIDGE_TOKEN=TOKEN))
        self.addCleanup(b.stop)
        b.http = int(b.wait_for(r"^oscquery: http://\S+:(\d+)/").group(1))
        b.osc = int(b.wait_for(r"^osc: listening on \S+:(\d+)").group(1))
        return b

    def browse(self):
        """(interface, protocol, name, type, address, port, txt) of each resolved service."""
        out = subprocess.run(self.net.in_stage(["avahi-browse", "-a", "-r", "-t", "-p"]), capture_output=True,
                             text=True, timeout=60).stdout
        found = set()
        for line in out.splitlines():
            f = line.split(";")
            if f[0] == "=" and len(f) >= 10:
                found.add((f[1], f[2], f[3].replace("\\032", " ").replace("\\035", "#"), f[4], f[7], int(f[8]),
                           f[9]))
        return found

    def wait_browse(self, predicate, message, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            found = self.browse()
            if predicate(found):
                return found
            if time.monotonic() > deadline:
                self.fail(f"{message}; avahi-browse found:\n" + "\n".join(map(str, sorted(found))))
            time.sleep(0.2)

    def test_announced_where_served_collisions_and_a_daemon_restart(self):
        stage_if = self.net.stage_if
        wide = self.bridge("0.0.0.0:0", f"{netns.STAGE_IP}:0", "Stage")
        wide.wait_for(r'^dns-sd: "Stage" on ')
        local = self.bridge("127.0.0.1:0", "127.0.0.1:0", "Stage")
        local.wait_for(r'^dns-sd: "Stage #2" on ')

        def expected(found):
            return {
                (stage_if, "IPv4", "Stage", "_oscjson._tcp", netns.STAGE_IP, wide.http, '"txtvers=1"'),
                (stage_if, "IPv4", "Stage", "_osc._udp", netns.STAGE_IP, wide.osc, '"txtvers=1"'),
                ("lo", "IPv4", "Stage #2", "_oscjson._tcp", "127.0.0.1", local.http, '"txtvers=1"'),
                ("lo", "IPv4", "Stage #2", "_osc._udp", "127.0.0.1", local.osc, '"txtvers=1"'),
            } <= found

        found = self.wait_browse(expected, "not announced where served")
        # Nothing where it does not serve: the loopback bridge never on the link, the IPv4 sockets never on IPv6,
        # the OSC socket bound to the link's address never on loopback.
        self.assertFalse([f for f in found if f[2] == "Stage #2" and f[0] != "lo"], found)
        self.assertFalse([f for f in found if f[1] != "IPv4"], found)
        self.assertFalse([f for f in found if f[2] == "Stage" and f[3] == "_osc._udp" and f[0] == "lo"], found)

        # The daemon restarts: both come back, each under the name it had.
        self.net.stop_avahi()
        wide.wait_for(r"DNS-SD waits for the Avahi daemon")
        self.net.start_avahi()
        wide.wait_for(r'^dns-sd: "Stage" on ')
        local.wait_for(r'^dns-sd: "Stage #2" on ')
        self.wait_browse(expected, "not announced again after the daemon restarted")

    def test_host_info_names_the_address_a_client_came_by(self):
        wide = self.bridge("0.0.0.0:0", "0.0.0.0:0", "Stage")

        def host_info(address):
            request = urllib.request.Request(f"http://{address}:{wide.http}/?HOST_INFO",
                                             headers={"Authorization": "Bearer " + TOKEN})
            with urllib.request.urlopen(request, timeout=10) as r:
                return json.load(r)

        # From the tablet, over the link: the stage's address. (The bridge's own loopback is the stage's.)
        info = host_info(netns.STAGE_IP)
        self.assertEqual((netns.STAGE_IP, netns.STAGE_IP), (info["OSC_IP"], info["WS_IP"]))
        self.assertEqual((wide.osc, wide.http), (info["OSC_PORT"], info["WS_PORT"]))
        printed = [line for line in wide.log if line.startswith("page: ")]
        self.assertIn(f"page: http://{netns.STAGE_IP}:{wide.http}/ui/", printed)
        self.assertFalse([line for line in wide.log if "0.0.0.0" in line and not line.startswith("osc:")])


def main():
    global OPTS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge-bin", required=True)
    OPTS, rest = parser.parse_known_args()
    prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
