#!/usr/bin/python3
"""Prints the benchmark's table from what bench/run measured."""
import glob
import json
import os
import platform
import statistics
import sys

work, rounds, runs = sys.argv[1], sys.argv[2], sys.argv[3]


def medians(name):
    times = {}
    for path in glob.glob(os.path.join(work, f"{name}-*.json")):
        for result in json.load(open(path))["results"]:
            times.setdefault(result["command"], []).extend(result["times"])
    return {command: statistics.median(t) for command, t in times.items()}


def cpu():
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


rows = []


def row(measure, program, value, against="", ratio=None, goal=None):
    met = "" if goal is None else ("yes" if ratio <= goal else "NO")
    rows.append([measure, program, value, against,
                 "" if ratio is None else f"{ratio:.2f}",
                 "" if goal is None else f"<= {goal}", met])


ms = lambda s: f"{s * 1000:.2f} ms"

linux = medians("linux")
probe, xss, true = linux["out/linux/lullprobe"], linux["xssstate -s"], linux["/bin/true"]
row("one query, Linux", "lullprobe", ms(probe), f"xssstate -s: {ms(xss)}", probe / xss, 0.8)
row("", "/bin/true (floor)", ms(true))

desktop = medians("desktop")
probe = desktop.pop("out/linux/lullprobe")
mate = "dbus-send --session --print-reply --dest=org.mate.ScreenSaver " \
       "/org/mate/ScreenSaver org.mate.ScreenSaver.GetActive"
row("one query, desktop", "lullprobe", ms(probe), f"one dbus-send GetActive: {ms(desktop[mate])}",
    probe / desktop[mate], 1.25)
peers = sum(desktop.values())
row("", "", "", f"the {len(desktop)} single-source peers: {ms(peers)}", probe / peers, 0.3)

shield = "dbus-send --session --print-reply --dest=org.gnome.Shell.ScreenShield " \
         "/org/gnome/ScreenSaver org.gnome.ScreenSaver.GetActive"
for mode, label in [("x11", "GNOME, X11"), ("wayland", "GNOME, Wayland")]:
    gnome = medians(f"gnome-{mode}")
    probe = gnome["out/linux/lullprobe"]
    row(f"one query, {label}", "lullprobe", ms(probe), f"one dbus-send GetActive: {ms(gnome[shield])}",
        probe / gnome[shield], 1.25)

sway = medians("sway")
probe, outputs = sway["out/linux/lullprobe"], sway["swaymsg -t get_outputs"]
row("one query, sway", "lullprobe", ms(probe), f"swaymsg -t get_outputs: {ms(outputs)}", probe / outputs)

wine = medians("wine")
probe = wine["wine out/windows-x86/lullprobe.exe"]
floor = wine["wine build/windows-x86/bench/empty_user32.exe"]
row("one query, Wine", "lullprobe.exe", ms(probe), f"empty USER32 program: {ms(floor)}",
    probe / floor, 1.05)

sizes = [("out/windows-x86/lullprobe.exe", "build/windows-x86/bench/empty.exe"),
         ("out/windows-x86/argmirror.exe", "build/windows-x86/bench/empty.exe"),
         ("out/linux/lullprobe", os.path.join(work, "empty")),
         ("out/linux/argmirror", os.path.join(work, "empty")),
         ("out/linux-arm64/lullprobe", os.path.join(work, "empty-arm64")),
         ("out/linux-arm64/argmirror", os.path.join(work, "empty-arm64"))]
for i, (program, empty) in enumerate(sizes):
    size, floor = os.path.getsize(program), os.path.getsize(empty)
    name = os.path.basename(program) + (" (arm64)" if "arm64" in program else "")
    # The Linux lullprobe asks five kinds of source through three libraries
    # it loads itself, and may take twice an empty program; the others, one
    # call each, a quarter more.
    goal = 2 if program.startswith("out/linux") and name.startswith("lullprobe") else 1.25
    row("size" if i == 0 else "", name, f"{size} B",
        f"empty program: {floor} B", size / floor, goal)

memory = dict(line.split() for line in open(os.path.join(work, "memory.txt")))
mib = lambda name: f"{int(memory[name]) / 1024:.1f} MiB"
for i, (name, empty, label) in enumerate([
        ("lullprobe.exe", "empty_user32.exe", "empty USER32 program"),
        ("argmirror.exe", "empty.exe", "empty program"),
        ("lullprobe", "empty", "empty program"),
        ("argmirror", "empty", "empty program")]):
    where = " (under Wine)" if name.endswith(".exe") else ""
    row("peak memory" if i == 0 else "", name + where, mib(name), f"{label}: {mib(empty)}")

print(f"Machine: {cpu()}, {os.cpu_count()} cores, {platform.system()} {platform.release()}")
print(f"Timings: median of {rounds} rounds x {runs} runs per command, alternating order")
print()
head = ["measure", "program", "value", "against", "ratio", "goal", "met"]
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
print(line(head))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
