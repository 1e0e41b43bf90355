"""Agent memory in a repository file: one process writes, a new process reads.

    python examples/agent_memory_demo.py PATH

The writer (this script) starts an empty repository at PATH, stores a few dozen
memories an assistant gathered about its user (each with properties, content and an
embedding) and closes it. It then runs itself again as a separate process, which
reopens the file and shows what an agent would get back: a structured query, the
people around the user (typed nodes linked by edges, read back with `neighbors` and
`get`), and a ranked retrieval for a question, packed into a token budget and printed
as the text the agent would paste into its prompt. A later correction replaces one
memory; the reader shows the repository's log, the same recall as of the operation
before the correction, and the corrected memory's own history.

The embeddings are made by `embed` below, a deterministic stand-in for a real embedding
model (it hashes words into a small vector): good enough to show the mechanics, not a
measure of retrieval quality.
"""

import hashlib
import math
import os
import subprocess
import sys

from pyvesk import Repo

MODEL = "demo-hash-embed-64"  # the stand-in model's name, stored with each vector
DIM = 64
STOPWORDS = set("a an and as at by does for her in is of on or she than the to what when "
                "with dana dana's".split())


def embed(text: str) -> list[float]:
    """STAND-IN for an embedding model: a normalised bag of hashed words (stop words
    dropped, words cut to five letters as a crude stemmer)."""
    vector = [0.0] * DIM
    for word in text.lower().replace(",", " ").replace(".", " ").replace("?", " ").split():
        if word in STOPWORDS:
            continue
        digest = hashlib.sha256(word[:5].encode()).digest()
        vector[digest[0] % DIM] += 1.0 if digest[1] % 2 else -1.0
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm for v in vector]


# (topic, importance, memory)
MEMORIES = [
    ("profile", 5, "The user is called Dana and works as a marine biologist."),
    ("profile", 4, "Dana lives in Lisbon, close to the river."),
    ("profile", 3, "Dana's first language is Portuguese; she also speaks English and French."),
    ("profile", 2, "Dana has a cat named Pixel."),
    ("profile", 3, "Dana is allergic to peanuts."),
    ("work", 5, "Dana is writing a paper on coral reef recovery after heat waves."),
    ("work", 4, "The paper deadline is the fifteenth of March."),
    ("work", 3, "Dana's co-author is Tomas, based in Porto."),
    ("work", 2, "Dana prefers figures made with matplotlib in a muted colour scheme."),
    ("work", 3, "Field data comes from dives near the Azores in spring."),
    ("work", 2, "Dana asked for weekly reminders to back up the dive logs."),
    ("travel", 4, "Dana is flying to the Azores on the second of April for fieldwork."),
    ("travel", 3, "Dana prefers aisle seats and early morning flights."),
    ("travel", 2, "On trips Dana stays in small guest houses rather than hotels."),
    ("travel", 3, "Dana plans a conference trip to Honolulu in June."),
    ("travel", 1, "Dana's passport expires next year in October."),
    ("food", 3, "Dana is vegetarian but eats fish occasionally."),
    ("food", 2, "Dana's favourite dish is grilled sardines with salad."),
    ("food", 2, "Dana likes strong black coffee in the morning."),
    ("food", 1, "Dana dislikes coriander."),
    ("health", 3, "Dana runs along the river three times a week."),
    ("health", 2, "Dana is training for a half marathon in November."),
    ("health", 2, "Dana sleeps badly before long flights."),
    ("hobby", 2, "Dana plays the cello in an amateur orchestra on Thursdays."),
    ("hobby", 1, "Dana reads science fiction, lately novels about the ocean."),
    ("hobby", 2, "Dana is learning underwater photography."),
    ("people", 3, "Dana's sister Ines lives in Montreal."),
    ("people", 2, "Dana's manager at the institute is Dr. Okafor."),
    ("people", 1, "Tomas, the co-author, prefers calls after 6 pm."),
    ("preferences", 4, "Dana wants short answers with the key point first."),
    ("preferences", 3, "Dana prefers metric units and 24-hour times."),
    ("preferences", 2, "Dana likes summaries as bullet points."),
]

# (name, relation from Dana, what Dana said about them)
PEOPLE = [
    ("Tomas", "co_author", "Co-author of the coral reef paper, based in Porto."),
    ("Ines", "sister", "Dana's sister, lives in Montreal."),
    ("Dr. Okafor", "manager", "Dana's manager at the institute."),
]

