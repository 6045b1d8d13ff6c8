#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
# Documents with tables whose layout is drawn at random from a seed, each written by one of
# several makers from the same rows that its truth (<name>.truth.json) is written from:
# 3 to 8 columns, sparse and wrapped cells, left, right and decimal alignment, several fonts
# and sizes, six rule styles, cells spanning rows and columns, long tables broken over pages
# with and without their heading row again, captions, totals, running headers and footers.
#
#   bench/tables/gen.py <folder> [--seeds FIRST-LAST] [--makers a,b,...] [--jobs N]
#
# A document already in the folder for its seed and maker is kept: the folder is a cache. The
# seeds with (seed // 10) % 5 == 0 are the held-out part, never looked at while tuning; their files
# go to <folder>/held-out/. A maker whose program is missing is left out with a line on stderr.
import html
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

STYLES = ["grid", "frame", "rows", "booktabs", "zebra", "none"]
MAKERS = ["writer", "calc", "chromium", "weasyprint", "wkhtmltopdf", "pdflatex", "lualatex", "groff", "reportlab",
          "enscript"]
# The styles a maker can draw: tbl has no shading, a monospace listing no rules at all.
MAKER_STYLES = {"groff": ["grid", "frame", "rows", "booktabs", "none"], "enscript": ["none"]}
GENERATOR_VERSION = 1
# Raised when a maker's writing changes without its truth changing, so that its documents are made again.
MAKER_VERSION = {"groff": 4, "reportlab": 2}


