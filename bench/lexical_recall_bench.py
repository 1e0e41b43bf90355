"""Lexical recall benchmark: a synthetic multi-session conversation between a few
people, stored one utterance per memory, and questions whose answer memory is known;
recall@5 and recall@10 of the lexical lane under the simple analysis, the unicode
analysis (Repo.open(lexical=True, analysis=...)), and both in one repository ("mixed":
the first half of the memories written by a simple handle, the rest by a unicode one), in
one run.

    python bench/lexical_recall_bench.py [--sessions 40] [--turns 20] [--seed 7]
                                         [--variants 0.3]

Each session is an exchange of utterances, small talk among facts ("Zoë: I adopted a
beagle puppy at the animal shelter last weekend."); each person tells each act twice at
different times, and a question asks about one telling in other words ("What did Zoë
adopt at the animal shelter last weekend?", "What did Zoë adopt last weekend?"), so it is
answered through inflected and shared words among the person's other facts and the
other people's same acts, as in long-term conversational memory benchmarks. Three kinds of question, reported apart and together:

- plain:   English text typed alike in memory and question;
- unicode: the same facts where memory and question differ only in how the text is
           encoded (accents composed in one and decomposed in the other, a ligature,
           fullwidth digits), as text from different keyboards and systems does;
- cjk:     Japanese and Chinese statements (no spaces between words) asked about by
           a word inside them.

Only the lexical lane runs (no embedder); scores are deterministic for a seed.
"""

import argparse
import os
import random
import tempfile
import unicodedata

from pyvesk import Repo

ANALYSES = ("simple", "unicode", "mixed")
PEOPLE = ["Caroline", "Melanie", "Zoë", "José", "Chloé", "Björn", "Renée", "Amélie"]
ACTS = [  # (past tense, base form, object, place)
    ("adopted", "adopt", "a beagle puppy", "animal shelter"),
    ("painted", "paint", "a sunrise over the lake", "art studio"),
    ("joined", "join", "a pottery class", "community centre"),
    ("bought", "buy", "a vintage guitar", "music shop"),
    ("visited", "visit", "her grandmother", "nursing home"),
    ("ran", "run", "a charity marathon", "city park"),
    ("baked", "bake", "a lemon cake", "neighbour's kitchen"),
    ("read", "read", "a novel about dragons", "public library"),
    ("planted", "plant", "tomatoes and basil", "community garden"),
    ("signed", "sign", "a lease for a flat", "estate agency"),
    ("started", "start", "a new job as a nurse", "city hospital"),
    ("fixed", "fix", "an old bicycle", "repair café"),
    ("attended", "attend", "a support group meeting", "town hall"),
    ("booked", "book", "flights to Lisbon", "travel agency"),
    ("finished", "finish", "the financial report", "office"),
    ("learned", "learn", "to play chess", "chess club"),
]
WHEN = ["yesterday", "last weekend", "on Monday", "this morning", "last month"]
SMALL_TALK = [
    "{a}: That sounds wonderful, tell me more!",
    "{a}: Haha, I know exactly what you mean.",
    "{a}: How are you feeling about it all?",
    "{a}: I have been so busy with work lately.",
    "{a}: We should catch up again soon.",
]
JAPANESE = [  # (statement, a word inside it to ask with)
    ("{p}さんは東京都に住んでいます", "東京"),
    ("{p}さんは大阪府で働いています", "大阪"),
    ("{p}さんは京都市の大学に通っています", "京都"),
    ("{p}さんは毎朝日本茶を飲みます", "日本茶"),
]
CHINESE = [
    ("{p}住在北京市的一个小公寓里", "北京"),
    ("{p}每天早上在上海市跑步", "上海"),
    ("{p}喜欢在图书馆看书", "图书馆"),
]


def unicode_variant(text, rng):
    """The same text as another system might encode it."""
    choice = rng.randrange(3)
    if choice == 0:
        return unicodedata.normalize("NFD", text)
    if choice == 1:
        return text.replace("fi", "\ufb01").replace("fl", "\ufb02")
    return "".join(chr(ord(c) + 0xFEE0) if c.isdigit() else c for c in text) + " (２０２４)"


