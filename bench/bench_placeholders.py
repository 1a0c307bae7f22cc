"""Placeholder detection and projection throughput.

A generated corpus of short UI strings (most without any placeholder, the
rest printf, brace, ICU and mixed) goes through the native engine and,
for comparison, through a plain Python `re` detector of printf and brace
placeholders. The like-for-like figure (the engine asked for the same two
syntaxes as the Python detector) comes first; automatic detection tries
every syntax the engine knows and is shown after it. Figures are per call
from the host (what callers see) and for the whole corpus as one text (the
engine alone). Each per-call figure is the best of ROUNDS passes, so a busy
machine disturbs it less.
"""

from __future__ import annotations

import random
import re
import time

from tesra import _tesra_native as native

CORPUS_SIZE = 300_000
SEED = 20240521
ROUNDS = 3

WORDS = (
    "file folder open save close cancel delete remove add edit settings account "
    "password user name email message messages item items page pages error warning "
    "update download upload share copy paste undo redo search results found selected "
    "connection network server retry later please your the a of to in for with is "
    "été déjà Größe ファイル 保存 설정 новый файл"
).split()


def sentence(rng: random.Random, low: int = 2, high: int = 9) -> str:
    words = [rng.choice(WORDS) for _ in range(rng.randint(low, high))]
    words[0] = words[0].capitalize()
    return " ".join(words)


def ui_string(rng: random.Random) -> str:
    roll = rng.random()
    if roll < 0.70:  # plain text, no placeholder at all
        return sentence(rng) + rng.choice(["", ".", "…", "?", ":"])
    if roll < 0.82:  # printf
        spec = rng.choice(["%s", "%d", "%1$s", "%.2f", "%5d", "%lu", "%@"])
        return f"{sentence(rng, 1, 4)} {spec} {sentence(rng, 1, 4)}"
    if roll < 0.92:  # brace
        key = rng.choice(["name", "count", "0", "1", "file_name", "user.email"])
        return f"{sentence(rng, 1, 4)} {{{key}}} {sentence(rng, 1, 4)}"
    if roll < 0.97:  # ICU message format
        return (
            f"{sentence(rng, 1, 3)} {{count, plural, one {{# {rng.choice(WORDS)}}} "
            f"other {{# {rng.choice(WORDS)}s}}}}"
        )
    # mixed
    return f"{sentence(rng, 1, 3)} %s {{name}} {sentence(rng, 1, 3)} %d"


# The straightforward Python detector: printf directives and brace fields.
PRINTF_OR_BRACE = re.compile(
    r"%%|%(?:\d+\$)?[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|z|j|t)?"
    r"[diouxXeEfFgGcspn@]|\{\{|\{[^{}]*\}"
)


def python_detect(text: str) -> list[tuple[int, int]]:
    return [m.span() for m in PRINTF_OR_BRACE.finditer(text) if m.group() not in ("%%", "{{")]


def timed(label: str, func, texts, total_bytes: int) -> float:
    elapsed = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for text in texts:
            func(text)
        elapsed = min(elapsed, time.perf_counter() - start)
    print(
        f"{label:<44} {len(texts) / elapsed:>12,.0f} texts/s "
        f"{total_bytes / elapsed / 1e6:>8.1f} MB/s  ({elapsed:.2f} s)"
    )
    return elapsed


