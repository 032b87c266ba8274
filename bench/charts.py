#!/usr/bin/python3
"""Draws the benchmarks' comparisons as PNG charts.

    bench/charts.py [--out DIR] FILE.csv...

Reads the CSV files that grpc_bench, http_bench and grpc_scaling write with
--csv (bench,scenario,path,metric,unit,median,min,max) and draws, for every
scenario, the paths side by side in up to three panels: the proxy's CPU per
unit, throughput relative to the direct run, and the proxy's peak RSS (or the
memory per held stream, connection or tunnel). Bars are medians, the whiskers
the spread of the repetitions; vantrel is the dark bar. One summary chart per
benchmark shows vantrel's CPU (and memory) divided by each peer's, scenario by
scenario: below 1 vantrel spends less.

Needs Debian's python3-matplotlib (run with /usr/bin/python3).
"""
import argparse
import collections
import csv
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

COLOURS = {
    "vantrel": "#1f3b73",
    "direct": "#bbbbbb",
    "haproxy": "#e07b39",
    "nghttpx": "#4daf4a",
    "nginx": "#984ea3",
    "squid": "#e6ab02",
    "tunnel-probe": "#999999",
    "frame-probe": "#999999",
    "vantrel 1 loop": "#6f8fc9",
    "vantrel 4 loops": "#1f3b73",
}
# Paths that are no product, drawn but never compared with.
NOT_PEERS = {"direct", "vantrel", "tunnel-probe", "frame-probe", "vantrel 1 loop",
             "vantrel 4 loops"}
ORDER = ["direct", "vantrel", "nghttpx", "haproxy", "nginx", "squid", "tunnel-probe",
         "frame-probe"]
# The targets vantrel is held to, as ratios to the best peer: CPU per unit,
# peak RSS; drawn on the summary charts.
TARGETS = {"grpc": (0.6, 1.5), "http": (0.3, 1.5)}
PANELS = [
    ("cpu", "proxy CPU per unit (less is better)"),
    ("rate_x_direct", "throughput ÷ direct (more is better)"),
    ("peak_rss_mib", "peak RSS MiB (less is better)"),
    ("kib_each", "memory per unit (less is better)"),
]


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def load(files):
    # data[bench][scenario][metric][path] = (unit, median, min, max)
    data = collections.OrderedDict()
    for name in files:
        with open(name, newline="") as f:
            for row in csv.DictReader(f):
                bench = data.setdefault(row["bench"], collections.OrderedDict())
                scenario = bench.setdefault(row["scenario"], collections.OrderedDict())
                scenario.setdefault(row["metric"], {})[row["path"]] = (
                    row["unit"], float(row["median"]), float(row["min"]), float(row["max"]))
    return data


def sort_paths(paths):
    return sorted(paths, key=lambda p: (ORDER.index(p) if p in ORDER else len(ORDER), p))


def short(scenario):
    """A scenario's name short enough for an axis label."""
    scenario = re.sub(r" \(CONNECT, one 64-byte GET, close\)", "", scenario)
    return scenario.replace("keep-alive connections", "connections")