QUESTION = "When is Dana flying to the Azores, and what seats does she like?"
FLIGHT = "Dana is flying to the Azores on the second of April for fieldwork."
CORRECTED = "Dana is flying to the Azores on the ninth of April; the second was cancelled."


def write(path: str) -> None:
    for stale in (path, path + "-lock"):
        if os.path.exists(stale):
            os.remove(stale)  # the demo always starts from an empty repository
    repo = Repo.open(path)  # a typed handle: node types are kept as given
    with repo.transaction(author="assistant", message="memories from onboarding") as tx:
        for day, (topic, importance, text) in enumerate(MEMORIES, start=1):
            node = tx.add_node("Memory", summary=text,
                               props={"topic": topic, "importance": importance, "day": day},
                               content=f"source: chat log, day {day}\n{text}".encode())
            tx.add_embedding_f32(MODEL, embed(text))
            if text == FLIGHT:
                flight = node
        # The people in Dana's life, as typed nodes linked to her by edges.
        dana = tx.add_node("Person", summary="Dana, the user", props={"name": "Dana"})
        for name, relation, about in PEOPLE:
            person = tx.add_node("Person", summary=about, props={"name": name})
            tx.add_edge(dana, person, relation)
    print(f"wrote {len(MEMORIES)} memories and {len(PEOPLE) + 1} people to {path}")
    print(f"  operation {repo.op_id()}")
    print(f"  commit    {repo.head_commit_cid()}")
    # A correction a week later: the old flight memory goes, the new one comes in.
    repo.delete_node("assistant", "flight moved", flight)
    with repo.transaction(author="assistant", message="the new flight date") as tx:
        tx.add_node("Memory", summary=CORRECTED,
                    props={"topic": "travel", "importance": 4, "day": len(MEMORIES) + 1})
        tx.add_embedding_f32(MODEL, embed(CORRECTED))
    print(f"corrected the flight date: operation {repo.op_id()}")


def read(path: str) -> None:
    repo = Repo.open(path)
    print(f"reopened {path} at operation {repo.op_id()}")

    print("\nStructured query: memories with topic = travel")
    for row in repo.query(where_eq={"topic": "travel"}):
        print(f"  [{row['props']['importance']}] {row['summary']}")

    print("\nPeople around Dana (typed nodes, edges, neighbors, get)")
    [dana] = repo.nodes(ntype="Person", where={"name": "Dana"})
    for edge in repo.edges(dana["node_id"]):
        person = repo.get(edge["dst"])
        print(f"  Dana -{edge['etype']}-> {person['props']['name']}: {person['summary']}")
    print(f"  neighbors: {[n['props']['name'] for n in repo.neighbors(dana['node_id'])]}")

    print(f"\nRanked retrieval for: {QUESTION!r}")
    result = repo.retrieve(text=QUESTION, vector=embed(QUESTION), model=MODEL,
                           token_budget=160)
    print(f"  {result!r}")
    print("\n--- context for the agent's prompt ---")
    for item in result:
        print(item.rendered)
    print("--- end of context ---")

    print("\nThe log, newest first:")
    log = repo.log()
    for entry in log:
        print(f"  ...{entry['op_id'][-12:]}  {entry['author'] or '-':9}  {entry['description']}")
    onboarding = next(e["op_id"] for e in log if e["message"] == "memories from onboarding")
    print(f"\nThe same recall as of the onboarding operation (...{onboarding[-12:]}):")
    past = repo.at(onboarding).retrieve(text=QUESTION, vector=embed(QUESTION), model=MODEL,
                                        token_budget=160)
    for item in past:
        print(f"  {item.summary}")
    print("\nWhat changed since then:")
    changes = repo.diff(onboarding)
    print(f"  {len(changes['added'])} added, {len(changes['removed'])} removed, "
          f"{len(changes['changed'])} changed")
    flight = next(i.node_id for i in past if i.summary == FLIGHT)
    print("\nThe old flight memory's own history:")
    for version in repo.history(flight):
        print(f"  {version['event']:7} by {version['author']}: {version['message']!r}")


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "--read":
        read(sys.argv[2])
        return 0
    if len(sys.argv) != 2:
        print("usage: agent_memory_demo.py PATH", file=sys.stderr)
        return 2
    path = os.path.abspath(sys.argv[1])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write(path)  # the repository is closed when write() returns
    print()
    return subprocess.run([sys.executable, __file__, "--read", path]).returncode


if __name__ == "__main__":
    sys.exit(main())