def held_out(seed):
    # Whole runs of ten seeds, so that every maker and, over the runs, every style is in the part.
    return (seed // 10) % 5 == 0


# ---- the layout and its rows, from the seed alone ----

WORDS = ("card payment transfer savings direct debit standing order rent water energy council tax refund online books "
         "coffee station parking interest branch market street north road office supplies delivery service repair "
         "annual licence monthly fee insurance premium travel hotel lunch meeting training course materials printing "
         "postage stationery cleaning garden tools paint timber fixings labour callout charge subscription").split()
NAMES = ["Tesco Stores", "Northern Energy", "Harbour Lettings", "Costa Coffee", "Leeds City Council", "Online Books",
         "Station Parking", "Water Services", "Bellavista Hotel", "Mill Lane Garage", "Green Grocers", "Post Office"]
ITEMS = ["White loaf 800g", "Semi-skimmed milk 2L", "Free range eggs (6)", "Cheddar 400g", "Apples (bag)", "Tea bags 80",
         "Washing up liquid", "Paper towels", "Espresso beans 1kg", "Oat milk 1L", "Paper cups (50)", "Napkins",
         "Cleaning tablets", "Printer paper A4", "Blue pens (10)", "Stapler", "Desk lamp", "Extension lead (4 gang)"]
STOPS = ["Bus Station", "Market Square", "Hospital", "Park Road", "Church Lane", "Railway Station", "University",
         "Retail Park", "Airport", "Old Town", "Riverside", "High Street"]
GROUPS = ["Food", "Household", "Office", "Drinks", "Services", "Travel"]

# kind: (heading choices, width in cm, default alignment)
KINDS = {
    "date": (["Date", "Posted", "Day", "Value date"], 2.1, "left"),
    "item": (["Item", "Product", "Description", "Stop", "Entry"], 4.2, "left"),
    "text": (["Details", "Description", "Notes", "Payee", "Reference"], 5.0, "left"),
    "amount": (["Amount", "Money in", "Money out", "Balance", "Price", "Total", "Net", "VAT", "Paid", "Due"], 2.3, "right"),
    "qty": (["Qty", "Units", "Count", "Hours"], 1.4, "right"),
    "rate": (["Rate", "Change", "Share"], 1.7, "decimal"),
    "code": (["Code", "Ref", "Dept", "Zone"], 1.8, "left"),
    "time": (["Time", "Departs", "Arrives", "Due at"], 1.6, "centre"),
}


def money(pence, sign=""):
    neg = pence < 0
    pence = abs(pence)
    return ("-" if neg else "") + f"{sign}{pence // 100:,}.{pence % 100:02d}"


def phrase(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize()


def draw_table(rng, ncols, nrows, number, maker, caption):
    """One table: its columns, its rows (the cells' texts as the reader sees them) and its spans."""
    signs = {"pdflatex": ["", "$"], "enscript": ["", "$", "\u00a3"]}.get(maker, ["", "$", "\u00a3", "\u20ac"])
    sign = rng.choice(signs) if rng.random() < 0.4 else ""
    middle = ["text", "amount", "qty", "rate", "code", "time", "amount", "item"]
    kinds = [rng.choice(["date", "item", "code"])]
    if ncols >= 3:
        kinds.append(rng.choice(["text", "item"]) if kinds[0] != "item" else "text")
    while len(kinds) < ncols - 1:
        kinds.append(rng.choice(middle))
    kinds.append("amount")
    kinds = kinds[:ncols]
    cols, used = [], set()
    for k in kinds:
        heads, width, align = KINDS[k]
        choices = [h for h in heads if h not in used] or [f"{heads[0]} {len(used) + 1}"]
        head = rng.choice(choices)
        used.add(head)
        if k == "amount":
            align = "decimal" if rng.random() < 0.3 and not sign else "right"
        if k in ("code", "time") and rng.random() < 0.4:
            align = "centre"
        cols.append({"kind": k, "heading": head, "align": align, "width": width,
                     "sparse": k in ("amount", "qty", "rate", "code", "text") and rng.random() < 0.3,
                     "wrap": k in ("text", "item") and rng.random() < 0.5, "sign": sign if k == "amount" else "",
                     "places": rng.choice([1, 2, 3]) if align == "decimal" else 2})
    # Two sparse amount columns side by side fill in turn, as money in and out do.
    rows, spans = [], []
    balance = rng.randint(1000, 500000)
    day = rng.randint(1, 20)
    for i in range(nrows):
        row = []
        turn = rng.random() < 0.5
        for j, c in enumerate(cols):
            k = c["kind"]
            if k == "date":
                day += rng.random() < 0.6
                v = f"{(day - 1) % 28 + 1:02d}/{(day - 1) // 28 % 12 + 1:02d}/2026"
            elif k == "item":
                v = rng.choice(ITEMS + STOPS if rng.random() < 0.3 else ITEMS)
                if c["wrap"] and rng.random() < 0.25:
                    v += " " + phrase(rng, rng.randint(4, 9)).lower()
            elif k == "text":
                v = rng.choice(NAMES) + " " + phrase(rng, rng.randint(1, 3)).lower()
                if c["wrap"] and rng.random() < 0.35:
                    v += " " + phrase(rng, rng.randint(5, 12)).lower()
            elif k == "amount":
                if c["align"] == "decimal":
                    p = c["places"] if rng.random() < 0.6 else rng.randint(0, c["places"])
                    v = f"{rng.randint(0, 99999) / 100:.{p}f}" if p else str(rng.randint(0, 9999))
                else:
                    a = rng.randint(5, 250000)
                    balance += a if turn else -a
                    v = money(a if j != len(cols) - 1 else balance, c["sign"])
            elif k == "qty":
                v = str(rng.randint(1, 48))
            elif k == "rate":
                p = c["places"] if rng.random() < 0.6 else rng.randint(1, c["places"])
                v = f"{rng.randint(1, 4000) / 100:.{p}f}"
            elif k == "code":
                v = f"{rng.choice('ABCDEFGHKLMNPRSTXZ')}{rng.randint(10, 999)}"
            else:
                v = f"{rng.randint(5, 23):02d}:{rng.choice(['00', '05', '15', '20', '30', '45', '50'])}"
            if c["sparse"] and j not in (0, len(cols) - 1) and rng.random() < 0.45:
                v = ""
            row.append(v)
        rows.append(row)
    # Every column keeps a filled cell, so none is empty in every row of the truth.
    for j, c in enumerate(cols):
        if all(not r[j] for r in rows):
            rows[0][j] = "1" if c["kind"] != "text" else "Opening entry"
    # A key cell spanning a group of rows (a date over its transactions, a stop over its times).
    if rng.random() < 0.3 and nrows >= 6:
        i = rng.randint(0, 2)
        while i + 2 < nrows:
            n = rng.choice([2, 3])
            if i + n <= nrows:
                for r in range(i + 1, i + n):
                    rows[r][0] = ""
                spans.append([i, 0, n, 1])
            i += n + rng.randint(2, 6)
    # A group heading across the whole width, or a totals row whose label spans the text columns.
    if rng.random() < 0.2 and nrows >= 5 and not spans:
        at = rng.randint(1, nrows - 2)
        rows.insert(at, [rng.choice(GROUPS)] + [""] * (ncols - 1))
        spans.append([at, 0, 1, ncols])
    totals = rng.random() < 0.35
    if totals:
        lead = 1
        while lead < ncols - 1 and cols[lead]["kind"] not in ("amount", "qty", "rate"):
            lead += 1
        total = ["Total"] + [""] * (ncols - 1)
        for j in range(lead, ncols):
            if cols[j]["kind"] == "amount" and cols[j]["align"] == "right":
                total[j] = money(rng.randint(1000, 9000000), cols[j]["sign"])
        rows.append(total)
        if lead > 1:
            spans.append([len(rows) - 1, 0, 1, lead])
    return {"caption": caption, "headings": [c["heading"] for c in cols], "cols": cols, "rows": rows, "spans": spans,
            "number": number}


def draw_doc(seed, maker):
    rng = random.Random(seed * 7919 + 17)
    styles = MAKER_STYLES.get(maker, STYLES)
    style = styles[(seed // 10) % len(styles)]
    families = {"html": ["DejaVu Sans", "DejaVu Serif", "Liberation Sans", "Liberation Serif", "Liberation Mono",
                         "Nimbus Sans", "C059"],
                "office": ["Liberation Serif", "Liberation Sans", "DejaVu Sans", "Liberation Mono", "DejaVu Serif"],
                "lualatex": ["DejaVu Sans", "Liberation Serif", "Liberation Sans", "DejaVu Serif"],
                "pdflatex": ["cmr", "cmss"], "groff": ["T", "H", "N", "P"],
                "reportlab": ["Helvetica", "Times-Roman", "Courier", "DejaVuSans", "LiberationSerif"],
                "enscript": ["Courier"]}
    group = {"chromium": "html", "weasyprint": "html", "wkhtmltopdf": "html", "writer": "office", "calc": "office"}.get(maker, maker)
    ntables = rng.choice([1, 1, 1, 2, 3])
    long_table = rng.random() < 0.35
    size = rng.choice([7, 8, 9, 10, 11, 12])
    doc = {"seed": seed, "maker": maker, "style": style, "font": rng.choice(families[group]), "size": size,
           "running": rng.random() < 0.5, "repeat": rng.random() < 0.5, "break_between": rng.random() < 0.3,
           "tables": []}
    for t in range(ntables):
        ncols = rng.randint(3, 8)
        nrows = rng.randint(40, 110) if long_table and t == 0 else rng.randint(4, 22)
        caption = rng.choice([f"Table {t + 1}: " + phrase(rng, rng.randint(2, 4)).lower(), f"Statement of {rng.choice(NAMES)}",
                              None]) if ntables == 1 else f"Table {t + 1}: " + phrase(rng, rng.randint(2, 4)).lower()
        doc["tables"].append(draw_table(rng, ncols, nrows, t + 1, maker, caption))
    fit_widths(doc)
    if maker == "enscript":
        doc["size"] = min(size, 9)
    return doc


def text_cm(chars, size):
    # A generous average glyph width, so that no maker has to break a word or a figure.
    return chars * size * 0.62 / 28.35 + 0.5


def fit_widths(doc):
    """Columns wide enough for their longest word (and for the whole of any cell not meant to wrap)
    within a 17 cm line: text columns give way first, then the font size, then middle columns go."""
    for t in doc["tables"]:
        while True:
            size = doc["size"]
            first, _ = span_at(t)
            need, want = [], []
            for j, c in enumerate(t["cols"]):
                cells = [r[j] for i, r in enumerate(t["rows"]) if first.get((i, j), (1, 1))[1] == 1] + [c["heading"]]
                token = max(len(w) for v in cells for w in (v.split() or [""]))
                whole = max(len(v) for v in cells)
                if c["kind"] in ("text", "item"):
                    need.append(text_cm(max(token, 12), size))
                    want.append(max(need[-1], min(text_cm(whole, size), 5.5 if c["wrap"] else 8.0)))
                else:
                    body = max([len(v) for v in cells[:-1]] or [0])
                    need.append(text_cm(max(body, max(len(w) for w in c["heading"].split())), size))
                    want.append(need[-1])
            room = 17.0 - sum(need)
            if room >= 0:
                spare = 17.0 - sum(want)
                widths = want if spare >= 0 else [n + (w - n) * room / max(sum(want) - sum(need), 1e-6)
                                                  for n, w in zip(need, want)]
                for c, w in zip(t["cols"], widths):
                    c["width"] = round(w, 2)
                break
            if doc["size"] > 7:
                doc["size"] -= 1
                continue
            # Still too wide at the smallest size: the widest middle column goes, from the truth too.
            j = max(range(1, len(t["cols"]) - 1), key=lambda k: need[k])
            del t["cols"][j]
            t["headings"] = [c["heading"] for c in t["cols"]]
            t["rows"] = [r[:j] + r[j + 1:] for r in t["rows"]]
            kept = []
            for r, c, nr, nc in t["spans"]:
                if c < j < c + nc:
                    nc -= 1
                elif j < c:
                    c -= 1
                elif j == c and nc == 1:
                    continue
                if nc > 1 or nr > 1:
                    kept.append([r, c, nr, nc])
            t["spans"] = kept
            if len(t["cols"]) <= 3:
                break


HEADER = "Harbour Bank plc - Customer copy - account 12345678"
INTRO = "Harbour Cafe Ltd, 4 Mill Lane, Leeds LS1 4AB"
OUTRO = "Thank you. Questions about this document: call 0800 123 4567."


def truth(doc):
    return {"seed": doc["seed"], "maker": doc["maker"], "style": doc["style"], "held_out": held_out(doc["seed"]),
            "generator": MAKER_VERSION.get(doc["maker"], GENERATOR_VERSION),
            "tables": [{"caption": t["caption"], "headings": t["headings"], "rows": t["rows"], "spans": t["spans"]}
                       for t in doc["tables"]]}


def span_at(t):
    """(row, col) -> (rows, cols) at a span's first cell, and the cells it covers."""
    first, covered = {}, set()
    for r, c, nr, nc in t["spans"]:
        first[(r, c)] = (nr, nc)
        for i in range(r, r + nr):
            for j in range(c, c + nc):
                if (i, j) != (r, c):
                    covered.add((i, j))
    return first, covered


def decimal_parts(v, places):
    """The whole part and the fraction, and the zeros that pad it to the column's places."""
    whole, _, frac = v.partition(".")
    return whole, frac, places - len(frac) + (0 if frac else 1)


# ---- HTML: Chromium, WeasyPrint, wkhtmltopdf ----

def page_html(doc, engine):
    size, style = doc["size"], doc["style"]
    css = {"grid": "table{border-collapse:collapse} th,td{border:0.6pt solid #000}",
           "frame": "table{border-collapse:collapse;border:0.8pt solid #000}",
           "rows": "table{border-collapse:collapse} th{border-top:0.6pt solid #000} th,td{border-bottom:0.6pt solid #000}",
           "booktabs": "table{border-collapse:collapse} tr.h th{border-top:1.2pt solid #000;border-bottom:0.6pt solid #000} "
                       "tr.last td{border-bottom:1.2pt solid #000}",
           "zebra": "table{border-collapse:collapse} tr.odd td{background:#dde4ee} tr.h th{background:#b8c4d6}",
           "none": "table{border-collapse:collapse}"}[style]
    out = ["<!doctype html><html lang=en-GB><head><meta charset=utf-8><style>",
           f"@page{{size:A4;margin:2cm}} body{{font-family:'{doc['font']}';font-size:{size}pt;margin:0}}",
           "th,td{padding:2pt 5pt;vertical-align:top;text-align:left} th{font-weight:bold} .r{text-align:right} "
           ".c{text-align:center} .pad{visibility:hidden} table{margin-bottom:8pt}",
           "h2{font-size:1.1em;margin:10pt 0 4pt 0} .brk{break-before:page} tr{break-inside:avoid}", css]
    if doc["running"] and engine != "wkhtmltopdf":
        out.append(f"@page{{@top-left{{content:'{HEADER}';font-size:{size}pt}} "
                   f"@bottom-center{{content:'Page ' counter(page) ' of ' counter(pages);font-size:{size}pt}}}}")
    out.append("</style></head><body>")
    out.append(f"<p>{INTRO}</p>")
    for k, t in enumerate(doc["tables"]):
        brk = doc["break_between"] and k
        if t["caption"]:
            out.append(f"<h2{' class=brk' if brk else ''}>{html.escape(t['caption'])}</h2>")
        out.append(f"<table{' class=brk' if brk and not t['caption'] else ''}>")
        out.append("<colgroup>" + "".join(f"<col style='width:{c['width']}cm'>" for c in t["cols"]) + "</colgroup>")
        cls = lambda c: {"right": " class=r", "decimal": " class=r", "centre": " class=c"}.get(c["align"], "")
        head = "<tr class=h>" + "".join(f"<th{cls(c)}>{html.escape(c['heading'])}</th>" for c in t["cols"]) + "</tr>"
        out.append(f"<thead>{head}</thead><tbody>" if doc["repeat"] else f"<tbody>{head}")
        first, covered = span_at(t)
        for i, r in enumerate(t["rows"]):
            klass = " ".join(x for x in ["odd" if i % 2 == 0 else "", "last" if i + 1 == len(t["rows"]) else ""] if x)
            cells = []
            for j, v in enumerate(r):
                if (i, j) in covered:
                    continue
                c = t["cols"][j]
                text = html.escape(v)
                if c["align"] == "decimal" and v:
                    whole, frac, pad = decimal_parts(v, c["places"])
                    text = html.escape(v) + (f"<span class=pad>{'.' if not frac else ''}{'0' * (pad - (0 if frac else 1))}</span>"
                                             if pad > 0 else "")
                nr, nc = first.get((i, j), (1, 1))
                attrs = (f" rowspan={nr}" if nr > 1 else "") + (f" colspan={nc}" if nc > 1 else "")
                cells.append(f"<td{cls(c) if nc == 1 else ''}{attrs}>{text}</td>")
            out.append(f"<tr{' class=' + repr(klass) if klass else ''}>" + "".join(cells) + "</tr>")
        out.append("</tbody></table>")
    out.append(f"<p>{OUTRO}</p></body></html>")
    return "\n".join(out)


def run(args, cwd=None, timeout=180, env=None):
    try:
        subprocess.run(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=timeout,
                       env=env)
    except (subprocess.TimeoutExpired, OSError):
        pass


def make_html(folder, base, doc, work):
    engine = doc["maker"]
    src = os.path.join(work, base + ".html")
    with open(src, "w", encoding="utf-8") as f:
        f.write(page_html(doc, engine))
    pdf = os.path.join(folder, base + ".pdf")
    if engine == "chromium":
        exe = shutil.which("chromium") or shutil.which("chromium-browser")
        profile = os.path.join(work, "profile")
        args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                f"--user-data-dir={profile}", "--no-pdf-header-footer", f"--print-to-pdf={pdf}", "file://" + src]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        run(args)
    elif engine == "weasyprint":
        run(["weasyprint", "-q", src, pdf])
    else:
        args = ["wkhtmltopdf", "-q", "--page-size", "A4", "-T", "20mm", "-B", "20mm", "-L", "20mm", "-R", "20mm"]
        if doc["running"]:
            args += ["--header-left", HEADER, "--header-font-size", str(doc["size"]), "--footer-center",
                     "Page [page] of [topage]", "--footer-font-size", str(doc["size"])]
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=work)
        run(args + [src, pdf], env=env)


# ---- LaTeX: pdfLaTeX and LuaLaTeX ----

def tex_escape(s, engine):
    s = (s.replace("\\", "/").replace("&", "\\&").replace("%", "\\%").replace("$", "\\$").replace("#", "\\#")
         .replace("_", "\\_").replace("{", "(").replace("}", ")").replace("~", "-").replace("^", "'"))
    # A hyphen alone would join with the next into an en dash: -- is never written.
    return s.replace("--", "-{}-")


def latex_doc(doc):
    engine, style, size = doc["maker"], doc["style"], doc["size"]
    lines = ["\\documentclass{article}", "\\usepackage[a4paper,margin=2cm,includehead,includefoot]{geometry}",
             "\\usepackage{array,longtable,booktabs,dcolumn}", "\\usepackage[table]{xcolor}"]
    if engine == "lualatex":
        lines += ["\\usepackage{fontspec}", f"\\setmainfont{{{doc['font']}}}"]
    elif doc["font"] == "cmss":
        lines.append("\\renewcommand{\\familydefault}{\\sfdefault}")
    lines += ["\\usepackage{fancyhdr}", "\\pagestyle{fancy}", "\\fancyhf{}", "\\renewcommand{\\headrulewidth}{0pt}"]
    if doc["running"]:
        lines += [f"\\lhead{{{tex_escape(HEADER, engine)}}}", "\\cfoot{Page \\thepage}"]
    lines += ["\\hyphenpenalty=10000 \\exhyphenpenalty=10000 \\parindent=0pt \\setlength{\\LTleft}{0pt}",
              "\\setlength{\\LTpre}{4pt}\\setlength{\\LTpost}{8pt}",
              "\\begin{document}", f"\\fontsize{{{size}}}{{{size * 1.25:.1f}}}\\selectfont",
              tex_escape(INTRO, engine) + "\\par\\medskip"]
    hline = {"grid": "\\hline", "rows": "\\hline", "booktabs": "", "frame": "", "zebra": "", "none": ""}[style]
    for k, t in enumerate(doc["tables"]):
        if doc["break_between"] and k:
            lines.append("\\clearpage")
        cols = t["cols"]
        spec = []
        for c in cols:
            w = f"{max(c['width'] - 0.3, 0.6):.2f}cm"
            if c["align"] == "decimal":
                spec.append(f"D{{.}}{{.}}{{{c['places']}}}")
            elif c["align"] == "right":
                spec.append(f">{{\\raggedleft\\arraybackslash}}p{{{w}}}")
            elif c["align"] == "centre":
                spec.append(f">{{\\centering\\arraybackslash}}p{{{w}}}")
            else:
                spec.append(f">{{\\raggedright\\arraybackslash}}p{{{w}}}")
        bar = "|" if style in ("grid", "frame") else ""
        inner = "|" if style == "grid" else ""
        colspec = bar + inner.join(spec) + bar
        if t["caption"]:
            lines.append(f"\\par\\medskip\\textbf{{{tex_escape(t['caption'], engine)}}}\\par\\nopagebreak")
        if style == "zebra":
            lines.append("\\rowcolors{2}{blue!10}{white}")
        lines.append(f"\\begin{{longtable}}{{{colspec}}}")

        def head_cell(j, c):
            text = f"\\textbf{{{tex_escape(c['heading'], engine)}}}"
            if c["align"] == "decimal":
                left = bar if j == 0 else ""
                return f"\\multicolumn{{1}}{{{left}c{inner if j + 1 < len(cols) else bar}}}{{{text}}}"
            return text
        top = {"grid": "\\hline", "frame": "\\hline", "rows": "\\hline", "booktabs": "\\toprule"}.get(style, "")
        mid = {"grid": "\\hline", "frame": "\\hline", "rows": "\\hline", "booktabs": "\\midrule"}.get(style, "")
        head = top + " " + " & ".join(head_cell(j, c) for j, c in enumerate(cols)) + " \\\\ " + mid
        lines.append(head + " \\endfirsthead")
        lines.append((head if doc["repeat"] else "") + " \\endhead")
        lines.append(("\\hline" if style in ("grid", "frame") else "") + " \\endfoot")
        bottom = {"grid": "\\hline", "frame": "\\hline", "rows": "", "booktabs": "\\bottomrule"}.get(style, "")
        lines.append(bottom + " \\endlastfoot")
        first, covered = span_at(t)
        for i, r in enumerate(t["rows"]):
            cells, j = [], 0
            while j < len(r):
                if (i, j) in covered and (i, j) not in first:
                    # Under a row span the cell is left empty; a column span's covered cells vanish.
                    if any(i > rr and j == cc and nc == 1 for rr, cc, nr, nc in t["spans"] if rr < i < rr + nr):
                        cells.append("")
                    j += 1
                    continue
                nr, nc = first.get((i, j), (1, 1))
                text = tex_escape(r[j], engine)
                if nc > 1:
                    left = bar if j == 0 else ""
                    right = inner if j + nc < len(cols) else bar
                    text = f"\\multicolumn{{{nc}}}{{{left}l{right}}}{{{text}}}"
                cells.append(text)
                j += nc
            after = hline if i + 1 < len(t["rows"]) else ""
            lines.append(" & ".join(cells) + " \\\\ " + after)
        lines.append("\\end{longtable}")
    lines.append(tex_escape(OUTRO, engine) + "\\par\\end{document}")
    return "\n".join(lines) + "\n"


def make_latex(folder, base, doc, work):
    with open(os.path.join(work, base + ".tex"), "w", encoding="utf-8") as f:
        f.write(latex_doc(doc))
    exe = "pdflatex" if doc["maker"] == "pdflatex" else "lualatex"
    for _ in range(2):  # longtable settles its widths on the second run
        run([exe, "-interaction=batchmode", "-halt-on-error", base + ".tex"], cwd=work, timeout=240)
    made = os.path.join(work, base + ".pdf")
    if os.path.exists(made):
        shutil.move(made, os.path.join(folder, base + ".pdf"))


# ---- groff tbl ----

def groff_escape(s):
    s = s.replace("\\", "\\e").replace("\u00a3", "\\(Po").replace("\u20ac", "\\(Eu")
    # A leading dot or quote would read as a request; elsewhere \& would mark tbl's decimal point.
    return "\\&" + s if s[:1] in (".", "'") else s


def groff_doc(doc):
    style = doc["style"]
    # ms sets hyphenation again at every paragraph from its HY register.
    # No kerning: groff's kerned pairs ("r t") are read back by some readers as two words.
    lines = [".nr HY 0", ".nh", ".kern 0", f".nr PS {doc['size']}p", f".nr VS {doc['size'] + 2}p", f".fam {doc['font']}", ".nr LL 17c",
             ".nr PO 2c", ".nr HM 2c", ".nr FM 2c"]
    if doc["running"]:
        lines += [f".ds LH {groff_escape(HEADER)}", ".ds CH", ".ds CF Page %"]
    else:
        lines += [".ds CH", ".ds CF"]
    lines += [".LP", groff_escape(INTRO)]
    for k, t in enumerate(doc["tables"]):
        if doc["break_between"] and k:
            lines.append(".bp")
        if t["caption"]:
            lines += [".LP", f"\\fB{groff_escape(t['caption'])}\\fP", ".ne 4"]
        cols = t["cols"]
        opts = {"grid": "allbox", "frame": "box", "rows": "", "booktabs": "", "none": ""}[style]
        # A boxed table breaks over pages only with a heading to repeat.
        repeat = doc["repeat"] or bool(opts)
        lines.append(".TS H" if repeat else ".TS")
        lines.append(f"{opts + ' ' if opts else ''}tab(\t);")

        def key(c, heading=False):
            a = {"left": "l", "right": "r", "decimal": "n", "centre": "c"}[c["align"]]
            if heading:
                a = "c" if c["align"] == "decimal" else a
            # Text columns get their width and wrap within it: tbl would otherwise widen them past the line.
            w = f"w({max(c['width'] - 0.4, 0.6):.2f}c)" if c["kind"] in ("text", "item") else ""
            return a + ("B" if heading else "") + w
        first, covered = span_at(t)
        formats = [" ".join(key(c, True) for c in cols)]
        for i, r in enumerate(t["rows"]):
            f = []
            for j, c in enumerate(cols):
                if (i, j) in covered and any(rr == i and cc < j < cc + nc for rr, cc, nr, nc in t["spans"]):
                    f.append("s")
                else:
                    f.append(key(c))
            formats.append(" ".join(f))
        lines.append("\n".join(formats) + ".")
        top = "_" if style in ("rows", "booktabs") else ""
        if top:
            lines.append("=" if style == "booktabs" else "_")
        lines.append("\t".join(groff_escape(c["heading"]) for c in cols))
        if style in ("rows", "booktabs"):
            lines.append("_")
        if repeat:
            lines.append(".TH")
        for i, r in enumerate(t["rows"]):
            cells = []
            for j, v in enumerate(r):
                if (i, j) in covered:
                    if any(rr < i < rr + nr and cc == j for rr, cc, nr, nc in t["spans"]):
                        cells.append("\\^")
                    continue
                c = t["cols"][j]
                if c["kind"] in ("text", "item") and v:
                    cells.append("T{\n.na\n" + groff_escape(v) + "\nT}")
                else:
                    cells.append(groff_escape(v) if v else "")
            lines.append("\t".join(cells))
            if style == "rows" and i + 1 < len(t["rows"]):
                lines.append("_")
        if style == "booktabs":
            lines.append("=")
        lines.append(".TE")
    lines += [".LP", groff_escape(OUTRO)]
    return "\n".join(lines) + "\n"


def make_groff(folder, base, doc, work):
    src = os.path.join(work, base + ".ms")
    with open(src, "w", encoding="utf-8") as f:
        f.write(groff_doc(doc))
    ps = os.path.join(work, base + ".ps")
    with open(ps, "wb") as out:
        try:
            subprocess.run(["groff", "-t", "-ms", "-Tps", "-dpaper=a4", "-P-pa4", src], stdout=out,
                           stderr=subprocess.DEVNULL, check=False, timeout=120)
        except (subprocess.TimeoutExpired, OSError):
            return
    run(["ps2pdf", "-sPAPERSIZE=a4", ps, os.path.join(folder, base + ".pdf")])


# ---- ReportLab ----

def make_reportlab(folder, base, doc, work):
    from reportlab.lib import colors
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.styles import ParagraphStyle
    from reportlab.lib.units import cm
    from reportlab.platypus import Paragraph, SimpleDocTemplate, Spacer, Table, TableStyle, PageBreak
    from reportlab.pdfbase import pdfmetrics
    from reportlab.pdfbase.ttfonts import TTFont
    font = doc["font"]
    files = {"DejaVuSans": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
             "LiberationSerif": "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf"}
    bold = {"Helvetica": "Helvetica-Bold", "Times-Roman": "Times-Bold", "Courier": "Courier-Bold"}.get(font, font)
    if font in files:
        if not os.path.exists(files[font]):
            font = bold = "Helvetica"
        else:
            pdfmetrics.registerFont(TTFont(font, files[font]))
    size = doc["size"]
    body = ParagraphStyle("b", fontName=font, fontSize=size, leading=size * 1.2)
    boldp = ParagraphStyle("h", fontName=bold, fontSize=size * 1.1, leading=size * 1.4, spaceBefore=6, spaceAfter=4)
    story = [Paragraph(html.escape(INTRO), body), Spacer(1, 6)]
    for k, t in enumerate(doc["tables"]):
        if doc["break_between"] and k:
            story.append(PageBreak())
        if t["caption"]:
            story.append(Paragraph(html.escape(t["caption"]), boldp))
        cols = t["cols"]
        data = [[c["heading"] for c in cols]]
        for r in t["rows"]:
            row = []
            for j, v in enumerate(r):
                c = cols[j]
                # Plain strings never wrap in ReportLab: a long one would run over its neighbours.
                row.append(Paragraph(html.escape(v), body) if c["kind"] in ("text", "item") and v else v)
            data.append(row)
        cmds = [("FONT", (0, 0), (-1, -1), font, size), ("FONT", (0, 0), (-1, 0), bold, size),
                ("VALIGN", (0, 0), (-1, -1), "TOP")]
        for j, c in enumerate(cols):
            a = {"left": "LEFT", "right": "RIGHT", "decimal": "DECIMAL", "centre": "CENTRE"}[c["align"]]
            cmds.append(("ALIGN", (j, 1), (j, -1), a))
            if c["align"] == "decimal":
                cmds.append(("RIGHTPADDING", (j, 1), (j, -1), size * (c["places"] + 1) * 0.6))
                cmds.append(("ALIGN", (j, 0), (j, 0), "RIGHT"))
            else:
                cmds.append(("ALIGN", (j, 0), (j, 0), a))
        st = doc["style"]
        if st == "grid":
            cmds.append(("GRID", (0, 0), (-1, -1), 0.5, colors.black))
        elif st == "frame":
            cmds.append(("BOX", (0, 0), (-1, -1), 0.8, colors.black))
        elif st == "rows":
            cmds += [("LINEABOVE", (0, 0), (-1, 0), 0.5, colors.black), ("LINEBELOW", (0, 0), (-1, -1), 0.5, colors.black)]
        elif st == "booktabs":
            cmds += [("LINEABOVE", (0, 0), (-1, 0), 1.2, colors.black), ("LINEBELOW", (0, 0), (-1, 0), 0.5, colors.black),
                     ("LINEBELOW", (0, -1), (-1, -1), 1.2, colors.black)]
        elif st == "zebra":
            cmds += [("ROWBACKGROUNDS", (0, 1), (-1, -1), [colors.Color(0.87, 0.9, 0.94), colors.white]),
                     ("BACKGROUND", (0, 0), (-1, 0), colors.Color(0.72, 0.77, 0.84))]
        spans = [("SPAN", (c, r + 1), (c + nc - 1, r + nr - 1 + 1)) for r, c, nr, nc in t["spans"]]
        table = Table(data, colWidths=[c["width"] * cm for c in cols], repeatRows=1 if doc["repeat"] else 0)
        table.setStyle(TableStyle(cmds + spans))
        story += [table, Spacer(1, 8)]
    story.append(Paragraph(html.escape(OUTRO), body))

    def page(canvas, d):
        if doc["running"]:
            canvas.setFont(font, size)
            canvas.drawString(2 * cm, A4[1] - 1.3 * cm, HEADER)
            canvas.drawCentredString(A4[0] / 2, 1.2 * cm, f"Page {d.page}")
    out = os.path.join(folder, base + ".pdf")
    try:
        SimpleDocTemplate(out, pagesize=A4, leftMargin=2 * cm, rightMargin=2 * cm, topMargin=2 * cm,
                          bottomMargin=2 * cm).build(story, onFirstPage=page, onLaterPages=page)
    except Exception as e:  # a layout ReportLab cannot split leaves the document out
        print(f"{base}: reportlab: {e}", file=sys.stderr)
        if os.path.exists(out):
            os.remove(out)


# ---- enscript: a monospace listing of fixed-width columns ----

def enscript_text(doc, width=96):
    out = [INTRO, ""]
    for t in doc["tables"]:
        cols = t["cols"]
        first, _ = span_at(t)
        widths = []
        for j, c in enumerate(cols):
            cells = [r[j] for i, r in enumerate(t["rows"]) if first.get((i, j), (1, 1))[1] == 1]
            longest = max([len(c["heading"])] + [len(v) for v in cells])
            widths.append(min(longest, 28) if c["wrap"] else longest)
        if sum(widths) + 2 * len(widths) > width:
            for j, c in enumerate(cols):
                if c["kind"] in ("text", "item"):
                    widths[j] = max(12, widths[j] - (sum(widths) + 2 * len(widths) - width))

        def line(cells):
            parts = [[] for _ in cells]
            for j, v in enumerate(cells):
                words, cur = v.split(), ""
                for w in words:
                    if cur and len(cur) + 1 + len(w) > widths[j]:
                        parts[j].append(cur)
                        cur = w
                    else:
                        cur = f"{cur} {w}" if cur else w
                parts[j].append(cur)
            out_lines = []
            for n in range(max(len(p) for p in parts)):
                s = ""
                for j, p in enumerate(parts):
                    v = p[n] if n < len(p) else ""
                    s += (v.rjust(widths[j]) if cols[j]["align"] in ("right", "decimal") else
                          v.center(widths[j]) if cols[j]["align"] == "centre" else v.ljust(widths[j])) + "  "
                out_lines.append(s.rstrip())
            return out_lines
        if t["caption"]:
            out += [t["caption"], ""]
        out += line(t["headings"])
        for r in t["rows"]:
            out += line(r)
        out.append("")
    out.append(OUTRO)
    return "\n".join(out) + "\n"


def make_enscript(folder, base, doc, work):
    src = os.path.join(work, base + ".txt")
    with open(src, "w", encoding="latin-1") as f:
        f.write(enscript_text(doc))
    ps = os.path.join(work, base + ".ps")
    args = ["enscript", "-q", "--media=A4", f"--font=Courier{doc['size']}", "-o", ps, src]
    args.insert(1, f"--header={HEADER}||Page $% of $=" if doc["running"] else "-B")
    run(args)
    run(["ps2pdf", "-sPAPERSIZE=a4", ps, os.path.join(folder, base + ".pdf")])


# ---- LibreOffice: Writer and Calc ----

BORDERS = {"0": "none", "1": "0.5pt solid #000000", "2": "1.2pt solid #000000"}
SHADES = {"0": None, "1": "#dde4ee", "2": "#b8c4d6"}


def office_styles(doc, names, spreadsheet):
    """The cell styles named: c<top><bottom><left><right><shade><l|r|c><n|b>."""
    # A caption overflows into the empty cells beside it rather than wrapping in its column.
    x = (f'<style:style style:name="capt" style:family="table-cell"><style:text-properties fo:font-size="{doc["size"]}pt" '
         f'style:font-name="{doc["font"]}" fo:font-weight="bold"/></style:style>\n')
    for name in sorted(names - {"capt"}):
        top, bottom, left, right, bg, align, weight = name[1:]
        para = {"l": "start", "r": "end", "c": "center"}[align]
        props = (f'fo:border-top="{BORDERS[top]}" fo:border-bottom="{BORDERS[bottom]}" fo:border-left="{BORDERS[left]}" '
                 f'fo:border-right="{BORDERS[right]}"' + (f' fo:background-color="{SHADES[bg]}"' if SHADES[bg] else ""))
        text = f'<style:text-properties fo:font-size="{doc["size"]}pt" style:font-name="{doc["font"]}"' + (
            ' fo:font-weight="bold"' if weight == "b" else "") + "/>"
        wrap = ' fo:wrap-option="wrap" style:vertical-align="top"' if spreadsheet else ""
        x += (f'<style:style style:name="{name}" style:family="table-cell">'
              f'<style:table-cell-properties fo:padding="0.06cm"{wrap} {props}/>'
              f'<style:paragraph-properties fo:text-align="{para}"/>{text}</style:style>\n')
    return x


def cell_style(doc, t, i, j, heading):
    """Top, bottom, left and right borders and shade of a cell in this rule style (i is -1 for the heading row)."""
    style, n, m = doc["style"], len(t["rows"]), len(t["cols"])
    last = i == n - 1
    if style == "grid":
        return "11110"
    if style == "rows":
        return ("11" if heading else "01") + "000"
    if style == "booktabs":
        return ("21" if heading else ("02" if last else "00")) + "000"
    if style == "zebra":
        return "0000" + ("2" if heading else ("1" if i % 2 == 0 else "0"))
    if style == "frame":
        return ("1" if heading else "0") + ("1" if last else "0") + ("1" if j == 0 else "0") + ("1" if j == m - 1 else "0") + "0"
    return "00000"


def office_font_decls(doc):
    return (f'<office:font-face-decls><style:font-face style:name="{doc["font"]}" svg:font-family="\'{doc["font"]}\'"/>'
            "</office:font-face-decls>")


NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"')


def office_rows(doc, t, k, writer, names):
    first, covered = span_at(t)
    x = ""

    def cell(v, st, c, heading, span=(1, 1), cov=False):
        a = {"left": "l", "right": "r", "decimal": "r", "centre": "c"}[c["align"]] if span[1] == 1 else "l"
        if heading and c["align"] == "decimal":
            a = "r"
        name = f"c{st}{a}{'b' if heading else 'n'}"
        names.add(name)
        if cov:
            return f'<table:covered-table-cell table:style-name="{name}"/>'
        attrs = (f' table:number-rows-spanned="{span[0]}"' if span[0] > 1 else "") + (
            f' table:number-columns-spanned="{span[1]}"' if span[1] > 1 else "")
        if not v:
            return f'<table:table-cell table:style-name="{name}"{attrs}/>'
        return (f'<table:table-cell table:style-name="{name}"{attrs} office:value-type="string">'
                f'<text:p>{html.escape(v)}</text:p></table:table-cell>')
    head = "<table:table-row>" + "".join(cell(c["heading"], cell_style(doc, t, -1, j, True), c, True)
                                         for j, c in enumerate(t["cols"])) + "</table:table-row>\n"
    x += f"<table:table-header-rows>{head}</table:table-header-rows>\n" if writer and doc["repeat"] else head
    for i, r in enumerate(t["rows"]):
        x += "<table:table-row>"
        for j, v in enumerate(r):
            st = cell_style(doc, t, i, j, False)
            x += cell(v, st, t["cols"][j], False, first.get((i, j), (1, 1)), (i, j) in covered)
        x += "</table:table-row>\n"
    return x


def fodt(doc):
    x = f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">\n'
    x += office_font_decls(doc)
    x += (f'<office:styles><style:default-style style:family="paragraph"><style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="0cm"/>'
          f'<style:text-properties style:font-name="{doc["font"]}" fo:font-size="{doc["size"]}pt" fo:language="en" fo:country="GB" fo:hyphenate="false"/>'
          '</style:default-style></office:styles>\n<office:automatic-styles>\n')
    x += ('<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" '
          'fo:margin-top="1.5cm" fo:margin-bottom="1.5cm" fo:margin-left="2cm" fo:margin-right="2cm"/>'
          '<style:header-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-bottom="0.3cm"/></style:header-style>'
          '<style:footer-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-top="0.3cm"/></style:footer-style></style:page-layout>\n'
          '<style:style style:name="Cap" style:family="paragraph"><style:paragraph-properties fo:margin-top="0.3cm" fo:margin-bottom="0.15cm" fo:keep-with-next="always"/><style:text-properties fo:font-weight="bold"/></style:style>\n'
          '<style:style style:name="Brk" style:family="paragraph"><style:paragraph-properties fo:break-before="page" fo:margin-bottom="0.15cm" fo:keep-with-next="always"/><style:text-properties fo:font-weight="bold"/></style:style>\n')
    for k, t in enumerate(doc["tables"]):
        x += f'<style:style style:name="T{k}" style:family="table"><style:table-properties style:width="{sum(c["width"] for c in t["cols"]):.2f}cm" table:align="left" fo:margin-top="0.2cm" fo:margin-bottom="0.3cm"/></style:style>\n'
        for j, c in enumerate(t["cols"]):
            x += f'<style:style style:name="T{k}C{j}" style:family="table-column"><style:table-column-properties style:column-width="{c["width"]:.2f}cm"/></style:style>\n'
    names = set()
    body = ""
    for k, t in enumerate(doc["tables"]):
        brk = doc["break_between"] and k
        if t["caption"]:
            body += f'<text:p text:style-name="{"Brk" if brk else "Cap"}">{html.escape(t["caption"])}</text:p>\n'
        elif brk:
            body += '<text:p text:style-name="Brk"/>\n'
        body += f'<table:table table:name="T{k}" table:style-name="T{k}">\n'
        body += "".join(f'<table:table-column table:style-name="T{k}C{j}"/>' for j in range(len(t["cols"]))) + "\n"
        body += office_rows(doc, t, k, True, names)
        body += "</table:table>\n"
    x += office_styles(doc, names, False)
    x += '</office:automatic-styles>\n<office:master-styles><style:master-page style:name="Standard" style:page-layout-name="pm1">'
    if doc["running"]:
        x += (f"<style:header><text:p>{html.escape(HEADER)}</text:p></style:header>"
              '<style:footer><text:p>Page <text:page-number text:select-page="current">1</text:page-number> of '
              "<text:page-count>1</text:page-count></text:p></style:footer>")
    x += "</style:master-page></office:master-styles>\n<office:body><office:text>\n"
    x += f"<text:p>{html.escape(INTRO)}</text:p>\n" + body
    x += f"<text:p/><text:p>{html.escape(OUTRO)}</text:p>\n</office:text></office:body></office:document>\n"
    return x


def fods(doc):
    t0 = max(doc["tables"], key=lambda t: len(t["cols"]))
    ncols = len(t0["cols"])
    widths = [max(t["cols"][j]["width"] if j < len(t["cols"]) else 0 for t in doc["tables"]) for j in range(ncols)]
    x = f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document {NS} office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">\n'
    x += office_font_decls(doc) + "<office:automatic-styles>\n"
    x += ('<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" '
          'fo:margin-top="1.5cm" fo:margin-bottom="1.5cm" fo:margin-left="2cm" fo:margin-right="2cm" style:print="objects charts drawings"/></style:page-layout>\n')
    x += "".join(f'<style:style style:name="co{j}" style:family="table-column"><style:table-column-properties style:column-width="{w:.2f}cm"/></style:style>'
                 for j, w in enumerate(widths))
    names = set()
    body = ""
    for k, t in enumerate(doc["tables"]):
        brk = doc["break_between"] and k
        body += f'<table:table-row table:style-name="{"brk" if brk else "ro"}"><table:table-cell/></table:table-row>\n'
        if t["caption"]:
            body += (f'<table:table-row table:style-name="ro"><table:table-cell table:style-name="capt" office:value-type="string">'
                     f'<text:p>{html.escape(t["caption"])}</text:p></table:table-cell></table:table-row>\n')
        body += office_rows(doc, t, k, False, names)
    x += office_styles(doc, names, True)
    x += ('<style:style style:name="ro" style:family="table-row"><style:table-row-properties style:use-optimal-row-height="true"/></style:style>'
          '<style:style style:name="brk" style:family="table-row"><style:table-row-properties fo:break-before="page" style:use-optimal-row-height="true"/></style:style>'
          '<style:style style:name="ta1" style:family="table" style:master-page-name="Default"/>\n</office:automatic-styles>\n')
    if doc["running"]:
        hf = (f"<style:header><text:p>{html.escape(HEADER)}</text:p></style:header>"
              "<style:footer><text:p>Page <text:page-number>1</text:page-number></text:p></style:footer>")
    else:
        hf = '<style:header style:display="false"/><style:footer style:display="false"/>'
    x += f'<office:master-styles><style:master-page style:name="Default" style:page-layout-name="pm1">{hf}</style:master-page></office:master-styles>\n'
    x += '<office:body><office:spreadsheet><table:table table:name="Sheet1" table:style-name="ta1">\n'
    x += "".join(f'<table:table-column table:style-name="co{j}"/>' for j in range(ncols)) + "\n"
    x += f'<table:table-row table:style-name="ro"><table:table-cell office:value-type="string"><text:p>{html.escape(INTRO)}</text:p></table:table-cell></table:table-row>\n'
    x += body
    x += f'<table:table-row table:style-name="ro"><table:table-cell/></table:table-row><table:table-row table:style-name="ro"><table:table-cell office:value-type="string"><text:p>{html.escape(OUTRO)}</text:p></table:table-cell></table:table-row>\n'
    x += "</table:table></office:spreadsheet></office:body></office:document>\n"
    return x


def make_office(jobs, work):
    """Every Writer and Calc source in one LibreOffice run, each PDF then moved to its folder."""
    if not jobs:
        return
    files = []
    for folder, base, doc in jobs:
        ext = ".fodt" if doc["maker"] == "writer" else ".fods"
        with open(os.path.join(work, base + ext), "w", encoding="utf-8") as f:
            f.write(fodt(doc) if ext == ".fodt" else fods(doc))
        files.append(base + ext)
    profile = tempfile.mkdtemp(prefix="tables-lo-")
    out = os.path.join(work, "office-out")
    os.makedirs(out, exist_ok=True)
    try:
        for at in range(0, len(files), 60):
            run(["soffice", "--headless", f"-env:UserInstallation=file://{profile}", "--convert-to", "pdf", "--outdir", out]
                + files[at:at + 60], cwd=work, timeout=900)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    for folder, base, doc in jobs:
        if os.path.exists(os.path.join(out, base + ".pdf")):
            shutil.move(os.path.join(out, base + ".pdf"), os.path.join(folder, base + ".pdf"))


PROGRAMS = {"writer": "soffice", "calc": "soffice", "chromium": "chromium", "weasyprint": "weasyprint",
            "wkhtmltopdf": "wkhtmltopdf", "pdflatex": "pdflatex", "lualatex": "lualatex", "groff": "groff",
            "reportlab": None, "enscript": "enscript"}
WRITERS = {"chromium": make_html, "weasyprint": make_html, "wkhtmltopdf": make_html, "pdflatex": make_latex,
           "lualatex": make_latex, "groff": make_groff, "reportlab": make_reportlab, "enscript": make_enscript}


def available(maker):
    if maker == "reportlab":
        try:
            import reportlab  # noqa: F401
            return True
        except ImportError:
            return False
    if maker == "chromium":
        return bool(shutil.which("chromium") or shutil.which("chromium-browser"))
    if maker == "enscript":
        return bool(shutil.which("enscript") and shutil.which("ps2pdf"))
    return bool(shutil.which(PROGRAMS[maker]))


def doc_name(seed, maker, style):
    return f"s{seed:04d}-{maker}-{style}"


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print("usage: gen.py <folder> [--seeds FIRST-LAST] [--makers a,b,...] [--jobs N]", file=sys.stderr)
        return 2
    folder = os.path.abspath(args[0])
    first, last, makers, jobs = 1, 300, MAKERS, 4
    i = 1
    while i < len(args):
        if args[i] == "--seeds":
            first, last = (int(v) for v in args[i + 1].split("-"))
        elif args[i] == "--makers":
            makers = args[i + 1].split(",")
        elif args[i] == "--jobs":
            jobs = int(args[i + 1])
        i += 2
    for m in [m for m in makers if m not in MAKERS]:
        print(f"unknown maker {m}", file=sys.stderr)
        return 2
    present = [m for m in makers if available(m)]
    for m in sorted(set(makers) - set(present)):
        print(f"{m}: its program is missing, its documents left out", file=sys.stderr)
    os.makedirs(os.path.join(folder, "held-out"), exist_ok=True)
    work = tempfile.mkdtemp(prefix="tables-gen-")
    todo, office = [], []
    for seed in range(first, last + 1):
        maker = MAKERS[seed % len(MAKERS)]
        if maker not in present:
            continue
        doc = draw_doc(seed, maker)
        base = doc_name(seed, maker, doc["style"])
        where = os.path.join(folder, "held-out") if held_out(seed) else folder
        known = truth(doc)
        tpath = os.path.join(where, base + ".truth.json")
        if os.path.exists(os.path.join(where, base + ".pdf")) and os.path.exists(tpath):
            with open(tpath, encoding="utf-8") as f:
                if json.load(f) == known:
                    continue
        with open(tpath, "w", encoding="utf-8") as f:
            json.dump(known, f, ensure_ascii=False, indent=1)
        if maker in ("writer", "calc"):
            office.append((where, base, doc))
        else:
            todo.append((where, base, doc))
    try:
        with ThreadPoolExecutor(max_workers=jobs) as pool:
            runs = []
            for where, base, doc in todo:
                sub = tempfile.mkdtemp(dir=work)
                runs.append(pool.submit(WRITERS[doc["maker"]], where, base, doc, sub))
            make_office(office, work)
            for r in runs:
                r.result()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    missing = 0
    for where, base, doc in todo + office:
        if not os.path.exists(os.path.join(where, base + ".pdf")):
            print(f"{base}.pdf was not made", file=sys.stderr)
            missing += 1
    # The truth holds only what the page shows: every word of it must be in the PDF's own text.
    if shutil.which("pdftotext"):
        for where, base, doc in todo + office:
            pdf = os.path.join(where, base + ".pdf")
            if not os.path.exists(pdf):
                continue
            text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout.split()
            have = {}
            for w in text:
                have[w] = have.get(w, 0) + 1
            want = {}
            for t in doc["tables"]:
                for v in t["headings"] + [c for r in t["rows"] for c in r]:
                    for w in v.split():
                        want[w] = want.get(w, 0) + 1
            short = sum(n - have.get(w, 0) for w, n in want.items() if n > have.get(w, 0))
            if short:
                print(f"{base}.pdf: {short} words of its truth are not in its text (pdftotext)", file=sys.stderr)
    made = sum(1 for w in (folder, os.path.join(folder, "held-out")) for f in os.listdir(w) if f.endswith(".pdf"))
    print(f"{made} documents in {folder} ({len(todo) + len(office) - missing} made now)",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
