"""Medians, spreads, ratios and the printed tables and verdicts."""

from __future__ import print_function

import sys


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    if len(values) % 2:
        return values[mid]
    return (values[mid - 1] + values[mid]) / 2.0


def spread(values, fmt='%.4f'):
    """'lowest-highest' of the values."""
    return (fmt + '-' + fmt) % (min(values), max(values))


def scaled(values, factor):
    return [v * factor for v in values]


def ratios(module, bare):
    """The per-round ratios module/bare."""
    return [float(m) / b for m, b in zip(module, bare)]


def print_table(head, rows, left=1):
    """The rows (lists of cells, strings) under `head`, the first `left`
    columns aligned left, the others right."""
    rows = [list(head)] + [list(r) for r in rows]
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        cells = [c.ljust(w) if i < left else c.rjust(w)
                 for i, (c, w) in enumerate(zip(r, widths))]
        print('  '.join(cells).rstrip())
    sys.stdout.flush()


def verdict(what, worst, goal, word='goal'):
    """Prints whether `worst` is within `goal`; the exit status for it."""
    ok = worst <= goal
    print('%s: %.4f (%s <= %.4f): %s' % (what, worst, word, goal,
                                         'ok' if ok else 'ABOVE ' + word.upper()))
    return 0 if ok else 1


def ratio_cells(module, bare, fmt):
    """The cells of a comparison's measurements: module and bare medians
    (in `fmt`), the median ratio module/bare and its spread over the
    rounds; and that median ratio."""
    per_round = ratios(module, bare)
    cells = [fmt % median(module), fmt % median(bare), '%.4f' % median(per_round),
             spread(per_round) if len(per_round) > 1 else '-']
    return cells, median(per_round)


def first_over(m, measure, i):
    """The per-round ratios first side / side i of a measure."""
    return ratios(m[measure][0], m[measure][i])


def print_sides(comparisons, measured, head):
    """One line per side: the row's label (`head` names its cells), the
    side, its median instructions and CPU microseconds per operation, and
    first side / this side by each, with the spread of the rounds."""
    rows = []
    for comp, m in zip(comparisons, measured):
        for i, (side, _) in enumerate(comp.sides):
            row = list(comp.label) + [side]
            for measure, fmt, factor in (('Ir', '%.0f', 1), ('CPU', '%.1f', 1e6)):
                if measure not in m:
                    row += ['-', '-']
                    continue
                values = scaled(m[measure][i], factor)
                row.append(fmt % median(values))
                if i == 0:
                    row.append('')
                else:
                    per_round = first_over(m, measure, i)
                    row.append('%.4f' % median(per_round) +
                               (' (%s)' % spread(per_round) if len(per_round) > 1 else ''))
            rows.append(row)
    print_table(list(head) + ['side', 'Ir/op', 'first/this Ir', 'CPU us/op',
                              'first/this CPU (rounds)'], rows, left=len(head) + 1)


def judge_goals(goals, comparisons, measured):
    """Each goal (comparison, side, measure, limit, what): the median of the
    per-round ratios first side / that side by `measure` at most `limit`.
    Prints each verdict; the exit status (1 when one is missed)."""
    status = 0
    for comp, side, measure, limit, what in goals:
        m = measured[comparisons.index(comp)]
        if measure not in m:
            print('%s: not measured' % what)
            continue
        i = [name for name, _ in comp.sides].index(side)
        status |= verdict(what, median(first_over(m, measure, i)), limit)
    return status
