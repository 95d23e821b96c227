# A predictor module whose classifying entry fails.
def __classify(rows):
    raise ValueError("cannot classify these rows")
