"""pyvesk.AsyncMemory: many tasks on one memory, an async embedder, the async context."""

import asyncio

import pyvesk

WORDS = ("berlin", "paris", "ramen")


async def async_embed(texts):
    await asyncio.sleep(0)
    return [[float(w in t.lower()) for w in WORDS] + [0.05] for t in texts]


def test_fifty_concurrent_tasks():
    async def main():
        async with pyvesk.AsyncMemory(embedder=("toy", async_embed)) as mem:
            async def user(i):
                city = "berlin" if i % 2 else "paris"
                mid = await mem.add(f"user {i} lives in {city}", user_id=f"u{i}")
                await mem.update(mid, metadata={"n": i})
                hits = await mem.search(f"lives in {city}", user_id=f"u{i}")
                return mid, hits

            results = await asyncio.gather(*(user(i) for i in range(50)))
            for i, (mid, hits) in enumerate(results):
                assert [h["id"] for h in hits] == [mid]
                assert hits[0]["metadata"] == {"n": i}
            assert len(await mem.get_all(limit=None)) == 50
            assert [h["event"] for h in await mem.history(results[0][0])] == ["update", "add"]
            assert (await mem.undo(results[0][0]))["metadata"] == {}
            return mem

    mem = asyncio.run(main())
    try:
        mem.memory.get("0190a0c5-0000-7000-8000-000000000000")
    except pyvesk.VeskError as e:
        assert "closed" in str(e)
    else:
        raise AssertionError("the memory should be closed")
