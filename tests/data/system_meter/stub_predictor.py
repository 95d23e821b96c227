# Stands in for a written predictor in its validation mode. It prints the
# report a predictor would print for a fixed confusion matrix per data file
# (train.csv / val.csv and their _unchanged copies, anything else counts as
# the clean table); "<data>.out" beside the data replaces the output and
# "<data>.status" the exit status, so tests can make it misbehave.
import json
import math
import os
import sys

if sys.argv[2:] != ["-validate", "-headerless", "-cleanfile", "-json"]:
    sys.stderr.write("stub: unexpected arguments %r\n" % (sys.argv[2:],))
    sys.exit(2)
data = sys.argv[1]
status = int(open(data + ".status").read()) if os.path.exists(data + ".status") else 0
if os.path.exists(data + ".out"):
    sys.stdout.write(open(data + ".out").read())
    sys.exit(status)
if not os.path.exists(data):
    sys.stderr.write("stub: no such file: %s\n" % data)
    sys.exit(1)

MATRICES = {
    "train": [[28, 2], [5, 25]],
    "val": [[17, 3], [5, 15]],
    "clean": [[45, 5], [10, 40]],
}
part = os.path.basename(data).split(".")[0].replace("_unchanged", "")
matrix = MATRICES.get(part, MATRICES["clean"])
capacity = 10
k = len(matrix)
n = sum(map(sum, matrix))
correct = sum(matrix[i][i] for i in range(k))
balance = [sum(row) / n for row in matrix]
entropy = -sum(p * math.log(p) for p in balance) / math.log(2)
accuracy = int(correct * 10000 / n) / 100
best_guess = round(100 * max(balance), 2)
report = {
    "instance_count": n,
    "classifier_type": os.environ.get("STUB_CLASSIFIER", "DT"),
    "classes": k,
    "number_correct": correct,
    "accuracy": {"best_guess": best_guess, "improvement": accuracy - best_guess,
                 "model_accuracy": accuracy},
}
if k == 2:
    (tn, fp), (fn, tp) = matrix
    report.update({
        "false_negative_instances": fn, "false_positive_instances": fp,
        "true_positive_instances": tp, "true_negative_instances": tn,
        "false_negatives": fn * 100.0 / n, "false_positives": fp * 100.0 / n,
        "true_negatives": tn * 100.0 / n, "true_positives": tp * 100.0 / n,
    })
stats = {}
for i in range(k):
    tp = matrix[i][i]
    fn = sum(matrix[i]) - tp
    fp = sum(matrix[j][i] for j in range(k)) - tp
    stats[str(i)] = {"TP": tp, "FP": fp, "FN": fn, "TN": n - tp - fp - fn}
report.update({
    "model_capacity": capacity,
    "generalization_ratio": int(correct * 100 / capacity) / 100 * entropy,
    "model_efficiency": (accuracy - best_guess) / capacity,
    "shannon_entropy_of_labels": entropy,
    "classbalance": balance,
    "confusion_matrix": matrix,
    "multiclass_stats": stats,
})
print(json.dumps(report))
sys.exit(status)
