#!/usr/bin/python3
"""Turns the log of bench/speed_figures.sh into the Markdown tables of bench/README.md.

    bench/speed_tables.py speed-figures.log
"""
import re
import sys


def load_range(lines):
    loads = [float(m.group(1)) for line in lines for m in [re.search(r"load average:? ([\d.]+)", line)] if m]
    return f"{min(loads):.1f}–{max(loads):.1f}" if loads else "?"


def triple(line):
    """The first 'min / median / max' figures of a summary line."""
    m = re.search(r"([\d.]+) / ([\d.]+) / ([\d.]+)", line)
    return m.groups() if m else ("?", "?", "?")


def summary_line(lines, label):
    for line in lines:
        if line.strip().startswith(label):
            return line
    return ""


def sections(text):
    """Splits the log at its '=== ' headers: (title, lines)."""
    out = []
    for block in re.split(r"\n(?==== [^\d])", text):
        head, _, body = block.partition("\n")
        out.append((head[4:].strip(), block.splitlines()))
    return out


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    makespan = []
    held = []
    for title, lines in sections(text):
        m = re.match(r"makespan, (\d+) videos", title)
        if m:
            runs = [l for l in lines if l.startswith("run ")]
            ratio = triple(summary_line(lines, "makespan/ideal "))
            within = re.search(r"every run <= 1.02: (\d+) of (\d+)", summary_line(lines, "makespan/ideal "))
            med = lambda label: triple(summary_line(lines, label))[1]
            makespan.append(
                f"| {m.group(1)} | {len(runs)} | {ratio[0]} / {ratio[1]} / {ratio[2]} | "
                f"{within.group(1) if within else '?'} of {len(runs)} | "
                f"{med('first ffprobe')} | {med('first video beyond ideal')} | {med('total')} | "
                f"{med('before the upload')} | {med('ffprobe/ffmpeg on it')} | {med('upload ')} | "
                f"{load_range(runs)} |")
        elif title.startswith("cancel_job"):
            m = re.search(r"over (\d+) runs: median ([\d.]+) ms, max ([\d.]+) ms", "\n".join(lines))
            if m:
                held.append(f"| cancel_job → ffmpeg gone, {m.group(1)} runs | median {m.group(2)} ms, "
                            f"max {m.group(3)} ms | < 200 ms | {load_range(lines)} |")
        elif title.startswith("peak RSS"):
            m = re.search(r"VmHWM\): ([\d.]+) MB", "\n".join(lines))
            if m:
                held.append(f"| engine peak RSS, {title.split(', ')[1]} | {m.group(1)} MB | < 64 MB, flat | "
                            f"{load_range(lines)} |")
        elif title.startswith("original-audio"):
            runs = [l for l in lines if l.startswith("run ")]
            r = triple(summary_line(lines, "engine / bare copy"))
            e = triple(summary_line(lines, "engine (probe + copy)"))
            b = triple(summary_line(lines, "bare ffmpeg"))
            p = triple(summary_line(lines, "the engine's probe alone"))
            s = triple(summary_line(lines, "ffprobe start-up"))
            c = triple(summary_line(lines, "(engine - probe)"))
            print("| runs | engine / bare copy (min / median / max) | engine | bare copy | probe | "
                  "ffprobe -version | (engine − probe) / bare | load |")
            print("|---|---|---|---|---|---|---|---|")
            print(f"| {len(runs)} | {r[0]} / {r[1]} / {r[2]} | {e[1]} s | {b[1]} s | {p[1]} s | "
                  f"{s[1]} s | {c[1]} | {load_range(runs)} |\n")
        elif title.startswith("build_cues"):
            current = None
            rows = {}
            for line in lines:
                if re.match(r"^(build_cues|format_srt|parse_srt)$", line):
                    current = line
                    rows[current] = {"sizes": [], "growth": []}
                elif current and re.match(r"^\s+\d+\s+\d+\s", line):
                    f = line.split()
                    row = [f[0], f[2], f[4]]
                    if len(f) > 10:
                        row += [f[8], f[10]]  # the ratios to python3-srt
                    rows[current]["sizes"].append(row)
                elif current and "->" in line:
                    g = re.search(r"(\d+k) -> (\d+k): x([\d.]+) / x([\d.]+)", line)
                    rows[current]["growth"].append(g.groups())
            if "build_cues" not in rows:
                continue  # a run without the summary
            print("| function | " + " | ".join(f"{int(r[0]):,}" for r in rows["build_cues"]["sizes"]) + " |")
            print("|---|" + "---|" * len(rows["build_cues"]["sizes"]))
            for name, row in rows.items():
                print(f"| `{name}` ms (min / median) | " +
                      " | ".join(f"{r[1]} / {r[2]}" for r in row["sizes"]) + " |")
                if len(row["sizes"][0]) > 3:
                    print(f"| `{name}` × python3-srt (min / median) | " +
                          " | ".join(f"{r[3]} / {r[4]}" for r in row["sizes"]) + " |")
            print()
            print("| function | " + " | ".join(f"{a} → {b}" for a, b, _, _ in rows["build_cues"]["growth"]) + " |")
            print("|---|" + "---|" * len(rows["build_cues"]["growth"]))
            for name, row in rows.items():
                print(f"| `{name}` (min / median) | " +
                      " | ".join(f"×{x} / ×{y}" for _, _, x, y in row["growth"]) + " |")
            print(f"\nload average during the run: {load_range(lines)}\n")
    if held:
        print("| figure | result | target | load |\n|---|---|---|---|")
        print("\n".join(held) + "\n")
    if makespan:
        print("Medians in seconds; \"later\" is per video from the second on, beyond the services' 14 s.\n")
        print("| videos | runs | makespan / ideal (min / median / max) | runs ≤ 1.02 | first ffprobe | "
              "first video beyond ideal | later: total | later: before the upload | "
              "of which ffprobe/ffmpeg | later: upload | load |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for row in makespan:
            print(row)


if __name__ == "__main__":
    main()
