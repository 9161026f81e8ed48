# Files a step leaves in its working folder are published and linked from the step.
import csv
import datetime

with open("report.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["line", "value"])
    for i in range(1, 6):
        w.writerow([i, i * i])
with open("notes.txt", "w") as f:
    f.write(f"Report written at {datetime.datetime.now().isoformat(timespec='seconds')}\n")
print("Wrote report.csv and notes.txt")
