print("Order confirmed")
