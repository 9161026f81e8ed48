# The global inputs of the group task arrive in GLOBAL_INPUTS as JSON text: a list of
# {"parameterName": ..., "value": ...}, or null when there are none.
import json
import os
import platform
import time

inputs = json.loads(os.environ.get("GLOBAL_INPUTS") or "null") or []
name = next((i.get("value") for i in inputs if i.get("parameterName") == "name"), None) or "stranger"

print(f"Hello, {name}! (step 1)")
time.sleep(1)
print("Python", platform.python_version())
