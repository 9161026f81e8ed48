# Step inputs arrive as one JSON object in the first argument; an undo adds "--undo".
import json
import sys

inputs = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
if "--undo" in sys.argv:
    print("Order withdrawn:", inputs.get("item"))
else:
    quantity = inputs.get("quantity")
    print(f"Order: {quantity} x {inputs.get('item')} ({inputs.get('priority')} priority); quantity type: {type(quantity).__name__}")
    print("Paused: resume to confirm, undo to withdraw, repeat to enter it again.")
