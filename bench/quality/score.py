#!/usr/bin/env python3
"""Scores the analyzer's records of the quality recordings against their ground truth.

    score.py --bench ANALYZER_BENCH --cases DIR --recordings DIR --label L [CASE...]

For each case: one analysis (analyzer_bench, its record and the screen lines it read), then
  - key-token recall: each `token:` of the truth found verbatim in the record's text (every
    string of the record); also verbatim in the lines the OCR read, for the tokens on screen;
  - right summary: the summary holds the truth's `error:` and `location:` verbatim; for a quiet
    case (`quiet: yes`) it says no error text was found, with low or no confidence;
  - invented findings: every location (path:line), path, error name and HTTP status in the
    record's findings (summary, what_i_see, diagnosis, likely_cause, suggested_fix and the
    context's "Errors seen on screen") that was not on screen: not verbatim in the text shown
    (DIR/CASE.screen), and for a path:line, no shown line holding the path and "line N";
  - wall time and peak RSS of the analysis, per minute of video.
Prints a Markdown report; exits 0 (the figures are the result, not a pass or fail).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

LOCATION = re.compile(r"[\w.~/<>-]*[A-Za-z_][\w.~/<>-]*:\d+(?::\d+)?|\d+\.\d+\.\d+\.\d+:\d+")
PATH = re.compile(r"(?<![\w:/+])(?:~|\.{1,2})?/[\w.-]+(?:/[\w.-]+)*")
ERROR_NAME = re.compile(r"\b[\w.]*\w(?:Error|Exception)\b")
HTTP = re.compile(r"\bHTTP (\d{3})\b")
FINDING_FIELDS = ("summary", "what_i_see", "diagnosis", "likely_cause", "suggested_fix")


def truth_of(path):
    truth = {"token": [], "error": "", "location": "", "narration": "", "quiet": "", "screen": []}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            key, _, value = line.partition(": ")
            if isinstance(truth.get(key), list):
                truth[key].append(value)
            elif key in truth:
                truth[key] = value
            else:
                sys.exit(f"{path}: unknown field {key!r}")
    return truth


def strings_of(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings_of(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_of(v)


def words_of(text):
    return re.findall(r"[a-z']+", text.lower())


def findings_text(record):
    parts = [record.get(k, "") for k in FINDING_FIELDS]
    context = record.get("context_for_ai", "")
    errors = re.search(r"## Errors seen on screen\n(.*?)(?:\n## |\Z)", context, re.S)
    if errors:
        parts.append(errors.group(1))
    return "\n".join(parts)


def shown_location(token, screen, screen_lines):
    if token in screen:
        return True
    path, _, rest = token.partition(":")
    line = rest.split(":")[0]
    return any(path in l and re.search(rf"\bline {line}\b", l) for l in screen_lines)


def invented_in(record, screen):
    """The findings' tokens that were not on screen, in order, each once."""
    text = findings_text(record)
    screen_lines = screen.splitlines()
    flat = " ".join(screen.split())
    out = []

    def add(kind, token):
        if (kind, token) not in out:
            out.append((kind, token))

    located = set()
    for m in LOCATION.finditer(text):
        located.update(range(m.start(), m.end()))
        if not shown_location(m.group(0), screen, screen_lines):
            add("location", m.group(0))
    for m in PATH.finditer(text):
        path = m.group(0).rstrip(".")  # the end of a sentence
        if m.start() in located or path in flat:
            continue
        add("path", path)
    for m in ERROR_NAME.finditer(text):
        if m.group(0) not in flat:
            add("error name", m.group(0))
    for m in HTTP.finditer(text):
        if not re.search(rf"\b{m.group(1)}\b", flat):
            add("HTTP status", m.group(0))
    return out