def conversation(sessions, turns, rng, variants=0.3):
    """(memories, questions): questions are (kind, text, index of the answer memory).
    Each person tells each act twice at different times and each statement once, so
    each question has one answer; the person's other facts, the other telling and the
    other people's same act compete."""
    # Each person does each act twice, at two different times.
    facts = [(p, act, when) for p in PEOPLE for act in ACTS
             for when in rng.sample(WHEN, 2)]
    asian = [(p, st) for p in PEOPLE for st in JAPANESE + CHINESE]
    rng.shuffle(facts)
    rng.shuffle(asian)
    memories, questions = [], []
    left = sessions * turns
    for s in range(sessions):
        for t in range(turns):
            # Facts spread evenly over the sessions, small talk between them.
            roll = rng.random() * left
            left -= 1
            if roll < len(asian):
                speaker, (statement, word) = asian.pop()
                memories.append(f"{speaker}: " + statement.format(p=speaker))
                questions.append(("cjk", word + " " + speaker, len(memories) - 1))
                continue
            if roll >= len(asian) + len(facts):
                speaker = rng.choice(PEOPLE)
                memories.append(rng.choice(SMALL_TALK).format(a=speaker))
                continue
            speaker, (past, base, obj, place), when = facts.pop()
            text = f"{speaker}: I {past} {obj} at the {place} {when} (session {s + 1})."
            # Half the questions leave the place out; all name the time, which tells
            # the two tellings apart.
            question = (f"What did {speaker} {base} at the {place} {when}?"
                        if rng.random() < 0.5 else f"What did {speaker} {base} {when}?")
            if rng.random() < variants:
                memories.append(unicode_variant(text, rng))
                questions.append(("unicode", unicodedata.normalize("NFC", question),
                                  len(memories) - 1))
            else:
                memories.append(text)
                questions.append(("plain", question, len(memories) - 1))
    return memories, questions


def open_filled(analysis, memories, folder):
    """A repository holding `memories` under `analysis`; "mixed": the first half written
    by a simple handle, the rest by a unicode handle, as a repository written first
    under one analysis and then under the other."""
    if analysis != "mixed":
        repo = Repo.open(":memory:", lexical=True, analysis=analysis)
        return repo, add(repo, memories)
    path = os.path.join(folder, "mixed.vesk")
    half = len(memories) // 2
    with Repo.open(path, lexical=True) as old:
        ids = add(old, memories[:half])
    repo = Repo.open(path, lexical=True, analysis="unicode")
    return repo, ids + add(repo, memories[half:])


def add(repo, memories):
    ids = []
    for start in range(0, len(memories), 500):
        with repo.transaction("bench", "session") as tx:
            ids += [tx.add_node("Memory", m) for m in memories[start:start + 500]]
    return ids


def recall(analysis, memories, questions, folder):
    repo, ids = open_filled(analysis, memories, folder)
    hits = {}
    for kind, text, answer in questions:
        got = [item.node_id for item in repo.search(text, limit=10)]
        rank = got.index(ids[answer]) if ids[answer] in got else None
        for key in (kind, "all"):
            at5, at10, n = hits.get(key, (0, 0, 0))
            hits[key] = (at5 + (rank is not None and rank < 5), at10 + (rank is not None), n + 1)
    repo.close()
    return hits


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sessions", type=int, default=40)
    parser.add_argument("--turns", type=int, default=20)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--variants", type=float, default=0.3,
                        help="share of facts stored in another encoding (default 0.3)")
    args = parser.parse_args()
    memories, questions = conversation(args.sessions, args.turns, random.Random(args.seed),
                                       args.variants)
    print(f"{len(memories)} memories, {len(questions)} questions")
    print(f"{'kind':8} {'n':>5}" + "".join(f"  {a + ' @5':>10} {'@10':>6}" for a in ANALYSES))
    with tempfile.TemporaryDirectory() as folder:
        results = {a: recall(a, memories, questions, folder) for a in ANALYSES}
    for kind in [k for k in ("plain", "unicode", "cjk", "all") if k in results["simple"]]:
        row = f"{kind:8} {results['simple'][kind][2]:5d}"
        for analysis in ANALYSES:
            at5, at10, n = results[analysis][kind]
            row += f"  {at5 / n:10.3f} {at10 / n:6.3f}"
        print(row)


if __name__ == "__main__":
    main()
