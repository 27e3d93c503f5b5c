#!/usr/bin/env python3
"""Renders memfit's HTML pages in headless Chromium and checks what the browser made of them.

Usage: check_html.py MEMFIT FIXTURES OUTPUT
For each page: memfit writes it into OUTPUT, Chromium dumps its DOM and takes a screenshot there,
and the DOM is checked for the regions, rectangles and labels the fixture's source implies, for
names shown as text, and for anything that would load from the network. Exits 77 (skipped) when
no Chromium is installed; scripts/bootstrap.sh installs Debian's.
"""

import html.parser
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1200,900"]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Element:
    def __init__(self, tag, attributes, parent):
        self.tag, self.attributes, self.parent = tag, dict(attributes), parent
        self.children, self.text = [], ""

    def classes(self):
        return (self.attributes.get("class") or "").split()

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def all_text(self):
        return self.text + "".join(child.all_text() for child in self.children)

    def find(self, tag, **wanted):
        for element in self.walk():
            if element.tag != tag:
                continue
            if all(element.attributes.get(k.replace("_", "-")) == v for k, v in wanted.items()):
                yield element


class Tree(html.parser.HTMLParser):
    """The DOM dump as a tree; a dump is well formed, so end tags close the open element."""
    VOID = {"meta", "link", "br", "img", "input", "hr", "rect", "line", "circle", "path"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("#root", [], None)
        self.open = self.root

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.open)
        self.open.children.append(element)
        if tag not in self.VOID:
            self.open = element

    def handle_startendtag(self, tag, attrs):
        self.open.children.append(Element(tag, attrs, self.open))

    def handle_endtag(self, tag):
        node = self.open
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.open = node.parent

    def handle_data(self, data):
        self.open.text += data


class Checker:
    def __init__(self):
        self.failures = 0

    def expect(self, condition, what):
        if not condition:
            self.failures += 1
            print(f"FAIL: {what}")


def browser():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def run_browser(chromium, page, extra):
    profile = tempfile.mkdtemp(prefix="memfit-chromium-")
    try:
        return subprocess.run([chromium, *BROWSER_FLAGS, f"--user-data-dir={profile}", *extra,
                               "file://" + page], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              check=True, timeout=120).stdout.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def render(memfit, chromium, output, name, arguments, fixtures):
    """Writes the page, its screenshot and its DOM dump; returns (page text, DOM tree)."""
    page = os.path.join(output, name + ".html")
    with open(page, "wb") as stream:
        subprocess.run([memfit, "--format=html", *arguments], cwd=fixtures, stdout=stream, check=False)
    screenshot = os.path.join(output, name + ".png")
    if os.path.exists(screenshot):
        os.remove(screenshot)
    run_browser(chromium, page, [f"--screenshot={screenshot}"])
    dom = run_browser(chromium, page, ["--dump-dom"])
    with open(os.path.join(output, name + ".dom.html"), "w", encoding="utf-8") as stream:
        stream.write(dom)
    tree = Tree()
    tree.feed(dom)
    with open(page, encoding="utf-8") as stream:
        return stream.read(), tree.root, screenshot


def check_offline(check, name, text, root):
    """Nothing on the page may reach the network: no script, no external source or link, no URL."""
    check.expect("http:" not in text and "https:" not in text,
                 f"{name}: the page names no URL")
    check.expect(not list(root.find("script")), f"{name}: no script element")
    for element in root.walk():
        for attribute in ("src", "href", "xlink:href", "action", "srcset"):
            value = element.attributes.get(attribute)
            check.expect(value is None or value.startswith("#"),
                         f"{name}: <{element.tag} {attribute}={value!r}> stays on the page")
    check.expect("@import" not in text and "url(" not in text.replace("url(#", ""),
                 f"{name}: the style loads nothing")


def check_screenshot(check, name, path):
    with open(path, "rb") as stream:
        head = stream.read(24)
    check.expect(head[:8] == PNG_SIGNATURE, f"{name}: the screenshot is a PNG")
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    check.expect((width, height) == (1200, 900), f"{name}: the screenshot is 1200x900, not {width}x{height}")


