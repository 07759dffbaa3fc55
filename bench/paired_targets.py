"""Targets checked on figures paired within rounds, as the whole-process benchmarks report them.

A target is met when the median of the rounds' figures meets it; one that no
round meets is missed stably, and makes the script's exit status 1.
"""

import statistics


class PairedTargets:
    def __init__(self, heading, label_width):
        print()
        print(heading)
        self.label_width = label_width
        self.stable_miss = False
        self.met_all = True

    def check(self, label, values, target, below=True, strictly=False):
        """values: one figure a round; below: the figure must not exceed the target (be under it, strictly)."""
        def meets(value):
            return (value < target if strictly else value <= target) if below else value >= target
        met = [meets(v) for v in values]
        verdict = "ok" if meets(statistics.median(values)) else "MISSED"
        if not any(met):
            verdict += " (in every round)"
            self.stable_miss = True
        self.met_all = self.met_all and verdict == "ok"
        sign = ("<" if strictly else "<=") if below else ">="
        print(f"  {label:{self.label_width}}{statistics.median(values):8.2f}  ({sign} {target:g})  "
              f"{sum(met)}/{len(met)}  {verdict}")

    def exit_status(self):
        print()
        print("all targets met" if self.met_all else
              "some targets missed" + (", some in every round" if self.stable_miss else ", none in every round"))
        return 1 if self.stable_miss else 0
