#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
# Statements, invoices and pages of captioned tables written by several makers (LibreOffice
# Writer and Calc, Chromium's printing, plain pdfTeX) in four rule styles (a full grid, a rule
# under every row, booktabs, no rules), each PDF with the truth of its tables beside it as
# <name>.truth.json, drawn from the same rows the source was written from.
#
#   bench/tables/make_docs.py <folder> [maker ...]     (makers: writer calc chromium tex)
#
# A maker whose program is missing is left out with a line on stderr.
import html
import json
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

STYLES = ["grid", "rows", "booktabs", "none"]
MAKERS = ["writer", "calc", "chromium", "tex"]

PAYEES = ["Card payment Tesco Stores 2041", "Direct debit Northern Energy", "Transfer to savings",
          "Card payment Costa Coffee", "Standing order Rent Harbour Lettings", "Cash machine High Street",
          "Card payment Station Parking", "Direct debit Water Services", "Refund Online Books", "Interest paid"]
LONG = ["Faster payment received from Alexandra Montgomery Smith reference invoice number 2041 for March",
        "Bill payment to Northern Regional Water and Sewerage Services customer account 7731",
        "International card payment Hotel Bellavista Lisbon including foreign transaction charge and "
        "currency conversion at the rate of the day"]


def money(pence, sign=""):
    units = f"{pence // 100:,}"
    return f"{sign}{units}.{pence % 100:02d}"