def fmt(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


def panel(ax, metric, title, values):
    paths = sort_paths(values)
    if metric == "cpu":
        paths = [p for p in paths if p != "direct"]
    unit = values[paths[0]][0] if paths else ""
    medians = [values[p][1] for p in paths]
    lows = [values[p][1] - values[p][2] for p in paths]
    highs = [values[p][3] - values[p][1] for p in paths]
    ys = range(len(paths))
    bars = ax.barh(ys, medians, xerr=[lows, highs], capsize=3,
                   color=[COLOURS.get(p, "#777777") for p in paths],
                   error_kw={"ecolor": "#333333", "lw": 1})
    for bar, p in zip(bars, paths):
        if p in ("tunnel-probe", "frame-probe"):
            bar.set_hatch("//")
    ax.set_yticks(list(ys))
    ax.set_yticklabels(paths)
    ax.invert_yaxis()
    top = max(m + h for m, h in zip(medians, highs)) if medians else 1
    ax.set_xlim(0, top * 1.35 if top > 0 else 1)
    # vantrel against the best peer, in the panel's title.
    peers = {p: values[p][1] for p in paths if p not in NOT_PEERS}
    extra = ""
    if "vantrel" in values and peers and metric != "rate_x_direct":
        best = min(peers, key=peers.get)
        if peers[best] > 0:
            extra = "\nvantrel ÷ best peer (%s): %.2f" % (best, values["vantrel"][1] / peers[best])
    elif "vantrel" in values and peers and metric == "rate_x_direct":
        best = max(peers, key=peers.get)
        if peers[best] > 0:
            extra = "\nvantrel ÷ best peer (%s): %.2f" % (best, values["vantrel"][1] / peers[best])
    ax.set_title("%s%s" % (unit if metric in ("cpu", "kib_each") else title.split(" (")[0], extra),
                 fontsize=9)
    ax.set_xlabel(title, fontsize=8)
    for bar, m, h in zip(bars, medians, highs):
        ax.text(m + h + top * 0.02, bar.get_y() + bar.get_height() / 2, fmt(m), va="center",
                fontsize=8)
    if metric == "rate_x_direct":
        ax.axvline(1.0, color="#555555", lw=0.8, ls="--")
    ax.tick_params(labelsize=8)


def scenario_chart(bench, scenario, metrics, out):
    shown = [(m, t) for m, t in PANELS if m in metrics and metrics[m]]
    if not shown:
        return None
    fig, axes = plt.subplots(1, len(shown), figsize=(4.2 * len(shown), 0.45 * 8 + 1.0),
                             squeeze=False)
    for ax, (metric, title) in zip(axes[0], shown):
        panel(ax, metric, title, metrics[metric])
    fig.suptitle("%s: %s" % (bench, scenario), fontsize=11, fontweight="bold")
    fig.tight_layout()
    name = os.path.join(out, "%s-%s.png" % (bench, slug(scenario)))
    fig.savefig(name, dpi=90)
    plt.close(fig)
    return name


def ratio_panel(ax, rows, peers, xlabel, title, target=None):
    height = 0.8 / max(len(peers), 1)
    values = []
    for i, peer in enumerate(peers):
        ys = [r - 0.4 + height * (i + 0.5) for r in range(len(rows))]
        xs = [row[1].get(peer, 0) for row in rows]
        values += [x for x in xs if x > 0]
        bars = ax.barh(ys, xs, height=height * 0.95, color=COLOURS.get(peer, "#777777"),
                       label="÷ " + peer)
        for bar, x in zip(bars, xs):
            if x > 0:
                ax.text(x, bar.get_y() + bar.get_height() / 2, " %.2f" % x, va="center",
                        fontsize=7)
    ax.axvline(1.0, color="#c00000", lw=1, ls="--")
    if target:
        ax.axvline(target, color="#333333", lw=1, ls=":", label="target ≤ %g × best peer" % target)
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels([short(r[0]) for r in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log", base=2)
    ax.set_xlim(min(values + [0.5]) / 1.3, max(values + [1.0]) * 1.6)
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: "%g" % x))
    ax.set_xlabel(xlabel, fontsize=8)
    ax.set_title(title, fontsize=9)
    ax.legend(fontsize=7, loc="lower right")
    ax.tick_params(labelsize=8)


def summary_chart(bench, scenarios, out):
    # vantrel's CPU (memory for the memory-only scenarios) and peak RSS over
    # each peer's.
    cpu_rows, rss_rows = [], []
    peers = set()
    for scenario, metrics in scenarios.items():
        for metric, rows, label in (("cpu", cpu_rows, ""), ("kib_each", cpu_rows, " (memory)"),
                                    ("peak_rss_mib", rss_rows, "")):
            if metric not in metrics or "vantrel" not in metrics[metric]:
                continue
            mine = metrics[metric]["vantrel"][1]
            ratios = {p: mine / v[1] for p, v in metrics[metric].items()
                      if p not in NOT_PEERS and v[1] > 0}
            if ratios:
                rows.append((scenario + label, ratios))
                peers.update(ratios)
    if not cpu_rows:
        return None
    peers = sort_paths(peers)
    cpu_target, rss_target = TARGETS.get(bench, (None, None))
    panels = [(cpu_rows, "vantrel's CPU per unit ÷ the peer's", cpu_target)]
    if rss_rows:
        panels.append((rss_rows, "vantrel's peak RSS ÷ the peer's", rss_target))
    rows_max = max(len(panel[0]) for panel in panels)
    fig, axes = plt.subplots(1, len(panels), figsize=(7 * len(panels), 0.3 * rows_max *
                                                      max(len(peers), 2) + 1.6), squeeze=False)
    for ax, (rows, title, target) in zip(axes[0], panels):
        ratio_panel(ax, rows, peers, "log scale; left of the red line vantrel spends less", title,
                    target)
    fig.suptitle("%s: vantrel against each peer, scenario by scenario" % bench, fontsize=11,
                 fontweight="bold")
    fig.tight_layout()
    name = os.path.join(out, "%s-summary.png" % bench)
    fig.savefig(name, dpi=90)
    plt.close(fig)
    return name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "charts"))
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    data = load(args.files)
    for bench, scenarios in data.items():
        name = summary_chart(bench, scenarios, args.out)
        if name:
            print(name)
        for scenario, metrics in scenarios.items():
            name = scenario_chart(bench, scenario, metrics, args.out)
            if name:
                print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
