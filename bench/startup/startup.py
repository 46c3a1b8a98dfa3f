#!/usr/bin/env python3
"""Start-up benchmark of the program on the Linux desktop (prints figures; not a test).

For each run it starts, on a private Xvfb display, the test build of the program and a bare
WebKitGTK program showing the same start page, one after the other, each with fresh data
folders, and measures:
  - launch to probe: from the moment the process is started to the moment the start page's
    probe reaches the stand-in service;
  - paint to connect: from the first frame on screen that shows the start page to the moment
    the stand-in accepts the probe's connection, which is when the probe has left (negative:
    it left first). The page must be seen before anything goes out, and then probe at once:
    the goal is about two frame intervals (33 ms at 60 Hz) on an idle machine;
  - paint to probe: the same to the moment the probe's request reaches the stand-in, after
    the connection's TLS handshake;
  - launch to service painted: from the start to the first frame on screen that shows the
    stand-in's web application;
  - idle PSS: the proportional set size of the process and every process below it (the web
    and network processes) after it has sat idle for --idle seconds.
The frames are seen by a watcher of the window's pixels (BUILD/bench/startup/
murvane_bench_frame_watch), which looks as often as the X server hands them over (every few
milliseconds): a frame is timed to within one look.
It prints each run, the medians and the ratios program / bare (the goal is 1.10 or less).

Then, with one instance of the program running, it measures the second launch: from the
moment the process is started to its end (it hands over to the running instance and ends
with exit code 0), and its peak resident set (wait4's ru_maxrss), beside /bin/true started
the same way, one after the other. It prints the medians and the ratio second launch /
/bin/true (the goal is 5 or less, never more than 10, and at most 15 MiB peak). Both are
started by a small stopwatch program (BUILD/bench/startup/murvane_bench_spawn_once) whose own
few hundred KiB are the floor of every peak figure.

  bench/startup/startup.py [--build build-gtk] [--runs 5] [--idle 30] [--second-runs 30]
The build folder must have been built (cmake --build BUILD): it holds the test build of the
program (BUILD/e2e/program), the bare program, the stopwatch and the watcher (BUILD/bench/startup).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
STANDIN = os.path.join(SOURCE, "tests", "standin", "standin.py")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("%s is not set in %s" % (name, build))


def start_xvfb(folder):
    read, write = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                               stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "xvfb.log"), "w"))
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise SystemExit("Xvfb did not start")
        number += chunk
    os.close(read)
    return process, ":" + number.decode().strip()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_kib(pid):
    total = 0
    for member in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % member) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def first_connection(connections, since):
    try:
        with open(connections) as lines:
            for line in lines:
                entry = json.loads(line)
                if entry["time"] >= since:
                    return entry["time"]
    except (OSError, ValueError):
        pass
    return None


def first_probe(record, since):
    try:
        with open(record) as lines:
            for line in lines:
                entry = json.loads(line)
                if entry["path"] == "/" and entry["time"] >= since:
                    return entry["time"]
    except (OSError, ValueError):
        pass
    return None


def launch_environment(display, folder):
    for name in ("data", "config", "cache", "runtime"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    os.chmod(os.path.join(folder, "runtime"), 0o700)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": folder, "LANG": "C.UTF-8",
        "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
        "XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_CACHE_HOME": os.path.join(folder, "cache"), "XDG_RUNTIME_DIR": os.path.join(folder, "runtime"),
    }


def start_until_probe(argv, environment, record, folder, watch=None):
    """Starts argv and waits for its start page's probe: (process, launch time, probe time).
    With `watch` (the watcher's argv), the watcher is started first and the figures of the
    frames it saw are added: (process, launch, probe, {moment: time})."""
    watcher = None
    if watch:
        watcher = subprocess.Popen(watch, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started = time.time()
    process = subprocess.Popen(argv, env=environment, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(folder, "stderr.log"), "w"), start_new_session=True)
    probe = None
    deadline = started + 30
    while probe is None and time.time() < deadline:
        time.sleep(0.005)
        probe = first_probe(record, started)
    if probe is None:
        os.killpg(process.pid, signal.SIGKILL)
        if watcher:
            watcher.kill()
        raise SystemExit("%s: no probe reached the stand-in (see %s)" % (argv[0], folder))
    if not watcher:
        return process, started, probe
    try:
        out, _ = watcher.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        watcher.kill()
        out, _ = watcher.communicate()
    moments = {}
    for line in out.splitlines():
        name, value = line.split()
        moments[name] = float(value)
    if "page" not in moments or "service" not in moments:
        os.killpg(process.pid, signal.SIGKILL)
        raise SystemExit("%s: the watcher saw %s, not the start page and then the service (see %s)"
                         % (argv[0], sorted(moments) or "nothing", folder))
    return process, started, probe, moments


def stop(process):
    os.killpg(process.pid, signal.SIGTERM)
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def measure(argv, watch, display, record, idle, folder):
    """One launch: {figure: value} in ms (launch→probe, paint→connect, paint→probe,
    launch→service) and MiB."""
    process, started, probe, moments = start_until_probe(argv, launch_environment(display, folder), record,
                                                         folder, watch)
    connected = first_connection(record + ".connections", started)
    time.sleep(idle)
    pss = pss_kib(process.pid)
    stop(process)
    time.sleep(0.5)
    return {"probe": (probe - started) * 1000.0, "paint_connect": (connected - moments["page"]) * 1000.0,
            "paint_probe": (probe - moments["page"]) * 1000.0,
            "service": (moments["service"] - started) * 1000.0, "pss": pss / 1024.0}


def spawn_once(stopwatch, argv, environment):
    """One launch through the stopwatch: (wall ms, peak KiB, exit code)."""
    done = subprocess.run([stopwatch] + argv, env=environment, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, check=True)
    micros, peak, code = done.stdout.split()
    return int(micros) / 1000.0, int(peak), int(code)


def measure_second_launch(program, stopwatch, display, record, runs, folder):
    """Second launches beside /bin/true while one instance runs: the figures of each kind."""
    environment = launch_environment(display, folder)
    first = start_until_probe([program], environment, record, folder)[0]
    figures = {"second": {"ms": [], "peak": []}, "true": {"ms": [], "peak": []}}
    try:
        for run in range(runs):
            for name, argv in (("second", [program, "--second"]), ("true", ["/bin/true"])):
                wall_ms, peak_kib, code = spawn_once(stopwatch, argv, environment)
                if code != 0:
                    raise SystemExit("%s ended with %d (see %s)" % (name, code, folder))
                figures[name]["ms"].append(wall_ms)
                figures[name]["peak"].append(peak_kib / 1024.0)
        if first.poll() is not None:
            raise SystemExit("the first instance ended during the second launches (see %s)" % folder)
    finally:
        stop(first)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build-gtk"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30.0)
    parser.add_argument("--second-runs", type=int, default=30)
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    test_build = os.path.join(build, "e2e", "program")
    program = os.path.join(test_build, "src", "program", "murvane")
    bare = os.path.join(build, "bench", "startup", "murvane_bench_bare_webkit")
    stopwatch = os.path.join(build, "bench", "startup", "murvane_bench_spawn_once")
    watcher = os.path.join(build, "bench", "startup", "murvane_bench_frame_watch")
    for path in (program, bare, stopwatch, watcher):
        if not os.path.exists(path):
            raise SystemExit("%s is missing: build %s first" % (path, build))
    host = cache_value(test_build, "MURVANE_SERVICE_HOST")
    bundle = cache_value(test_build, "MURVANE_TEST_CA_FILE")
    port = host.rsplit(":", 1)[1]
    origin = "https://" + host

    work = tempfile.mkdtemp(prefix="murvane-bench-")
    xvfb = standin = None
    try:
        xvfb, display = start_xvfb(work)
        subprocess.run([sys.executable, STANDIN, "authority", os.path.dirname(bundle)], check=True)
        record = os.path.join(work, "standin.jsonl")
        standin = subprocess.Popen([sys.executable, STANDIN, "serve", "--port", port,
                                    "--cert", os.path.join(os.path.dirname(bundle), "server.pem"),
                                    "--key", os.path.join(os.path.dirname(bundle), "server.key"),
                                    "--record", record, "--connections", record + ".connections"],
                                   stdout=subprocess.PIPE)
        if standin.stdout.readline().strip() != b"ready":
            raise SystemExit("the stand-in did not start")

        kinds = {
            "program": [program],
            "bare": [bare, os.path.join(SOURCE, "shell", "index.html"), origin,
                     os.path.join(os.path.dirname(bundle), "server.pem"), "127.0.0.1"],
        }
        titles = {"program": "Murvane", "bare": "Bare WebKitGTK"}
        keys = ("probe", "paint_connect", "paint_probe", "service", "pss")
        results = {name: {key: [] for key in keys} for name in kinds}
        row = "%-6s %-8s %11.0f ms %11.1f ms %11.1f ms %14.0f ms %8.1f MiB"
        print("%-6s %-8s %14s %14s %14s %17s %12s" % ("run", "kind", "launch→probe", "paint→connect", "paint→probe",
                                                      "launch→service", "idle PSS"))
        for run in range(arguments.runs):
            for name, argv in kinds.items():
                folder = os.path.join(work, "%s-%d" % (name, run))
                watch = [watcher, display, titles[name], "30"]
                figures = measure(argv, watch, display, record, arguments.idle, folder)
                for key in keys:
                    results[name][key].append(figures[key])
                print(row % (run + 1, name, *(figures[key] for key in keys)), flush=True)

        median = {name: {key: statistics.median(values) for key, values in figures.items()}
                  for name, figures in results.items()}
        print()
        for name in kinds:
            print(row % ("median", name, *(median[name][key] for key in keys)))
        ratio = {key: median["program"][key] / median["bare"][key] for key in ("probe", "service", "pss")}
        print("ratio  program/bare   launch→probe %.2f   launch→service painted %.2f   idle PSS %.2f   "
              "(goal: 1.10 or less)" % (ratio["probe"], ratio["service"], ratio["pss"]))
        print("paint→connect of the program: median %.1f ms, smallest %.1f ms, largest %.1f ms   (goal: about two "
              "frame intervals, 33 ms at 60 Hz, on an idle machine; never negative)"
              % (median["program"]["paint_connect"], min(results["program"]["paint_connect"]),
                 max(results["program"]["paint_connect"])))

        if arguments.second_runs > 0:
            second = measure_second_launch(program, stopwatch, display, record, arguments.second_runs,
                                           os.path.join(work, "second"))
            print()
            print("second launch (hands over, exit 0) beside /bin/true, %d runs each" % arguments.second_runs)
            for name in ("second", "true"):
                values = second[name]
                print("median   %-8s %11.1f ms %8.1f MiB peak   (fastest %.1f ms, largest peak %.1f MiB)"
                      % (name, statistics.median(values["ms"]), statistics.median(values["peak"]),
                         min(values["ms"]), max(values["peak"])))
            launch_ratio = statistics.median(second["second"]["ms"]) / statistics.median(second["true"]["ms"])
            print("ratio    second/true    launch→exit %.2f   (goal: 5 or less, never above 10)   "
                  "peak %.1f MiB (goal: 15 MiB or less)" % (launch_ratio, max(second["second"]["peak"])))
    finally:
        for process in (standin, xvfb):
            if process:
                process.terminate()
                process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