def main() -> None:
    rng = random.Random(SEED)
    corpus = [ui_string(rng) for _ in range(CORPUS_SIZE)]
    corpus_bytes = sum(len(t.encode()) for t in corpus)
    plain = [t for t in corpus if "%" not in t and "{" not in t]
    plain_bytes = sum(len(t.encode()) for t in plain)
    with_placeholders = sum(1 for t in corpus if native.detect_placeholders(t))
    print(
        f"corpus: {len(corpus):,} texts, {corpus_bytes / 1e6:.1f} MB, "
        f"{with_placeholders:,} with placeholders, {len(plain):,} plain"
    )

    print("-- per call from the host, whole corpus")
    # Like for like first: the same two syntaxes on both sides.
    requested = timed(
        "native detect_placeholders (c-printf, brace)",
        lambda t: native.detect_placeholders(t, ["c-printf", "python-brace"]),
        corpus, corpus_bytes)
    python = timed("python re detector (printf, brace)", python_detect, corpus, corpus_bytes)
    detect = timed("native detect_placeholders (automatic)", native.detect_placeholders,
                   corpus, corpus_bytes)
    project = timed("native project_placeholders", native.project_placeholders,
                    corpus, corpus_bytes)
    print(f"ratio python re / native detect, same two syntaxes:  {python / requested:.2f}x")
    print(f"ratio python re / native detect (automatic, all 45): {python / detect:.2f}x")
    print(f"ratio native project / native detect:         {project / detect:.2f}x")
    print(f"ratio detect requested / detect automatic:    {requested / detect:.2f}x")

    print("-- per call from the host, texts without any placeholder")
    named = ("c-printf", "python-brace")
    plain_named = timed("native detect_placeholders (c-printf, brace)",
                        lambda t: native.detect_placeholders(t, named), plain, plain_bytes)
    plain_detect = timed("native detect_placeholders (automatic)", native.detect_placeholders,
                         plain, plain_bytes)
    plain_canonical = timed("native canonicalize_placeholders",
                            native.canonicalize_placeholders, plain, plain_bytes)
    plain_project = timed("native project_placeholders", native.project_placeholders,
                          plain, plain_bytes)
    baseline = timed("host baseline: str.encode per text", str.encode, plain, plain_bytes)
    print(f"plain project per text: {plain_project / len(plain) * 1e9:,.0f} ns "
          f"(detect {plain_detect / len(plain) * 1e9:,.0f} ns, "
          f"str.encode {baseline / len(plain) * 1e9:,.0f} ns)")
    print(f"plain per text: detect (c-printf, brace) {plain_named / len(plain) * 1e9:,.0f} ns, "
          f"canonicalize {plain_canonical / len(plain) * 1e9:,.0f} ns")
    print(f"ratio plain project / plain detect:           {plain_project / plain_detect:.2f}x")
    print(f"ratio plain detect requested / automatic:     {plain_named / plain_detect:.2f}x")

    print("-- engine alone: the corpus as one text")
    joined = "\n".join(corpus)
    joined_bytes = len(joined.encode())
    limit = {"max_occurrences": 10_000_000}
    for label, func in [
        ("native detect, one text (automatic)",
         lambda: native.detect_placeholders(joined, **limit)),
        ("native canonicalize, one text (automatic)",
         lambda: native.canonicalize_placeholders(joined, **limit)),
        ("python re detector, one text", lambda: python_detect(joined)),
    ]:
        start = time.perf_counter()
        func()
        elapsed = time.perf_counter() - start
        print(f"{label:<44} {joined_bytes / elapsed / 1e6:>8.1f} MB/s  ({elapsed:.3f} s)")


# Shapes that once made detection quadratic: every opening bracket walked to
# the end of the text (escapes or quotes hiding the others), or a rejected
# match whose name or trailing white space was rescanned per opening. Each is
# timed at two sizes; linear detection keeps the ratio near the size ratio.
WORST_SHAPES = {
    "backslashes {.\\ ...": lambda n: ("{.\\" * n)[:n],
    "escaped openings {\\{\\{ ... }": lambda n: "{" + "\\{" * (n // 2 - 1) + "}",
    "quotes {\"{\" ...": lambda n: ('{"' * n)[:n],
    "trailing spaces ${\\${ ...    }": lambda n: "${\\" * (n // 6) + " " * (n // 2) + "}",
}
RAISED_LIMITS = {"max_placeholder_bytes": 1 << 40, "max_nesting": 1 << 40}


def worst_shapes() -> None:
    print("-- worst shapes at two sizes (16 and 64 KiB under the default limits, 256 KiB and 1 MiB raised)")
    for limits_label, limits, sizes in (
        ("default limits", {}, (1 << 14, 1 << 16)),
        ("raised limits", RAISED_LIMITS, (1 << 18, 1 << 20)),
    ):
        for label, make in WORST_SHAPES.items():
            times = []
            for size in sizes:
                text = make(size)
                best = float("inf")
                for _ in range(ROUNDS):
                    start = time.perf_counter()
                    try:
                        native.detect_placeholders(text, **limits)
                    except ValueError:
                        pass  # a limit reached: the time to find that out counts
                    best = min(best, time.perf_counter() - start)
                times.append(best)
            print(
                f"{label + ', ' + limits_label:<52} {times[0] * 1e3:>8.2f} ms {times[1] * 1e3:>8.2f} ms"
                f"  ratio {times[1] / times[0]:.1f}x for 4x the text"
            )


if __name__ == "__main__":
    main()
    worst_shapes()
