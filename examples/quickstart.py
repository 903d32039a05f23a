"""Open a database on disk, write a few records with vectors, metadata and
texts, search them by vector, by text and by both, close it, reopen it and
check that everything came back."""

import os
import tempfile

import quorvex


def ids(hits):
    return [hit["id"] for hit in hits]


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "quickstart")

        db = quorvex.open(path, dimensions=3, metric="cosine")
        db.set("apple", [0.9, 0.1, 0.0], {"kind": "fruit", "price": 3})
        db.set("banana", [0.8, 0.3, 0.1], {"kind": "fruit", "price": 1})
        # An item with a "text" is also indexed for text search.
        db.set(
            [
                {"id": "carrot", "vector": [0.1, 0.9, 0.2], "text": "an orange carrot from the garden",
                 "metadata": {"kind": "vegetable"}},
                {"id": "tomato", "vector": [0.5, 0.5, 0.1], "text": "a red tomato from the garden",
                 "metadata": {"kind": "fruit"}},
            ]
        )

        nearest = db.search([1.0, 0.2, 0.0], 2, filter={"kind": "fruit"})
        assert ids(nearest) == ["apple", "banana"], nearest

        # BM25 over the texts, in a query language: words, phrases, +/-.
        # The two gardens score alike, so their order is left open.
        assert sorted(ids(db.search_text("garden", 10))) == ["carrot", "tomato"]
        assert ids(db.search_text('"red tomato"', 10)) == ["tomato"]
        assert ids(db.search_text("garden -carrot", 10)) == ["tomato"]

        # Both rankings fused: the vector is near the carrot, the text
        # names the tomato, and the filter keeps the fruit only.
        hybrid = db.search_hybrid([0.1, 0.9, 0.2], "red", k=2, filter={"kind": "fruit"})
        assert ids(hybrid)[0] == "tomato", hybrid
        db.close()

        db = quorvex.open(path)
        assert len(db) == 4, len(db)
        assert db.get("carrot")["metadata"] == {"kind": "vegetable", "text": "an orange carrot from the garden"}
        again = db.search([1.0, 0.2, 0.0], 2, filter={"kind": "fruit"})
        assert ids(again) == ["apple", "banana"], again
        assert sorted(ids(db.search_text("garden", 10))) == ["carrot", "tomato"]
        db.close()

        print(
            "quickstart ok: 4 records written, searched by vector, text and both, closed and "
            f"reopened; nearest fruit is {again[0]['id']} (score {again[0]['score']:.3f})"
        )


if __name__ == "__main__":
    main()
