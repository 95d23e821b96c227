# Stands in for a predictor's classifying entry: class 1 where the first
# attribute is at least 3. What it prints must not reach the meter's output.
import numpy

print("loading the stand-in predictor")


def __classify(rows):
    return (numpy.asarray(rows)[:, 0] >= 3.0).astype(float)
