# Global inputs are not handed to scripts; this step only shows a first run.
import platform
import time

print("Hello from step 1")
time.sleep(1)
print("Python", platform.python_version())
