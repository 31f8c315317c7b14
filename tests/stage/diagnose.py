"""What a stage test says when the page did not catch up: which side is behind, the bridge (what it holds, read
inside the stage) or the page (its link, how often it read the tree, what its console said)."""

import json
import subprocess


def catch_up_report(driver, net, port, token, path="/Engine/BPM"):
    out = subprocess.run(net.in_stage(["curl", "-sS", "--max-time", "10", "-H", f"Authorization: Bearer {token}",
                                       f"http://127.0.0.1:{port}{path}"]), capture_output=True, text=True,
                         timeout=30)
    try:
        bridge = json.loads(out.stdout).get("VALUE")
        if path == "/Engine/BPM" and bridge:
            bridge = f"{bridge} ({bridge[0] * 280 + 1:.1f} BPM)"  # the tempo's value is its place from 1 to 281
    except ValueError:
        bridge = f"unreadable ({out.stdout[:200]!r} {out.stderr[:200]!r})"
    page = driver.execute_script(
        "const s = window.qvSurface; return {link: document.body.dataset.link, renders: s && s.renders,"
        " framesApplied: s && s.framesApplied, lastApplied: s && s.lastApplied, errors: s && s.errors};")
    console = [entry.get("message", "") for entry in driver.get_log("browser")][-15:]
    return f"\nthe bridge holds {path} = {bridge}; the page: {page}; its console, last lines:\n" + "\n".join(console)
