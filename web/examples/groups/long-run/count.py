# Prints a line a second for two minutes: watch the live output, or cancel the step.
import sys
import time

for i in range(1, 121):
    print(f"tick {i} of 120", flush=True)
    time.sleep(1)
print("done")
sys.exit(0)
