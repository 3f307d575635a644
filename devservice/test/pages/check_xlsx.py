#!/usr/bin/env python3
"""Opens an .xlsx with zipfile, checks that it is a well-formed workbook and
prints its first sheet's rows as JSON (numbers as numbers)."""
import json
import sys
import xml.etree.ElementTree as ET
import zipfile

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL = "{http://schemas.openxmlformats.org/package/2006/relationships}"
RID = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id"


def main(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        if bad is not None:
            raise SystemExit(f"corrupt member {bad}")
        names = set(z.namelist())
        for part in ("[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels"):
            if part not in names:
                raise SystemExit(f"missing {part}")
        for name in names:
            if name.endswith(".xml") or name.endswith(".rels"):
                ET.fromstring(z.read(name))  # every part is well-formed XML
        types = ET.fromstring(z.read("[Content_Types].xml"))
        overrides = {o.get("PartName"): o.get("ContentType") for o in types}
        if "sheet.main+xml" not in overrides.get("/xl/workbook.xml", ""):
            raise SystemExit("workbook content type missing")
        root_rel = ET.fromstring(z.read("_rels/.rels")).find(f"{REL}Relationship")
        if root_rel is None or root_rel.get("Target") != "xl/workbook.xml":
            raise SystemExit("package does not point at the workbook")
        workbook = ET.fromstring(z.read("xl/workbook.xml"))
        sheet = workbook.find(f"{MAIN}sheets/{MAIN}sheet")
        rels = {r.get("Id"): r.get("Target") for r in ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))}
        target = "xl/" + rels[sheet.get(RID)]
        if overrides.get("/" + target, "").find("worksheet+xml") < 0:
            raise SystemExit("worksheet content type missing")
        rows = []
        for row in ET.fromstring(z.read(target)).iter(f"{MAIN}row"):
            cells = []
            for c in row.findall(f"{MAIN}c"):
                if c.get("t") == "inlineStr":
                    cells.append("".join(t.text or "" for t in c.iter(f"{MAIN}t")))
                else:
                    cells.append(float(c.find(f"{MAIN}v").text))
            rows.append(cells)
        print(json.dumps({"sheet": sheet.get("name"), "rows": rows}))


if __name__ == "__main__":
    main(sys.argv[1])
