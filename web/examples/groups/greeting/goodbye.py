print("Goodbye from step 2")