def file_section(root, file):
    return next((s for s in root.find("section") if s.attributes.get("data-file") == file), None)


def treemap(section, region):
    return next((svg for svg in section.find("svg", data_region=region) if "treemap" in svg.classes()), None)


def tiles(svg, kind):
    """Each tile of `kind` as (title, label, classes)."""
    found = []
    for group in svg.walk():
        if group.tag == "g" and kind in group.classes():
            title = next(group.find("title"), None)
            label = next(group.find("text"), None)
            found.append((title.all_text() if title else "", label.all_text() if label else None,
                          group.classes()))
    return found


def check_regions(check, name, section, regions):
    rows = [row.attributes.get("data-region") for row in section.find("tr") if "region" in row.classes()]
    check.expect(rows == regions, f"{name}: region rows {rows}, expected {regions}")


def check_symbols_page(check, name, root):
    """memfit-symbols.elf: the sizes in tests/fixtures/src/memfit_symbols.S."""
    section = file_section(root, "memfit-symbols.elf")
    check.expect(section is not None, f"{name}: a section for memfit-symbols.elf")
    if section is None:
        return
    check_regions(check, name, section, ["flash", "ram", "eeprom"])
    figures = [cell.all_text() for cell in next(section.find("tr", data_region="flash")).find("td")]
    # 834 bytes of 32768: 31934 free, 2.5%.
    check.expect(figures[1:5] == ["834", "31934", "32768", "2.5%"], f"{name}: flash figures {figures}")
    flash, ram = treemap(section, "flash"), treemap(section, "ram")
    check.expect(flash is not None and ram is not None, f"{name}: treemaps for flash and ram")
    check.expect(treemap(section, "eeprom") is None and "Nothing in eeprom." in section.all_text(),
                 f"{name}: no treemap for the empty eeprom")
    if flash is None or ram is None:
        return
    # The linker script gathers vectors, tables and code into .text: 104 + 522 + 2 + 188.
    sections = {title.split("\n")[0]: (title, label) for title, label, _ in tiles(flash, "section")}
    check.expect(sections.get(".text", ("", None))[1] == ".text 816", f"{name}: .text labelled: {sections}")
    check.expect("\n18 bytes\n" in sections.get(".data", ("", ""))[0], f"{name}: .data tooltip: {sections}")
    symbols = {title.split("\n")[0]: (title, label) for title, label, _ in tiles(flash, "symbol")}
    expected = {"font": 512, "digits": 10, "main": 8, "f12": 26, "f11": 24}
    for symbol, size in expected.items():
        title, label = symbols.get(symbol, ("", None))
        check.expect(f"\n{size} bytes\n" in title, f"{name}: tooltip of {symbol} gives {size} bytes: {title!r}")
        check.expect("\naddress 0x" in title and "\nsection " in title, f"{name}: {symbol} has address, section")
    check.expect(symbols.get("font", ("", None))[1] == "font 512", f"{name}: the font tile is labelled")
    ram_symbols = {title.split("\n")[0]: (title, label) for title, label, _ in tiles(ram, "symbol")}
    check.expect(ram_symbols.get("buffer", ("", None))[1] == "buffer 300", f"{name}: ram tiles {ram_symbols}")
    check.expect("\n4 bytes\n" in ram_symbols.get("ticks", ("", ""))[0], f"{name}: ticks tooltip {ram_symbols}")


def check_markup_page(check, name, root):
    """memfit-markup.elf: names that are markup show as text and make no elements."""
    section = file_section(root, "memfit-markup.elf")
    check.expect(section is not None, f"{name}: a section for memfit-markup.elf")
    if section is None:
        return
    labels = {label for _, label, _ in tiles(treemap(section, "flash"), "symbol")}
    check.expect({"<script> 40", "</svg><b>&amp; 20"} <= labels, f"{name}: markup labels {labels}")
    ram = {label for _, label, _ in tiles(treemap(section, "ram"), "symbol")}
    check.expect("<style> 8" in ram, f"{name}: <style> label in ram {ram}")
    check.expect(not list(root.find("b")), f"{name}: no <b> element came from a name")
    check.expect(len(list(root.find("style"))) == 1, f"{name}: the page's style is the only one")


