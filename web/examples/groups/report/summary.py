# Files of earlier steps are available under oldFiles/.
with open("oldFiles/report.csv") as f:
    rows = f.read().splitlines()
print(f"report.csv has {len(rows) - 1} data rows")