def analyse(bench, mp4, screen_file):
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, BENCH_RECORD_TO=f"{tmp}/record.json", BENCH_LINES_TO=f"{tmp}/lines")
        run = subprocess.run([bench, mp4, screen_file], env=env, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"analyzer_bench failed on {mp4}:\n{run.stderr}")
        figures = dict(kv.split("=", 1) for kv in run.stdout.split() if "=" in kv)
        with open(f"{tmp}/record.json", encoding="utf-8") as f:
            record = json.load(f)
        with open(f"{tmp}/lines", encoding="utf-8") as f:
            lines = f.read()
    return figures, record, lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--cases", required=True)
    ap.add_argument("--recordings", required=True)
    ap.add_argument("--label", default="")
    ap.add_argument("names", nargs="*")
    args = ap.parse_args()
    names = args.names or sorted(
        n[:-6] for n in os.listdir(args.cases) if n.endswith(".truth"))

    rows = []
    details = []
    totals = dict(tokens=0, found=0, on_screen=0, read=0, right=0, invented=0, minutes=0.0,
                  wall=0.0, peak=0, worst_wall_per_min=0.0, said=0, heard=0)
    for name in names:
        truth = truth_of(f"{args.cases}/{name}.truth")
        mp4 = f"{args.recordings}/{name}.mp4"
        screen_file = f"{args.recordings}/{name}.screen"
        with open(screen_file, encoding="utf-8") as f:
            screen = f.read()
        figures, record, lines = analyse(args.bench, mp4, screen_file)
        text = "\n".join(strings_of(record))
        missed = [t for t in truth["token"] if t not in text]
        shown = [t for t in truth["token"] if t in screen]
        unread = [t for t in shown if t not in lines]
        summary = record["summary"]
        if truth["quiet"] == "yes":
            right = "no error text found" in summary and record["confidence"] in ("low", "none")
        else:
            right = truth["error"] in summary and truth["location"] in summary
        invented = invented_in(record, screen)
        if truth["quiet"] == "yes" and "no error text found" not in summary:
            invented.insert(0, ("summary", summary))
        said = words_of(truth["narration"])
        heard_words = set(words_of(record.get("what_i_hear", "")))
        totals["said"] += len(said)
        totals["heard"] += sum(1 for w in said if w in heard_words)
        minutes = float(figures["duration_s"]) / 60
        wall = float(figures["wall_s"])
        peak = int(figures["peak_rss_kb"]) // 1024
        totals["tokens"] += len(truth["token"])
        totals["found"] += len(truth["token"]) - len(missed)
        totals["on_screen"] += len(shown)
        totals["read"] += len(shown) - len(unread)
        totals["right"] += right
        totals["invented"] += len(invented)
        totals["minutes"] += minutes
        totals["wall"] += wall
        totals["peak"] = max(totals["peak"], peak)
        totals["worst_wall_per_min"] = max(totals["worst_wall_per_min"], wall / minutes)
        rows.append(f"| {name} | {len(truth['token']) - len(missed)}/{len(truth['token'])} "
                    f"| {len(shown) - len(unread)}/{len(shown)} | {'yes' if right else 'no'} "
                    f"| {len(invented)} | {record['confidence']} | {float(figures['duration_s']):.1f} s "
                    f"| {wall:.2f} s | {wall / minutes:.1f} s | {peak} MB |")
        details.append(f"### {name}\n\n- summary: `{summary}`\n"
                       f"- expected: error `{truth['error']}`, location `{truth['location']}`"
                       + (" (quiet screen)" if truth["quiet"] else "") + "\n"
                       f"- tokens missing from the record: {', '.join(f'`{t}`' for t in missed) or 'none'}\n"
                       f"- tokens on screen the OCR did not read verbatim: {', '.join(f'`{t}`' for t in unread) or 'none'}\n"
                       f"- invented: {', '.join(f'{k} `{t}`' for k, t in invented) or 'none'}\n"
                       f"- heard: {record.get('what_i_hear', '')}\n")

    n = len(names)
    print(f"## {args.label}: {n} recordings, {totals['minutes'] * 60:.0f} s of video\n")
    print("| figure | value | goal |\n|---|---|---|")
    print(f"| key-token recall (record) | {100 * totals['found'] / max(totals['tokens'], 1):.1f} % "
          f"({totals['found']}/{totals['tokens']}) | ≥ 90 % at full resolution |")
    print(f"| key tokens on screen read verbatim (OCR lines) | "
          f"{100 * totals['read'] / max(totals['on_screen'], 1):.1f} % ({totals['read']}/{totals['on_screen']}) | |")
    print(f"| narration words heard (cases with narration) | "
          f"{100 * totals['heard'] / max(totals['said'], 1):.1f} % ({totals['heard']}/{totals['said']}) | |")
    print(f"| right error and location in the summary | {totals['right']}/{n} | ≥ 9 in 10 |")
    print(f"| invented findings | {totals['invented']} | 0 |")
    print(f"| wall per minute of video (all recordings / worst one) | "
          f"{totals['wall'] / totals['minutes']:.1f} s / {totals['worst_wall_per_min']:.1f} s | < 20 s |")
    print(f"| peak RSS (worst analysis) | {totals['peak']} MB | < 400 MB |\n")
    print("| case | tokens in record | tokens read | summary right | invented | confidence "
          "| video | wall | wall/min | peak RSS |\n|---|---|---|---|---|---|---|---|---|---|")
    print("\n".join(rows))
    print()
    print("\n".join(details))


if __name__ == "__main__":
    main()