def statement(rows, seed, sign):
    """Date, Description, Money in, Money out, Balance: blank cells in the middle columns,
    descriptions that wrap over two and three lines, amounts with or without a currency sign."""
    out = []
    balance = 254312 + seed * 1117
    for i in range(rows):
        date = f"{i % 28 + 1:02d}/{3 + i * 3 // rows:02d}/2026"
        what = PAYEES[(i + seed) % len(PAYEES)]
        if i % 7 == 3:
            what = LONG[(i // 7 + seed) % len(LONG)]
        amount = 500 + (i * 7919 + seed * 31) % 48000
        paid_in = i % 5 == 0 or i % 7 == 3
        if paid_in:
            amount += 120000
            balance += amount
        else:
            balance -= amount
        out.append([date, what, money(amount, sign) if paid_in else "", "" if paid_in else money(amount, sign),
                    money(balance, sign)])
    return {"caption": "Account transactions", "headings": ["Date", "Description", "Money in", "Money out", "Balance"],
            "rows": out, "widths": [2.2, 7.6, 2.3, 2.3, 2.6], "figures": [False, False, True, True, True]}


def invoice(seed, sign):
    items = [("Espresso beans 1kg", 1850), ("Oat milk 1L", 195), ("Paper cups 12oz (box of 50)", 640),
             ("Compostable lids for twelve ounce cups, plain white, sold in boxes of fifty", 310),
             ("Napkins", 240), ("Cleaning tablets", 1275), ("Delivery", 900), ("Grinder service and calibration", 4500)]
    rows = []
    for i, (what, price) in enumerate(items):
        if what == "Delivery":
            rows.append([what, "", "", money(price, sign)])
            continue
        qty = (i + seed) % 4 + 1
        rows.append([what, str(qty), money(price, sign), money(qty * price, sign)])
    return {"caption": f"Invoice INV-{2041 + seed}", "headings": ["Description", "Qty", "Unit price", "Amount"],
            "rows": rows, "widths": [8.5, 1.6, 2.6, 2.6], "figures": [False, True, True, True]}


def payslip(seed, sign):
    """Mostly blank middle columns: hours and rates only on the first rows."""
    rows = [["Basic pay", "150.00", money(1420 + seed * 5, sign), money(213000 + seed * 750, sign), ""],
            ["Overtime at time and a half, evenings and weekends in May", "10.00", money(2130, sign), money(21300, sign), ""],
            ["Holiday pay", "", "", money(12000, sign), ""],
            ["Income tax", "", "", "", money(31240 + seed, sign)],
            ["National Insurance", "", "", "", money(14120, sign)],
            ["Pension", "", "", "", money(9810, sign)],
            ["Student loan repayment plan 2", "", "", "", money(4500, sign)],
            ["Net pay", "", "", money(189530 - seed, sign), ""]]
    return {"caption": "Payslip for May 2026", "headings": ["Description", "Hours", "Rate", "Payments", "Deductions"],
            "rows": rows, "widths": [6.0, 2.0, 2.2, 3.0, 3.0], "figures": [False, True, True, True, True]}


def receipt(seed, sign):
    items = ["Milk 2L", "Bread wholemeal", "Eggs (6)", "Apples", "Cheddar 400g", "Tea bags", "Washing up liquid", "Total"]
    prices = [145, 110, 235, 180, 375, 185, 99]
    prices.append(sum(prices))
    rows = [[item, money(p + (seed if i < 7 else 7 * seed), sign)] for i, (item, p) in enumerate(zip(items, prices))]
    return {"caption": "Corner Shop, 4 Mill Lane", "headings": ["Item", "Price"], "rows": rows, "widths": [7.0, 3.0],
            "figures": [False, True]}


def captioned(k):
    regions = ["North", "South", "East", "West", "Central"]
    rows = [[r, str(100 + (k * 37 + j * 11) % 900), money(10000 + (k * 7919 + j * 104729) % 900000),
             money(2000 + (k * 613 + j * 7) % 90000)] for j, r in enumerate(regions)]
    return {"caption": f"Table {k}: Sales by region, branch {k}", "headings": ["Region", "Orders", "Sales", "Costs"],
            "rows": rows, "widths": [4.0, 2.5, 3.5, 3.5], "figures": [False, True, True, True]}


def documents():
    """(name, style, tables, options) for one maker: options carry the font size, running
    header and footer, and page breaks between tables."""
    docs = []
    sizes = [8, 9, 10, 11, 12]
    for n, style in enumerate(STYLES):
        rows = [12, 40, 90, 150][n]  # one page to about five or six
        size = sizes[n % 5]
        docs.append((f"statement-{style}", style, [statement(rows, n, "\u00a3" if n % 2 else "")],
                     {"size": size, "running": True, "per_page": 0}))
        docs.append((f"invoice-{style}", style, [invoice(n, "" if n % 2 else "$")],
                     {"size": sizes[(n + 2) % 5], "running": False, "per_page": 0}))
        # Shapes no rule of the finder was fitted on: measured, never tuned on.
        docs.append((f"payslip-{style}", style, [payslip(n, "" if n % 2 else "\u20ac")],
                     {"size": sizes[(n + 1) % 5], "running": n % 2 == 1, "per_page": 0}))
        docs.append((f"receipt-{style}", style, [receipt(n, "\u00a3" if n % 2 else "")],
                     {"size": sizes[(n + 3) % 5], "running": False, "per_page": 0}))
    docs.append(("captions-rows", "rows", [captioned(k) for k in range(1, 41)], {"size": 10, "running": True, "per_page": 2}))
    docs.append(("captions-grid", "grid", [captioned(k) for k in range(1, 21)], {"size": 9, "running": False, "per_page": 2}))
    return docs


HEADER = "Harbour Bank plc - Current account 12345678"


def truth(tables):
    return {"tables": [{"caption": t["caption"], "headings": t["headings"], "rows": t["rows"]} for t in tables]}


# ---- LibreOffice Writer ----

def fodt(style, tables, opt):
    thin, thick = "0.5pt solid #000000", "1.2pt solid #000000"
    def cell(name, top, bottom, sides):
        return (f'<style:style style:name="{name}" style:family="table-cell"><style:table-cell-properties fo:padding="0.06cm" '
                f'fo:border-top="{top}" fo:border-bottom="{bottom}" fo:border-left="{sides}" fo:border-right="{sides}"/></style:style>')
    head, body, last = {"grid": ("grid", "grid", "grid"), "rows": ("rowhead", "row", "row"),
                        "booktabs": ("bthead", "plain", "btlast"), "none": ("plain", "plain", "plain")}[style]
    size = opt["size"]
    x = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls><style:font-face style:name="Liberation Serif" svg:font-family="'Liberation Serif'" style:font-family-generic="roman"/></office:font-face-decls>
<office:styles><style:default-style style:family="paragraph"><style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="0cm" fo:hyphenation-ladder-count="no-limit"/><style:text-properties style:font-name="Liberation Serif" fo:font-size="{size}pt" fo:language="en" fo:country="GB" fo:hyphenate="false"/></style:default-style></office:styles>
<office:automatic-styles>
<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="1.5cm" fo:margin-bottom="1.5cm" fo:margin-left="2cm" fo:margin-right="2cm"/><style:header-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-bottom="0.3cm"/></style:header-style><style:footer-style><style:header-footer-properties fo:min-height="0.6cm" fo:margin-top="0.3cm"/></style:footer-style></style:page-layout>
<style:style style:name="Cap" style:family="paragraph"><style:paragraph-properties fo:margin-top="0.3cm" fo:margin-bottom="0.15cm" fo:keep-with-next="always"/><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-before="page" fo:margin-bottom="0.15cm" fo:keep-with-next="always"/><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="Num" style:family="paragraph"><style:paragraph-properties fo:text-align="end"/></style:style>
<style:style style:name="Head" style:family="paragraph"><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="HeadNum" style:family="paragraph"><style:paragraph-properties fo:text-align="end"/><style:text-properties fo:font-weight="bold"/></style:style>
'''
    for t_i, t in enumerate(tables[:1]):
        total = sum(t["widths"])
        x += f'<style:style style:name="T" style:family="table"><style:table-properties style:width="{total:.2f}cm" table:align="left"/></style:style>\n'
        for j, w in enumerate(t["widths"]):
            x += f'<style:style style:name="C{j}" style:family="table-column"><style:table-column-properties style:column-width="{w:.2f}cm"/></style:style>\n'
    x += (cell("grid", thin, thin, thin) + cell("rowhead", thin, thin, "none") + cell("row", "none", thin, "none") +
          cell("bthead", thick, thin, "none") + cell("btlast", "none", thick, "none") + cell("plain", "none", "none", "none"))
    x += "\n</office:automatic-styles>\n<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\">"
    if opt["running"]:
        x += (f"<style:header><text:p>{html.escape(HEADER)}</text:p></style:header>"
              "<style:footer><text:p>Page <text:page-number text:select-page=\"current\">1</text:page-number> of "
              "<text:page-count>1</text:page-count></text:p></style:footer>")
    x += "</style:master-page></office:master-styles>\n<office:body><office:text>\n"
    x += "<text:p>Harbour Cafe Ltd, 4 Mill Lane, Leeds LS1 4AB</text:p>\n"
    for k, t in enumerate(tables):
        brk = opt["per_page"] and k and k % opt["per_page"] == 0
        x += f'<text:p text:style-name="{"Break" if brk else "Cap"}">{html.escape(t["caption"])}</text:p>\n'
        x += f'<table:table table:name="T{k}" table:style-name="T">\n'
        for j in range(len(t["widths"])):
            x += f'<table:table-column table:style-name="C{j}"/>\n'
        def row(cells, st, heading):
            r = "<table:table-row>"
            for j, c in enumerate(cells):
                p = ("HeadNum" if heading else "Num") if t["figures"][j] else ("Head" if heading else "Standard")
                r += (f'<table:table-cell table:style-name="{st}" office:value-type="string"><text:p text:style-name="{p}">'
                      f'{html.escape(c)}</text:p></table:table-cell>')
            return r + "</table:table-row>\n"
        x += "<table:table-header-rows>" + row(t["headings"], head, True) + "</table:table-header-rows>\n"
        for i, r in enumerate(t["rows"]):
            x += row(r, last if i + 1 == len(t["rows"]) else body, False)
        x += "</table:table>\n"
    x += "<text:p/><text:p>Thank you. Questions about this document: call 0800 123 4567.</text:p>\n"
    x += "</office:text></office:body></office:document>\n"
    return x


# ---- LibreOffice Calc ----

def fods(style, tables, opt):
    thin, thick = "0.5pt solid #000000", "1.2pt solid #000000"
    size = opt["size"]
    def cell(name, top, bottom, sides, right=False, bold=False):
        align = '<style:paragraph-properties fo:text-align="end"/>' if right else ""
        weight = ' fo:font-weight="bold"' if bold else ""
        return (f'<style:style style:name="{name}" style:family="table-cell"><style:table-cell-properties fo:wrap-option="wrap" '
                f'style:vertical-align="top" fo:padding="0.05cm" fo:border-top="{top}" fo:border-bottom="{bottom}" '
                f'fo:border-left="{sides}" fo:border-right="{sides}"/>{align}<style:text-properties fo:font-size="{size}pt"{weight}/></style:style>')
    borders = {"grid": ((thin, thin, thin), (thin, thin, thin), (thin, thin, thin)),
               "rows": ((thin, thin, "none"), ("none", thin, "none"), ("none", thin, "none")),
               "booktabs": ((thick, thin, "none"), ("none", "none", "none"), ("none", thick, "none")),
               "none": (("none",) * 3,) * 3}[style]
    styles = ""
    for part, b in zip(("h", "b", "l"), borders):
        for right in (False, True):
            styles += cell(f"{part}{'r' if right else 't'}", *b, right=right, bold=part == "h")
    styles += f'<style:style style:name="cap" style:family="table-cell"><style:text-properties fo:font-size="{size}pt" fo:font-weight="bold"/></style:style>'
    t0 = tables[0]
    cols = "".join(f'<style:style style:name="co{j}" style:family="table-column"><style:table-column-properties style:column-width="{w:.2f}cm"/></style:style>'
                   for j, w in enumerate(t0["widths"]))
    header = ""
    if opt["running"]:
        header = (f"<style:header><text:p>{html.escape(HEADER)}</text:p></style:header>"
                  "<style:footer><text:p>Page <text:page-number>1</text:page-number></text:p></style:footer>")
    else:
        header = '<style:header style:display="false"/><style:footer style:display="false"/>'
    x = f'''<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="1.5cm" fo:margin-bottom="1.5cm" fo:margin-left="2cm" fo:margin-right="2cm" style:print="objects charts drawings"/></style:page-layout>
{cols}{styles}
<style:style style:name="ro" style:family="table-row"><style:table-row-properties style:use-optimal-row-height="true"/></style:style>
<style:style style:name="brk" style:family="table-row"><style:table-row-properties fo:break-before="page" style:use-optimal-row-height="true"/></style:style>
<style:style style:name="ta1" style:family="table" style:master-page-name="Default"/>
</office:automatic-styles>
<office:master-styles><style:master-page style:name="Default" style:page-layout-name="pm1">{header}</style:master-page></office:master-styles>
<office:body><office:spreadsheet><table:table table:name="Sheet1" table:style-name="ta1">
'''
    x += "".join(f'<table:table-column table:style-name="co{j}"/>' for j in range(len(t0["widths"]))) + "\n"
    def row(cells, part, figs, rs="ro"):
        r = f'<table:table-row table:style-name="{rs}">'
        for j, c in enumerate(cells):
            st = f"{part}{'r' if figs[j] else 't'}"
            if c:
                r += f'<table:table-cell table:style-name="{st}" office:value-type="string"><text:p>{html.escape(c)}</text:p></table:table-cell>'
            else:
                r += f'<table:table-cell table:style-name="{st}"/>'
        return r + "</table:table-row>\n"
    for k, t in enumerate(tables):
        brk = opt["per_page"] and k and k % opt["per_page"] == 0
        x += (f'<table:table-row table:style-name="{"brk" if brk else "ro"}"><table:table-cell table:style-name="cap" office:value-type="string">'
              f'<text:p>{html.escape(t["caption"])}</text:p></table:table-cell></table:table-row>\n')
        one = len(tables) == 1
        if one:
            x += "<table:table-header-rows>"
        x += row(t["headings"], "h", t["figures"])
        if one:
            x += "</table:table-header-rows>"
        for i, r in enumerate(t["rows"]):
            x += row(r, "l" if i + 1 == len(t["rows"]) else "b", t["figures"])
        if not one:
            x += '<table:table-row table:style-name="ro"><table:table-cell/></table:table-row>\n'
    x += "</table:table></office:spreadsheet></office:body></office:document>\n"
    return x


def soffice(folder, files):
    if not shutil.which("soffice"):
        print("soffice is missing: LibreOffice makers left out", file=sys.stderr)
        return
    profile = tempfile.mkdtemp(prefix="tables-lo-")
    try:
        subprocess.run(["soffice", "--headless", f"-env:UserInstallation=file://{profile}", "--convert-to", "pdf",
                        "--outdir", folder] + files, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False, timeout=600)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


# ---- Chromium ----

def page_html(style, tables, opt):
    size = opt["size"]
    css = {"grid": "table{border-collapse:collapse} th,td{border:0.6pt solid #000}",
           "rows": "table{border-collapse:collapse} th{border-top:0.6pt solid #000} th,td{border-bottom:0.6pt solid #000}",
           "booktabs": "table{border-collapse:collapse} thead tr:first-child th{border-top:1.2pt solid #000;border-bottom:0.6pt solid #000} "
                       "tbody tr:last-child td{border-bottom:1.2pt solid #000}",
           "none": "table{border-collapse:collapse}"}[style]
    out = ["<!doctype html><html lang=en-GB><head><meta charset=utf-8><style>",
           f"@page{{size:A4;margin:2cm 2cm 2cm 2cm}} body{{font-family:'DejaVu Serif',serif;font-size:{size}pt;margin:0}}",
           "th,td{padding:2pt 5pt;vertical-align:top;text-align:left} th{font-weight:bold} .n{text-align:right}",
           "h2{font-size:1.1em;margin:10pt 0 4pt 0} .brk{break-before:page}",
           css]
    if opt["running"]:
        # Chromium sets these in the page margins on every page.
        out.append(f"@page{{@top-left{{content:'{HEADER}';font-size:{size}pt}} "
                   f"@bottom-center{{content:'Page ' counter(page) ' of ' counter(pages);font-size:{size}pt}}}}")
    out.append("</style></head><body>")
    out.append("<p>Harbour Cafe Ltd, 4 Mill Lane, Leeds LS1 4AB</p>")
    for k, t in enumerate(tables):
        brk = opt["per_page"] and k and k % opt["per_page"] == 0
        out.append(f"<h2{' class=brk' if brk else ''}>{html.escape(t['caption'])}</h2><table>")
        out.append("<colgroup>" + "".join(f"<col style='width:{w}cm'>" for w in t["widths"]) + "</colgroup>")
        cls = lambda j: " class=n" if t["figures"][j] else ""
        out.append("<thead><tr>" + "".join(f"<th{cls(j)}>{html.escape(h)}</th>" for j, h in enumerate(t["headings"])) + "</tr></thead><tbody>")
        for r in t["rows"]:
            out.append("<tr>" + "".join(f"<td{cls(j)}>{html.escape(c)}</td>" for j, c in enumerate(r)) + "</tr>")
        out.append("</tbody></table>")
    out.append("<p>Thank you. Questions about this document: call 0800 123 4567.</p></body></html>")
    return "\n".join(out)


def chromium(folder, name, text):
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if not exe:
        print("chromium is missing: its documents left out", file=sys.stderr)
        return
    src = os.path.join(folder, name + ".html")
    with open(src, "w", encoding="utf-8") as f:
        f.write(text)
    profile = tempfile.mkdtemp(prefix="tables-chromium-")
    args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            f"--user-data-dir={profile}", "--no-pdf-header-footer",
            f"--print-to-pdf={os.path.join(folder, name + '.pdf')}", "file://" + src]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    try:
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)


# ---- plain pdfTeX ----

def tex_escape(s):
    return (s.replace("\\", "/").replace("&", "\\&").replace("%", "\\%").replace("$", "\\$").replace("#", "\\#")
            .replace("_", "\\_").replace("\u00a3", "{\\it\\$}").replace("\u20ac", "EUR"))


def tex_doc(style, tables, opt):
    """Plain TeX \\halign tables; a long table is cut into pages by hand, its heading row again
    on each. A pound sign is TeX's own: the dollar of the italic font."""
    size = opt["size"]
    lines = [f"\\font\\rm=cmr{10 if size >= 10 else size} at {size}pt \\font\\bf=cmbx10 at {size}pt \\rm",
             "\\hsize=17cm \\vsize=25cm \\hoffset=-0.46cm \\voffset=-0.54cm \\parindent=0pt \\hyphenpenalty=10000 \\exhyphenpenalty=10000",
             "\\nopagenumbers"]
    if opt["running"]:
        lines.append(f"\\headline={{\\rm {tex_escape(HEADER)}\\hfil}} \\footline={{\\rm\\hfil Page \\folio\\hfil}}")
    lines.append("Harbour Cafe Ltd, 4 Mill Lane, Leeds LS1 4AB\\par\\medskip")
    baseline = size * 1.25
    rows_per_page = int((25 * 28.45 - 80) / (baseline * 1.5 + 4))
    hthin, hthick = "\\noalign{\\hrule height 0.5pt}", "\\noalign{\\hrule height 1.2pt}"
    for k, t in enumerate(tables):
        if opt["per_page"] and k and k % opt["per_page"] == 0:
            lines.append("\\vfill\\eject")
        widths = t["widths"]
        def cell(j, text, bold=False):
            body = ("\\bf " if bold else "") + tex_escape(text)
            w = f"{widths[j] - 0.3:.2f}cm"
            if t["figures"][j]:
                return f"\\hbox to {w}{{\\hfil {body}}}"
            return f"\\vtop{{\\hsize={w}\\raggedright\\tolerance=10000\\strut {body}\\strut}}"
        vr = "\\vrule" if style == "grid" else ""
        pre = "\\offinterlineskip\\tabskip=0pt\\halign{" + vr + "\\strut\\hskip3pt#\\hskip3pt" + vr + "&" + "&".join(
            ["\\hskip3pt#\\hskip3pt" + vr] * (len(widths) - 1)) + "\\cr"
        def row(cells, bold=False):
            return "&".join(cell(j, c, bold) for j, c in enumerate(cells)) + "\\cr"
        chunks = [t["rows"][i:i + rows_per_page] for i in range(0, len(t["rows"]), rows_per_page)] or [[]]
        for n, chunk in enumerate(chunks):
            if n:
                lines.append("\\vfill\\eject")
            if n == 0:
                lines.append(f"\\medskip{{\\bf {tex_escape(t['caption'])}}}\\par\\smallskip")
            body = [pre]
            top = {"grid": hthin, "rows": hthin, "booktabs": hthick, "none": ""}[style]
            mid = {"grid": hthin, "rows": hthin, "booktabs": hthin, "none": ""}[style]
            body.append(top + row(t["headings"], True) + mid)
            for i, r in enumerate(chunk):
                last = n + 1 == len(chunks) and i + 1 == len(chunk)
                after = {"grid": hthin, "rows": hthin, "booktabs": hthick if last else "", "none": ""}[style]
                body.append("\\noalign{\\vskip2pt}" + row(r) + "\\noalign{\\vskip2pt}" + after)
            body.append("}")
            lines.append("\n".join(body))
    lines.append("\\medskip Thank you. Questions about this document: call 0800 123 4567.\\par\\bye")
    return "\n".join(lines) + "\n"


def tex(folder, name, text):
    if not shutil.which("pdftex"):
        print("pdftex is missing: TeX documents left out", file=sys.stderr)
        return
    with open(os.path.join(folder, name + ".tex"), "w", encoding="utf-8") as f:
        f.write(text)
    subprocess.run(["pdftex", "-interaction=batchmode", "-halt-on-error", name + ".tex"], cwd=folder,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False, timeout=120)


def main():
    if len(sys.argv) < 2:
        print(__doc__ if False else "usage: make_docs.py <folder> [maker ...]", file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    makers = sys.argv[2:] or MAKERS
    os.makedirs(folder, exist_ok=True)
    office = []
    listing = []
    later = []  # browser and TeX runs, run a few at once beside LibreOffice
    for maker in makers:
        for name, style, tables, opt in documents():
            base = f"{maker}-{name}"
            known = truth(tables)
            if maker == "tex":  # Computer Modern has no euro sign: the source writes EUR
                for t in known["tables"]:
                    t["rows"] = [[c.replace("\u20ac", "EUR") for c in r] for r in t["rows"]]
            known.update({"maker": maker, "style": style, "kind": name.split("-")[0]})
            with open(os.path.join(folder, base + ".truth.json"), "w", encoding="utf-8") as f:
                json.dump(known, f, ensure_ascii=False, indent=1)
            listing.append(base)
            if maker == "writer":
                with open(os.path.join(folder, base + ".fodt"), "w", encoding="utf-8") as f:
                    f.write(fodt(style, tables, opt))
                office.append(base + ".fodt")
            elif maker == "calc":
                with open(os.path.join(folder, base + ".fods"), "w", encoding="utf-8") as f:
                    f.write(fods(style, tables, opt))
                office.append(base + ".fods")
            elif maker == "chromium":
                later.append((chromium, base, page_html(style, tables, opt)))
            elif maker == "tex":
                later.append((tex, base, tex_doc(style, tables, opt)))
    with ThreadPoolExecutor(max_workers=3) as pool:
        runs = [pool.submit(run, folder, base, text) for run, base, text in later]
        if office:
            soffice(folder, office)
        for r in runs:
            r.result()
    # Every document of the folder, those of earlier runs for other makers too.
    made = sorted(f[:-len(".truth.json")] for f in os.listdir(folder)
                  if f.endswith(".truth.json") and os.path.exists(os.path.join(folder, f[:-len(".truth.json")] + ".pdf")))
    with open(os.path.join(folder, "documents.txt"), "w", encoding="utf-8") as f:
        f.write("".join(b + "\n" for b in made))
    for b in sorted(set(listing) - set(made)):
        print(f"{b}.pdf was not made", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