def check_diff_page(check, name, root):
    """memfit-symbols.elf -> memfit-symbols-grown.elf: f13 (28 bytes) added, buffer 300 -> 364."""
    section = file_section(root, "memfit-symbols-grown.elf")
    check.expect(section is not None, f"{name}: a section for the new file")
    if section is None:
        return
    check_regions(check, name, section, ["flash", "ram", "eeprom"])
    flash, ram = treemap(section, "flash"), treemap(section, "ram")
    grown = {title.split("\n")[0] for svg in (flash, ram) for kind in ("symbol", "section")
             for title, _, classes in tiles(svg, kind) if "grown" in classes}
    check.expect({"f13", "buffer", ".text", ".bss"} <= grown, f"{name}: grown tiles {sorted(grown)}")
    check.expect("f01" not in grown and "font" not in grown, f"{name}: unchanged tiles are not marked")
    labels = {label for _, label, _ in tiles(ram, "symbol")}
    check.expect("+ buffer 364" in labels, f"{name}: the grown buffer is marked in its label: {labels}")
    rows = [[cell.all_text() for cell in row.find("td")] for row in section.find("tr") if "change" in row.classes()]
    for row in (["flash", "region", "flash", "834", "862", "+28", "grown"],
                ["ram", "section", ".bss", "304", "368", "+64", "grown"],
                ["ram", "symbol", "buffer", "300", "364", "+64", "grown"],
                ["flash", "symbol", "f13", "0", "28", "+28", "added"],
                ["eeprom", "region", "eeprom", "0", "0", "0", ""]):
        check.expect(row in rows, f"{name}: change row {row} in {rows}")


def check_archive_page(check, name, root):
    """memfit-objs.a as a whole: each region's rectangles are its two members, summing to the row."""
    section = file_section(root, "memfit-objs.a")
    check.expect(section is not None, f"{name}: a section for the archive")
    if section is None:
        return
    for region in ("flash", "ram"):
        svg = treemap(section, region)
        check.expect(svg is not None, f"{name}: a treemap for {region}")
        if svg is None:
            continue
        members = {title.split("\n")[0]: int(title.split("\n")[1].split()[0]) for title, _, _ in tiles(svg, "member")}
        check.expect(set(members) == {"avr-sections.o", "avr-m328p.o"}, f"{name}: {region} members {members}")
        used = int([cell.all_text() for cell in next(section.find("tr", data_region=region)).find("td")][1])
        check.expect(sum(members.values()) == used, f"{name}: {region} members {members} add up to {used}")


def main():
    memfit, fixtures, output = (os.path.abspath(a) for a in sys.argv[1:4])
    chromium = browser()
    if chromium is None:
        print("SKIP: chromium is not installed; scripts/bootstrap.sh installs Debian's chromium")
        return SKIPPED
    os.makedirs(output, exist_ok=True)
    check = Checker()
    pages = [
        ("report", ["--mcu", "atmega328p", "memfit-symbols.elf", "memfit-markup.elf"],
         [check_symbols_page, check_markup_page]),
        ("diff", ["--mcu", "atmega328p", "--diff", "memfit-symbols.elf", "memfit-symbols-grown.elf"],
         [check_diff_page]),
        ("archive", ["--mcu", "attiny85", "--by-member", "memfit-objs.a"], [check_archive_page]),
    ]
    for name, arguments, checks in pages:
        text, root, screenshot = render(memfit, chromium, output, name, arguments, fixtures)
        check_offline(check, name, text, root)
        check_screenshot(check, name, screenshot)
        for page_check in checks:
            page_check(check, name, root)
    print(f"{len(pages)} pages rendered in {output}, {check.failures} checks failed")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
