"""Reads an XLSX workbook with openpyxl and prints it as JSON: per sheet its
title, frozen cell, number of charts and every row as [type, value] cells
(dates as YYYY-MM-DD, times as HH:MM)."""
import datetime
import json
import sys

import openpyxl


def cell(value):
    if isinstance(value, datetime.datetime):
        return ["date", value.strftime("%Y-%m-%d")] if value.time() == datetime.time() else ["datetime", value.isoformat()]
    if isinstance(value, datetime.time):
        return ["time", value.strftime("%H:%M")]
    return [type(value).__name__, value]


book = openpyxl.load_workbook(sys.argv[1])
print(json.dumps([{"title": s.title, "frozen": s.freeze_panes, "charts": len(s._charts),
                   "rows": [[cell(c.value) for c in row] for row in s.iter_rows()]}
                  for s in book.worksheets], ensure_ascii=False))
