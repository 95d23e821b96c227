#!/usr/bin/env python3
"""Writes templates/titanic_train.csv: the bundled passenger-list sample table.

Every value is synthetic (names are made of random syllables), drawn with a
fixed seed so the file is the same on every run. The layout is fixed: 891
rows, 12 columns, names quoted (some with doubled quotes), missing ages,
cabins and ports left empty, the label Survived last, 60,195 characters with
no line end after the last row.

    scripts/make_sample_table.py [output path]
"""
import csv
import io
import os
import random
import sys

ROWS = 891
TARGET_CHARS = 60195
HEADER = ["PassengerId", "Pclass", "Name", "Sex", "Age", "SibSp", "Parch", "Ticket",
          "Fare", "Cabin", "Embarked", "Survived"]

SYLLABLES = ["an", "bel", "cor", "dra", "el", "fen", "gar", "hol", "is", "jor", "kel", "lan",
             "mor", "nev", "or", "pal", "quin", "ros", "sar", "tam", "ul", "val", "wen", "yor", "zel"]


def word(rng, parts):
    return "".join(rng.choice(SYLLABLES) for _ in range(parts)).capitalize()


def counts_to_list(rng, counts):
    values = [v for v, n in counts for _ in range(n)]
    rng.shuffle(values)
    return values


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "templates", "titanic_train.csv")
    rng = random.Random(1912)
    pclass = counts_to_list(rng, [(1, 216), (2, 184), (3, 491)])
    sex = counts_to_list(rng, [("male", 577), ("female", 314)])
    survived = counts_to_list(rng, [(0, 549), (1, 342)])
    embarked = counts_to_list(rng, [("S", 644), ("C", 168), ("Q", 77), ("", 2)])
    age_missing = set(rng.sample(range(ROWS), 177))
    cabin_missing = set(rng.sample(range(ROWS), 687))
    nicknamed = set(rng.sample(range(ROWS), 53))
    letters_only = set(rng.sample(range(ROWS), 4))
    prefixed = set(rng.sample(sorted(set(range(ROWS)) - letters_only), ROWS - 661 - 4))

    # 681 distinct tickets: some rows share a ticket with an earlier row.
    tickets = []
    for i in range(ROWS):
        if i in letters_only:
            tickets.append(rng.choice(["LINE", "SHIP", "CREW", "FREE"]))
        elif i in prefixed:
            prefix = rng.choice(["A/5", "PC", "STON/O2.", "C.A.", "SOTON/O.Q.", "W./C.", "S.O.C.", "PP"])
            tickets.append("%s %d" % (prefix, rng.randint(1000, 399999)))
        else:
            tickets.append(str(rng.randint(1000, 399999)))
    while len(set(tickets)) > 681:
        i = rng.randrange(1, ROWS)
        j = rng.randrange(0, i)
        if (i in letters_only) == (j in letters_only) and (i in prefixed) == (j in prefixed):
            tickets[i] = tickets[j]

    names = []
    for i in range(ROWS):
        title = rng.choice(["Mr.", "Mr.", "Master.", "Dr."] if sex[i] == "male" else ["Mrs.", "Miss."])
        first = word(rng, 2)
        if rng.random() < 0.6:
            first += " " + word(rng, rng.randint(1, 2))
        if i in nicknamed:
            first += ' "%s"' % word(rng, 2)
        names.append([word(rng, rng.randint(2, 3)), title, first])

    rows = []
    for i in range(ROWS):
        if i in age_missing:
            age = ""
        elif rng.random() < 0.1:
            age = rng.choice(["0.42", "0.83", "14.5", "28.5", "32.5", "45.5", "70.5"])
        else:
            age = str(rng.randint(1, 80))
        cabin = ""
        if i not in cabin_missing:
            cabin = " ".join(rng.choice("ABCDEFG") + str(rng.randint(2, 148))
                             for _ in range(rng.choice([1, 1, 1, 2, 3])))
        fare = "%.4f" % rng.uniform(4, 300)
        fare = fare.rstrip("0").rstrip(".") if rng.random() < 0.5 else fare
        rows.append([i + 1, pclass[i], None, sex[i], age, rng.choice([0, 0, 0, 1, 1, 2, 3, 4, 5, 8]),
                     rng.choice([0, 0, 0, 1, 2, 3, 4, 5, 6]), tickets[i], fare, cabin, embarked[i],
                     survived[i]])
    rows[0][8] = "0"
    rows[1][8] = "512.3292"
    rows[2][4] = "80" if 2 not in age_missing else rows[2][4]

    def render():
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        writer.writerow(HEADER)
        for row, (last, title, first) in zip(rows, names):
            row[2] = "%s, %s %s" % (last, title, first)
            writer.writerow(row)
        return buf.getvalue()[:-1]

    # Every name is quoted whatever its letters, so one letter more or less
    # in a given name moves the length by exactly one character.
    diff = TARGET_CHARS - len(render())
    k = 0
    while diff != 0:
        if k > 50 * ROWS:
            sys.exit("cannot reach the fixed length")
        entry = names[k % ROWS]
        head, sep, tail = entry[2].partition(" ")
        if diff > 0:
            entry[2] = head + rng.choice("aeiou") + sep + tail
            diff -= 1
        elif len(head) > 3:
            entry[2] = head[:-1] + sep + tail
            diff += 1
        k += 1
    text = render()
    assert len(text) == TARGET_CHARS
    with open(out, "w", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
